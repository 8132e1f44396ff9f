#pragma once
// A link whose port list and log belong to the test, with simulated handles
// on pseudo-terminals behind it.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"
#include "sim/sim_pool.hpp"

namespace kp2::test {

class SimLinkTest : public ::testing::Test {
protected:
    sim::HandleSim& start_sim(sim::SimOptions options = {}) {
        return sims_.start(std::move(options));
    }

    // Starts a simulator and makes it the link's connection.
    sim::HandleSim& connect(sim::SimOptions options = {}) {
        auto& handle = start_sim(std::move(options));
        EXPECT_TRUE(set_port(link, handle.port_path()));
        clear_log();
        return handle;
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(log.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clear_log() { log.str(""); }
    // The log without its retry lines.
    std::vector<std::string> dump_lines() const {
        auto lines = log_lines();
        std::erase_if(lines, [](const std::string& line) { return line.rfind("Retrying", 0) == 0; });
        return lines;
    }
    // The retry lines of the log, for failure messages.
    std::string retry_lines() const {
        std::string out;
        for (const auto& line : log_lines())
            if (line.rfind("Retrying", 0) == 0) out += line + "\n";
        return out;
    }

    std::ostringstream log;
    PortList ports = std::vector<std::string>{};
    HandleLink link{log, [this] { return ports; }};

private:
    SimPool sims_;
};

inline std::size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace kp2::test
