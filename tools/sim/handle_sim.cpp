#include "sim/handle_sim.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "sim/sim_line.hpp"

namespace kp2::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t OP_SET_CLOCK = 0x00;
constexpr std::uint8_t OP_PING = 0x01;
constexpr std::uint8_t OP_WRITE = 0x02;
constexpr std::uint8_t OP_READ = 0x03;
constexpr std::uint8_t OP_INFO = 0x11;
constexpr std::uint8_t OP_SET_TEXT = 0x82;
constexpr std::uint8_t OP_GET_TEXT = 0x83;

constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t TEXT_SIZE = 64;
constexpr std::size_t CLOCK_SIZE = 7;
constexpr std::uint8_t PING_REPLY = 0x06;
constexpr std::uint8_t ACK = 0x06;

// Closing the line throws away whatever the host has not read yet, so a
// vanishing line goes once the host has taken the last reply (or at the
// latest this long after it, for a host that never reads).
constexpr auto VANISH_AT_LATEST = std::chrono::seconds(2);
// Bytes written to the line reach the reading side through a kernel
// worker, which a busy machine may hold back: the reading side cannot tell
// bytes still on their way, so the last reply is given this long to arrive.
constexpr auto SETTLE_DELIVERED = std::chrono::milliseconds(300);

// Commands whose header is followed by `length` data bytes.
bool carries_data(std::uint8_t op) {
    return op == OP_SET_CLOCK || op == OP_WRITE || op == OP_SET_TEXT;
}

// Size of the first command in `rx` once all of it has arrived, else 0.
std::size_t complete_command_size(const Bytes& rx) {
    if (rx.size() < HEADER_SIZE) return 0;
    std::size_t size = HEADER_SIZE + (carries_data(rx[0]) ? rx[3] : 0);
    return rx.size() >= size ? size : 0;
}

