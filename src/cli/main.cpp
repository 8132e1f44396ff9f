// kp2ctl: the handle from the command line. Every operation of the window,
// for installers at a terminal and for their scripts.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "app/backups.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/interrupt.hpp"
#include "cli/site_commands.hpp"

namespace {

using namespace kp2::cli;

// What examples and details name on this system: its serial ports, where
// backups go, and a file in a folder.
#ifdef _WIN32
#define KP2_PORT "COM3"
#define KP2_PORT_2 "COM4"
#define KP2_BACKUPS_KEPT                                              \
    "in %LOCALAPPDATA%\\kp2-config\\backups;\n'kp2ctl backups' " \
    "lists them."
#define KP2_BACKUPS_WHERE "%LOCALAPPDATA%\\kp2-config\\backups, readable by you only."
#define KP2_BACKUP_EXAMPLE "\"%LOCALAPPDATA%\\kp2-config\\backups\\backup_Door 3_2025-08-25_14-05-09.kp2\""
#define KP2_DATED_FILE "backups\\2025-08-25-door-3.kp2"
#else
#define KP2_PORT "/dev/ttyUSB0"
#define KP2_PORT_2 "/dev/ttyUSB1"
#define KP2_BACKUPS_KEPT                                       \
    "in $XDG_DATA_HOME/kp2-config/backups, by\ndefault " \
    "~/.local/share/kp2-config/backups; 'kp2ctl backups' lists them."
#define KP2_BACKUPS_WHERE                                                                  \
    "$XDG_DATA_HOME/kp2-config/backups (by default ~/.local/share/kp2-config/backups),\n" \
    "readable by you only."
#define KP2_BACKUP_EXAMPLE "\"$HOME/.local/share/kp2-config/backups/backup_Door 3_2025-08-25_14-05-09.kp2\""
#define KP2_DATED_FILE "backups/$(date +%F)-door-3.kp2"
#endif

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

// The options every writing command takes.
void write_options(CLI::App* command, Options& options) {
    command->add_flag("-y,--yes", options.yes,
                      "Write even where users the handle holds are erased, more than ten users change or the "
                      "administrator PIN changes");
    command->add_flag("-n,--dry-run", options.dry_run, "Print what would be written; write nothing");
}

// The parser's own message in kp2ctl's words: lower case, no full stop,
// unexpected arguments in the order they were given.
std::string parser_message(const CLI::ParseError& e, CLI::App& app) {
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
    std::string message = e.what();
    // "A subcommand is required" reads "a subcommand ..."; "FILE is required" keeps its name.
    if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
        !std::isupper(static_cast<unsigned char>(message[1])))
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    return message;
}

// A command: a one-line summary for the list of commands, the details and
// examples for its own help.
CLI::App* command(CLI::App& parent, const char* name, const char* summary, const std::string& details,
                  const char* examples) {
    CLI::App* sub = parent.add_subcommand(name, summary);
    std::string footer;
    if (!details.empty()) footer += "\n" + details + "\n";
    footer += std::string("\nExamples:\n") + examples + GLOBAL_OPTIONS;
    sub->footer(footer);
    return sub;
}

}  // namespace

