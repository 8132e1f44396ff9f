#include "device/handle_link.hpp"

#include <array>
#include <thread>

#include "device/commands.hpp"

namespace kp2 {

namespace {

// Debug rendering of an optional list of names: None, or Some(["a", "b"]).
std::string render_port_list(const PortList& ports) {
    if (!ports) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < ports->size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : (*ports)[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "])";
}

}  // namespace

HandleLink::HandleLink(std::ostream& log, PortLister lister) : log_(&log), lister_(std::move(lister)) {}

HandleLink& HandleLink::process() {
    static HandleLink link;
    return link;
}

bool HandleLink::has_port() {
    std::lock_guard lock(mutex_);
    return port_.has_value();
}

PortList list_ports(HandleLink& link) { return link.list_ports(); }

Status set_port(HandleLink& link, const std::string& name) {
    std::lock_guard lock(link.mutex_);
    auto opened = SerialPort::open(name);
    if (!opened) opened = SerialPort::open(name);
    if (!opened) return unexpected(opened.error());
    link.port_ = std::move(opened.value());  // the old port is released here
    link.log() << "Port set to: " << name << "\n";
    return {};
}

Expected<Bytes> transact(HandleLink& link, std::span<const std::uint8_t> command) {
    std::lock_guard lock(link.mutex_);
    if (!link.port_) return Bytes{};
    SerialPort& port = *link.port_;

    // Whatever is waiting now answers nothing we are about to ask: a late
    // reply or line noise would otherwise become the start of this reply.
    port.discard_input();
    if (auto flushed = port.flush(); !flushed) return unexpected(flushed.error());
    if (auto written = port.write_all(command); !written) return unexpected(written.error());
    if (auto flushed = port.flush(); !flushed) return unexpected(flushed.error());

    std::this_thread::sleep_for(std::chrono::milliseconds(REPLY_WAIT_MS));

    Bytes reply;
    std::array<std::uint8_t, READ_PIECE_SIZE> piece{};
    while (reply.size() < REPLY_CAP) {
        auto got = port.read(piece);
        if (!got) return unexpected(got.error());
        reply.insert(reply.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
        if (*got != READ_PIECE_SIZE) break;
    }
    return reply;
}

Expected<Bytes> ping(HandleLink& link) {
    return transact(link, command_header(OP_PING, 0x0000, 0x00));
}

bool probe_port(HandleLink& link, const std::string& name) {
    (void)set_port(link, name);
    auto reply = ping(link);
    return reply && !reply->empty();
}

std::optional<std::string> find_handle(HandleLink& link) {
    link.log() << "Scanning ports\n";
    PortList ports = list_ports(link);
    link.log() << "Found ports: " << render_port_list(ports) << "\n";
    if (!ports) {
        link.log() << "handle not found\n";
        return std::nullopt;
    }
    if (ports->size() == 1 && probe_port(link, ports->front())) return ports->front();
    for (const auto& name : *ports) {
        if (probe_port(link, name)) {
            link.log() << "found handle on port " << name << "\n";
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace kp2
