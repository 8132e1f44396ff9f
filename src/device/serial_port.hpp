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

namespace kp2 {

inline constexpr int LINK_BAUD_RATE = 38400;
// Upper bound for handing bytes to the driver and for waiting until they are
// sent, so a wedged driver cannot hang the program.
inline constexpr int PORT_IO_LIMIT_MS = 2000;

// The text of a failed open of the named port, for the system's error
// number `err` (see SerialPort::open).
std::string port_open_error(const std::string& name, int err);

class SerialPort {
public:
    // Opens the port by its name (a device path on POSIX, COMn on Windows)
    // for exclusive use: a second open of a port that is open fails. The
    // error is one line of plain English naming the port and the cause:
    // "no such port: NAME",
    // "permission denied on NAME: ...", "NAME is in use by another program",
    // "NAME is not a serial port" or "cannot open NAME: <system reason>".
    static Expected<SerialPort> open(const std::string& name);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();  // releases the port

    // Hands every byte to the driver.
    Status write_all(std::span<const std::uint8_t> bytes);
    // Waits until the bytes written so far have left.
    Status flush();
    // Takes up to buffer.size() bytes that have already arrived. 0 means
    // nothing was there (a time-out), which is not an error.
    Expected<std::size_t> read(std::span<std::uint8_t> buffer);
    // Drops whatever arrived and was not read yet.
    void discard_input();
    // Reads and drops whatever arrived; tells how many bytes that was.
    Expected<std::size_t> drain_input();
    // Waits until input is there (true) or `limit` has passed (false). A
    // line that hung up counts as readable: the next read reports it.
    Expected<bool> wait_readable(std::chrono::microseconds limit);
    // Whether the line under the port is gone (the adapter unplugged, the
    // far end closed), as the system sees it now: nothing is sent or read.
    bool line_gone();

private:
    explicit SerialPort(std::intptr_t handle);
    void close();

    std::intptr_t handle_ = -1;
};

}  // namespace kp2
