#pragma once
// Backups kept before every write that changes the handle: the configuration
// area as the handle held it just before (4096 bytes, a memory image that
// restore takes back), one private file per write in the user's data folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/result.hpp"

namespace kp2::core {

inline constexpr const char* BACKUP_PREFIX = "backup_";
inline constexpr const char* BACKUP_EXTENSION = ".kp2";
inline constexpr const char* DEMO_BACKUP_FOLDER = "demo";

// The folder backups go to: $XDG_DATA_HOME/kp2-config/backups, or
// ~/.local/share/kp2-config/backups; empty when neither variable is set. On
// Windows: %LOCALAPPDATA%\kp2-config\backups.
std::string default_backup_folder();

// Makes the folder and every missing folder on the way to it, each usable by
// its owner only; a folder that exists is left as it is.
Status make_private_folder(const std::filesystem::path& folder);

// The system's part of make_private_folder: makes one folder, usable by its
// owner only (mode 0700; on Windows an access list for the user alone). A
// folder made meanwhile by someone else is no failure; a failure is the
// system's text.
Status make_one_private_folder(const std::filesystem::path& folder);

// Saves the area as "backup_<label>_<time>.kp2" in `folder` (created, private,
// when missing; "-2", "-3" ... added when the name is taken), readable by its
// owner only, replaced never. `label` is the handle's custom text, made safe
// for a file name. The path of the saved file.
Expected<std::string> save_backup(const std::string& folder, std::span<const std::uint8_t> area,
                                  const std::optional<std::string>& custom_text,
                                  std::chrono::system_clock::time_point now);

struct BackupEntry {
    std::string path;
    std::string label;  // the custom text as the file name keeps it
    std::string time;   // "2025-08-25 14:05:09"
    int number = 1;     // the N of "-N": later backups of the same second
};

// A backup's file name ("backup_<label>_<time>[-N].kp2") read into its
// entry; nothing for a name of another form.
std::optional<BackupEntry> parse_backup_name(const std::filesystem::path& path);

// The backups in `folder`, newest first; none when the folder does not exist.
Expected<std::vector<BackupEntry>> list_backups(const std::string& folder);

// The folder inside `folder` where the backups of the demo handles (the
// simulated handles the window runs) go: kept apart, never listed among a
// real handle's. Empty when `folder` is.
std::string demo_backup_folder(const std::string& folder);

// Whether `path` is a backup this program kept before a write: a regular
// file of exactly the configuration area's size, named as save_backup names
// them, in `folder` or in its demo folder. What a handle held is restored
// as it is; the rule for files from elsewhere (check_file_content) is not
// for these.
bool is_own_backup(const std::string& folder, const std::string& path);

}  // namespace kp2::core
