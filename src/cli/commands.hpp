#pragma once
// The commands of kp2ctl, one group a file, each with its options, help
// texts and runs: the handle (handle_commands.cpp: ports, info), its memory
// and files (backup_commands.cpp: backup, restore, verify, backups,
// journal), users (users_commands.cpp), what is set on the handle
// (settings_commands.cpp: settings, clock, text), and sites
// (site_commands.cpp). main.cpp wires them. A run returns the program's exit
// status: answers go to `out`, messages to `err`.

#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kp2::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

struct Options {
    std::vector<std::string> ports;  // the ports to look at; empty: every serial port
    bool verbose = false;            // the link's diagnostic lines on standard error
    bool json = false;
    bool show_pins = false;
    bool progress = false;           // draw a progress bar on `err` during transfers
    // Writes: go ahead where a write would lose data (yes), only print the
    // plan (dry_run), send the whole write list (all), take a file that does
    // not look like the handle's data (force).
    bool yes = false;
    bool dry_run = false;
    bool all = false;
    bool force = false;
    // users import: keep a card UID that ends up in two entries.
    bool allow_duplicates = false;
    // Where the backups kept before writes go.
    std::string backup_folder;
    // A transfer stops between two exchanges once this is asked to stop.
    std::stop_token stop;
    // The signal that asked to stop, for the exit status (128 + it).
    int (*stop_signal)() = nullptr;
    // The system's serial ports, looked at without --port (nothing: they
    // cannot be listed). Empty: as the system lists them.
    std::function<std::optional<std::vector<std::string>>()> system_ports;
};

// What the command line chose: set by the chosen command's callback, run
// once the whole line is parsed.
using Action = std::function<int()>;

// Each adds its commands to the program, in the order the program's help
// lists them; the chosen one's run goes into `action`.
void add_handle_commands(CLI::App& app, Options& options, Action& action);
void add_backup_commands(CLI::App& app, Options& options, Action& action);
void add_users_commands(CLI::App& app, Options& options, Action& action);
void add_settings_commands(CLI::App& app, Options& options, Action& action);
// Also the global --site option.
void add_site_commands(CLI::App& app, Options& options, Action& action);

// handle_commands.cpp
int run_ports(const Options& options, std::ostream& out, std::ostream& err);
int run_info(const Options& options, std::ostream& out, std::ostream& err);

// backup_commands.cpp
int run_backup(const Options& options, const std::string& file, std::ostream& out, std::ostream& err);
int run_restore(const Options& options, const std::string& file, std::ostream& out, std::ostream& err);
// Compares the handle's configuration area with a backup, users or settings
// file: 0 when they are equal, 1 when they differ (the differences printed).
int run_verify(const Options& options, const std::string& file, std::ostream& out, std::ostream& err);
// The backups kept before writes, newest first.
int run_backups(const Options& options, std::ostream& out, std::ostream& err);
int run_journal(const Options& options, const std::optional<std::string>& csv, std::ostream& out,
                std::ostream& err, const std::optional<std::string>& xlsx = std::nullopt);

// users_commands.cpp
int run_users(const Options& options, const std::optional<std::string>& csv, std::ostream& out, std::ostream& err);
int run_users_import(const Options& options, const std::string& csv, std::ostream& out, std::ostream& err);

// settings_commands.cpp
int run_settings(const Options& options, std::ostream& out, std::ostream& err);
int run_settings_set(const Options& options, const std::string& name, const std::string& value, std::ostream& out,
                     std::ostream& err);
// `time`: "HH:MM:SS DD.MM.YYYY"; nothing: the computer's local time.
int run_clock(const Options& options, const std::optional<std::string>& time, std::ostream& out, std::ostream& err);
int run_text(const Options& options, std::ostream& out, std::ostream& err);
int run_text_set(const Options& options, const std::string& text, std::ostream& out, std::ostream& err);

}  // namespace kp2::cli