Bytes fitted(Bytes bytes, std::size_t size) {
    bytes.resize(size, ERASED_BYTE);
    return bytes;
}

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
    // A complete command waiting for its turn.
    struct Pending {
        Bytes command;
        Clock::time_point arrived;
        std::size_t number = 0;
        std::uint64_t epoch = 0;
    };
    // What the handle makes of one command.
    struct Outcome {
        Bytes reply;
        bool repeat = false;
        bool whole = false;
        std::optional<int> late_ms;
    };

    // Fixed once serving has begun.
    std::unique_ptr<SimLine> wire;
    std::string info_text;
    int latency_ms = 1;
    int jitter_ms = 0;
    bool answers_writes = true;
    std::mt19937 random;  // used on the serving thread only
    double byte_time_us = 260.4;
    std::function<void(const Bytes&)> on_command;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    bool stopped = false;

    // Everything below is shared with the serving thread.
    mutable std::mutex mutex;
    MemoryImage memory;
    bool programming_mode = true;
    Bytes custom_text;
    std::optional<std::array<std::uint8_t, 7>> clock;
    std::vector<Bytes> commands;
    SimFaults faults;
    std::uint64_t epoch = 0;           // bumped by every set_faults
    std::size_t commands_seen = 0;     // since the faults were set
    std::size_t commands_answered = 0; // since the faults were set
    std::vector<int> short_reads_left;
    std::vector<int> late_commands_left;
    std::vector<int> dropped_writes_left;

    ~Impl() { stop(); }

    void install_faults(SimFaults f) {
        faults = std::move(f);
        ++epoch;
        commands_seen = 0;
        commands_answered = 0;
        short_reads_left.clear();
        for (const auto& s : faults.short_reads) short_reads_left.push_back(s.attempts);
        late_commands_left.clear();
        for (const auto& l : faults.late_commands) late_commands_left.push_back(l.times);
        dropped_writes_left.clear();
        for (const auto& d : faults.dropped_writes) dropped_writes_left.push_back(d.times);
    }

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

    Outcome respond(const Pending& p) {
        std::lock_guard<std::mutex> guard(mutex);
        const Bytes& c = p.command;
        const std::uint8_t op = c[0];
        const std::size_t address = static_cast<std::size_t>(c[1]) << 8 | c[2];
        const std::size_t length = c[3];
        const bool current = p.epoch == epoch;
        Outcome out;
        if (current && faults.dead_after && p.number >= *faults.dead_after) return out;

        switch (op) {
        case OP_PING:
            out.reply = {PING_REPLY};
            break;
        case OP_READ: {
            if (!programming_mode) break;
            if (current && faults.endless_reply) {
                out.reply.assign(memory.begin() + static_cast<std::ptrdiff_t>(std::min(address, MEMORY_SIZE)),
                                 memory.end());
                out.reply.insert(out.reply.end(), memory.begin(),
                                 memory.begin() + static_cast<std::ptrdiff_t>(std::min(address, MEMORY_SIZE)));
                out.repeat = true;
                break;
            }
            std::size_t end = std::min(address + length, MEMORY_SIZE);
            if (address < end)
                out.reply.assign(memory.begin() + static_cast<std::ptrdiff_t>(address),
                                 memory.begin() + static_cast<std::ptrdiff_t>(end));
            if (!current) break;
            for (std::size_t i = 0; i < faults.short_reads.size(); ++i) {
                const auto& s = faults.short_reads[i];
                if (s.address != address || short_reads_left[i] <= 0) continue;
                --short_reads_left[i];
                out.reply.resize(std::min(s.length, out.reply.size()));
                break;
            }
            break;
        }
        case OP_WRITE: {
            if (!programming_mode) break;
            out.reply = {ACK};
            if (current && dropped(address)) break;
            for (std::size_t i = 0; i < length && address + i < MEMORY_SIZE; ++i)
                memory[address + i] = c[HEADER_SIZE + i];
            break;
        }
        case OP_SET_CLOCK: {
            std::array<std::uint8_t, CLOCK_SIZE> bytes;
            bytes.fill(ERASED_BYTE);
            std::copy_n(c.begin() + HEADER_SIZE, std::min(length, CLOCK_SIZE), bytes.begin());
            clock = bytes;
            out.reply = {ACK};
            break;
        }
        case OP_INFO:
            out.reply.assign(info_text.begin(), info_text.end());
            out.whole = true;
            break;
        case OP_SET_TEXT:
            custom_text = fitted(Bytes(c.begin() + HEADER_SIZE, c.end()), TEXT_SIZE);
            out.reply = {ACK};
            break;
        case OP_GET_TEXT:
            out.reply = custom_text;
            out.whole = true;
            break;
        default:
            break;  // unknown commands go unanswered
        }

        if (!answers_writes && carries_data(op)) out.reply.clear();
        if (current) {
            if (faults.silent) {
                out.reply.clear();
                out.repeat = false;
            }
            for (const auto& late : faults.late_replies)
                if (late.command == p.number) out.late_ms = late.delay_ms;
            for (std::size_t i = 0; i < faults.late_commands.size(); ++i) {
                if (faults.late_commands[i].command != c || late_commands_left[i] <= 0) continue;
                --late_commands_left[i];
                out.late_ms = faults.late_commands[i].delay_ms;
                break;
            }
        }
        return out;
    }

    // Whether a write at `address` is to be dropped this time (mutex held).
    bool dropped(std::size_t address) {
        for (std::size_t i = 0; i < faults.dropped_writes.size(); ++i) {
            const auto& d = faults.dropped_writes[i];
            if (d.address != address) continue;
            if (d.always) return true;
            if (dropped_writes_left[i] <= 0) continue;
            --dropped_writes_left[i];
            return true;
        }
        return false;
    }

    // The pause before the next reply: the latency and, with jitter, a
    // random extra of up to jitter_ms.
    Clock::duration reply_latency() {
        auto pause = std::chrono::milliseconds(latency_ms);
        if (jitter_ms <= 0) return pause;
        std::uniform_int_distribution<int> extra_us(0, jitter_ms * 1000);
        return pause + std::chrono::microseconds(extra_us(random));
    }

    // The command has been answered (its reply, if any, has left): count it
    // and schedule the noise that follows it.
    void answered(const Pending& p, Clock::time_point done, std::vector<Segment>& noise) {
        std::lock_guard<std::mutex> guard(mutex);
        if (p.epoch != epoch) return;
        ++commands_answered;
        for (const auto& n : faults.noise) {
            if (n.command != p.number || n.bytes.empty()) continue;
            Segment s;
            s.data = n.bytes;
            s.not_before = done + std::chrono::milliseconds(n.delay_ms);
            noise.push_back(std::move(s));
        }
    }

    bool vanish_due() const {
        std::lock_guard<std::mutex> guard(mutex);
        return faults.vanish_after && commands_answered >= *faults.vanish_after;
    }

    std::optional<std::size_t> vanish_after() const {
        std::lock_guard<std::mutex> guard(mutex);
        return faults.vanish_after;
    }

    // Bytes sent that the host has not read yet.
    bool host_has_unread() const { return wire->host_has_unread(); }

    bool endless_on() const {
        std::lock_guard<std::mutex> guard(mutex);
        return faults.endless_reply;
    }

    // Takes every complete command out of `rx`.
    void take_commands(Bytes& rx, std::deque<Pending>& queue, Clock::time_point now) {
        while (std::size_t size = complete_command_size(rx)) {
            Pending p;
            p.command.assign(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(size));
            p.arrived = now;
            rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(size));
            {
                std::lock_guard<std::mutex> guard(mutex);
                commands.push_back(p.command);
                p.number = commands_seen++;
                p.epoch = epoch;
            }
            if (on_command) on_command(p.command);
            queue.push_back(std::move(p));
        }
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

    void serve() {
        Bytes rx;
        std::deque<Pending> queue;
        std::optional<Pending> current;   // the command being answered
        std::optional<Segment> reply;     // its reply, before it goes on the line
        std::vector<Segment> noise;       // scheduled noise, before it goes on the line
        std::optional<Segment> line;      // what the line is carrying now
        Clock::time_point line_free = Clock::now();
        Clock::time_point last_write = line_free;  // when the last byte really went (a busy machine runs late)
        bool readable = true;

        while (!stopping) {
            auto now = Clock::now();
            Clock::time_point deadline = Clock::time_point::max();

            // Once it has answered its last command the handle hears nothing
            // more; the line goes when the host has taken that answer.
            const bool vanishing = !current && vanish_due();
            if (vanishing) {
                queue.clear();
                if (*vanish_after() == 0 || now >= line_free + VANISH_AT_LATEST) break;
                // Gone once the last reply has had time to reach the reading
                // side and the host has taken all of it.
                if (now >= std::max(line_free, last_write) + SETTLE_DELIVERED && !host_has_unread()) break;
                deadline = now + std::chrono::milliseconds(1);
            }

            // Answer the next command once the previous one is done.
            if (!current && !queue.empty()) {
                current = std::move(queue.front());
                queue.pop_front();
                Outcome out = respond(*current);
                if (out.reply.empty()) {
                    answered(*current, now, noise);
                    current.reset();
                    continue;
                }
                Segment s;
                s.data = std::move(out.reply);
                s.repeat = out.repeat;
                s.whole = out.whole && !out.repeat;
                s.is_reply = true;
                s.not_before = out.late_ms ? std::max(now, current->arrived + std::chrono::milliseconds(*out.late_ms))
                                           : now + reply_latency();
                reply = std::move(s);
            }

            // Put the earliest due run of bytes on the line.
            if (!line) {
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

            bool blocked = false;
            if (line) {
                bool called_off = line->repeat && !endless_on();
                if (!called_off) blocked = !send_due(*line, now);
                if (called_off || (!line->repeat && line->sent >= line->data.size())) {
                    line_free = called_off ? now : line->begun + byte_offset(line->data.size());
                    last_write = Clock::now();
                    if (line->is_reply && current) {
                        answered(*current, Clock::now(), noise);
                        current.reset();
                    }
                    line.reset();
                    continue;
                }
            }

            // Sleep until the next byte is due, a command arrives or we are woken.
            if (line)
                deadline = std::min(deadline, blocked ? now + std::chrono::milliseconds(1)
                                              : line->whole ? line->begun + byte_offset(line->data.size() - 1)
                                                            : line->begun + byte_offset(line->sent));
            if (!line && reply) deadline = std::min(deadline, std::max(reply->not_before, now));
            if (!line)
                for (const auto& n : noise) deadline = std::min(deadline, std::max(n.not_before, now));
            // Bytes go out at their time, as on a real line.
            wire->wait(deadline, readable);
            if (!readable) continue;
            const std::size_t before = rx.size();
            readable = wire->read(rx);
            if (rx.size() == before) continue;
            if (vanishing)
                rx.clear();
            else
                take_commands(rx, queue, Clock::now());
        }

        if (!stopping) wire->close();  // the line vanished: the host sees a hang-up from now on
    }
};

