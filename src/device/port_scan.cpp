#include "device/port_scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kp2 {

namespace {

// One port asked on a thread of its own. The thread shares only this record
// (and the scan's signal) with the scan, so a probe that outlives its bound
// touches nothing of the caller's.
struct Probe {
    std::string port;
    int attempts = 1;
    std::ostream quiet{nullptr};  // a probe's own connection logs nothing
    HandleLink link{quiet, [] { return PortList{}; }};
    // Guarded by Signal::mutex.
    bool done = false;
    bool answered = false;
    std::optional<LinkFailure> error;
};

struct Signal {
    std::mutex mutex;
    std::condition_variable_any changed;
};

// Pings `link` up to `attempts` times; whether it answered, or the error.
std::pair<bool, std::optional<LinkFailure>> ask(HandleLink& link, int attempts) {
    for (int a = 0; a < attempts; ++a) {
        auto reply = ping(link);
        if (!reply) return {false, reply.error()};
        if (!reply->empty()) return {true, std::nullopt};
    }
    return {false, std::nullopt};
}

void run_probe(const std::shared_ptr<Probe>& probe, const std::shared_ptr<Signal>& signal) {
    bool answered = false;
    std::optional<LinkFailure> error;
    if (auto opened = set_port(probe->link, probe->port); !opened) {
        error = opened.error();
    } else {
        std::tie(answered, error) = ask(probe->link, probe->attempts);
    }
    if (!answered) {
        // A port without a handle is let go before the probe says it is
        // done: a scan right after this one (or the port chosen by hand)
        // finds it free, not held by a probe thread still ending.
        std::ostream quiet{nullptr};
        HandleLink released{quiet, [] { return PortList{}; }};
        take_port(released, probe->link);
    }
    std::lock_guard lock(signal->mutex);
    probe->done = true;
    probe->answered = answered;
    probe->error = std::move(error);
    signal->changed.notify_all();
}

}  // namespace

ScanResult scan_ports(HandleLink& link, std::stop_token stop, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    link.log() << "Scanning ports\n";
    ScanResult result;
    result.listed = list_ports(link);
    link.log() << "Found ports: " << render_port_list(result.listed) << "\n";

    std::vector<std::string> names = result.listed.value_or(std::vector<std::string>{});
    const std::optional<std::string> own = link.port_name();
    if (own && std::find(names.begin(), names.end(), *own) == names.end()) names.push_back(*own);
    const int attempts = names.size() == 1 ? 2 : 1;

    auto signal = std::make_shared<Signal>();
    std::vector<std::shared_ptr<Probe>> probes;
    for (const auto& name : names) {
        auto probe = std::make_shared<Probe>();
        probe->port = name;
        probe->attempts = attempts;
        probes.push_back(probe);
        if (own && name == *own) continue;  // asked over the link below
        std::thread(run_probe, probe, signal).detach();
    }
    // The port the link holds is asked over the link, on this thread,
    // while the others are asked on theirs.
    if (own) {
        auto mine = std::find_if(probes.begin(), probes.end(), [&](const auto& p) { return p->port == *own; });
        auto [answered, error] = ask(link, attempts);
        if (!answered && error && set_port(link, *own)) {
            // The line failed under the link (a handle unplugged and plugged
            // in again): the port opened anew is asked once more.
            std::tie(answered, error) = ask(link, attempts);
        }
        std::lock_guard lock(signal->mutex);
        (*mine)->done = true;
        (*mine)->answered = answered;
        (*mine)->error = std::move(error);
    }

    std::unique_lock lock(signal->mutex);
    signal->changed.wait_until(lock, stop, deadline, [&] {
        return std::all_of(probes.begin(), probes.end(), [](const auto& p) { return p->done; });
    });
    if (stop.stop_requested()) return result;
    std::shared_ptr<Probe> chosen;
    for (const auto& probe : probes) {
        PortProbe seen{probe->port, probe->done && probe->answered, probe->error, probe->done};
        result.probes.push_back(seen);
        // The link's own port is kept when the handle answers there;
        // otherwise the first listed port that answered is taken.
        const bool is_own = own && probe->port == *own;
        if (seen.answered && (!chosen || is_own)) chosen = probe;
    }
    lock.unlock();

    for (const auto& probe : result.probes) {
        if (probe.answered) continue;
        link.log() << "no handle on " << probe.port << ": "
                   << (!probe.in_time ? "no result within " + std::to_string(limit.count()) + " ms"
                       : probe.error   ? failure_diagnostic(*probe.error)
                                       : std::string("no answer"))
                   << "\n";
    }
    if (!chosen) {
        link.log() << "handle not found\n";
        return result;
    }
    if (!own || chosen->port != *own) take_port(link, chosen->link);
    link.log() << "found handle on port " << chosen->port << "\n";
    result.found = chosen->port;
    return result;
}

std::optional<LinkFailure> scan_failure(const ScanResult& result) {
    if (result.found) return std::nullopt;
    for (const auto& probe : result.probes) {
        if (!probe.error) continue;
        const FailureCause cause = probe.error->cause;
        if (cause == FailureCause::PermissionDenied || cause == FailureCause::PortBusy)
            return on_port(*probe.error, probe.port);
    }
    if (result.probes.size() != 1) return std::nullopt;
    const PortProbe& only = result.probes.front();
    return on_port(only.error ? *only.error : link_failure(FailureCause::NotAnswering), only.port);
}

}  // namespace kp2
