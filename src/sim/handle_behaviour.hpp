#pragma once
// What the simulated handle does with what it hears, apart from the line: its
// memory, programming mode, custom text and clock, the commands it received,
// the faults set, and the reply each command gets. The pacing of the bytes on
// the line is handle_sim.cpp's. Every member is safe to call from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/handle_sim.hpp"

namespace kp2::sim {

class HandleBehaviour {
public:
    using Clock = std::chrono::steady_clock;

    // A complete command as it arrived, numbered among those since the
    // faults were set (`epoch` tells which setting).
    struct Command {
        Bytes bytes;
        Clock::time_point arrived;
        std::size_t number = 0;
        std::uint64_t epoch = 0;
    };
    // What the handle makes of one command: its reply (none: silence); a
    // reply that repeats until called off; one that leaves whole (a text,
    // whose end the host finds by the line going quiet); one that comes
    // `late_ms` after the command arrived instead of after the latency.
    struct Outcome {
        Bytes reply;
        bool repeat = false;
        bool whole = false;
        std::optional<int> late_ms;
    };
    // Bytes the line carries, answering nothing, from `not_before` on.
    struct Noise {
        Bytes bytes;
        Clock::time_point not_before;
    };

    // Takes the memory, the mode, the texts, the faults and the command
    // observer of `options`.
    explicit HandleBehaviour(SimOptions& options);

    // Takes every complete command out of the bytes received, in order.
    std::vector<Command> take_commands(Bytes& received, Clock::time_point now);
    Outcome respond(const Command& command);
    // The command has been answered (its reply, if any, has left at `done`):
    // counted, with the noise that is to follow it.
    std::vector<Noise> answered(const Command& command, Clock::time_point done);

    // Whether the line is to vanish now (the commands set by the faults were
    // answered), and after how many commands it does.
    bool vanish_due() const;
    std::optional<std::size_t> vanish_after() const;
    // Whether replies that never stop are still wanted.
    bool endless_on() const;

    // Also restarts the command count for faults.
    void set_faults(SimFaults faults);
    MemoryImage memory() const;
    void set_memory(MemoryImage memory);
    void set_programming_mode(bool on);
    Bytes custom_text() const;
    std::optional<std::array<std::uint8_t, 7>> clock() const;
    std::vector<Bytes> commands() const;
    void clear_commands();

private:
    // Each of these runs with the lock held.
    void install_faults(SimFaults faults);
    bool dropped(std::size_t address);
    void read_reply(std::size_t address, std::size_t length, bool current, Outcome& out);
    void fault_reply(const Command& command, Outcome& out);

    // Fixed from the start.
    std::string info_text_;
    bool answers_writes_ = true;
    std::function<void(const Bytes&)> on_command_;

    mutable std::mutex mutex_;
    MemoryImage memory_;
    bool programming_mode_ = true;
    Bytes custom_text_;
    std::optional<std::array<std::uint8_t, 7>> clock_;
    std::vector<Bytes> commands_;
    SimFaults faults_;
    std::uint64_t epoch_ = 0;            // bumped by every set_faults
    std::size_t commands_seen_ = 0;      // since the faults were set
    std::size_t commands_answered_ = 0;  // since the faults were set
    std::vector<int> short_reads_left_;
    std::vector<int> late_commands_left_;
    std::vector<int> dropped_writes_left_;
};

}  // namespace kp2::sim