Expected<std::unique_ptr<HandleSim>, std::string> HandleSim::start(SimOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->info_text = std::move(options.info_text);
    impl->latency_ms = options.latency_ms;
    impl->jitter_ms = options.jitter_ms;
    impl->answers_writes = options.answers_writes;
    impl->random.seed(options.seed);
    impl->byte_time_us = options.byte_time_us;
    impl->on_command = std::move(options.on_command);
    impl->memory = fitted(std::move(options.memory), MEMORY_SIZE);
    impl->programming_mode = options.programming_mode;
    impl->custom_text = fitted(std::move(options.custom_text), TEXT_SIZE);
    impl->install_faults(std::move(options.faults));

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

MemoryImage HandleSim::memory() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->memory;
}

void HandleSim::set_memory(MemoryImage memory) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->memory = fitted(std::move(memory), MEMORY_SIZE);
}

void HandleSim::set_programming_mode(bool on) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->programming_mode = on;
}

Bytes HandleSim::custom_text() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->custom_text;
}

std::optional<std::array<std::uint8_t, 7>> HandleSim::clock() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->clock;
}

std::vector<Bytes> HandleSim::commands() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->commands;
}

void HandleSim::clear_commands() {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->commands.clear();
}

void HandleSim::set_faults(SimFaults faults) {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->install_faults(std::move(faults));
    }
    impl_->wake();
}

void HandleSim::stop() { impl_->stop(); }

}  // namespace kp2::sim
