// Times the site layer: visits of a simulated handle (1 ms latency), and
// kp2ctl's site commands on a large site, each from the start of the
// process. Each case prints its time, its bound and the ratio, OK or FAILED;
// a FAILED case makes the program exit with 1.
//
//   site_bench [--runs N] [--keep DIR] [--help]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/users.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"
#include "site/site.hpp"
#include "site/visit.hpp"

#include "large_site.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that kp2ctl runs
// with the benchmark's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kp2::bench;
using Clock = std::chrono::steady_clock;

// The bounds in this text are typed by hand; the ones that decide OK or FAILED are in visits and
// large_site, so change both together.
const char* const USAGE =
    "usage: site_bench [--runs N] [--keep DIR] [--help]\n"
    "Times the site layer and prints each case against its bound:\n"
    "  visit, up to date, no new events        at most 1.4 s\n"
    "  visit, 10 users changed, 100 new events at most 2.6 s\n"
    "  visit, full journal, up to date, nothing new   at most 1.6 s\n"
    "  on a site of 300 doors, 1000 people and 500,000 events, each from the\n"
    "  start of kp2ctl:\n"
    "    site status                           at most 150 ms\n"
    "    site audit --person P --since M --until M   at most 50 ms\n"
    "    site import of 1000 lines             at most 300 ms\n"
    "The simulated handle answers after 1 ms. --runs N keeps the best of N\n"
    "runs of each case (default 3); --keep DIR keeps the site files there.\n";

// One line of the report. A negative cpu_ms means that no processor time was taken, and print then
// leaves that part out.
struct Result {
    const char* name;
    double ms;
    double bound_ms;
    double cpu_ms = -1;  // kp2ctl's own processor time, when it ran as a program
};

void print(const Result& r) {
    const double ratio = r.ms / r.bound_ms;
    char cpu[32] = "";
    if (r.cpu_ms >= 0) std::snprintf(cpu, sizeof cpu, "   (cpu %.1f ms)", r.cpu_ms);
    std::printf("%-48s %9.1f ms   bound %7.1f ms   %5.2f x bound   %s%s\n", r.name, r.ms, r.bound_ms, ratio,
                ratio <= 1.0 ? "OK" : "FAILED", cpu);
    // Flushed line by line, so the visit results show before the long build of the large site even
    // when the output goes to a pipe.
    std::fflush(stdout);
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One run of kp2ctl, its output thrown away; its wall time from the start
// of the process, and its processor time (a busy machine makes the first
// longer, not the second).
struct Timed {
    // Larger than any real run, so the first measured time replaces it.
    double ms = 1e9;
    double cpu_ms = 1e9;
};
// The arguments must be at least four, with the command in the third and fourth places, because
// the failure message quotes args[2] and args[3].
Timed time_kp2ctl(const std::vector<std::string>& args) {
    std::vector<std::string> storage = {KP2CTL_PATH};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once storage is complete; adding a string later could move the
    // others and leave argv pointing at freed memory.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Started before the spawn, so loading the program counts towards its time.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start kp2ctl");
    int status = 0;
    rusage usage{};
    // wait4 rather than waitpid, because it also reports the resources used by this one child.
    wait4(pid, &status, 0, &usage);
    const double ms = since(start);
    posix_spawn_file_actions_destroy(&actions);
    // A run that failed or was killed by a signal may be quick, so it must not count as a time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("kp2ctl " + args[2] + " " + args[3] + " failed");
    // Seconds and microseconds to milliseconds: 0 s and 42,500 us give 42.5. User and system time
    // are added up.
    const auto tv_ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms, tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime)};
}

// --- visits -----------------------------------------------------------------

