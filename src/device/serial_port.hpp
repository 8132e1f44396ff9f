#pragma once
// One open serial port with the handle's line settings: 38400 baud, 8 data
// bits, no parity, 1 stop bit, no flow control, raw bytes. Reads never wait.
// The platform code lives in one file per platform (serial_port_posix.cpp,
// serial_port_win32.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "data/result.hpp"
#include "device/link_failure.hpp"

namespace kp2 {

inline constexpr int LINK_BAUD_RATE = 38400;
// Upper bound for handing bytes to the driver and for waiting until they are
// sent, so a wedged driver cannot hang the program.
inline constexpr int PORT_IO_LIMIT_MS = 2000;

// Why an open of the named port failed, for the system's error number `err`
// (errno on POSIX, GetLastError on Windows): PortMissing, PermissionDenied
// (with the group that may open the port, where the system has groups),
// PortBusy, NotSerial, or PortOpenFailed; `detail` is the system's own text.
LinkFailure port_open_failure(const std::string& name, int err);

// Every failure of the port names it. Failures of an open port (reading,
// writing, waiting) are LineLost, with the call and the system's text as
// detail ("read: Input/output error", "write: timed out").
class SerialPort {
public:
    // Opens the port by its name (a device path on POSIX, COMn on Windows)
    // for exclusive use: a second open of a port that is open fails.
    static LinkResult<SerialPort> open(const std::string& name);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();  // releases the port

    // Hands every byte to the driver.
    LinkStatus write_all(std::span<const std::uint8_t> bytes);
    // Waits until the bytes written so far have left.
    LinkStatus flush();
    // Takes up to buffer.size() bytes that have already arrived. 0 means
    // nothing was there (a time-out), which is not an error.
    LinkResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // Drops whatever arrived and was not read yet.
    void discard_input();
    // Reads and drops whatever arrived; tells how many bytes that was.
    LinkResult<std::size_t> drain_input();
    // Waits until input is there (true) or `limit` has passed (false). A
    // line that hung up counts as readable: the next read reports it.
    LinkResult<bool> wait_readable(std::chrono::microseconds limit);
    // Whether the line under the port is gone (the adapter unplugged, the
    // far end closed), as the system sees it now: nothing is sent or read.
    bool line_gone();

    const std::string& name() const { return name_; }

private:
    SerialPort(std::intptr_t handle, std::string name);
    void close();
    // The line failed under the port: `call` and the system's text.
    LinkFailure line_lost(const char* call, std::string said) const;

    std::intptr_t handle_ = -1;
    std::string name_;
};

}  // namespace kp2
