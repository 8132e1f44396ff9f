#include "device/link_failure.hpp"

#include <cstdlib>

#include "device/transfer.hpp"

namespace kp2 {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The serial layer's errors of a line that failed under it name the call.
bool is_line_error(const std::string& error) {
    for (const char* call : {"read:", "write:", "flush:", "poll:"}) {
        if (starts_with(error, call)) return true;
    }
    return false;
}

// The group a refused open names in quotes: "... the group that owns the
// port ('uucp') ..." or "(typically 'dialout')".
std::string named_group(const std::string& error) {
    const auto open = error.find('\'');
    if (open == std::string::npos) return {};
    const auto close = error.find('\'', open + 1);
    if (close == std::string::npos) return {};
    return error.substr(open + 1, close - open - 1);
}

}  // namespace

LinkFailure classify_error(const std::string& error, const std::string& port) {
    LinkFailure failure{FailureCause::Other, port, std::nullopt, {}, error};
    if (error == TRANSFER_STOPPED_ERROR) {
        failure.cause = FailureCause::Stopped;
    } else if (starts_with(error, WRITE_NOT_CONFIRMED_ERROR)) {
        failure.cause = FailureCause::WriteNotConfirmed;
        failure.address = std::strtoul(error.c_str() + std::string(WRITE_NOT_CONFIRMED_ERROR).size(), nullptr, 16);
    } else if (error == READ_EMPTY_BLOCK_ERROR || error == NO_ANSWER_ERROR) {
        failure.cause = FailureCause::NotAnswering;
    } else if (is_line_error(error)) {
        failure.cause = FailureCause::LineLost;
    } else if (starts_with(error, "no such port: ")) {
        failure.cause = FailureCause::PortMissing;
    } else if (starts_with(error, "permission denied on ")) {
        failure.cause = FailureCause::PermissionDenied;
        // Where the system has groups, "typically 'dialout'" is named when
        // the port's own group cannot be found.
        failure.group = named_group(error);
    } else if (ends_with(error, " is in use by another program")) {
        failure.cause = FailureCause::PortBusy;
    } else if (ends_with(error, " is not a serial port")) {
        failure.cause = FailureCause::NotSerial;
    } else if (starts_with(error, "cannot open ")) {
        failure.cause = FailureCause::PortOpenFailed;
    }
    return failure;
}

LinkFailure diagnose_failure(HandleLink& link, const std::string& error) {
    const std::optional<std::string> port = link.port_name();
    if (!port) return LinkFailure{FailureCause::NoPort, {}, std::nullopt, {}, error};
    LinkFailure failure = classify_error(error, *port);
    if (failure.cause != FailureCause::NotAnswering && failure.cause != FailureCause::Other) return failure;

    auto reply = ping(link);
    if (!reply) {
        link.log() << "the handle is not reachable: " << reply.error() << "\n";
        failure.cause = is_line_error(reply.error()) ? FailureCause::LineLost : FailureCause::NotAnswering;
    } else if (reply->empty()) {
        failure.cause = FailureCause::NotAnswering;
    } else if (failure.cause == FailureCause::NotAnswering) {
        // It answers a ping, not the memory commands.
        failure.cause = FailureCause::OutsideProgrammingMode;
    }
    return failure;
}

}  // namespace kp2
