// The simulated handle on its line: the pacing of the bytes (a 38400-baud
// line, the latency and jitter before a reply, late replies, noise, a line
// that vanishes) around what the handle does with each command, which is
// handle_behaviour.cpp's.

#include "sim/handle_sim.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "sim/handle_behaviour.hpp"
#include "sim/sim_line.hpp"

namespace kp2::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Command = HandleBehaviour::Command;

// Closing the line throws away whatever the host has not read yet, so a
// vanishing line goes once the host has taken the last reply (or at the
// latest this long after it, for a host that never reads).
constexpr auto VANISH_AT_LATEST = std::chrono::seconds(2);
// Bytes written to the line reach the reading side through a kernel
// worker, which a busy machine may hold back: the reading side cannot tell
// bytes still on their way, so the last reply is given this long to arrive.
constexpr auto SETTLE_DELIVERED = std::chrono::milliseconds(300);

}  // namespace

struct HandleSim::Impl {
    // A run of bytes for the line. Byte i leaves at begun + i * byte time;
    // a repeating run cycles through its bytes until it is called off. A
    // run that goes `whole` leaves all at once when its last byte is due:
    // the texts, whose end the host finds by the line going quiet, so that
    // a busy machine holding this thread back cannot cut a text in two.
    // Memory reads, framed by their length, keep the pace byte by byte.
    struct Segment {
        Bytes data;
        Clock::time_point not_before;
        Clock::time_point begun;
        std::size_t sent = 0;
        bool repeat = false;
        bool is_reply = false;
        bool whole = false;
    };

    explicit Impl(SimOptions& options)
        : handle(options),
          latency_ms(options.latency_ms),
          jitter_ms(options.jitter_ms),
          random(options.seed),
          byte_time_us(options.byte_time_us) {}

    ~Impl() { stop(); }

    HandleBehaviour handle;

    // Fixed once serving has begun.
    std::unique_ptr<SimLine> wire;
    int latency_ms = 1;
    int jitter_ms = 0;
    std::mt19937 random;  // used on the serving thread only
    double byte_time_us = 260.4;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    bool stopped = false;

    // The serving thread's own.
    Bytes rx;                          // received, not a whole command yet
    std::deque<Command> queue;         // commands waiting for their turn
    std::optional<Command> current;    // the command being answered
    std::optional<Segment> reply;      // its reply, before it goes on the line
    std::vector<Segment> noise;        // scheduled noise, before it goes on the line
    std::optional<Segment> line;       // what the line is carrying now
    Clock::time_point line_free;       // when the line is done with what it carried
    Clock::time_point last_write;      // when the last byte really went (a busy machine runs late)
    bool readable = true;

    void wake() {
        if (wire) wire->wake();
    }

    void stop() {
        std::lock_guard<std::mutex> guard(stop_mutex);
        if (stopped) return;
        stopped = true;
        stopping = true;
        wake();
        if (thread.joinable()) thread.join();
        if (wire) wire->close();
    }

