#pragma once
// One open serial port with the handle's line settings: 38400 baud, 8 data
// bits, no parity, 1 stop bit, no flow control, raw bytes. Reads never wait.
// The platform code lives in one file per platform (serial_port_posix.cpp).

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

class SerialPort {
public:
    // Opens the port by its name (a device path on POSIX) for exclusive use:
    // a second open of a port that is open fails.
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

private:
    explicit SerialPort(std::intptr_t handle) : handle_(handle) {}
    void close();

    std::intptr_t handle_ = -1;
};

}  // namespace kp2
