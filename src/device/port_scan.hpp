#pragma once
// Finding the handle among the ports with every port probed on a thread of
// its own, side by side: a scan of many silent ports costs about as long as
// one. The port list's order decides which answering port is taken, never
// the speed of the answers.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "device/handle_link.hpp"

namespace kp2 {

// How long a scan waits for one port: its open and its ping. A port that
// takes longer (an open that hangs, as Bluetooth serial ports can) counts as
// not answering; its probe is left to end on its own.
inline constexpr int PROBE_LIMIT_MS = 2000;

// What asking one port gave.
struct PortProbe {
    std::string port;
    bool answered = false;
    // Why the port could not be opened or asked; none when it was asked and
    // stayed silent, or answered.
    std::optional<LinkFailure> error;
    bool in_time = true;  // false: no result within the bound
};

struct ScanResult {
    PortList listed;                   // the ports as listed (nothing: they could not be listed)
    std::optional<std::string> found;  // where the handle answered; the link's connection now
    // One per port asked, in list order; the link's own port comes last when
    // it is not listed.
    std::vector<PortProbe> probes;
};

// Lists the ports and pings the handle on each of them side by side, each
// through a connection of its own (the port the link holds already is asked
// over the link, and opened anew when its line fails). The link's own port stays when the handle answers there;
// otherwise the first listed port where it answered becomes the link's
// connection. A single port gets a second ping when the first goes
// unanswered. Waits at most `limit` for the probes, and no longer once a stop
// is requested (then nothing is found).
ScanResult scan_ports(HandleLink& link, std::stop_token stop = {},
                      std::chrono::milliseconds limit = std::chrono::milliseconds(PROBE_LIMIT_MS));

// Why a scan found no handle, where one port tells it: a port refused or in
// use by another program (the handle is most likely behind it), or else the
// only port asked (not answering when it stayed silent). Nothing when the
// handle was found, no port was asked, or several ports stayed silent.
std::optional<LinkFailure> scan_failure(const ScanResult& result);

}  // namespace kp2
