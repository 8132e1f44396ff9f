#pragma once
// Why an exchange with the handle failed, told from the link's error texts
// and, where they cannot tell, by asking the handle: a handle that answers a
// ping but not memory commands is outside programming mode, one that answers
// nothing is gone.

#include <cstddef>
#include <optional>
#include <string>

#include "device/handle_link.hpp"

namespace kp2 {

enum class FailureCause {
    NoPort,                  // no port is open
    PortMissing,             // the port does not exist (any more)
    PortBusy,                // another program holds the port
    PermissionDenied,        // the user may not open the port
    NotSerial,               // the name is no serial port
    PortOpenFailed,          // the port did not open for another reason
    NotAnswering,            // the handle answers nothing on the port
    OutsideProgrammingMode,  // it answers a ping but not memory commands
    LineLost,                // the line failed under the link (unplugged, hung up)
    WriteNotConfirmed,       // the read-back shows other bytes than were written
    Stopped,                 // the transfer was asked to stop
    Other,                   // anything else; `error` tells it
};

struct LinkFailure {
    FailureCause cause = FailureCause::Other;
    std::string port;                    // the port concerned; empty when none
    std::optional<std::size_t> address;  // WriteNotConfirmed: the first differing address
    std::string group;                   // PermissionDenied: the group that may open the port, where known
    std::string error;                   // the link's own error text
};

// What an error text of the link says by itself about `port`. The memory
// commands' "no answer" errors give NotAnswering here: only asking the
// handle (diagnose_failure) tells programming mode apart.
LinkFailure classify_error(const std::string& error, const std::string& port);

// After a transfer or an exchange failed with `error` on the link's port:
// classifies the error and, where the handle's silence is the question,
// pings it once.
LinkFailure diagnose_failure(HandleLink& link, const std::string& error);

}  // namespace kp2
