#pragma once
// Simulated handles that one test starts; they stop when the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "sim/handle_sim.hpp"

namespace kp2::test {

// Waits until `done` holds or `bound` has passed; whether it holds. Commands
// whose answer is not looked at (writes, the clock, the custom text) leave
// the host before a busy simulator has stored them.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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
