// kp2ctl: the handle from the command line. Every operation of the window,
// for installers at a terminal and for their scripts. This file wires the
// command groups (commands.hpp) to the command line: the global options,
// "help COMMAND", and the parser's errors in kp2ctl's words.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "cli/command_help.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/interrupt.hpp"
#include "cli/output.hpp"
#include "cli/session.hpp"
#include "core/backups.hpp"

namespace {

using namespace kp2::cli;

// The raw string is closed around KP2_PORT because a macro is not expanded inside a literal; the
// adjacent pieces join into one string.
const char* const PROGRAM_FOOTER = R"(
Answers go to standard output, messages to standard error. Exit status: 0 on
success, 1 on failure, 2 on a usage error, 130 after Ctrl-C. "kp2ctl help
COMMAND" (or "kp2ctl COMMAND --help") shows the options and examples of each
command.

JSON (--json, every command): keys are snake_case and always present (null
where there is no value); a PIN is {"set": true} unless --show-pins gives its
digits; an erased PIN or setting is null.
  ports     [{"port", "handle": bool, "error"}]
  info      {"port", "info", "text"}           text  {"port", "text"}
  settings  {"operating_mode": {"caption", "code", "text"}, "keypad_format",
             "reader_format", "access_mode", "admin_pin"}
  users     [{"index", "uid", "pin", "error"}] ("error" for an entry that does
            not decode)
  journal   [{"timestamp", "event"}]           backups  [{"path", "text", "time"}]
  verify    {"port", "file", "equal": bool, "changes": [...], "plan_details"}
  clock     {"port", "clock"}
  restore, users import, settings set
            {"port", "what", "written", "plan": [...], "plan_details",
             "needs_yes": [...], "backup", "dry_run"}
  plan_details {"writes", "list_size", "differing", "settings": [{"name",
             "caption", "before": {"code", "text"}, "after"}],
             "admin_pin_changed", "reserved_changed", "entries_added": [N],
             "entries_changed", "entries_erased", "entries_not_decoding"}
  backup, journal --csv, users --csv   {"port", "file", "bytes"|"records"|"users"}
  failures  {"error": "...", "exit": N, "line_errors", "plan",
            "plan_details", "needs_yes", "backup", "sent", "planned"}: the
            bad lines of a users CSV ([{"file", "line", "message"}]), the plan
            of a write that was refused or ended part-way

Examples:
  kp2ctl ports                          which serial port has the handle
  kp2ctl info                           its texts (the port is found by itself)
)" "  kp2ctl --port " KP2_PORT " backup site-a.kp2" R"(
  kp2ctl restore site-a.kp2             write a backup's settings and users back
  kp2ctl restore --dry-run site-a.kp2   what a restore would change, nothing written
  kp2ctl verify site-a.kp2              does the handle hold what the file holds?
  kp2ctl backups                        the backups kept before every write
  kp2ctl users --show-pins              the user table, PINs shown
  kp2ctl users import cards.csv         add users from a spreadsheet
  kp2ctl settings set access-mode "PIN и UID"
  kp2ctl clock sync
  kp2ctl journal --csv journal.csv)";

// The parser's own message in kp2ctl's words: lower case, no full stop,
// unexpected arguments in the order they were given.
std::string parser_message(const CLI::ParseError& e, CLI::App& app) {
    // Leftover words may be held by the program or by the chosen subcommand, so the subcommands
    // are asked when the first look finds none. Leftovers "a" and "b" give "unexpected arguments:
    // a b".
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        std::vector<std::string> extras = app.remaining(true);
        if (extras.empty()) {
            for (CLI::App* sub : app.get_subcommands()) {
                for (const auto& word : sub->remaining(true)) extras.push_back(word);
            }
        }
        std::string listed;
        for (const auto& word : extras) listed += " " + word;
        return std::string(extras.size() == 1 ? "unexpected argument:" : "unexpected arguments:") + listed;
    }
    // The first letter is lowered only when the second is not a capital, which the length test
    // makes readable. The casts to unsigned char are needed because a message can quote UTF-8
    // words, and isupper and tolower are undefined for negative values.
    std::string message = e.what();
    // "A subcommand is required" reads "a subcommand ..."; "FILE is required" keeps its name.
    if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
        !std::isupper(static_cast<unsigned char>(message[1])))
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    return message;
}

}  // namespace

