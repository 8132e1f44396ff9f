/*
 * Holds one serial port behind a mutex and runs each command as a single locked exchange: clear
 * the line, send, collect the reply, record what it showed. exchange does this work; transact,
 * ping and diagnose_failure build on it and take no lock themselves, so other threads may get in
 * between their steps. What passes from one exchange to the next is whether the line is unsettled,
 * how many replies were missed and how many of those are over, and how each write-type command
 * tends to be answered. set_port resets that state, while take_port carries it along with the
 * port.
 */
#include "device/handle_link.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "device/commands.hpp"
#include "device/reply_framing.hpp"

namespace kp2 {

// Quotes and backslashes get a backslash in front, other characters pass unchanged: the name a"b
// comes out as "a\"b". An empty list gives Some([]), which stays distinct from None.
std::string render_port_list(const PortList& ports) {
    if (!ports) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < ports->size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : (*ports)[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "])";
}

// Only the address of the stream is kept, so `log` must outlive the link.
HandleLink::HandleLink(std::ostream& log, PortLister lister) : log_(&log), lister_(std::move(lister)) {}

bool HandleLink::has_port() {
    std::lock_guard lock(mutex_);
    return port_.has_value();
}

std::optional<std::string> HandleLink::port_name() {
    std::lock_guard lock(mutex_);
    // The slot decides, not the name: take_port moves the name out of its source, and what is left
    // there means nothing.
    if (!port_) return std::nullopt;
    return port_name_;
}

std::optional<bool> HandleLink::line_gone() {
    // An exchange can hold the mutex for seconds, so a busy link gives no answer here instead of
    // blocking the caller.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !port_) return std::nullopt;
    return port_->line_gone();
}

WriteAnswerHabit HandleLink::write_answers(std::uint8_t op) {
    std::lock_guard lock(mutex_);
    // find, not operator[], so that asking about a code adds no entry for it.
    auto found = write_answers_.find(op);
    return found == write_answers_.end() ? WriteAnswerHabit{} : found->second;
}

PortList list_ports(HandleLink& link) { return link.list_ports(); }

LinkStatus set_port(HandleLink& link, const std::string& name) {
    std::lock_guard lock(link.mutex_);
    auto opened = SerialPort::open(name);
    // Only the second attempt's error is reported. The slot is untouched until an open succeeds,
    // which is what keeps the old connection on failure.
    if (!opened) opened = SerialPort::open(name);
    if (!opened) return unexpected(opened.error());
    link.port_ = std::move(opened.value());  // the old port is released here
    link.port_name_ = name;
    link.unsettled_ = false;
    link.misses_ = link.misses_over_ = 0;
    link.write_answers_.clear();  // another handle, perhaps
    link.log() << "Port set to: " << name << "\n";
    return {};
}

void take_port(HandleLink& to, HandleLink& from) {
    // Without this the same mutex would be locked twice below.
    if (&to == &from) return;
    std::string name;
    {
        // Both mutexes are taken together, so two opposite moves running at once cannot deadlock.
        std::scoped_lock lock(to.mutex_, from.mutex_);
        if (!from.port_) return;
        to.port_ = std::move(from.port_);  // the old port of `to` is released here
        // A moved-from optional still counts as holding a value; without the reset `from` would go
        // on reporting a port.
        from.port_.reset();
        to.port_name_ = std::move(from.port_name_);
        // The doubts and habits belong to the handle on this line, so they travel with the port: a
        // late reply can still arrive after the move.
        to.unsettled_ = from.unsettled_;
        to.unsettled_since_ = from.unsettled_since_;
        to.misses_ = from.misses_;
        to.misses_over_ = from.misses_over_;
        to.write_answers_ = std::move(from.write_answers_);
        from.write_answers_.clear();
        name = to.port_name_;
    }
    to.log() << "Port set to: " << name << "\n";
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds until(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now());
}

// Drops what comes until the line has been quiet for `quiet` (counted from
// `since` or from the last byte that came), or until `expected` bytes came.
LinkResult<std::size_t> wait_quiet(SerialPort& port, Clock::time_point since, Clock::duration quiet,
                                 std::size_t expected) {
    // Counted from the call, not from `since`: with a quiet time of 20 ms the wait fails after
    // 3020 ms.
    const auto give_up = Clock::now() + quiet + std::chrono::milliseconds(SETTLE_LIMIT_MS);
    auto last = since;
    std::size_t dropped = 0;
    for (;;) {
        auto got = port.drain_input();
        if (!got) return unexpected(got.error());
        const auto now = Clock::now();
        if (*got) {
            dropped += *got;
            last = now;
            if (dropped >= expected) return dropped;
        }
        // With `since` in the past the quiet already elapsed counts. If `quiet` is 250 ms and
        // `since` lies 300 ms back, an empty line returns 0 on the first pass.
        if (now - last >= quiet) return dropped;
        if (now >= give_up)
            return unexpected(on_port(link_failure(FailureCause::Other, LINE_NOT_QUIET_DETAIL), port.name()));
        // Bytes and a timeout are treated alike: the loop drains again and lets the clock decide.
        if (auto ready = port.wait_readable(until(std::min(last + quiet, give_up))); !ready)
            return unexpected(ready.error());
    }
}

// The serial port and the steady clock, as replies are collected from them.
class PortLine final : public ReplyLine {
public:
    // Keeps a reference, so the port must outlive this object; exchange creates it on the stack
    // while holding the lock.
    explicit PortLine(SerialPort& port) : port_(port) {}
    LinkResult<std::size_t> read(std::span<std::uint8_t> buffer) override { return port_.read(buffer); }
    LinkResult<bool> wait_readable(std::chrono::microseconds limit) override { return port_.wait_readable(limit); }
    Clock::time_point now() override { return Clock::now(); }

private:
    SerialPort& port_;
};

// What an exchange of a write-type command shows of the handle's answers.
void learn_answer(WriteAnswerHabit& habit, const ReplyRule& collected, Exchange& ex) {
    // The shape used for collecting tells the two cases apart: Acknowledge is left in place only
    // for a command already marked Unanswered.
    if (collected.shape != ReplyShape::Answer) {
        // A handle thought not to answer sent something after all: its
        // answers are waited for again.
        if (!ex.reply.empty()) habit = {};
        return;
    }
    ex.answered = ex.whole;
    // A settled habit is not revised here, so one missed answer from a handle that does answer
    // counts as a failure and not as a new habit.
    if (habit.answers != WriteAnswers::Unknown) return;
    // The first whole burst fixes the length: 1 byte now means exactly 1 byte is expected next
    // time. A burst that is not whole teaches nothing and leaves the habit Unknown.
    if (ex.whole) habit = {WriteAnswers::Answered, ex.reply.size()};
    else if (ex.reply.empty()) habit = {WriteAnswers::Unanswered, 0};
}

}  // namespace

ReplyRule reply_rule(std::span<const std::uint8_t> command) {
    if (command.empty()) return {ReplyShape::Acknowledge};
    switch (command[0]) {
    case OP_READ:
        // The fourth byte is the length: 16 there gives Exact with length 16. A command too short
        // to have one gives 0.
        return {ReplyShape::Exact, command.size() > 3 ? command[3] : std::size_t{0}};
    case OP_WRITE:
    case OP_SET_CLOCK:
    case OP_SET_TEXT:
        return {ReplyShape::Acknowledge};
    default:  // ping, texts, and whatever else expects an answer
        return {ReplyShape::Text, command.size() > 3 ? command[3] : std::size_t{0}};
    }
}

LinkResult<Exchange> exchange(HandleLink& link, std::span<const std::uint8_t> command, const ReplyRule& rule) {
    std::lock_guard lock(link.mutex_);
    Exchange ex;
    if (!link.port_) return ex;
    SerialPort& port = *link.port_;

    // The line must be quiet before a command goes out: whatever is waiting
    // answers nothing we are about to ask.
    auto waiting = port.drain_input();
    if (!waiting) return unexpected(waiting.error());
    ex.discarded = *waiting;
    if (link.unsettled_ || *waiting) {
        const auto now = Clock::now();
        const auto quiet = std::chrono::milliseconds(link.unsettled_ ? REPLY_DEADLINE_MS : QUIET_GAP_MS);
        // With nothing waiting, the quiet is counted from the missed reply: if 200 ms have passed
        // since then, only 50 of the 250 remain. Bytes found just now restart the count.
        auto dropped = wait_quiet(port, *waiting ? now : link.unsettled_since_, quiet, static_cast<std::size_t>(-1));
        if (!dropped) {
            link.unsettled_ = true;
            link.unsettled_since_ = Clock::now();
            return unexpected(dropped.error());
        }
        ex.discarded += *dropped;
        link.unsettled_ = false;
    }
    // One miss however many bytes were dropped. It is counted before in_doubt is set, so stray
    // bytes put this very exchange in doubt.
    if (ex.discarded) ++link.misses_;
    ex.in_doubt = link.misses_ != link.misses_over_;

    if (auto flushed = port.flush(); !flushed) return unexpected(flushed.error());
    if (auto written = port.write_all(command); !written) return unexpected(written.error());
    if (auto flushed = port.flush(); !flushed) return unexpected(flushed.error());
    // Taken after the second flush, as the reply's deadlines run from the moment the command has
    // left.
    ex.sent = Clock::now();

    // A write-type command is collected by what the handle has shown of
    // its answers to it.
    ReplyRule collected = rule;
    WriteAnswerHabit* habit = nullptr;
    if (rule.shape == ReplyShape::Acknowledge && !command.empty()) {
        // The first use of a code creates an Unknown entry. The pointer stays valid to the end,
        // since map entries do not move and the lock is held.
        habit = &link.write_answers_[command[0]];
        ex.answer_expected = habit->answers == WriteAnswers::Answered;
        if (habit->answers != WriteAnswers::Unanswered) {
            collected.shape = ReplyShape::Answer;
            // Length 0 tells the collector that the answer's length is not known yet.
            collected.length = ex.answer_expected ? habit->length : 0;
        }
    }

    PortLine line(port);
    auto whole = collect_reply(line, collected, ex);
    if (!whole) return unexpected(whole.error());
    ex.whole = *whole;
    if (habit) learn_answer(*habit, collected, ex);
    if (!ex.whole) {
        link.unsettled_ = true;
        link.unsettled_since_ = Clock::now();
        ++link.misses_;
    }
    // Handed to the caller because the lock is released on return; quiet_after_reply uses it to
    // notice exchanges made in between.
    ex.misses = link.misses_;
    return ex;
}

LinkResult<bool> quiet_after_reply(HandleLink& link, std::chrono::milliseconds quiet, std::uint64_t misses) {
    std::lock_guard lock(link.mutex_);
    if (!link.port_) return false;
    // An expected count of 1 ends the wait at the first bytes that come.
    auto came = wait_quiet(*link.port_, Clock::now(), quiet, 1);
    if (!came || *came) {
        link.unsettled_ = true;
        link.unsettled_since_ = Clock::now();
        ++link.misses_;
        if (!came) return unexpected(came.error());
        return false;
    }
    // If misses_ is 3 and misses_over_ is 2, quiet after an exchange that reported 3 ends the
    // doubt. Had another exchange raised misses_ to 4 meanwhile, the doubt would stay.
    if (link.misses_ == misses) link.misses_over_ = misses;
    return true;
}

LinkResult<std::size_t> settle_line(HandleLink& link, std::chrono::milliseconds quiet, std::size_t expected) {
    std::lock_guard lock(link.mutex_);
    if (!link.port_) return std::size_t{0};
    auto dropped = wait_quiet(*link.port_, Clock::now(), quiet, expected);
    // Success leaves unsettled_ and the miss counts as they were; only a failure changes the
    // link's state.
    if (!dropped) {
        link.unsettled_ = true;
        link.unsettled_since_ = Clock::now();
    }
    return dropped;
}

LinkResult<Bytes> transact(HandleLink& link, std::span<const std::uint8_t> command) {
    const ReplyRule rule = reply_rule(command);
    const bool text = !command.empty() && (command[0] == OP_INFO || command[0] == OP_GET_TEXT);
    if (!text) {
        // The reply is passed on even when it is not whole, so a read may return fewer bytes than
        // it asked for.
        auto ex = exchange(link, command, rule);
        if (!ex) return unexpected(ex.error());
        return std::move(ex->reply);
    }
    // The whole time a reply to this command may take.
    const auto reply_time =
        std::chrono::ceil<std::chrono::milliseconds>(reply_deadline(rule, Clock::time_point{}) - Clock::time_point{});
    for (int attempt = 0; attempt < TEXT_ATTEMPTS; ++attempt) {
        auto ex = exchange(link, command, rule);
        if (!ex) return unexpected(ex.error());
        // Also the way out when no port is open: the exchange is then empty and not in doubt.
        if (!ex->in_doubt) return std::move(ex->reply);
        // A text cut by its deadline is looked at the same way: the rest of
        // it would follow within the reply time too.
        if (ex->reply.empty()) continue;
        auto alone = quiet_after_reply(link, reply_time, ex->misses);
        if (!alone) return unexpected(alone.error());
        if (*alone) return std::move(ex->reply);
        link.log() << "a reply followed the text: it may have answered an earlier command; asking again\n";
    }
    return Bytes{};
}

LinkResult<Bytes> ping(HandleLink& link) {
    return transact(link, command_header(OP_PING, 0x0000, 0x00));
}

LinkFailure diagnose_failure(HandleLink& link, LinkFailure failure) {
    // port_name and ping each lock the link, so the caller must not hold its mutex.
    const std::optional<std::string> port = link.port_name();
    if (!port) {
        failure.cause = FailureCause::NoPort;
        return failure;
    }
    failure = on_port(std::move(failure), *port);
    // The other causes already explain themselves, so no ping is spent on them.
    if (failure.cause != FailureCause::NotAnswering && failure.cause != FailureCause::Other) return failure;

    auto reply = ping(link);
    if (!reply) {
        link.log() << "the handle is not reachable: " << reply.error() << "\n";
        if (reply.error().cause == FailureCause::LineLost) {
            failure.cause = FailureCause::LineLost;
            failure.detail = reply.error().detail;
        } else {
            failure.cause = FailureCause::NotAnswering;
        }
    } else if (reply->empty()) {
        // An empty ping reply is silence, not an error, and turns Other into NotAnswering too. If
        // the ping is answered, Other stays as it was.
        failure.cause = FailureCause::NotAnswering;
    } else if (failure.cause == FailureCause::NotAnswering) {
        // It answers a ping, not the memory commands.
        failure.cause = FailureCause::OutsideProgrammingMode;
    }
    return failure;
}

}  // namespace kp2
