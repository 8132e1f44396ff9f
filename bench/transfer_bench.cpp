// Times memory transfers against the simulated handle and compares each with
// the protocol's own floor: every exchange waits REPLY_WAIT_MS for its reply.
//
//   transfer_bench [runs]
//
// Prints one line per case: exchanges, wall time, floor, ratio. The target is
// a ratio of at most 1.03 (under about 1.4 ms of overhead per exchange).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "device/handle_link.hpp"
#include "device/transfer.hpp"
#include "sim/handle_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    std::size_t journal_records;
    std::size_t exchanges;
    bool write;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    if (runs < 1) runs = 1;

    const Case cases[] = {
        {"typical read (empty journal)", 0, 65, false},
        {"full read (journal fills the memory)", 1792, 512, false},
        {"write (configuration area)", 0, kp2::UPLOAD_EXCHANGES, true},
    };

    std::printf("%-38s %9s %10s %10s %7s %13s\n", "case", "exchanges", "wall ms", "floor ms", "ratio",
                "overhead/exch");
    int failures = 0;
    for (const Case& c : cases) {
        kp2::sim::SimOptions options;
        options.memory = kp2::sim::demo_memory(40, c.journal_records);
        auto sim = kp2::sim::HandleSim::start(options);
        if (!sim) {
            std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
            return 1;
        }
        std::ostringstream log;  // the block dumps are not what is measured
        kp2::HandleLink link(log);
        if (!kp2::set_port(link, (*sim)->port_path())) {
            std::fprintf(stderr, "cannot open %s\n", (*sim)->port_path().c_str());
            return 1;
        }
        const kp2::Bytes config(options.memory.begin(), options.memory.begin() + kp2::CONFIG_AREA_SIZE);

        double best_ms = 0;
        for (int run = 0; run < runs; ++run) {
            (*sim)->clear_commands();
            log.str("");
            auto start = Clock::now();
            bool ok = c.write ? bool(kp2::write_memory(link, config)) : bool(kp2::read_memory(link));
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!ok || (*sim)->commands().size() != c.exchanges) {
                std::fprintf(stderr, "%s: failed or took %zu exchanges\n", c.name, (*sim)->commands().size());
                ++failures;
                break;
            }
            if (run == 0 || ms < best_ms) best_ms = ms;
        }
        double floor_ms = static_cast<double>(c.exchanges) * kp2::REPLY_WAIT_MS;
        std::printf("%-38s %9zu %10.1f %10.1f %7.4f %10.3f ms\n", c.name, c.exchanges, best_ms, floor_ms,
                    best_ms / floor_ms, (best_ms - floor_ms) / static_cast<double>(c.exchanges));
    }
    return failures ? 1 : 0;
}
