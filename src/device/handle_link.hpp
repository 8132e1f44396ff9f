#pragma once
// The one serial connection to the handle and the single request/reply
// exchange that every handle command rests on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "device/serial_port.hpp"

namespace kp2 {

using PortList = std::optional<std::vector<std::string>>;

inline constexpr int REPLY_WAIT_MS = 45;           // pause between a command and reading its reply
inline constexpr std::size_t READ_PIECE_SIZE = 16;  // bytes asked for by each read of a reply
// A reply is collected while the line keeps delivering; this cap stops a
// device that never goes quiet from growing one reply without bound.
inline constexpr std::size_t REPLY_CAP = 4096;

// The port names the system offers, in its own order; nothing when the ports
// cannot be listed.
PortList system_ports();

// The connection slot: no port, or one open port. Every operation that
// touches the port holds the lock for its whole run, so exchanges never
// interleave. The diagnostic lines of the link go to `log`.
class HandleLink {
public:
    using PortLister = std::function<PortList()>;

    explicit HandleLink(std::ostream& log = std::cout, PortLister lister = system_ports);

    // The process-wide link, from its first use to the end of the program.
    static HandleLink& process();

    std::ostream& log() { return *log_; }
    PortList list_ports() const { return lister_(); }
    // Whether a port is open; for diagnostics and tests.
    bool has_port();

private:
    friend Status set_port(HandleLink&, const std::string&);
    friend Expected<Bytes> transact(HandleLink&, std::span<const std::uint8_t>);

    std::mutex mutex_;
    std::optional<SerialPort> port_;
    std::ostream* log_;
    PortLister lister_;
};

PortList list_ports(HandleLink& link);

// Opens the named port (a second attempt follows at once when the first
// fails) and makes it the connection. On failure the old connection stays.
Status set_port(HandleLink& link, const std::string& name);

// Sends a command and returns what the handle sent back within the reply
// wait; an empty reply when no port is open.
Expected<Bytes> transact(HandleLink& link, std::span<const std::uint8_t> command);

Expected<Bytes> ping(HandleLink& link);

// True when the handle answers a ping after set_port of the name; the ping
// goes over whatever connection the link holds afterwards.
bool probe_port(HandleLink& link, const std::string& name);

// Scans the ports for the handle and returns the port on which it answered.
std::optional<std::string> find_handle(HandleLink& link);

}  // namespace kp2