std::vector<Result> visits(const fs::path& dir, int runs) {
    // Each run starts from a new site and a new simulated handle and makes three visits: an
    // untimed first one that writes, a timed one with nothing to do, and a timed one after the
    // changes. The order matters, since each visit relies on the state the one before it left.
    std::vector<Result> results;
    double up_to_date = 1e9, changed = 1e9;
    for (int run = 0; run < runs; ++run) {
        const std::string path = (dir / ("visit-" + std::to_string(run) + ".kp2site")).string();
        auto site = need(kp2::site::Site::create(path), "site");
        need(site.add_door("Склад 3", std::nullopt), "door");
        for (int p = 0; p < 40; ++p) {
            char uid[16];
            std::snprintf(uid, sizeof uid, "04a1%04x", p + 1);
            need(site.add_person({0, "P" + std::to_string(p), uid, std::to_string(1000 + p), "", true, {}}), "person");
        }
        kp2::sim::SimOptions options;
        options.memory = kp2::MemoryImage(kp2::MEMORY_SIZE, kp2::ERASED_BYTE);
        // Records 0 to 299 fill the first journal slots, 100 a day from 1 to 3 August; record 250
        // is at 08:10 on the 3rd.
        for (int r = 0; r < 300; ++r) {
            auto rec = record(8, 1 + r / 100, 8, r % 60, 0, 6, 0xFF);
            std::copy(rec.begin(), rec.end(), options.memory.begin() + kp2::JOURNAL_OFFSET + r * 16);
        }
        kp2::MemoryImage journal = options.memory;
        // The text takes 12 bytes in UTF-8 and the rest stays erased. It matches the name of the
        // door added to the site above.
        options.custom_text = kp2::Bytes(64, kp2::ERASED_BYTE);
        const std::string text = "Склад 3";
        std::copy(text.begin(), text.end(), options.custom_text.begin());
        auto started = kp2::sim::HandleSim::start(std::move(options));
        if (!started) die("simulator: " + started.error());
        auto& sim = *started.value();
        std::ostringstream log;
        // The port list is empty, so the link is given the simulator's port by hand below.
        kp2::HandleLink link(log, [] { return kp2::PortList(std::vector<std::string>{}); });
        if (!kp2::set_port(link, sim.port_path())) die("port");

        kp2::site::VisitOptions vo;
        vo.backup_folder = (dir / "backups").string();
        kp2::site::VisitQuestions yes;
        // Agrees to whatever is asked, so no visit waits for a person.
        yes.confirm = [](const auto&, const auto&) { return true; };
        auto first = kp2::site::visit(link, site, vo, yes);
        if (!first || first->outcome != kp2::site::VisitOutcome::Written) die("first visit");

        auto start = Clock::now();
        auto again = kp2::site::visit(link, site, vo, yes);
        const double ms = since(start);
        // Checked after the clock has stopped: a visit that wrote or collected something would be
        // a time for different work.
        if (!again || again->outcome != kp2::site::VisitOutcome::Nothing || again->new_events != 0)
            die("the up-to-date visit did something");
        // The lowest time is kept, since other load on the machine can only make a run longer.
        up_to_date = std::min(up_to_date, ms);

        // Every fourth person, P0 to P36, gets a new PIN; P12 gets 500003. The old PINs were 1000
        // to 1039, so each edit is a real change.
        for (int p = 0; p < 10; ++p) {
            kp2::site::PersonChange change;
            change.pin = std::to_string(500000 + p);
            need(site.edit_person("P" + std::to_string(p * 4), change), "edit");
        }
        // Starts from what the handle holds now, so the data written by the first visit stays and
        // only records 300 to 399 are added.
        kp2::MemoryImage memory = sim.memory();
        for (int r = 300; r < 400; ++r) {
            auto rec = record(8, 5, 9, r % 60, r / 60, 1, static_cast<std::uint8_t>(1 + r % 40));
            std::copy(rec.begin(), rec.end(), memory.begin() + kp2::JOURNAL_OFFSET + r * 16);
        }
        sim.set_memory(memory);
        start = Clock::now();
        auto busy = kp2::site::visit(link, site, vo, yes);
        const double busy_ms = since(start);
        // All three conditions must hold, or the time would not be that of 10 changed users and
        // 100 new events.
        if (!busy || busy->outcome != kp2::site::VisitOutcome::Written || busy->new_events != 100 ||
            busy->plan.users_changed.size() != 10)
            die("the visit of 10 changed users and 100 new events did not do that");
        changed = std::min(changed, busy_ms);
    }
    results.push_back({"visit, up to date, no new events", up_to_date, 1400});
    results.push_back({"visit, 10 users changed, 100 new events", changed, 2600});

    // A busy door: its journal full and written on over its start since the
    // last visit but one; the last visit collected that. Nothing new since.
    double full = 1e9;
    // The number of 16-byte slots between the start of the journal and the end of the memory.
    constexpr int RECORDS = (kp2::MEMORY_SIZE - kp2::JOURNAL_OFFSET) / 16;
    for (int run = 0; run < runs; ++run) {
        const std::string path = (dir / ("full-" + std::to_string(run) + ".kp2site")).string();
        auto site = need(kp2::site::Site::create(path), "site");
        need(site.add_door("Склад 3", std::nullopt), "door");
        kp2::sim::SimOptions options;
        options.memory = kp2::MemoryImage(kp2::MEMORY_SIZE, kp2::ERASED_BYTE);
        // Writes records from up to but not including to, one minute apart: record 1500 is on 2
        // August at 01:00. A number past the last slot wraps round, so record RECORDS overwrites
        // slot 0.
        const auto happen = [](kp2::MemoryImage& memory, int from, int to) {
            for (int r = from; r < to; ++r) {
                auto rec = record(8, 1 + r / 1440 % 28, r / 60 % 24, r % 60, 0, 6, 0xFF);
                std::copy(rec.begin(), rec.end(), memory.begin() + kp2::JOURNAL_OFFSET + (r % RECORDS) * 16);
            }
        };
        happen(options.memory, 0, RECORDS - 100);
        options.custom_text = kp2::Bytes(64, kp2::ERASED_BYTE);
        const std::string text = "Склад 3";
        std::copy(text.begin(), text.end(), options.custom_text.begin());
        // Copied before options is moved into the simulator, and used below to build the later
        // state of the journal.
        kp2::MemoryImage memory = options.memory;
        auto started = kp2::sim::HandleSim::start(std::move(options));
        if (!started) die("simulator: " + started.error());
        auto& sim = *started.value();
        std::ostringstream log;
        kp2::HandleLink link(log, [] { return kp2::PortList(std::vector<std::string>{}); });
        if (!kp2::set_port(link, sim.port_path())) die("port");
        kp2::site::VisitOptions vo;
        vo.backup_folder = (dir / "backups").string();
        kp2::site::VisitQuestions yes;
        yes.confirm = [](const auto&, const auto&) { return true; };
        if (!kp2::site::visit(link, site, vo, yes)) die("first visit of the busy door");
        // 300 new records: 100 fill the slots still erased, and 200 overwrite the oldest ones from
        // slot 0.
        happen(memory, RECORDS - 100, RECORDS + 200);
        sim.set_memory(memory);
        auto wrapped = kp2::site::visit(link, site, vo, yes);
        // Exactly 300 shows that the overwritten slots were taken as new and the older records
        // around them were not collected again. The timed visit below depends on this one having
        // stored them.
        if (!wrapped || wrapped->new_events != 300) die("the visit of the wrapped journal did not collect its 300 records");
        const auto start = Clock::now();
        auto again = kp2::site::visit(link, site, vo, yes);
        const double ms = since(start);
        if (!again || again->outcome != kp2::site::VisitOutcome::Nothing || again->new_events != 0)
            die("the visit of the busy door with nothing new did something");
        full = std::min(full, ms);
    }
    results.push_back({"visit, full journal, up to date, nothing new", full, 1600});
    return results;
}

