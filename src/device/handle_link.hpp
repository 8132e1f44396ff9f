#pragma once
// The one serial connection to the handle and the single request/reply
// exchange that every handle command rests on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "device/serial_port.hpp"

namespace kp2 {

using PortList = std::optional<std::vector<std::string>>;

inline constexpr int REPLY_WAIT_MS = 45;           // least time between a command and the end of its exchange
inline constexpr std::size_t READ_PIECE_SIZE = 16;  // bytes asked for by each read of a reply
// A reply is collected while the line keeps delivering; this cap stops a
// device that never goes quiet from growing one reply without bound.
inline constexpr std::size_t REPLY_CAP = 4096;

// How replies are collected. A reply carries no address or length of its
// own, so the link makes sure no reply is still on its way when it sends
// the next command, and takes a reply only when it is whole. The deadline of
// a reply is REPLY_DEADLINE_MS after the command plus the time the bytes the
// command asks for (its length byte) take on the line:
// - a read of N bytes is whole when exactly N bytes came and nothing
//   followed them within FOLLOW_GAP_US; the exchange ends as soon as that
//   is known. Its first byte must come by the deadline; from then on the
//   reply is waited for while bytes keep coming (the line quiet for no more
//   than REPLY_DEADLINE_MS, and the whole reply within the time its bytes
//   take plus REPLY_DEADLINE_MS), so a reply held back on its way is not
//   cut short;
// - a ping or text reply is whole when its first byte came by the deadline
//   and the line was then quiet for QUIET_GAP_MS (never before
//   REPLY_WAIT_MS, never past the deadline or REPLY_CAP bytes);
// - a write-type command (memory write, clock, custom text) is paced by the
//   handle's answer, where the handle gives one; the link learns this per
//   operation code on each connection and forgets it when the port changes:
//   - until the handle has shown what it does, the answer is one or more
//     bytes whose first came within WRITE_ANSWER_DEADLINE_MS of the command,
//     followed by QUIET_GAP_MS of quiet line (never before REPLY_WAIT_MS);
//     its length is then what the handle's answers to that command are;
//   - a handle that has answered is answered again by exactly that many
//     bytes within WRITE_ANSWER_DEADLINE_MS, nothing following them within
//     FOLLOW_GAP_US, never before REPLY_WAIT_MS; anything else is no answer
//     tied to the command;
//   - a handle that sent nothing by the deadline does not answer that
//     command: its exchanges end REPLY_WAIT_MS after the command once the
//     line has been quiet for QUIET_GAP_MS, whatever comes (should bytes
//     come, the link waits for its answers again).
// Before every command, bytes waiting on the line are discarded; if there
// were any, the link waits until the line has been quiet for QUIET_GAP_MS and
// discards again. After an exchange whose reply did not come whole (nothing,
// too few or too many bytes, or cut by the deadline), the next command waits
// until the line has been quiet for REPLY_DEADLINE_MS, so a late reply ends
// in the discard and not in the next command's reply.
inline constexpr int REPLY_DEADLINE_MS = 250;
// A write is not sent twice on a missing answer, so its answer gets the time
// of a read and its retry.
inline constexpr int WRITE_ANSWER_DEADLINE_MS = 2 * REPLY_DEADLINE_MS;
inline constexpr int QUIET_GAP_MS = 20;
inline constexpr int FOLLOW_GAP_US = 1000;
// Upper bound for waiting for a quiet line; a line that keeps delivering
// this long fails the exchange (FailureCause::Other, LINE_NOT_QUIET_DETAIL).
inline constexpr int SETTLE_LIMIT_MS = 3000;
inline constexpr const char* LINE_NOT_QUIET_DETAIL = "the line does not go quiet";

// The time `bytes` bytes take on the line: 10 bits each (8N1).
constexpr std::chrono::microseconds line_time(std::size_t bytes) {
    return std::chrono::microseconds(static_cast<long long>(bytes) * 10 * 1'000'000 / LINK_BAUD_RATE);
}

// What kind of reply a command gets, and so how it is collected.
enum class ReplyShape {
    Exact,        // exactly `length` bytes (memory reads)
    Text,         // one or more bytes of unknown length (ping, texts)
    Acknowledge,  // a write-type command: the link collects it by what the handle does with them (below)
    Answer,       // a write's answer: `length` bytes, or while the length is not known yet (0) a short burst
};

struct ReplyRule {
    ReplyShape shape = ReplyShape::Text;
    std::size_t length = 0;  // the reply's length (Exact, Answer) or the most it may hold (Text)
    int min_wait_ms = 0;     // the exchange never ends before this (Text and Acknowledge always wait REPLY_WAIT_MS)
};

// One exchange as the link saw it.
struct Exchange {
    Bytes reply;
    bool whole = false;            // the reply came whole by its rule
    std::size_t discarded = 0;     // bytes dropped from the line before the command was sent
    std::chrono::steady_clock::time_point sent{};                         // when the command had left
    std::optional<std::chrono::steady_clock::time_point> first_byte;      // when the reply's first byte came
    // Write-type commands (ReplyShape::Acknowledge): the handle's answer came
    // and is tied to this command; and the handle had answered this command
    // before on this connection, so that its silence now is a failure and
    // not its habit.
    bool answered = false;
    bool answer_expected = false;
    // When the command went out, a reply this link missed (or bytes that
    // answered nothing) may still have been on its way: a text reply, which
    // carries nothing of its command, is not trusted by coming alone (see
    // transact).
    bool in_doubt = false;
    std::uint64_t misses = 0;  // the link's count of missed replies after this exchange
};

// What a handle does with one write-type command, as the link has seen it
// on its connection.
enum class WriteAnswers {
    Unknown,     // nothing seen yet
    Answered,    // it answers, with `length` bytes
    Unanswered,  // it sent nothing by the deadline
};
struct WriteAnswerHabit {
    WriteAnswers answers = WriteAnswers::Unknown;
    std::size_t length = 0;
};

// The port names the system offers, in its own order; nothing when the ports
// cannot be listed.
PortList system_ports();

// One diagnostic write of the link. What is put into it goes to the log
// stream in one piece, under the stream's lock, when it ends at the end of the
// statement: lines written from several threads never mix, and the stream is
// never written from two threads at once.
class LogLine {
public:
    LogLine(std::ostream& out, std::mutex& lock) : out_(out), lock_(lock) {}
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine() {
        std::lock_guard guard(lock_);
        out_ << text_.str();
        out_.flush();
    }

