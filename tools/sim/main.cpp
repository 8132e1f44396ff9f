// kp2-sim: a simulated KP-2 handle on a pseudo-terminal, for running the
// configuration program without the hardware.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sim/handle_sim.hpp"

namespace {

// Printed on standard output for --help and on standard error by usage_error. The parser in main
// sets no latency or seed unless the option is given, so the defaults quoted here come from
// SimOptions and have to be kept in step with it.
const char* const USAGE =
    "usage: kp2-sim [options]\n"
    "Serves a simulated handle on a pseudo-terminal until interrupted.\n"
    "The first line of output is the port to open: \"port: /dev/pts/N\".\n"
    "\n"
    "  --blank            start with erased memory (the default)\n"
    "  --demo             start with a memory full of users and journal records\n"
    "  --memory FILE      start with the bytes of FILE (up to 32768, the rest erased)\n"
    "  --latency MS       pause before each reply (default 1)\n"
    "  --jitter MS        each reply waits up to MS longer, at random\n"
    "  --seed N           seed of the jitter's random numbers (default 1)\n"
    "  --drop-write ADDR[:TIMES|:always]\n"
    "                     acknowledge but do not store the write at ADDR (hexadecimal,\n"
    "                     e.g. 0040) the first TIMES times (default 1) or always\n"
    "  --no-programming   not in programming mode: memory reads and writes go unanswered\n"
    "  --silent           answer nothing at all (a line with no handle on it)\n"
    "  --no-write-answers store writes (memory, clock, custom text) without answering them\n"
    "  --dead-after N     hear nothing more once N commands have come (the handle dies;\n"
    "                     the line stays)\n"
    "  --info TEXT        the information text\n"
    "  --text TEXT        the custom text (up to 64 bytes)\n"
    "  --save FILE        write the memory to FILE on exit\n"
    "  --verbose          print each command received on standard error\n"
    "  --help             show this help\n";

// Returns the exit status so main can write "return usage_error(...)". Status 2 marks a bad
// command line; failures to read, start or save exit with 1.
int usage_error(const std::string& message) {
    std::cerr << "kp2-sim: " << message << "\n" << USAGE;
    return 2;
}

// A file longer than the memory is cut to MEMORY_SIZE without an error, and a shorter one is
// returned at its own length, with no padding added here.
kp2::Expected<kp2::Bytes, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kp2::unexpected("cannot open " + path);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    kp2::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return kp2::unexpected("cannot read " + path);
    if (bytes.size() > kp2::MEMORY_SIZE) bytes.resize(kp2::MEMORY_SIZE);
    return bytes;
}

kp2::Status write_file(const std::string& path, const kp2::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the test after it also catches errors that show up
    // only then, such as a full disk.
    out.close();
    if (!out) return kp2::unexpected("cannot write " + path);
    return {};
}

// Two upper-case digits per byte, separated by spaces: the bytes 0x4B 0x05 give "4B 05", and an
// empty command gives an empty string.
std::string hex_line(const kp2::Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (std::uint8_t b : bytes) {
        if (!line.empty()) line += ' ';
        line += digits[b >> 4];
        line += digits[b & 0x0F];
    }
    return line;
}

// Accepts a whole decimal number from 0 to 60000 and leaves out untouched on failure. The seed,
// the --dead-after count and the drop TIMES also go through here, so they share that range.
bool parse_ms(const char* text, int& out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // end == text catches an empty string or one without digits; *end catches trailing characters,
    // so "10ms" is refused.
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 60000) return false;
    out = static_cast<int>(v);
    return true;
}