    Clock::duration byte_offset(std::size_t i) const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::micro>(byte_time_us * static_cast<double>(i)));
    }

    // How many bytes of a segment begun at `begun` are due at `now`.
    std::size_t bytes_due(Clock::time_point begun, Clock::time_point now) const {
        if (now < begun) return 0;
        double us = std::chrono::duration<double, std::micro>(now - begun).count();
        if (byte_time_us <= 0) return static_cast<std::size_t>(-1);
        return static_cast<std::size_t>(std::floor(us / byte_time_us)) + 1;
    }

    // The pause before the next reply: the latency and, with jitter, a
    // random extra of up to jitter_ms.
    Clock::duration reply_latency() {
        auto pause = std::chrono::milliseconds(latency_ms);
        if (jitter_ms <= 0) return pause;
        std::uniform_int_distribution<int> extra_us(0, jitter_ms * 1000);
        return pause + std::chrono::microseconds(extra_us(random));
    }

    // The command being answered is done (its reply, if any, has left at
    // `done`): the noise that follows it is scheduled.
    void finish_command(Clock::time_point done) {
        for (auto& n : handle.answered(*current, done)) {
            Segment s;
            s.data = std::move(n.bytes);
            s.not_before = n.not_before;
            noise.push_back(std::move(s));
        }
        current.reset();
    }

    // Once it has answered its last command the handle hears nothing more;
    // the line goes when the host has taken that answer (true: now).
    bool line_goes(Clock::time_point now) {
        queue.clear();
        if (*handle.vanish_after() == 0 || now >= line_free + VANISH_AT_LATEST) return true;
        // Gone once the last reply has had time to reach the reading side
        // and the host has taken all of it.
        return now >= std::max(line_free, last_write) + SETTLE_DELIVERED && !wire->host_has_unread();
    }

    // Takes the next command and makes its reply; false when it gets none
    // (it is done with at once).
    bool begin_next_reply(Clock::time_point now) {
        current = std::move(queue.front());
        queue.pop_front();
        HandleBehaviour::Outcome out = handle.respond(*current);
        if (out.reply.empty()) {
            finish_command(now);
            return false;
        }
        Segment s;
        s.data = std::move(out.reply);
        s.repeat = out.repeat;
        s.whole = out.whole && !out.repeat;
        s.is_reply = true;
        s.not_before = out.late_ms ? std::max(now, current->arrived + std::chrono::milliseconds(*out.late_ms))
                                   : now + reply_latency();
        reply = std::move(s);
        return true;
    }

    // Puts the earliest due run of bytes (the reply or some noise) on the line.
    void put_due_run_on_line(Clock::time_point now) {
        std::optional<Segment>* pick = nullptr;
        std::size_t noise_pick = noise.size();
        Clock::time_point earliest = Clock::time_point::max();
        if (reply && reply->not_before <= now) {
            earliest = reply->not_before;
            pick = &reply;
        }
        for (std::size_t i = 0; i < noise.size(); ++i) {
            if (noise[i].not_before <= now && noise[i].not_before < earliest) {
                earliest = noise[i].not_before;
                noise_pick = i;
                pick = nullptr;
            }
        }
        if (pick) {
            line = std::move(**pick);
            pick->reset();
        } else if (noise_pick < noise.size()) {
            line = std::move(noise[noise_pick]);
            noise.erase(noise.begin() + static_cast<std::ptrdiff_t>(noise_pick));
        }
        if (line) line->begun = std::max(line->not_before, line_free);
    }

    // Writes the bytes of `s` that are due; false when the line would block.
    bool send_due(Segment& s, Clock::time_point now) {
        std::size_t due = bytes_due(s.begun, now);
        if (!s.repeat) due = std::min(due, s.data.size());
        if (s.whole && due < s.data.size()) due = 0;
        while (s.sent < due) {
            std::size_t at = s.sent % s.data.size();
            std::size_t count = std::min(due - s.sent, s.data.size() - at);
            long n = wire->write(s.data.data() + at, count);
            if (n <= 0) return false;
            s.sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    enum class Carried { Going, Blocked, Done };

    // Sends what is due of the run on the line; once it is all out (or a
    // repeating run is called off) the line is free again.
    Carried carry_line(Clock::time_point now) {
        const bool called_off = line->repeat && !handle.endless_on();
        const bool blocked = !called_off && !send_due(*line, now);
        if (!called_off && (line->repeat || line->sent < line->data.size()))
            return blocked ? Carried::Blocked : Carried::Going;
        line_free = called_off ? now : line->begun + byte_offset(line->data.size());
        last_write = Clock::now();
        if (line->is_reply && current) finish_command(Clock::now());
        line.reset();
        return Carried::Done;
    }

    // When the serving thread is next due: the next byte of the run on the
    // line, or the first reply or noise to go on it.
    Clock::time_point next_due(Clock::time_point now, bool blocked) const {
        if (line) {
            if (blocked) return now + std::chrono::milliseconds(1);
            return line->whole ? line->begun + byte_offset(line->data.size() - 1)
                               : line->begun + byte_offset(line->sent);
        }
        Clock::time_point due = Clock::time_point::max();
        if (reply) due = std::max(reply->not_before, now);
        for (const auto& n : noise) due = std::min(due, std::max(n.not_before, now));
        return due;
    }

    // Takes what the host sent: complete commands join the queue (a line
    // about to vanish drops them).
    void take_input(bool vanishing) {
        const std::size_t before = rx.size();
        readable = wire->read(rx);
        if (rx.size() == before) return;
        if (vanishing) {
            rx.clear();
            return;
        }
        for (auto& c : handle.take_commands(rx, Clock::now())) queue.push_back(std::move(c));
    }

    void serve() {
        line_free = last_write = Clock::now();
        while (!stopping) {
            const auto now = Clock::now();
            Clock::time_point deadline = Clock::time_point::max();
            const bool vanishing = !current && handle.vanish_due();
            if (vanishing) {
                if (line_goes(now)) break;
                deadline = now + std::chrono::milliseconds(1);
            }
            // The next command once the previous one is done.
            if (!current && !queue.empty() && !begin_next_reply(now)) continue;
            if (!line) put_due_run_on_line(now);
            bool blocked = false;
            if (line) {
                const Carried carried = carry_line(now);
                if (carried == Carried::Done) continue;
                blocked = carried == Carried::Blocked;
            }
            // Bytes go out at their time, as on a real line: sleep until the
            // next is due, a command arrives or we are woken.
            wire->wait(std::min(deadline, next_due(now, blocked)), readable);
            if (readable) take_input(vanishing);
        }
        if (!stopping) wire->close();  // the line vanished: the host sees a hang-up from now on
    }
};

Expected<std::unique_ptr<HandleSim>, std::string> HandleSim::start(SimOptions options) {
    auto impl = std::make_unique<Impl>(options);
    auto wire = SimLine::open();
    if (!wire) return unexpected(wire.error());
    impl->wire = std::move(wire.value());

    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<HandleSim>(new HandleSim(std::move(impl)));
}

HandleSim::HandleSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HandleSim::~HandleSim() { stop(); }

const std::string& HandleSim::port_path() const { return impl_->wire->port_path(); }

MemoryImage HandleSim::memory() const { return impl_->handle.memory(); }

void HandleSim::set_memory(MemoryImage memory) { impl_->handle.set_memory(std::move(memory)); }

void HandleSim::set_programming_mode(bool on) { impl_->handle.set_programming_mode(on); }

Bytes HandleSim::custom_text() const { return impl_->handle.custom_text(); }

std::optional<std::array<std::uint8_t, 7>> HandleSim::clock() const { return impl_->handle.clock(); }

std::vector<Bytes> HandleSim::commands() const { return impl_->handle.commands(); }

void HandleSim::clear_commands() { impl_->handle.clear_commands(); }

void HandleSim::set_faults(SimFaults faults) {
    impl_->handle.set_faults(std::move(faults));
    impl_->wake();
}

void HandleSim::stop() { impl_->stop(); }

}  // namespace kp2::sim
