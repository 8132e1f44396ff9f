#pragma once
// The simulator's end of its line, one file per system: a pseudo-terminal on
// POSIX systems (sim_line_posix.cpp), whose other end any program opens as a
// serial port; a named pipe on Windows (sim_line_win32.cpp), which the
// program's own serial port layer opens like a COM port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "data/memory_image.hpp"
#include "data/result.hpp"

namespace kp2::sim {

class SimLine {
public:
    using Clock = std::chrono::steady_clock;

    static Expected<std::unique_ptr<SimLine>, std::string> open();
    ~SimLine();
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    // The name the host opens.
    const std::string& port_path() const;

    // Appends what the host has sent to `rx`, without waiting. False once the
    // line can no longer be read.
    bool read(Bytes& rx);
    // Puts up to `count` bytes on the line; how many it took (0 when it would
    // block), or -1 when the line failed.
    long write(const std::uint8_t* data, std::size_t count);
    // Waits until the host sent something (when `watch_input`), wake() was
    // called, or `deadline` passed (never, when it is Clock::time_point::max()).
    void wait(Clock::time_point deadline, bool watch_input);
    // Ends a wait from another thread.
    void wake();
    // Whether bytes put on the line have not been read by the host yet.
    bool host_has_unread() const;
    // Takes the line away: the host sees a hang-up from now on.
    void close();

    struct State;

private:
    explicit SimLine(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kp2::sim