// ADDR[:TIMES|:always], the address in hexadecimal.
bool parse_drop(const std::string& text, kp2::sim::SimFaults::DroppedWrite& out) {
    // For "0040:3" the address part is "0040" and the count "3". Without a colon, find gives npos
    // and substr takes the whole text.
    const auto colon = text.find(':');
    const std::string address = text.substr(0, colon);
    char* end = nullptr;
    errno = 0;
    unsigned long a = std::strtoul(address.c_str(), &end, 16);
    // strtoul accepts a minus sign and wraps the value, so "-1" becomes a huge number and fails
    // the range test. The limit also keeps the cast to 16 bits from losing anything.
    if (address.empty() || errno != 0 || *end != '\0' || a > 0xFFFF) return false;
    out.address = static_cast<std::uint16_t>(a);
    // With no suffix, times and always keep the values DroppedWrite starts with.
    if (colon == std::string::npos) return true;
    const std::string times = text.substr(colon + 1);
    if (times == "always") {
        out.always = true;
        return true;
    }
    int n = 0;
    // parse_ms lets 0 through, but a drop has to happen at least once.
    if (!parse_ms(times.c_str(), n) || n < 1) return false;
    out.times = n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kp2::sim::SimOptions options;
    std::string save_path;
    bool verbose = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value. It advances the loop's own i, so the
        // value is not then read as an option; it returns false when the command line ends first.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--blank") {
            // --blank, --demo and --memory each replace the whole image, so the last one given
            // wins.
            options.memory = kp2::MemoryImage(kp2::MEMORY_SIZE, kp2::ERASED_BYTE);
        } else if (arg == "--demo") {
            options.memory = kp2::sim::demo_memory();
        } else if (arg == "--memory") {
            if (!value(v)) return usage_error("--memory needs a file");
            auto bytes = read_file(v);
            if (!bytes) {
                std::cerr << "kp2-sim: " << bytes.error() << "\n";
                return 1;
            }
            options.memory = std::move(bytes.value());
        } else if (arg == "--latency") {
            if (!value(v) || !parse_ms(v, options.latency_ms))
                return usage_error("--latency needs a number of milliseconds");
        } else if (arg == "--jitter") {
            if (!value(v) || !parse_ms(v, options.jitter_ms))
                return usage_error("--jitter needs a number of milliseconds");
        } else if (arg == "--seed") {
            int seed = 0;
            if (!value(v) || !parse_ms(v, seed)) return usage_error("--seed needs a number");
            options.seed = static_cast<std::uint32_t>(seed);
        } else if (arg == "--drop-write") {
            kp2::sim::SimFaults::DroppedWrite drop;
            if (!value(v) || !parse_drop(v, drop)) return usage_error("--drop-write needs ADDR[:TIMES|:always]");
            // Repeated --drop-write options add up, one entry each, unlike options that overwrite
            // a single setting.
            options.faults.dropped_writes.push_back(drop);
        } else if (arg == "--no-programming") {
            options.programming_mode = false;
        } else if (arg == "--silent") {
            options.faults.silent = true;
        } else if (arg == "--no-write-answers") {
            options.answers_writes = false;
        } else if (arg == "--dead-after") {
            int n = 0;
            if (!value(v) || !parse_ms(v, n)) return usage_error("--dead-after needs a number of commands");
            options.faults.dead_after = static_cast<std::size_t>(n);
        } else if (arg == "--info") {
            if (!value(v)) return usage_error("--info needs a text");
            options.info_text = v;
        } else if (arg == "--text") {
            if (!value(v)) return usage_error("--text needs a text");
            kp2::Bytes text(v, v + std::strlen(v));
            // Fixes the length at 64: "HELLO" becomes 5 bytes followed by 59 erased ones, and a
            // longer text loses its tail.
            text.resize(64, kp2::ERASED_BYTE);
            options.custom_text = std::move(text);
        } else if (arg == "--save") {
            if (!value(v)) return usage_error("--save needs a file");
            save_path = v;
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else {
            return usage_error("unknown option " + arg);
        }
    }

    if (verbose) {
        options.on_command = [](const kp2::Bytes& command) {
            // Goes to standard error so that standard output carries just the port line.
            std::fprintf(stderr, "< %s\n", hex_line(command).c_str());
        };
    }

    // The signals are taken by sigwait below; block them before the serving
    // thread starts so it inherits the mask and never sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // options is moved from here and must not be read afterwards; save_path is kept outside it
    // because it is needed at exit.
    auto started = kp2::sim::HandleSim::start(std::move(options));
    if (!started) {
        std::cerr << "kp2-sim: " << started.error() << "\n";
        return 1;
    }
    // A reference to the object held through started, which therefore has to stay alive until main
    // returns.
    auto& sim = *started.value();
    // std::endl flushes, which matters when the output is a pipe: main blocks next, and a program
    // waiting for the port would otherwise not see the line.
    std::cout << "port: " << sim.port_path() << std::endl;

    int signal = 0;
    // sigwait returns 0 once a signal has been taken and an error number otherwise, so the loop
    // retries on error. SIGINT and SIGTERM lead to the same orderly exit.
    while (sigwait(&signals, &signal) != 0) {
    }
    // Serving is stopped before the memory is read for --save; keep this order.
    sim.stop();

    if (!save_path.empty()) {
        auto saved = write_file(save_path, sim.memory());
        if (!saved) {
            std::cerr << "kp2-sim: " << saved.error() << "\n";
            return 1;
        }
    }
    return 0;
}
