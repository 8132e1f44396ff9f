#pragma once
// What the set-up of every command shares: the frame of its help (details,
// examples, the global options), the options of the writes, and the names
// the examples use for this system's ports and folders.

#include <string>

namespace CLI {
class App;
class Option;
}

namespace kp2::cli {

struct Options;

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

// An option or argument that names a file: what is given is taken as the
// system writes paths (backslashes on Windows, however it was typed), so
// every message names the file that way. "-" stays as it is.
CLI::Option* file_option(CLI::Option* option);

// The global options, as every command's help ends.
extern const char* const GLOBAL_OPTIONS;

// How every write goes, for the help of the commands that write.
extern const char* const WRITE_DETAILS;

// A command: a one-line summary for the list of commands, the details and
// examples for its own help, which ends with `options_help`.
CLI::App* command(CLI::App& parent, const char* name, const char* summary, const std::string& details,
                  const char* examples, const char* options_help = GLOBAL_OPTIONS);

// The options every writing command takes.
void write_options(CLI::App* command, Options& options);

}  // namespace kp2::cli
