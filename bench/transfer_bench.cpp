// Times memory transfers against a simulated handle (1 ms latency) and
// compares each with what the line itself allows and with the old pacing of
// REPLY_WAIT_MS per exchange.
//
//   transfer_bench [--runs N] [--help]
//
// The line limit of an exchange is the time its bytes take on the wire at
// 38400 baud, 8N1 (10 bits a byte), command and reply, plus the handle's
// latency. Each case prints its exchanges, the best wall time of the runs,
// the line limit, the old floor (exchanges x 45 ms), the ratios to both, its
// bound and OK or FAILED. A FAILED case makes the program exit with 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "device/handle_link.hpp"
#include "device/transfer.hpp"
#include "sim/handle_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int LATENCY_MS = 1;
constexpr double BYTE_MS = 10.0 * 1000.0 / kp2::LINK_BAUD_RATE;  // 8N1: start, 8 data, stop

const char* const USAGE =
    "usage: transfer_bench [--runs N] [--help]\n"
    "Times memory transfers against a simulated handle with a 1 ms latency:\n"
    "  full read      all 512 blocks (a journal that fills the memory)\n"
    "  typical read   65 blocks (empty journal)\n"
    "  write          the configuration area, with its read-back\n"
    "Each is compared with the line limit (bytes on the wire at 38400 baud 8N1,\n"
    "command and reply, plus the handle's latency, per exchange) and with the\n"
    "old floor of 45 ms per exchange. Bounds: reads at most 1.15 x the line\n"
    "limit; the write at most 1.05 x (write exchanges x 45 ms + read-back at\n"
    "the line limit). A case over its bound prints FAILED and the program\n"
    "exits with 1.\n"
    "  --runs N   run each case N times and keep the best time (default 3)\n";

// One exchange on the wire: command and reply bytes, plus the latency.
double line_ms(std::size_t command_bytes, std::size_t reply_bytes) {
    return static_cast<double>(command_bytes + reply_bytes) * BYTE_MS + LATENCY_MS;
}

struct Case {
    const char* name;
    std::size_t journal_records;
    bool write;
    std::size_t exchanges;
    double line_limit_ms;  // all exchanges at the line limit
    double bound_ms;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs >= 1) continue;
        }
        std::fputs(USAGE, stderr);
        return 2;
    }

    const double block_read_ms = line_ms(4, kp2::READ_BLOCK_SIZE);
    const double full_limit = 512 * block_read_ms;
    const double typical_limit = 65 * block_read_ms;
    const double readback_limit = kp2::READBACK_EXCHANGES * block_read_ms;
    // The writes themselves: the presence check (16 bytes back), two short
    // writes and the blocks, each answered with one byte.
    const double writes_limit = line_ms(4, 16) + line_ms(4 + 8, 1) + line_ms(4 + 6, 1) +
                                kp2::WRITE_BLOCK_COUNT * line_ms(4 + kp2::WRITE_BLOCK_SIZE, 1);
    const double write_bound =
        1.05 * (static_cast<double>(kp2::WRITE_EXCHANGES) * kp2::REPLY_WAIT_MS + readback_limit);

    const Case cases[] = {
        {"full read (512 blocks)", 1792, false, 512, full_limit, 1.15 * full_limit},
        {"typical read (65 blocks)", 0, false, 65, typical_limit, 1.15 * typical_limit},
        {"write with read-back", 0, true, kp2::UPLOAD_EXCHANGES, writes_limit + readback_limit, write_bound},
    };

    std::printf("%-26s %9s %9s %9s %9s %8s %8s %9s  %s\n", "case", "exchanges", "wall ms", "line ms", "old ms",
                "x line", "x old", "bound ms", "result");
    int failures = 0;
    for (const Case& c : cases) {
        kp2::sim::SimOptions options;
        options.memory = kp2::sim::demo_memory(40, c.journal_records);
        options.latency_ms = LATENCY_MS;
        auto sim = kp2::sim::HandleSim::start(options);
        if (!sim) {
            std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
            return 1;
        }
        std::ostringstream log;  // the block dumps are not what is measured
        kp2::HandleLink link(log);
        if (auto opened = kp2::set_port(link, (*sim)->port_path()); !opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            return 1;
        }
        const kp2::Bytes config(options.memory.begin(), options.memory.begin() + kp2::CONFIG_AREA_SIZE);

        double best_ms = 0;
        std::string trouble;
        for (int run = 0; run < runs && trouble.empty(); ++run) {
            (*sim)->clear_commands();
            log.str("");
            const auto start = Clock::now();
            std::string error;
            if (c.write) {
                if (auto written = kp2::write_memory(link, config); !written) error = written.error();
            } else if (auto read = kp2::read_memory(link); !read) {
                error = read.error();
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!error.empty()) {
                trouble = error;
            } else if ((*sim)->commands().size() != c.exchanges) {
                trouble = "took " + std::to_string((*sim)->commands().size()) + " exchanges";
            } else if (run == 0 || ms < best_ms) {
                best_ms = ms;
            }
        }
        const double old_ms = static_cast<double>(c.exchanges) * kp2::REPLY_WAIT_MS;
        const bool ok = trouble.empty() && best_ms <= c.bound_ms;
        std::printf("%-26s %9zu %9.1f %9.1f %9.1f %8.3f %8.3f %9.1f  %s%s%s\n", c.name, c.exchanges, best_ms,
                    c.line_limit_ms, old_ms, best_ms / c.line_limit_ms, best_ms / old_ms, c.bound_ms,
                    ok ? "OK" : "FAILED", trouble.empty() ? "" : ": ", trouble.c_str());
        failures += !ok;
    }
    return failures ? 1 : 0;
}
