// The reply framing of the link, fed from a byte stream: the collection code
// the link runs on its serial port, run here on a scripted line whose clock
// moves only while the code waits, so a run is exact and takes no time.
//
// Input: the rule (shape, length, least wait in ms), the oversleep of the
// waits (a count, then that many values of 100 us: a busy machine wakes late;
// they are used in turn), then the stream: for each piece the delay after the
// previous one (two bytes, 10 us each) and a piece byte: below 0x80 that many
// bytes plus one follow, else ((byte & 0x7F) + 1) * 64 copies of the next byte.
//
//  - the reply is the start of the stream, never longer than the cap, and
//    never holds a byte that had not arrived;
//  - a whole read reply (or a write's answer of known length) has exactly
//    the length asked for, and nothing else had arrived when the exchange
//    ended, at least FOLLOW_GAP_US after it;
//  - a whole text, acknowledgement or first write answer is everything that
//    had arrived, and the line had been quiet for QUIET_GAP_MS when the
//    exchange ended;
//  - the exchange never ends before its least wait (unless the cap cut it)
//    and, on a machine that wakes on time, never after its deadline, which
//    counts the bytes asked for on the line (a read may add the follow gap;
//    a write's answer has a deadline of its own), but for a read whose
//    first byte came by then: it ends by that byte plus the time its bytes
//    take plus REPLY_DEADLINE_MS;
//  - on a machine that wakes on time, a reply that comes in time is taken
//    whole: a read of exactly its length that began within the deadline
//    and kept coming; a text or
//    acknowledgement whose pieces come without a quiet gap and end a quiet
//    gap before the deadline.

#include <algorithm>
#include <chrono>
#include <vector>

#include "device/reply_framing.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Piece {
    Clock::time_point at;
    Bytes bytes;
};

class ScriptedLine final : public ReplyLine {
public:
    ScriptedLine(Clock::time_point start, std::vector<Piece> pieces, std::vector<microseconds> oversleep)
        : now_(start), pieces_(std::move(pieces)), oversleep_(std::move(oversleep)) {}

    LinkResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        arrive();
        const std::size_t n = std::min(buffer.size(), pending_.size() - taken_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, buffer.begin());
        taken_ += n;
        return n;
    }

    LinkResult<bool> wait_readable(microseconds limit) override {
        FUZZ_CHECK(++waits_ < 100000, "the collection keeps waiting without the clock moving");
        arrive();
        if (taken_ < pending_.size()) return true;
        const auto until = now_ + std::max(limit, microseconds(0));
        bool ready = false;
        if (next_ < pieces_.size() && pieces_[next_].at <= until) {
            now_ = pieces_[next_].at;
            ready = true;
        } else {
            now_ = until;
        }
        if (!oversleep_.empty()) now_ += oversleep_[waits_ % oversleep_.size()];
        return ready;
    }

    Clock::time_point now() override { return now_; }

    // The bytes that had arrived by `when`.
    std::size_t arrived_by(Clock::time_point when) const {
        std::size_t n = 0;
        for (const Piece& p : pieces_)
            if (p.at <= when) n += p.bytes.size();
        return n;
    }
    // When the byte at `index` of the stream arrived.
    Clock::time_point arrival_of(std::size_t index) const {
        for (const Piece& p : pieces_) {
            if (index < p.bytes.size()) return p.at;
            index -= p.bytes.size();
        }
        return Clock::time_point::max();
    }

