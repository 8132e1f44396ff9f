// The handle itself: which port it is on (ports) and what it says of
// itself (info).

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "cli/command_help.hpp"
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "device/commands.hpp"
#include "device/port_scan.hpp"

namespace kp2::cli {

using nlohmann::json;

// The callbacks run while the command line is still being parsed, so they only store a closure in
// `action`. It holds `options` by reference, which lets the later run see both the parsed flags
// and the fields main fills in after parsing. Both objects must therefore outlive the run.
void add_handle_commands(CLI::App& app, Options& options, Action& action) {
    auto* ports = command(app, "ports", "List the serial ports and whether the handle answers on each",
                          "A port that cannot be opened shows why (no such port, permission denied, in use by\n"
                          "another program, not a serial port). With --port only the named ports are tried.\n"
                          "A listing: the exit status is 0 even when no port has the handle ('kp2ctl info'\n"
                          "fails when the handle does not answer).",
                          "  kp2ctl ports\n"
                          "  kp2ctl ports --json\n"
                          "  kp2ctl ports --port " KP2_PORT " --port " KP2_PORT_2 "\n");
    ports->callback([&options, &action] {
        action = [&options] { return run_ports(options, std::cout, std::cerr); };
    });

    auto* info = command(app, "info", "Show the handle's information text and custom text", "",
                         "  kp2ctl info\n"
                         "  kp2ctl --port " KP2_PORT " info --json\n");
    info->callback([&options, &action] { action = [&options] { return run_info(options, std::cout, std::cerr); }; });
}

// Goes through scan_ports without connecting the session, since a port without the handle is a
// result to list here, not a failure.
int run_ports(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // Every port asked side by side, as the window's scan asks them.
    const ScanResult scan = scan_ports(session.link(), options.stop);
    // An unlistable system fails, while an empty list further down is a valid answer with status
    // 0.
    if (!scan.listed) return session.fail("the system could not list its serial ports");
    // Checked before the probes are read: after a stop, ports not yet asked would otherwise be
    // listed as if they had not answered.
    if (session.stop_requested()) return session.interrupted("the ports were not all asked");
    if (scan.probes.empty()) {
        if (options.json) out << "[]\n";
        else err << "kp2ctl: no serial ports found on this computer\n";
        return EXIT_OK;
    }
    json list = json::array();
    // The widest port name has to be known before the first row is printed: names of 10 and 12
    // columns give 12, so both statuses start at the same column.
    std::size_t width = 0;
    for (const auto& probe : scan.probes) width = std::max(width, text_columns(probe.port));
    for (const auto& probe : scan.probes) {
        json entry{{"port", probe.port}, {"handle", probe.answered}, {"error", nullptr}};
        std::string status = probe.answered ? "handle answers" : "no answer";
        // An error replaces "no answer" with its reason. In JSON a port that opened but stayed
        // silent has "handle" false and "error" null.
        if (probe.error) {
            status = failure_text(on_port(*probe.error, probe.port));
            entry["error"] = status;
        }
        if (options.json) list.push_back(std::move(entry));
        else out << padded(probe.port, width) << "  " << status << "\n";
    }
    if (options.json) session.answer(list);
    return EXIT_OK;
}

int run_info(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (!session.connect()) return EXIT_FAILED;
    const auto info = get_info_text(session.link());
    const auto text = get_text(session.link());
    // Only a missing custom text fails the command; a missing information text is printed as an
    // empty value.
    if (!text) return session.fail("the handle on " + session.port() + " did not give its custom text");
    if (options.json) {
        session.answer({{"port", session.port()}, {"info", text_json(info)}, {"text", text_json(text)}});
    } else {
        out << "Port:        " << session.port() << "\n"
            << "Information: " << info.value_or("") << "\n"
            << "Custom text: " << text.value_or("") << "\n";
    }
    return EXIT_OK;
}

}  // namespace kp2::cli
