#pragma once
// A simulated handle on the far side of a pseudo-terminal. The program under
// test opens port_path() like any serial port; the simulator answers the wire
// protocol with the pacing of a 38400-baud line and can inject faults.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"

namespace kp2::sim {

// Faults apply to the commands counted from the moment they were set
// (HandleSim::set_faults or the start); command numbers are 0-based.
struct SimFaults {
    // The first `attempts` reads (OP_READ) of the block at `address` are
    // answered with only the first `length` bytes (0: no answer at all).
    struct ShortRead {
        std::uint16_t address = 0;
        int attempts = 1;
        std::size_t length = 0;
    };
    // Command number `command` is answered `delay_ms` after it arrived,
    // instead of after the normal latency (so after the host stopped listening).
    struct LateReply {
        std::size_t command = 0;
        int delay_ms = 60;
    };
    // The first `times` arrivals of exactly these command bytes (for
    // example a read of one block) are answered `delay_ms` after they arrived
    // instead of after the normal latency.
    struct LateCommand {
        Bytes command;
        int delay_ms = 60;
        int times = 1;
    };
    // A write (OP_WRITE) at `address` is acknowledged but not stored, the
    // first `times` times it comes, or every time when `always` is set.
    struct DroppedWrite {
        std::uint16_t address = 0;
        int times = 1;
        bool always = false;
    };
    // `delay_ms` after answering command number `command`, the line carries
    // `bytes` that answer nothing.
    struct Noise {
        std::size_t command = 0;
        int delay_ms = 50;
        Bytes bytes;
    };

    std::vector<ShortRead> short_reads;
    std::vector<LateReply> late_replies;
    std::vector<LateCommand> late_commands;
    std::vector<DroppedWrite> dropped_writes;
    std::vector<Noise> noise;
    bool silent = false;                       // answer nothing at all
    // Once this many commands have come, the handle hears nothing more (it
    // died or lost power): nothing is stored or answered, the line stays.
    std::optional<std::size_t> dead_after;
    std::optional<std::size_t> vanish_after;   // the line disappears once this many commands were answered
    bool endless_reply = false;                // answer every read with bytes that never stop
};

struct SimOptions {
    MemoryImage memory = MemoryImage(MEMORY_SIZE, ERASED_BYTE);  // 32768 bytes; shorter is filled with 0xFF
    bool programming_mode = true;              // outside it, memory reads and writes get no answer
    // Whether writes (memory, clock, custom text) are answered; a handle that
    // does not answer them still stores them.
    bool answers_writes = true;
    std::string info_text = "KP-2 SIM fw 1.0";
    Bytes custom_text = Bytes(64, ERASED_BYTE);
    int latency_ms = 1;                        // pause between a complete command and its reply
    int jitter_ms = 0;                         // each reply waits up to this much longer, at random
    std::uint32_t seed = 1;                    // of the jitter's random numbers
    double byte_time_us = 260.4;               // 10 bits at 38400 baud
    SimFaults faults;
    // Called on the serving thread with every complete command as it arrives.
    std::function<void(const Bytes& command)> on_command;
};

class HandleSim {
public:
    // Opens a pseudo-terminal and starts serving on a thread of its own.
    static Expected<std::unique_ptr<HandleSim>, std::string> start(SimOptions options = {});
    ~HandleSim();  // stops serving and closes the line

    HandleSim(const HandleSim&) = delete;
    HandleSim& operator=(const HandleSim&) = delete;

    const std::string& port_path() const;

    // All accessors are safe to call while the simulator serves.
    MemoryImage memory() const;
    void set_memory(MemoryImage memory);
    void set_programming_mode(bool on);
    Bytes custom_text() const;                       // the 64 bytes last stored by OP_SET_TEXT
    std::optional<std::array<std::uint8_t, 7>> clock() const;  // the 7 bytes of the last OP_SET_CLOCK
    std::vector<Bytes> commands() const;             // every complete command received, in order
    void clear_commands();
    void set_faults(SimFaults faults);               // also restarts the command count for faults
    void stop();                                     // closes the line; the port vanishes

    struct Impl;

private:
    explicit HandleSim(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A 32768-byte memory as a handle in use holds it: settings, `users` user
// entries spread over the table, and `journal_records` dated journal records
// with every event code, the rest erased.
MemoryImage demo_memory(std::size_t users = 40, std::size_t journal_records = 120);

// One 16-byte journal record: the clock bytes (BCD, weekday 1) of the time,
// an event code and its first payload byte, the rest erased.
Bytes journal_record(int year, int month, int day, int hour, int minute, int second, std::uint8_t code,
                     std::uint8_t payload = 0xFF);

}  // namespace kp2::sim
