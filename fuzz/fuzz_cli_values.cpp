// Values typed on kp2ctl's command line: `settings set NAME VALUE`,
// `clock set TIME`, `text set TEXT`. The port named is one that does not
// exist, so a value that passes its check ends at the connection.
// The first input byte picks the command (and --json); the rest is the value.
//  - a value is refused as a usage error (exit 2) exactly when it is no
//    option of its list (by text or by number), no 6-digit PIN, no time
//    kp2ctl sets, or a text longer than 64 bytes; otherwise the run fails at
//    the missing port (exit 1) and has touched no handle;
//  - with --json, standard output is one JSON object naming the failure and
//    the exit status, whatever bytes the value holds; without, the message
//    goes to standard error and nothing to standard output.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/setting_values.hpp"
#include "data/clock.hpp"
#include "data/settings.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1024) return -1;
    fuzz::Input in(data, size);
    const std::uint8_t pick = in.byte();
    const std::string value = in.rest_text();
    const std::size_t command = (pick & 0x7F) % 7;  // 0-4 settings, 5 clock, 6 text
    cli::Options options;
    options.ports = {"/nonexistent/kp2-fuzz-port"};
    options.json = pick & 0x80;
    std::ostringstream out;
    std::ostringstream err;

    int status;
    bool refused;
    if (command < 5) {
        status = cli::run_settings_set(options, cli::SETTING_NAMES[command], value, out, err);
        if (command < 4) {
            const SettingOptions options_lists = setting_options();
            const auto& list = options_lists.lists[command];
            const bool named = std::find(list.begin(), list.end(), value) != list.end();
            const bool numbered = value.size() == 1 && value[0] >= '0' && value[0] < '0' + static_cast<int>(list.size());
            refused = !named && !numbered;
        } else {
            refused = value.size() != 6 || !std::all_of(value.begin(), value.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
        }
    } else if (command == 5) {
        status = cli::run_clock(options, value, out, err);
        refused = !parse_clock_text(value);
    } else {
        status = cli::run_text_set(options, value, out, err);
        refused = value.size() > 64;
    }
    const int expected = refused ? cli::EXIT_USAGE : cli::EXIT_FAILED;
    FUZZ_CHECK(status == expected, "command %zu exits %d, not %d", command, status, expected);

    if (options.json) {
        const auto j = nlohmann::json::parse(out.str(), nullptr, false);
        FUZZ_CHECK(!j.is_discarded() && j.is_object(), "--json output is no JSON object: %s", out.str().c_str());
        FUZZ_CHECK(j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty(),
                   "--json failure without its error");
        FUZZ_CHECK(j.contains("exit") && j["exit"] == status, "--json failure without its exit status");
    } else {
        FUZZ_CHECK(out.str().empty(), "answer on a failure: %s", out.str().c_str());
        FUZZ_CHECK(err.str().starts_with("kp2ctl: "), "message: %s", err.str().c_str());
    }
    return 0;
}