// Parsing only selects what to do: the chosen command leaves its run in `action`, which is called
// last, once the remaining options are filled in. Parse errors and help return before that.
int main(int argc, char** argv) {
    watch_interrupts();
    // Owns the strings that argv points into from here on, so it has to live through the parse and
    // the search for --json. On Windows it also replaces the buffers of both output streams, hence
    // its place before any output.
    ConsoleArguments arguments(argc, argv);
    argc = arguments.argc();
    argv = arguments.argv();
    CLI::App app{"kp2ctl: configure a TUMO KP-2 lock handle over its serial port", "kp2ctl"};
    app.footer(PROGRAM_FOOTER);
    // Exactly one command is accepted, which matches the single `action` slot.
    app.require_subcommand(1);
    // Global options may also follow the command.
    app.fallthrough();

    Options options;
    // Each --port takes one value. With extra arguments allowed, "restore --port A site.kp2" could
    // take site.kp2 as a second port.
    app.add_option("-p,--port", options.ports,
                   "Serial port of the handle; repeat to try several in turn. Default: scan every serial port")
        ->type_name("PORT")
        ->allow_extra_args(false);
    app.add_flag("-v,--verbose", options.verbose, "Show the link's diagnostic lines on standard error");
    app.add_flag("--json", options.json, "Answer in JSON; failures too");
    app.add_flag("--show-pins", options.show_pins, "Show PINs instead of ******");
    // The writes' own flags work before the command too ("kp2ctl --yes users
    // import f.csv"); the other commands take no notice of them.
    app.add_flag("-y,--yes", options.yes, "Writes: go ahead where a write would lose data (without it: asked at a terminal, refused in a script)");
    app.add_flag("-n,--dry-run", options.dry_run, "Writes: print the plan, write nothing");
    app.set_version_flag("--version", std::string("kp2ctl ") + KP2_VERSION, "Show the version of kp2ctl");

    // The commands, in the order the help lists them.
    Action action;
    add_handle_commands(app, options, action);
    add_backup_commands(app, options, action);
    add_users_commands(app, options, action);
    add_settings_commands(app, options, action);
    add_site_commands(app, options, action);

    // "kp2ctl help users import" shows what "kp2ctl users import --help" shows.
    CLI::App* show_help = nullptr;
    std::string help_prefix;
    std::vector<std::string> topic;
    auto* help = app.add_subcommand("help", "Show the options and examples of a command");
    help->add_option("COMMAND", topic, "The command, and its subcommand");
    // Walks down one level of commands a word. For "users import" the prefix grows from "kp2ctl"
    // to "kp2ctl users" and `at` ends on import. Without words `at` stays on the program, so plain
    // "kp2ctl help" shows the general help.
    help->callback([&] {
        CLI::App* at = &app;
        help_prefix.clear();
        for (const auto& word : topic) {
            CLI::App* sub = nullptr;
            // The empty filter returns every registered subcommand; the call without an argument
            // would return only those found on the command line.
            for (CLI::App* candidate : at->get_subcommands({})) {
                if (candidate->get_name() == word) sub = candidate;
            }
            // This is thrown during app.parse, so the catch below reports it like other parse
            // errors, with status 2. "help help" is refused the same way.
            if (sub == nullptr || sub == help) throw CLI::ValidationError("unknown command \"" + word + "\"");
            help_prefix += (help_prefix.empty() ? "" : " ") + at->get_name();
            at = sub;
        }
        show_help = at;
        action = [] { return EXIT_OK; };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::string message;
        // With no command recognised, the first leftover word is named whatever the parser
        // complained of: "kp2ctl prots" gives unknown command "prots" instead of a message that a
        // subcommand is required.
        if (app.get_subcommands().empty() && !app.remaining().empty())
            message = "unknown command \"" + app.remaining().front() + "\"";
        else
            message = parser_message(e, app);
        std::cerr << "kp2ctl: " << message << "\n"
                  << "Run 'kp2ctl --help' for the commands, 'kp2ctl help COMMAND' for their options.\n";
        // A script that asked for JSON gets its error as JSON too.
        for (int i = 1; i < argc; ++i) {
            // The raw arguments are searched because a failed parse may not have set options.json
            // yet. The JSON goes to standard output in addition to the text already on standard
            // error.
            if (std::string(argv[i]) == "--json") {
                std::cout << dump_json(failure_json(message, EXIT_USAGE)) << "\n";
                break;
            }
        }
        return EXIT_USAGE;
    }
    if (show_help) {
        // The formatter directly: help() would show the "help" command itself.
        const std::string name = (help_prefix.empty() ? "" : help_prefix + " ") + show_help->get_name();
        // The full name is passed in because a subcommand knows only its own: "kp2ctl users" and
        // "import" make "kp2ctl users import" in the usage line.
        std::cout << show_help->get_formatter()->make_help(show_help, name, CLI::AppFormatMode::Normal);
        return EXIT_OK;
    }
    // The bar shares standard error with the diagnostic lines, so --verbose turns it off, as do
    // --json and a redirected standard error.
    options.progress = !options.verbose && !options.json && stderr_is_terminal();
    options.backup_folder = kp2::core::default_backup_folder();
    options.stop = interrupt_token();
    // The function is stored, not its result: no signal may have come yet, and the run asks for
    // the number when it needs it.
    options.stop_signal = interrupt_signal;
    // Calling an empty std::function would throw, so a parse that left no run ends with the usage
    // status.
    if (!action) return EXIT_USAGE;
    return action();
}