private:
    void arrive() {
        while (next_ < pieces_.size() && pieces_[next_].at <= now_) {
            pending_.insert(pending_.end(), pieces_[next_].bytes.begin(), pieces_[next_].bytes.end());
            ++next_;
        }
    }

    Clock::time_point now_;
    std::vector<Piece> pieces_;
    std::vector<microseconds> oversleep_;
    std::size_t next_ = 0;
    Bytes pending_;
    std::size_t taken_ = 0;
    std::size_t waits_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    ReplyRule rule;
    rule.shape = static_cast<ReplyShape>(in.byte() % 4);
    rule.length = in.byte();
    rule.min_wait_ms = in.byte();
    std::vector<microseconds> oversleep;
    for (std::size_t k = in.byte() % 8; k > 0; --k) oversleep.push_back(microseconds(100) * in.byte());

    const Clock::time_point sent = Clock::time_point() + std::chrono::hours(1);
    std::vector<Piece> pieces;
    Bytes stream;
    Clock::time_point at = sent;
    while (in.size() >= 3) {
        at += microseconds(10) * in.u16();
        const std::uint8_t kind = in.byte();
        Piece piece{at, {}};
        if (kind < 0x80) {
            const auto bytes = in.bytes(std::size_t{kind} + 1);
            piece.bytes.assign(bytes.begin(), bytes.end());
        } else {
            piece.bytes.assign((std::size_t{kind & 0x7Fu} + 1) * 64, in.byte());
        }
        if (piece.bytes.empty()) break;
        stream.insert(stream.end(), piece.bytes.begin(), piece.bytes.end());
        pieces.push_back(std::move(piece));
    }

    ScriptedLine line(sent, pieces, oversleep);
    Exchange ex;
    ex.sent = sent;
    auto whole = collect_reply(line, rule, ex);
    FUZZ_CHECK(whole.has_value(), "the scripted line fails no read");
    const auto end = line.now();
    const Bytes& reply = ex.reply;
    const bool answer = rule.shape == ReplyShape::Answer;
    // REPLY_DEADLINE_MS and the time the bytes asked for take on the line
    // at 38400 baud, 10 bits a byte; a write's answer has its own.
    const auto asked_bytes =
        microseconds(rule.shape == ReplyShape::Acknowledge ? 0 : static_cast<long long>(rule.length) * 10'000'000 / 38400);
    const auto deadline = answer ? sent + milliseconds(WRITE_ANSWER_DEADLINE_MS)
                                 : sent + milliseconds(REPLY_DEADLINE_MS) + asked_bytes;
    const auto deadline_time = deadline - sent;
    const bool on_time = oversleep.empty();
    // Collected by its length, or as a burst that ends in a quiet line.
    const bool by_length = rule.shape == ReplyShape::Exact || (answer && rule.length > 0);
    const bool needs_a_byte = rule.shape == ReplyShape::Text || (answer && rule.length == 0);

    FUZZ_CHECK(reply.size() <= REPLY_CAP, "reply of %zu bytes", reply.size());
    FUZZ_CHECK(reply.size() <= stream.size() && std::equal(reply.begin(), reply.end(), stream.begin()),
               "the reply is not the start of the stream");
    FUZZ_CHECK(reply.size() <= line.arrived_by(end), "the reply holds bytes that had not arrived");
    FUZZ_CHECK(ex.first_byte.has_value() == !reply.empty(), "first byte time");
    if (!reply.empty()) FUZZ_CHECK(*ex.first_byte >= line.arrival_of(0), "first byte taken before it came");

    const int least = rule.shape == ReplyShape::Exact ? rule.min_wait_ms : std::max(REPLY_WAIT_MS, rule.min_wait_ms);
    if (reply.size() < REPLY_CAP) {
        FUZZ_CHECK(end >= sent + std::min<Clock::duration>(milliseconds(least), deadline_time),
                   "ended %lld us after the command",
                   static_cast<long long>(std::chrono::duration_cast<microseconds>(end - sent).count()));
    }
    // A read whose first byte came by the deadline is waited for on from it.
    const auto begun = line.arrival_of(0);
    const auto read_end = begun <= deadline ? std::max(deadline, begun + asked_bytes + milliseconds(REPLY_DEADLINE_MS))
                                            : deadline;
    if (on_time) {
        const auto latest = by_length
                                ? std::max(read_end, sent + milliseconds(least)) + microseconds(FOLLOW_GAP_US)
                                : deadline;
        FUZZ_CHECK(end <= latest, "ended %lld us after the command",
                   static_cast<long long>(std::chrono::duration_cast<microseconds>(end - sent).count()));
    }

    if (*whole) {
        if (by_length) {
            FUZZ_CHECK(reply.size() == rule.length, "whole read reply of %zu bytes for %zu", reply.size(),
                       rule.length);
            FUZZ_CHECK(line.arrived_by(end) == rule.length, "a byte after the whole read reply had arrived");
            if (rule.length > 0) {
                FUZZ_CHECK(end >= line.arrival_of(rule.length - 1) + microseconds(FOLLOW_GAP_US),
                           "whole read reply without its follow gap");
                if (on_time) FUZZ_CHECK(line.arrival_of(rule.length - 1) <= read_end, "whole read reply too late");
            }
        } else {
            FUZZ_CHECK(reply.size() == line.arrived_by(end), "whole text reply leaves arrived bytes behind");
            FUZZ_CHECK(!needs_a_byte || !reply.empty(), "whole text reply is empty");
            const auto last = reply.empty() ? sent : line.arrival_of(reply.size() - 1);
            FUZZ_CHECK(end >= last + milliseconds(QUIET_GAP_MS), "whole reply without a quiet gap after it");
        }
    }

    if (on_time) {
        bool in_time = false;
        if (by_length) {
            in_time = stream.size() == rule.length && (pieces.empty() || pieces.back().at <= deadline);
        } else if (stream.size() < REPLY_CAP && sent + milliseconds(least) <= deadline &&
                   (!needs_a_byte || !pieces.empty())) {
            const auto earliest_end = sent + milliseconds(least);
            auto previous = sent;
            in_time = true;
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                const bool first_text = k == 0 && needs_a_byte;
                if (!first_text && pieces[k].at > std::max(previous + milliseconds(QUIET_GAP_MS), earliest_end))
                    in_time = false;
                previous = pieces[k].at;
            }
            if (previous + milliseconds(QUIET_GAP_MS) > deadline) in_time = false;
        }
        if (in_time) {
            FUZZ_CHECK(*whole, "a reply that came in time was not taken whole");
            FUZZ_CHECK(reply == stream, "a reply that came in time was not taken in full");
        }
    }
    return 0;
}
