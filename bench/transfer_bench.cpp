// Times memory transfers against a simulated handle (1 ms latency, and one
// upload on a slow line of 150 ms) and compares each with what the line
// itself allows and with the old pacing of REPLY_WAIT_MS per exchange.
//
//   transfer_bench [--runs N] [--help]
//
// The line limit of an exchange is the time its bytes take on the wire at
// 38400 baud, 8N1 (10 bits a byte), command and reply, plus the handle's
// latency. Each case prints its exchanges, the best wall time of the runs,
// the line limit, the old floor (exchanges x 45 ms), the ratios to both, its
// bound and OK or FAILED. A FAILED case makes the program exit with 1.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/write_plan.hpp"
#include "device/handle_link.hpp"
#include "device/transfer.hpp"
#include "sim/handle_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int LATENCY_MS = 1;
// A handle behind a network serial server or a radio link.
constexpr int SLOW_LATENCY_MS = 150;
constexpr double BYTE_MS = 10.0 * 1000.0 / kp2::LINK_BAUD_RATE;  // 8N1: start, 8 data, stop

const char* const USAGE =
    "usage: transfer_bench [--runs N] [--help]\n"
    "Times memory transfers against a simulated handle with a 1 ms latency:\n"
    "  full read      all 512 blocks (a journal that fills the memory)\n"
    "  full read, one reply dropped   the same, the handle leaving one read\n"
    "                 unanswered (at most 1.2 x the full read's time)\n"
    "  typical read   65 blocks (empty journal)\n"
    "  configuration read   the 64 blocks of settings and users alone\n"
    "  write          the configuration area, with its read-back\n"
    "  upload, one user changed   area read, one write, its read-back (at most 1.8 s)\n"
    "  upload, every block        area read, every write, the read-back\n"
    "  kp2ctl settings set        the whole program on a full-journal handle (at most 2 s)\n"
    "  upload at 150 ms, every block   the same upload, the handle answering 150 ms late\n"
    "                             (run once)\n"
    "Each is compared with the line limit (bytes on the wire at 38400 baud 8N1,\n"
    "command and reply, plus the handle's latency, per exchange) and with the\n"
    "old floor of 45 ms per exchange. Bounds: reads at most 1.15 x the line\n"
    "limit; the write at most 1.05 x (write exchanges x 45 ms + read-back at\n"
    "the line limit), the upload of every block at most 1.05 x (area read +\n"
    "88 x 45 ms + read-back, reads at the line limit); the upload at 150 ms at\n"
    "most 1.1 x (the area read twice at the line limit + 88 x (45 ms + 150 ms)).\n"
    "A case over its bound prints FAILED and the program exits with 1.\n"
    "  --runs N   run each case N times and keep the best time (default 3)\n";

// One exchange on the wire: command and reply bytes, plus the latency.
double line_ms(std::size_t command_bytes, std::size_t reply_bytes, int latency_ms = LATENCY_MS) {
    return static_cast<double>(command_bytes + reply_bytes) * BYTE_MS + latency_ms;
}

// What one run of a case did: an error, or how many exchanges it took.
struct Outcome {
    std::string error;
    std::size_t exchanges = 0;
};

struct Case {
    const char* name;
    std::size_t journal_records;
    std::size_t exchanges;     // 0: not counted (a whole program run)
    double line_limit_ms;      // all exchanges at the line limit; 0: none given
    double bound_ms;
    // Runs the case once on a link to the simulated handle.
    std::function<Outcome(kp2::HandleLink&, kp2::sim::HandleSim&)> run;
    int latency_ms = LATENCY_MS;  // of the simulated handle
    int most_runs = 0;            // 0: as many as asked for
    // The bound as a factor of another case's best time (measured before
    // this one), instead of bound_ms.
    const double* relative_to = nullptr;
    double factor = 0;
};

// A configuration area that differs from `base` in the bytes of `writes`
// writes of the list (every write when `writes` is 0).
kp2::Bytes changed_area(const kp2::MemoryImage& base, std::size_t writes) {
    kp2::Bytes area(base.begin(), base.begin() + kp2::CONFIG_AREA_SIZE);
    if (writes == 0) {
        for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i % 10);
        return area;
    }
    // One user: the PIN of the first entry, inside the first user block.
    area[kp2::user_entry_offset(0) + 10] = static_cast<std::uint8_t>((area[kp2::user_entry_offset(0) + 10] + 1) % 10);
    return area;
}

