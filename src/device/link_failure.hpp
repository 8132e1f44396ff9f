#pragma once
// Why an exchange with the handle failed, as a value: the serial layer, the
// link and the transfers each say what they know (the cause, the port, the
// group that may open it, the address a write did not take) and add what
// the system or the handle said as `detail`. Callers decide on the cause
// alone; nothing reads the detail to decide.
//
// The texts are made from the value, one place per language: failure_text
// here (English: kp2ctl's messages and the diagnostic lines), and
// app::cause_text (Russian: the window).

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

#include "data/result.hpp"

namespace kp2 {

enum class FailureCause {
    NoPort,                  // no port is open
    PortMissing,             // the port does not exist (any more)
    PortBusy,                // another program holds the port
    PermissionDenied,        // the user may not open the port
    NotSerial,               // the name is no serial port
    PortOpenFailed,          // the port did not open for another reason; `detail` says why
    NotAnswering,            // the handle answers nothing on the port
    OutsideProgrammingMode,  // it answers a ping but not memory commands
    LineLost,                // the line failed under the link (unplugged, hung up)
    WriteNotConfirmed,       // the read-back shows other bytes than were written
    Stopped,                 // the transfer was asked to stop
    Other,                   // anything else; `detail` tells it
};

struct LinkFailure {
    FailureCause cause = FailureCause::Other;
    std::string port;                    // the port concerned; empty when none is known
    std::optional<std::size_t> address;  // WriteNotConfirmed: the first differing address
    std::string group;                   // PermissionDenied: the group that may open the port, where known
    std::string detail;                  // what the system, the link or the handle said, as it said it

    bool operator==(const LinkFailure&) const = default;
};

template <class T>
using LinkResult = Expected<T, LinkFailure>;
using LinkStatus = Expected<void, LinkFailure>;

// A failure told by its cause, with what was said about it.
inline LinkFailure link_failure(FailureCause cause, std::string detail = {}) {
    LinkFailure failure;
    failure.cause = cause;
    failure.detail = std::move(detail);
    return failure;
}

// The failure with `port` named, unless it names one already.
inline LinkFailure on_port(LinkFailure failure, const std::string& port) {
    if (failure.port.empty()) failure.port = port;
    return failure;
}

// Why, in one line of English without a closing full stop: "no such port:
// /dev/ttyUSB0", "handle not answering on COM3; is it plugged in and
// powered?".
std::string failure_text(const LinkFailure& failure);

// For diagnostic lines: the English text and, where it does not show it,
// what was said, word for word in brackets: "handle not answering on COM3;
// is it plugged in and powered? [peepee poopoo]".
std::string failure_diagnostic(const LinkFailure& failure);

// failure_diagnostic, for diagnostic lines and test messages.
std::ostream& operator<<(std::ostream& out, const LinkFailure& failure);

}  // namespace kp2
