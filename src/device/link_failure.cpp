/*
 * Turns a failure value into one line of English. failure_text picks the sentence by cause and
 * fills in the port, group, address or detail; failure_diagnostic starts from that sentence and
 * appends a detail it left out; the stream operator prints the diagnostic form. No state is kept
 * between calls.
 */
#include "device/link_failure.hpp"

#include <ostream>

#include "data/hex.hpp"

namespace kp2 {

namespace {

std::string port_or(const std::string& port, const char* none) { return port.empty() ? std::string(none) : port; }

// " (what was said)" when something was.
std::string said(const std::string& detail) { return detail.empty() ? std::string() : " (" + detail + ")"; }

}  // namespace

std::string failure_text(const LinkFailure& failure) {
    const std::string port = port_or(failure.port, "the port");
    switch (failure.cause) {
    case FailureCause::NoPort:
        return "no port is open";
    case FailureCause::PortMissing:
        return "no such port: " + port;
    case FailureCause::PortBusy:
        return port + " is in use by another program";
    case FailureCause::PermissionDenied:
        // The advice needs a group name; without one the sentence stops at the port.
        if (failure.group.empty()) return "permission denied on " + port;
        return "permission denied on " + port + ": add your user to the group " + failure.group +
               " (sudo usermod -aG " + failure.group + " $USER) and log in again";
    case FailureCause::NotSerial:
        return port + " is not a serial port";
    case FailureCause::PortOpenFailed:
        return "cannot open " + port + (failure.detail.empty() ? std::string() : ": " + failure.detail);
    case FailureCause::NotAnswering:
        return "handle not answering on " + port + "; is it plugged in and powered?";
    case FailureCause::OutsideProgrammingMode:
        return "the handle on " + port +
               " answers but is outside programming mode; put it into programming mode and try again";
    case FailureCause::LineLost:
        return "the line to the handle on " + port + " was lost" + said(failure.detail) +
               "; check the cable and the adapter";
    case FailureCause::WriteNotConfirmed:
        // A failure that carries no address is printed as address 0.
        return "write not confirmed at address " + hex_address(failure.address.value_or(0)) +
               ": the handle holds other bytes there";
    case FailureCause::Stopped:
        return "transfer stopped";
    case FailureCause::Other:
        // Leaves the switch for the general sentence below, which names the port and the detail
        // only when they are set.
        break;
    }
    return "the exchange with the handle" + (failure.port.empty() ? std::string() : " on " + failure.port) +
           " failed" + (failure.detail.empty() ? std::string() : ": " + failure.detail);
}

std::string failure_diagnostic(const LinkFailure& failure) {
    std::string text = failure_text(failure);
    // These are the causes whose sentence in failure_text already includes the detail. The two
    // must be kept in step, or a detail is printed twice or lost. For example, PortBusy on COM3
    // with detail "x" gives "COM3 is in use by another program [x]".
    const bool shown = failure.cause == FailureCause::PortOpenFailed || failure.cause == FailureCause::LineLost ||
                       failure.cause == FailureCause::Other;
    if (!shown && !failure.detail.empty()) text += " [" + failure.detail + "]";
    return text;
}

std::ostream& operator<<(std::ostream& out, const LinkFailure& failure) { return out << failure_diagnostic(failure); }

}  // namespace kp2