    template <class T>
    LogLine& operator<<(const T& value) {
        text_ << value;
        return *this;
    }
    LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        text_ << manipulator;
        return *this;
    }

private:
    std::ostream& out_;
    std::mutex& lock_;
    std::ostringstream text_;
};

// The connection slot: no port, or one open port. Every operation that
// touches the port holds the lock for its whole run, so exchanges never
// interleave. The diagnostic lines of the link go to `log`.
class HandleLink {
public:
    using PortLister = std::function<PortList()>;

    explicit HandleLink(std::ostream& log = std::cout, PortLister lister = system_ports);

    // A diagnostic write: `link.log() << "text" << value << "\n";`. Safe from
    // any thread.
    LogLine log() { return LogLine(*log_, log_mutex_); }
    PortList list_ports() const { return lister_(); }
    // Whether a port is open; for diagnostics and tests.
    bool has_port();
    // The name of the open port, if any.
    std::optional<std::string> port_name();
    // Whether the open port's line is gone (the adapter unplugged), seen
    // without sending anything; nothing when no port is open or an exchange
    // holds the link. Never waits.
    std::optional<bool> line_gone();
    // What the handle on this connection does with the write-type command
    // of this operation code.
    WriteAnswerHabit write_answers(std::uint8_t op);

private:
    friend LinkStatus set_port(HandleLink&, const std::string&);
    friend void take_port(HandleLink&, HandleLink&);
    friend LinkResult<Exchange> exchange(HandleLink&, std::span<const std::uint8_t>, const ReplyRule&);
    friend LinkResult<std::size_t> settle_line(HandleLink&, std::chrono::milliseconds, std::size_t);
    friend LinkResult<bool> quiet_after_reply(HandleLink&, std::chrono::milliseconds, std::uint64_t);

