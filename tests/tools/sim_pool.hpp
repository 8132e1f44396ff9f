#pragma once
// Simulated handles that one test starts; they stop when the test ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "sim/handle_sim.hpp"

namespace kp2::test {

class SimPool {
public:
    // A simulator that cannot start (no pseudo-terminal) leaves nothing to test.
    sim::HandleSim& start(sim::SimOptions options = {}) {
        auto started = sim::HandleSim::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << "simulator did not start: " << started.error();
            std::abort();
        }
        sims_.push_back(std::move(started.value()));
        return *sims_.back();
    }
    void clear() { sims_.clear(); }

private:
    std::vector<std::unique_ptr<sim::HandleSim>> sims_;
};

}  // namespace kp2::test
