/*
 * Builds the common frame of the commands' help and the options shared by the commands that write.
 * command() adds a subcommand and gathers its details, examples and closing options text into one
 * footer, which CLI11 prints below its own list of options. The longer texts are constants, and
 * macros from the header put this system's folder names into them.
 */
#include "cli/command_help.hpp"

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "core/operations.hpp"

namespace kp2::cli {

const char* const GLOBAL_OPTIONS = R"(
Global options, before or after the command:
  -p,--port PORT   serial port of the handle; repeat to try several in turn;
                   without it every serial port is scanned
  -v,--verbose     the link's diagnostic lines on standard error
  --json           answer in JSON (see 'kp2ctl --help' for the shapes)
  --show-pins      show PINs instead of ******
  -y,--yes, -n,--dry-run
                   of the writes (restore, users import, settings set),
                   also before the command
)";

const char* const WRITE_DETAILS = R"(
Every write first reads the handle's configuration (settings and users) and
sends only the writes whose bytes differ, each checked by reading it back.
Before anything is sent, what the handle held is saved as a backup (a memory
image that 'restore' takes back) )" KP2_BACKUPS_KEPT R"(
A write that erases users the handle holds, changes more than ten users or
changes the administrator PIN is refused unless --yes is given; the plan then
goes to standard error. --dry-run prints the plan and writes nothing. A write that
ends part-way (Ctrl-C, the line lost) says how many writes the handle
answered, or what its read-back found, and names the backup; the exit status
is then 1, or 130 after Ctrl-C.)";

CLI::Option* file_option(CLI::Option* option) {
    // The transform runs on the given text before it is stored, so the bound variable already
    // holds the form that messages show.
    return option->transform([](std::string given) { return core::shown_path(given); });
}

CLI::App* command(CLI::App& parent, const char* name, const char* summary, const std::string& details,
                  const char* examples, const char* options_help) {
    CLI::App* sub = parent.add_subcommand(name, summary);
    std::string footer;
    if (!details.empty()) footer += "\n" + details + "\n";
    // The explicit std::string makes the first + join texts; a literal and a plain character
    // pointer cannot be added.
    footer += std::string("\nExamples:\n") + examples + options_help;
    sub->footer(footer);
    return sub;
}

void write_options(CLI::App* command, Options& options) {
    // Binds straight to `options`, so the run finds the flag there without passing it along.
    command->add_flag("-y,--yes", options.yes,
                      "Write even where users the handle holds are erased, more than ten users change or the "
                      "administrator PIN changes");
    command->add_flag("-n,--dry-run", options.dry_run, "Print what would be written; write nothing");
}

}  // namespace kp2::cli