// Reads the configuration area, plans against it and sends the plan.
Outcome planned_upload(kp2::HandleLink& link, kp2::sim::HandleSim& sim, const kp2::Bytes& wanted) {
    sim.clear_commands();
    auto held = kp2::read_config_area(link);
    if (!held) return {kp2::failure_text(held.error()), 0};
    const auto plan = kp2::core::plan_write(
        std::span<const std::uint8_t, kp2::CONFIG_AREA_SIZE>(held->data(), kp2::CONFIG_AREA_SIZE),
        std::span<const std::uint8_t, kp2::CONFIG_AREA_SIZE>(wanted.data(), kp2::CONFIG_AREA_SIZE));
    auto written = kp2::write_checked(
        link, std::span<const std::uint8_t, kp2::CONFIG_AREA_SIZE>(wanted.data(), kp2::CONFIG_AREA_SIZE), plan.writes);
    if (!written) return {kp2::failure_text(written.error().error), 0};
    // Put the handle back for the next run.
    sim.set_memory([&] {
        auto memory = sim.memory();
        std::copy(held->begin(), held->end(), memory.begin());
        return memory;
    }());
    return {"", sim.commands().size()};
}

// kp2ctl itself, from its start to its end.
Outcome program_run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) return {"kp2ctl exited with " + std::to_string(status), 0};
    return {"", 0};
}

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
    const double area_limit = kp2::READBACK_EXCHANGES * block_read_ms;
    // One changed user: the area read, the presence check, one 48-byte write
    // and the read-back of its block.
    const double one_user_limit = area_limit + line_ms(4, 16) + line_ms(4 + kp2::WRITE_BLOCK_SIZE, 1) + block_read_ms;
    const double every_block_bound =
        1.05 * (area_limit + static_cast<double>(kp2::WRITE_EXCHANGES) * kp2::REPLY_WAIT_MS + readback_limit);
    // On the slow line: the area read twice (the plan's read and the
    // read-back) and each write paced by the handle's answer.
    const double slow_area_limit = kp2::READBACK_EXCHANGES * line_ms(4, kp2::READ_BLOCK_SIZE, SLOW_LATENCY_MS);
    const double slow_writes_limit = line_ms(4, 16, SLOW_LATENCY_MS) + line_ms(4 + 8, 1, SLOW_LATENCY_MS) +
                                     line_ms(4 + 6, 1, SLOW_LATENCY_MS) +
                                     kp2::WRITE_BLOCK_COUNT * line_ms(4 + kp2::WRITE_BLOCK_SIZE, 1, SLOW_LATENCY_MS);
    const double slow_bound = 1.1 * (2 * slow_area_limit + static_cast<double>(kp2::WRITE_EXCHANGES) *
                                                               (kp2::REPLY_WAIT_MS + SLOW_LATENCY_MS));

    const kp2::MemoryImage users = kp2::sim::demo_memory(40, 0);
    const kp2::Bytes one_user = changed_area(users, 1);
    const kp2::Bytes every_block = changed_area(users, 0);
    char data_folder[] = "/tmp/kp2-bench-XXXXXX";
    if (::mkdtemp(data_folder) == nullptr) return 1;
    const auto settings_set = [&](kp2::HandleLink&, kp2::sim::HandleSim& sim) {
        // Back and forth between two options, so every run writes.
        static int flip = 0;
        const std::string value = (flip++ % 2) ? "0" : "1";
        return program_run("XDG_DATA_HOME=" + std::string(data_folder) + " " + KP2CTL_PATH + " --port " +
                           sim.port_path() + " settings set access-mode " + value + " > /dev/null");
    };

    double full_read_ms = 0;  // the best time of the full read, for the read with a reply dropped
    Case dropped{"full read, one reply dropped", 1792, 513, full_limit, 0,
                 [](kp2::HandleLink& link, kp2::sim::HandleSim& sim) -> Outcome {
                     // The handle answers nothing to the first read of one block.
                     kp2::sim::SimFaults faults;
                     faults.short_reads.push_back({.address = 0x4000, .attempts = 1, .length = 0});
                     sim.set_faults(faults);
                     sim.clear_commands();
                     if (auto read = kp2::read_memory(link); !read) return {kp2::failure_text(read.error()), 0};
                     return {"", sim.commands().size()};
                 }};
    dropped.relative_to = &full_read_ms;
    dropped.factor = 1.2;
    const std::vector<Case> cases = {
        {"full read (512 blocks)", 1792, 512, full_limit, 1.15 * full_limit,
         [](kp2::HandleLink& link, kp2::sim::HandleSim& sim) -> Outcome {
             sim.clear_commands();
             if (auto read = kp2::read_memory(link); !read) return {kp2::failure_text(read.error()), 0};
             return {"", sim.commands().size()};
         }},
        dropped,
        {"typical read (65 blocks)", 0, 65, typical_limit, 1.15 * typical_limit,
         [](kp2::HandleLink& link, kp2::sim::HandleSim& sim) -> Outcome {
             sim.clear_commands();
             if (auto read = kp2::read_memory(link); !read) return {kp2::failure_text(read.error()), 0};
             return {"", sim.commands().size()};
         }},
        {"configuration read", 0, kp2::READBACK_EXCHANGES, area_limit, 1.15 * area_limit,
         [](kp2::HandleLink& link, kp2::sim::HandleSim& sim) -> Outcome {
             sim.clear_commands();
             if (auto read = kp2::read_config_area(link); !read) return {kp2::failure_text(read.error()), 0};
             return {"", sim.commands().size()};
         }},
        {"write with read-back", 0, kp2::UPLOAD_EXCHANGES, writes_limit + readback_limit, write_bound,
         [](kp2::HandleLink& link, kp2::sim::HandleSim& sim) -> Outcome {
             sim.clear_commands();
             const auto memory = sim.memory();
             const kp2::Bytes config(memory.begin(), memory.begin() + kp2::CONFIG_AREA_SIZE);
             if (auto written = kp2::write_memory(link, config); !written)
                 return {kp2::failure_text(written.error()), 0};
             return {"", sim.commands().size()};
         }},
        {"upload, one user changed", 0, kp2::READBACK_EXCHANGES + 3, one_user_limit, 1800.0,
         [&](kp2::HandleLink& link, kp2::sim::HandleSim& sim) { return planned_upload(link, sim, one_user); }},
        {"upload, every block", 0, kp2::READBACK_EXCHANGES + kp2::UPLOAD_EXCHANGES,
         area_limit + writes_limit + readback_limit, every_block_bound,
         [&](kp2::HandleLink& link, kp2::sim::HandleSim& sim) { return planned_upload(link, sim, every_block); }},
        {"kp2ctl settings set", 1792, 0, 0, 2000.0, settings_set},
        {"upload at 150 ms, every block", 0, kp2::READBACK_EXCHANGES + kp2::UPLOAD_EXCHANGES,
         2 * slow_area_limit + slow_writes_limit, slow_bound,
         [&](kp2::HandleLink& link, kp2::sim::HandleSim& sim) { return planned_upload(link, sim, every_block); },
         SLOW_LATENCY_MS, 1},
    };

    std::printf("%-30s %9s %9s %9s %9s %8s %8s %9s  %s\n", "case", "exchanges", "wall ms", "line ms", "old ms",
                "x line", "x old", "bound ms", "result");
    int failures = 0;
    for (const Case& c : cases) {
        kp2::sim::SimOptions options;
        options.memory = kp2::sim::demo_memory(40, c.journal_records);
        options.latency_ms = c.latency_ms;
        auto sim = kp2::sim::HandleSim::start(options);
        if (!sim) {
            std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
            return 1;
        }
        std::ostringstream log;  // the block dumps are not what is measured
        kp2::HandleLink link(log);
        // A whole program run opens the port itself.
        if (c.exchanges != 0) {
            if (auto opened = kp2::set_port(link, (*sim)->port_path()); !opened) {
                std::fprintf(stderr, "%s\n", kp2::failure_text(opened.error()).c_str());
                return 1;
            }
        }

        double best_ms = 0;
        std::string trouble;
        const int case_runs = c.most_runs ? std::min(runs, c.most_runs) : runs;
        for (int run = 0; run < case_runs && trouble.empty(); ++run) {
            log.str("");
            const auto start = Clock::now();
            const Outcome outcome = c.run(link, **sim);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!outcome.error.empty()) {
                trouble = outcome.error;
            } else if (c.exchanges != 0 && outcome.exchanges != c.exchanges) {
                trouble = "took " + std::to_string(outcome.exchanges) + " exchanges";
            } else if (run == 0 || ms < best_ms) {
                best_ms = ms;
            }
        }
        const double old_ms = static_cast<double>(c.exchanges) * kp2::REPLY_WAIT_MS;
        if (&c == &cases.front()) full_read_ms = best_ms;
        const double bound_ms = c.relative_to ? c.factor * *c.relative_to : c.bound_ms;
        const bool ok = trouble.empty() && best_ms <= bound_ms;
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("%-30s %9zu %9.1f %9.1f %9.1f %8.3f %8.3f %9.1f  %s%s%s\n", c.name, c.exchanges, best_ms,
                    c.line_limit_ms, old_ms, ratio(best_ms, c.line_limit_ms), ratio(best_ms, old_ms), bound_ms,
                    ok ? "OK" : "FAILED", trouble.empty() ? "" : ": ", trouble.c_str());
        failures += !ok;
    }
    std::error_code ignored;
    std::filesystem::remove_all(data_folder, ignored);
    return failures ? 1 : 0;
}