int main(int argc, char** argv) {
    watch_interrupts();
    ConsoleArguments arguments(argc, argv);
    argc = arguments.argc();
    argv = arguments.argv();
    CLI::App app{"kp2ctl: configure a TUMO KP-2 lock handle over its serial port", "kp2ctl"};
    app.footer(PROGRAM_FOOTER);
    app.require_subcommand(1);
    // Global options may also follow the command.
    app.fallthrough();

    Options options;
    app.add_option("-p,--port", options.ports,
                   "Serial port of the handle; repeat to try several in turn. Default: scan every serial port")
        ->type_name("PORT")
        ->allow_extra_args(false);
    app.add_flag("-v,--verbose", options.verbose, "Show the link's diagnostic lines on standard error");
    app.add_flag("--json", options.json, "Answer in JSON; failures too");
    app.add_flag("--show-pins", options.show_pins, "Show PINs instead of ******");
    // The writes' own flags work before the command too ("kp2ctl --yes users
    // import f.csv"); the other commands take no notice of them.
    app.add_flag("-y,--yes", options.yes, "Writes: go ahead where a write needs --yes");
    app.add_flag("-n,--dry-run", options.dry_run, "Writes: print the plan, write nothing");
    app.set_version_flag("--version", std::string("kp2ctl ") + KP2_VERSION, "Show the version of kp2ctl");

    std::function<int()> action;
    std::string file;
    std::optional<std::string> csv;
    std::string name, value;

    auto* ports = command(app, "ports", "List the serial ports and whether the handle answers on each",
                          "A port that cannot be opened shows why (no such port, permission denied, in use by\n"
                          "another program, not a serial port). With --port only the named ports are tried.\n"
                          "A listing: the exit status is 0 even when no port has the handle ('kp2ctl info'\n"
                          "fails when the handle does not answer).",
                          "  kp2ctl ports\n"
                          "  kp2ctl ports --json\n"
                          "  kp2ctl ports --port " KP2_PORT " --port " KP2_PORT_2 "\n");
    ports->callback([&] { action = [&] { return run_ports(options, std::cout, std::cerr); }; });

    auto* info = command(app, "info", "Show the handle's information text and custom text", "",
                         "  kp2ctl info\n"
                         "  kp2ctl --port " KP2_PORT " info --json\n");
    info->callback([&] { action = [&] { return run_info(options, std::cout, std::cerr); }; });

    auto* backup = command(app, "backup", "Save the handle's whole memory to a file",
                           "Reads settings, users and journal into FILE, the raw memory image (4096 to 32768\n"
                           "bytes). FILE is written under a temporary name and renamed once complete: an existing\n"
                           "FILE stays as it was unless the backup succeeds. A FILE that is a folder or a device,\n"
                           "a read-only FILE, or a folder that does not exist or cannot be written in, is\n"
                           "refused before the handle is touched.",
                           "  kp2ctl backup site-a-door-3.kp2\n"
                           "  kp2ctl --port " KP2_PORT " backup " KP2_DATED_FILE "\n");
    backup->add_option("FILE", file, "File to write; - writes the image to standard output")->required();
    backup->callback([&] { action = [&] { return run_backup(options, file, std::cout, std::cerr); }; });

    auto* restore = command(app, "restore", "Write a backup, users file or settings file to the handle",
                            "FILE is one of:\n"
                            "  a memory image of 4096 to 32768 bytes (a backup): its settings and users are\n"
                            "    written; the journal is never written;\n"
                            "  a users file of 4080 bytes (the window's users export): replaces the user table\n"
                            "    and keeps the handle's settings;\n"
                            "  a settings file of 16 bytes (the window's settings export): replaces the settings\n"
                            "    and keeps the handle's users.\n"
                            "FILE - is standard input. A file that does not look like the handle's data is\n"
                            "refused, naming the first bad place, unless --force is given: settings that are no\n"
                            "codes of their lists, an administrator PIN that is no digits, a card UID of zeros\n"
                            "alone, a card held by more than three entries, a user table none of whose used\n"
                            "entries reads as a user. A users CSV goes to the handle with 'kp2ctl users import'.\n" +
                                std::string(WRITE_DETAILS) +
                                "\n--all sends the whole write list, for a handle whose memory is in doubt.",
                            "  kp2ctl restore site-a-door-3.kp2\n"
                            "  kp2ctl restore --dry-run site-a-door-3.kp2\n"
                            "  kp2ctl restore --yes " KP2_BACKUP_EXAMPLE "\n"
                            "  kp2ctl restore cards_door3_2025-08-25_14-05-09.tumo\n"
                            "  kp2ctl restore settings_door3_2025-08-25_14-05-09.tumo\n");
    restore->add_option("FILE", file, "Memory image, users file or settings file; - for standard input")->required();
    write_options(restore, options);
    restore->add_flag("--all", options.all, "Send every write of the list, not only the changed ones");
    restore->add_flag("--force", options.force, "Write a file that does not look like the handle's data");
    restore->callback([&] { action = [&] { return run_restore(options, file, std::cout, std::cerr); }; });

    auto* verify = command(app, "verify", "Compare the handle with a backup, users or settings file",
                           "Reads the handle's configuration and prints what a restore of FILE would change.\n"
                           "Exit status 0 when the handle holds what FILE holds, 1 when they differ.\n"
                           "FILE - is standard input.",
                           "  kp2ctl verify site-a-door-3.kp2\n"
                           "  kp2ctl verify cards_door3_2025-08-25_14-05-09.tumo\n");
    verify->add_option("FILE", file, "Memory image, users file or settings file; - for standard input")->required();
    verify->callback([&] { action = [&] { return run_verify(options, file, std::cout, std::cerr); }; });

    auto* backups = command(app, "backups", "List the backups kept before every write, newest first",
                            "Each write to the handle first saves what the handle held in\n" KP2_BACKUPS_WHERE
                            " 'kp2ctl restore FILE' writes one back.",
                            "  kp2ctl backups\n"
                            "  kp2ctl backups --json\n");
    backups->callback([&] { action = [&] { return run_backups(options, std::cout, std::cerr); }; });

    auto* journal = command(app, "journal", "Show the event journal, or save it as a CSV file",
                            "With --csv the journal is saved as the window's CSV export (header\n"
                            "\"Timestamp, Data\", one line per record); the file is replaced only once complete.",
                            "  kp2ctl journal\n"
                            "  kp2ctl journal --csv journal_door3.csv\n");
    journal->add_option("--csv", csv, "Save the journal to this CSV file; - for standard output")->type_name("FILE");
    journal->callback([&] { action = [&] { return run_journal(options, csv, std::cout, std::cerr); }; });

    auto* users = command(app, "users", "Show the user table, save it as CSV, or import a CSV file",
                          "Lists the used entries: entry number (1 to 255), card UID, PIN. PINs are shown as\n"
                          "****** unless --show-pins is given. With --csv the users are saved as a CSV file\n"
                          "(index,uid,pin; PINs included, keep it safe) that 'users import' reads back.",
                          "  kp2ctl users\n"
                          "  kp2ctl users --show-pins --json\n"
                          "  kp2ctl users --csv cards.csv\n"
                          "  kp2ctl users import cards.csv\n");
    users->add_option("--csv", csv, "Save the users to this CSV file; - for standard output")->type_name("FILE");
    users->callback([&] {
        if (!action) action = [&] { return run_users(options, csv, std::cout, std::cerr); };
    });
    auto* import = command(*users, "import", "Write the users of a CSV file to the handle",
                           "One line per user: index,uid,pin\n"
                           "  index  the entry, 1 to 255; empty: the next free entry\n"
                           "  uid    the card UID in hexadecimal, whole bytes, up to 20 digits; may be empty\n"
                           "  pin    up to 6 digits; may be empty\n"
                           "A line sets both UID and PIN of its entry; entries not named keep what they hold.\n"
                           "';' separates fields as well as ','. A first line naming the three columns, in any\n"
                           "order, is a header and sets their order; a 'sep=;' line before it is skipped.\n"
                           "Every line is checked before the handle is touched: each bad line is reported by\n"
                           "its number, and unless every line is good nothing is changed. A card UID put into\n"
                           "an entry while another entry holds it too is such an error (--allow-duplicates\n"
                           "keeps both); a file saved by 'kp2ctl users --csv' always imports back.\n"
                           "CSV - is standard input.\n" +
                               std::string(WRITE_DETAILS),
                           "  kp2ctl users import cards.csv\n"
                           "\n"
                           "  cards.csv:\n"
                           "    index,uid,pin\n"
                           "    1,04a1b2c3d4e5f6,1234\n"
                           "    ,04a1b2c3d4e5f7,\n"
                           "    7,,998877\n");
    import->add_option("CSV", file, "CSV file of users; - for standard input")->required();
    write_options(import, options);
    import->add_flag("--allow-duplicates", options.allow_duplicates,
                     "Keep a card UID that would be in two entries (twice in the file, or already on the handle)");
    import->callback([&] { action = [&] { return run_users_import(options, file, std::cout, std::cerr); }; });

    auto* settings = command(app, "settings", "Show the handle's settings, or change one",
                             "Shows each setting's name (for 'settings set'), caption and value.",
                             "  kp2ctl settings\n"
                             "  kp2ctl settings --json\n"
                             "  kp2ctl settings set access-mode \"PIN и UID\"\n");
    settings->callback([&] {
        if (!action) action = [&] { return run_settings(options, std::cout, std::cerr); };
    });
    auto* set = command(*settings, "set", "Change one setting on the handle",
                        "VALUE is the option's text as the window shows it, or its number in the list:\n"
                        "  operating-mode  0 Считыватель, 1 Автономный контроллер\n"
                        "  keypad-format   0 Wiegand6, 1 Wiegand26(hex), 2 Wiegand26(dec), 3 OFF\n"
                        "  reader-format   0 Wiegand26, 1 Wiegand34, 2 OFF\n"
                        "  access-mode     0 PIN или UID, 1 PIN, 2 UID, 3 PIN и UID\n"
                        "  admin-pin       the administrator PIN, exactly 6 digits\n"
                        "The other settings and the users stay as the handle holds them.\n" +
                            std::string(WRITE_DETAILS),
                        "  kp2ctl settings set operating-mode \"Автономный контроллер\"\n"
                        "  kp2ctl settings set reader-format Wiegand34\n"
                        "  kp2ctl settings set access-mode 3\n"
                        "  kp2ctl settings set admin-pin 246810\n");
    set->add_option("NAME", name, "operating-mode, keypad-format, reader-format, access-mode or admin-pin")
        ->required();
    set->add_option("VALUE", value, "New value")->required();
    write_options(set, options);
    set->callback([&] { action = [&] { return run_settings_set(options, name, value, std::cout, std::cerr); }; });

    auto* clock = command(app, "clock", "Set the handle's clock", "",
                          "  kp2ctl clock sync\n"
                          "  kp2ctl clock set \"14:05:09 25.08.2025\"\n");
    clock->require_subcommand(1);
    auto* sync = command(*clock, "sync", "Set the handle's clock to this computer's local time", "",
                         "  kp2ctl clock sync\n");
    sync->callback([&] { action = [&] { return run_clock(options, std::nullopt, std::cout, std::cerr); }; });
    auto* clock_set = command(*clock, "set", "Set the handle's clock to a given local time",
                              "TIME is HH:MM:SS DD.MM.YYYY (24-hour clock, years 2000 to 2099).",
                              "  kp2ctl clock set \"14:05:09 25.08.2025\"\n");
    clock_set->add_option("TIME", value, "HH:MM:SS DD.MM.YYYY")->required();
    clock_set->callback([&] { action = [&] { return run_clock(options, value, std::cout, std::cerr); }; });

    auto* text = command(app, "text", "Show the handle's custom text, or store a new one", "",
                         "  kp2ctl text\n"
                         "  kp2ctl text set \"Door 3, plant room\"\n");
    text->callback([&] {
        if (!action) action = [&] { return run_text(options, std::cout, std::cerr); };
    });
    auto* text_set = command(*text, "set", "Store a new custom text on the handle",
                             "TEXT is at most 64 bytes; an empty text clears it. The handle gives back only\n"
                             "ASCII characters. The text is checked by reading it back.",
                             "  kp2ctl text set \"Door 3, plant room\"\n"
                             "  kp2ctl text set \"\"\n");
    text_set->add_option("TEXT", value, "The new custom text")->required();
    text_set->callback([&] { action = [&] { return run_text_set(options, value, std::cout, std::cerr); }; });

    add_site_commands(app, options, action);

    // "kp2ctl help users import" shows what "kp2ctl users import --help" shows.
    CLI::App* show_help = nullptr;
    std::string help_prefix;
    std::vector<std::string> topic;
    auto* help = app.add_subcommand("help", "Show the options and examples of a command");
    help->add_option("COMMAND", topic, "The command, and its subcommand");
    help->callback([&] {
        CLI::App* at = &app;
        help_prefix.clear();
        for (const auto& word : topic) {
            CLI::App* sub = nullptr;
            for (CLI::App* candidate : at->get_subcommands({})) {
                if (candidate->get_name() == word) sub = candidate;
            }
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
        if (app.get_subcommands().empty() && !app.remaining().empty())
            message = "unknown command \"" + app.remaining().front() + "\"";
        else
            message = parser_message(e, app);
        std::cerr << "kp2ctl: " << message << "\n"
                  << "Run 'kp2ctl --help' for the commands, 'kp2ctl help COMMAND' for their options.\n";
        // A script that asked for JSON gets its error as JSON too.
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == "--json") {
                std::cout << failure_json_text(message, EXIT_USAGE) << "\n";
                break;
            }
        }
        return EXIT_USAGE;
    }
    if (show_help) {
        // The formatter directly: help() would show the "help" command itself.
        const std::string name = (help_prefix.empty() ? "" : help_prefix + " ") + show_help->get_name();
        std::cout << show_help->get_formatter()->make_help(show_help, name, CLI::AppFormatMode::Normal);
        return EXIT_OK;
    }
    options.progress = !options.verbose && !options.json && stderr_is_terminal();
    options.backup_folder = kp2::app::default_backup_folder();
    options.stop = interrupt_token();
    options.stop_signal = interrupt_signal;
    if (!action) return EXIT_USAGE;
    return action();
}