std::vector<Result> large_site(const fs::path& dir, int runs) {
    const std::string path = (dir / "large.kp2site").string();
    const fs::path csv = dir / "people.csv";
    // Goes to stderr, so stdout holds only the results. The build happens once and is not timed.
    std::fprintf(stderr, "site_bench: making a site of %d doors, %d people and %d events...\n", DOORS, PEOPLE, EVENTS);
    build_large_site(path, csv);
    Timed status, audit, import;
    // Keeps the two times together, so the processor time shown belongs to the run with the best
    // wall time.
    const auto best = [](Timed& kept, Timed now) {
        if (now.ms < kept.ms) kept = now;
    };
    for (int run = 0; run < runs; ++run) {
        best(status, time_kp2ctl({"--site", path, "site", "status"}));
        // The same month at both ends selects March alone. About 167 events belong to one person,
        // so some 14 of them fall in that month.
        best(audit, time_kp2ctl({"--site", path, "site", "audit", "--person", "Сотрудник 500", "--since", "2025-03",
                                 "--until", "2025-03"}));
        // The file changes every PIN: each run imports into a fresh copy.
        const std::string copy = (dir / ("import-" + std::to_string(run) + ".kp2site")).string();
        // The copying is outside the timed call. Overwriting lets a folder given with --keep hold
        // a leftover copy from a run that stopped early.
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        best(import, time_kp2ctl({"--site", copy, "site", "import", csv.string()}));
        fs::remove(copy);
    }
    return {{"kp2ctl site status (300 doors, 1000 people)", status.ms, 150, status.cpu_ms},
            {"kp2ctl site audit, a person and a month", audit.ms, 50, audit.cpu_ms},
            {"kp2ctl site import of 1000 lines", import.ms, 300, import.cpu_ms}};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--runs" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and max turns that or a negative count
            // into one run. Without a value after it, --runs ends up as an unknown argument.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "site_bench: unknown argument %s\n%s", arg.c_str(), USAGE);
            return 2;
        }
    }
    fs::path dir;
    if (keep.empty()) {
        std::string pattern = (fs::temp_directory_path() / "site-bench-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so pattern holds the real folder name
        // afterwards.
        if (!::mkdtemp(pattern.data())) die("no temporary folder");
        dir = pattern;
    } else {
        dir = keep;
        fs::create_directories(dir);
    }
    bool ok = true;
    for (const auto& r : visits(dir, runs)) {
        print(r);
        // One case over its bound keeps ok false, but the remaining cases still run and print.
        ok = ok && r.ms <= r.bound_ms;
    }
    for (const auto& r : large_site(dir, runs)) {
        print(r);
        ok = ok && r.ms <= r.bound_ms;
    }
    // Only the folder made here is deleted, not one given with --keep. The error code form does
    // not throw on a failed removal, so the exit status still tells the result of the cases.
    if (keep.empty()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return ok ? 0 : 1;
}
