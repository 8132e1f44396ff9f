// kp2ctl without --port: the handle found among the system's serial ports
// (here simulators on pseudo-terminals, as the system would list them), and
// every way of not finding it told by its cause.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "device/serial_port.hpp"
#include "sim/handle_sim.hpp"
#include "sim/sim_pool.hpp"

namespace kp2::test {
namespace {

using PortNames = std::optional<std::vector<std::string>>;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A command run in this process on a system whose serial ports are `listed`.
Outcome run_with_ports(PortNames listed,
                   const std::function<int(const cli::Options&, std::ostream&, std::ostream&)>& command) {
    cli::Options options;
    options.system_ports = [listed] { return listed; };
    std::ostringstream out;
    std::ostringstream err;
    Outcome run;
    run.status = command(options, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

int info(const cli::Options& options, std::ostream& out, std::ostream& err) {
    return cli::run_info(options, out, err);
}

TEST(FindingTheHandle, AmongTheSystemsPortsBehindASilentOne) {
    SimPool sims;
    sim::SimOptions silent;
    silent.faults.silent = true;
    auto& mute = sims.start(silent);
    auto& handle = sims.start();

    const Outcome run = run_with_ports(std::vector<std::string>{mute.port_path(), handle.port_path()}, info);
    ASSERT_EQ(run.status, cli::EXIT_OK) << run.err;
    EXPECT_EQ(run.out.rfind("Port:        " + handle.port_path() + "\n", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
    // Both ports were asked once, side by side; the silent one cost no second ping.
    EXPECT_EQ(mute.commands().size(), 1u);
}

TEST(FindingTheHandle, EachFailureToldByItsCause) {
    SimPool sims;
    sim::SimOptions silent;
    silent.faults.silent = true;
    auto& mute = sims.start(silent);
    auto& other = sims.start(silent);
    auto& busy = sims.start();
    auto held = SerialPort::open(busy.port_path());  // another program has the port
    ASSERT_TRUE(held) << held.error();
    sim::SimOptions locked_options;
    locked_options.programming_mode = false;
    auto& locked = sims.start(locked_options);

    struct Case {
        std::string name;
        PortNames listed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"cannot be listed", std::nullopt, "kp2ctl: the system could not list its serial ports"},
        {"no ports", std::vector<std::string>{}, "kp2ctl: no serial ports found on this computer"},
        {"the only port silent", std::vector<std::string>{mute.port_path()},
         "kp2ctl: handle not answering on " + mute.port_path() + ", the only serial port"},
        {"every port silent", std::vector<std::string>{mute.port_path(), other.port_path()},
         "kp2ctl: handle not answering on any of the 2 serial ports"},
        {"the handle's port held by another program", std::vector<std::string>{mute.port_path(), busy.port_path()},
         "kp2ctl: " + busy.port_path() + " is in use by another program"},
        {"the only port missing", std::vector<std::string>{"/dev/kp2-no-such-port"},
         "kp2ctl: no such port: /dev/kp2-no-such-port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = run_with_ports(c.listed, info);
        EXPECT_EQ(run.status, cli::EXIT_FAILED);
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }

    // Found, but outside programming mode: the read that fails is diagnosed.
    const Outcome users = run_with_ports(std::vector<std::string>{mute.port_path(), locked.port_path()},
                                     [](const cli::Options& options, std::ostream& out, std::ostream& err) {
                                         return cli::run_users(options, std::nullopt, out, err);
                                     });
    EXPECT_EQ(users.status, cli::EXIT_FAILED);
    EXPECT_NE(users.err.find("reading the handle's configuration failed: the handle on " + locked.port_path() +
                             " answers but is outside programming mode"),
              std::string::npos)
        << users.err;
}

}  // namespace
}  // namespace kp2::test
