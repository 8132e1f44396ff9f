// What the serial port does alike on every platform: moving the open port
// from one owner to another, draining its input, and the failure of a line
// that failed under it.

#include "device/serial_port.hpp"

namespace kp2 {

SerialPort::SerialPort(SerialPort&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) {
    other.handle_ = -1;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        name_ = std::move(other.name_);
        other.handle_ = -1;
    }
    return *this;
}

SerialPort::~SerialPort() { close(); }

LinkResult<std::size_t> SerialPort::drain_input() {
    std::uint8_t scratch[256];
    std::size_t total = 0;
    for (;;) {
        auto got = read(scratch);
        if (!got) return unexpected(got.error());
        total += *got;
        if (*got == 0) return total;
    }
}

LinkFailure SerialPort::line_lost(const char* call, std::string said) const {
    LinkFailure failure = link_failure(FailureCause::LineLost, std::string(call) + ": " + said);
    failure.port = name_;
    return failure;
}

}  // namespace kp2