    std::mutex mutex_;
    std::optional<SerialPort> port_;
    std::string port_name_;
    // Set when the last reply did not come whole: a late part of it may
    // still be on its way. The next command waits for a quiet line first.
    bool unsettled_ = false;
    std::chrono::steady_clock::time_point unsettled_since_{};
    // Replies missed on this connection (a reply not whole, bytes that
    // answered nothing), and how many of them a quiet line has since shown
    // to be over. While they differ the link is in doubt.
    std::uint64_t misses_ = 0;
    std::uint64_t misses_over_ = 0;
    // By operation code; forgotten when the port changes.
    std::map<std::uint8_t, WriteAnswerHabit> write_answers_;
    std::ostream* log_;
    std::mutex log_mutex_;
    PortLister lister_;
};

PortList list_ports(HandleLink& link);

// Debug rendering of an optional list of names: None, or Some(["a", "b"]).
std::string render_port_list(const PortList& ports);

// Opens the named port (a second attempt follows at once when the first
// fails) and makes it the connection. On failure the old connection stays.
LinkStatus set_port(HandleLink& link, const std::string& name);

// Makes the port open in `from` the connection of `to` (the old one of `to`
// is released); `from` is left without a port. Nothing happens when `from`
// has none.
void take_port(HandleLink& to, HandleLink& from);

// Sends a command and returns the handle's reply, collected by the rule of
// the command's kind (reply_rule); an empty reply when no port is open.
// The texts (OP_INFO, OP_GET_TEXT) carry nothing that ties them to their
// command: while the link is in doubt (it missed a reply that may still
// come), a text counts only when the line stays quiet for its command's
// whole reply time after it (a handle answers in turn, so a reply still
// owed would follow within that time); otherwise the line is let settle and
// the text asked again, TEXT_ATTEMPTS times in all. No text that counts: an
// empty reply.
LinkResult<Bytes> transact(HandleLink& link, std::span<const std::uint8_t> command);
inline constexpr int TEXT_ATTEMPTS = 3;

// While nothing comes for `quiet` after a reply: true, and the misses up to
// `misses` are over (the link trusts single replies again when no other
// came since). When bytes come: false, and the link waits for a quiet line
// before its next command.
LinkResult<bool> quiet_after_reply(HandleLink& link, std::chrono::milliseconds quiet, std::uint64_t misses);

// The collection rule for a command, by its operation code.
ReplyRule reply_rule(std::span<const std::uint8_t> command);

// Sends a command and collects its reply by `rule`; the reply, whole or
// not, and how the exchange went. An empty exchange when no port is open.
LinkResult<Exchange> exchange(HandleLink& link, std::span<const std::uint8_t> command, const ReplyRule& rule);

// Waits until `expected` more bytes have come or the line has been quiet
// for `quiet`, dropping what comes; tells how many bytes came. Fails (with
// LINE_NOT_QUIET_DETAIL) when the line keeps delivering past `quiet` plus
// SETTLE_LIMIT_MS.
LinkResult<std::size_t> settle_line(HandleLink& link, std::chrono::milliseconds quiet,
                                    std::size_t expected = static_cast<std::size_t>(-1));

LinkResult<Bytes> ping(HandleLink& link);

// After a transfer or an exchange failed on the link's port: the failure with
// the port named and, where the handle's silence is the question (it did not
// answer, or the failure tells nothing), the handle pinged once. A handle
// that answers the ping but did not answer a memory command is outside
// programming mode; one that answers nothing is gone; a ping that fails on
// the line means the line is lost.
LinkFailure diagnose_failure(HandleLink& link, LinkFailure failure);

}  // namespace kp2
