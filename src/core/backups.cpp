// Backup names and files and the walk that makes their folder, the same on
// every system; where backups go and how one folder is made private are per
// system (backups_posix.cpp, backups_win32.cpp).

#include "core/backups.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/operations.hpp"
#include "data/memory_image.hpp"

namespace kp2::core {

namespace {

namespace fs = std::filesystem;

// Saving and reading share one name form: save_backup builds a name from label, local time and a
// number, and parse_name takes it apart again from its end. list_backups and is_own_backup accept
// a file only when parse_name does, so a change to the form must be made on both sides.
// make_private_folder runs before a save and hands each missing level to the per-system
// make_one_private_folder. Nothing is remembered between calls; the folder is looked at afresh.
constexpr std::size_t STAMP_SIZE = 19;  // 2025-08-25_14-05-09

// Checks the shape only, not the ranges: "2025-99-99_99-99-99" passes too. Position 10 must be
// '_', the other four separators '-'.
bool is_stamp(std::string_view text) {
    if (text.size() != STAMP_SIZE) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (separator ? (c != (i == 10 ? '_' : '-')) : (c < '0' || c > '9')) return false;
    }
    return true;
}

// "backup_<label>_<stamp>[-N].kp2" into its label and stamp.
std::optional<BackupEntry> parse_name(const fs::path& path) {
    std::string name = utf8_of(path.filename());
    const std::string prefix = BACKUP_PREFIX;
    const std::string extension = BACKUP_EXTENSION;
    // The 1 is the '_' between label and stamp, so the shortest name has 7 + 4 + 19 + 1 = 31
    // characters and an empty label. The lengths subtracted below cannot wrap because of this
    // check.
    if (name.size() < prefix.size() + extension.size() + STAMP_SIZE + 1) return std::nullopt;
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return std::nullopt;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    // A stamp has dashes of its own, so the last dash starts a number only when a whole stamp ends
    // right before it. At most three digits are taken, which fits the 999 of save_backup and keeps
    // std::stoi in range.
    int number = 1;
    // A numbered name: "-2" and so on after the stamp.
    if (auto dash = middle.rfind('-'); dash != std::string::npos && dash + 1 < middle.size() &&
                                       middle.size() - dash <= 4 &&
                                       std::all_of(middle.begin() + static_cast<std::ptrdiff_t>(dash) + 1,
                                                   middle.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                                       dash >= STAMP_SIZE && is_stamp(middle.substr(dash - STAMP_SIZE, STAMP_SIZE))) {
        number = std::stoi(middle.substr(dash + 1));
        middle.resize(dash);
    }
    // Cutting off the number may have left the stamp alone; without this check the index of the
    // '_' before it would wrap.
    if (middle.size() < STAMP_SIZE + 1) return std::nullopt;
    const std::string stamp = middle.substr(middle.size() - STAMP_SIZE);
    if (!is_stamp(stamp) || middle[middle.size() - STAMP_SIZE - 1] != '_') return std::nullopt;
    BackupEntry entry;
    entry.path = utf8_of(path);
    // Cut from the end, so a label may hold '_' itself: "a_b_2025-08-25_14-05-09" gives "a_b".
    entry.label = middle.substr(0, middle.size() - STAMP_SIZE - 1);
    entry.number = number;
    // Only the dashes from position 11 on become colons: "2025-08-25_14-05-09" ends as "2025-08-25
    // 14:05:09".
    entry.time = stamp.substr(0, 10) + " " + stamp.substr(11);
    std::replace(entry.time.begin() + 11, entry.time.end(), '-', ':');
    return entry;
}

}  // namespace

std::optional<BackupEntry> parse_backup_name(const fs::path& path) { return parse_name(path); }

Status make_private_folder(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return {};
    fs::path made;
    for (const auto& part : folder) {
        made /= part;
        // A root ("/", or "C:" and "C:\" on Windows) is there already.
        if (made.empty() || !made.has_relative_path() || fs::is_directory(made, error)) continue;
        if (auto created = make_one_private_folder(made); !created) {
            return unexpected("cannot create the folder " + utf8_of(made) + ": " + created.error());
        }
    }
    // make_one_private_folder also succeeds when the name exists already, even as a plain file, so
    // the result is checked here.
    if (!fs::is_directory(folder, error)) return unexpected("not a folder: " + utf8_of(folder));
    return {};
}

Expected<std::string> save_backup(const std::string& folder, std::span<const std::uint8_t> area,
                                  const std::optional<std::string>& custom_text,
                                  std::chrono::system_clock::time_point now) {
    if (folder.empty()) return unexpected(std::string("no folder for backups (neither XDG_DATA_HOME nor HOME is set)"));
    const fs::path place = path_from_utf8(folder);
    if (auto made = make_private_folder(place); !made) return unexpected(made.error());
    const std::string stem = BACKUP_PREFIX + safe_file_label(custom_text.value_or("")) + "_" +
                             format_local_time(now, FILE_TIME_FORMAT);
    // The first name has no number, then come "-2" to "-999"; a fourth digit would no longer be
    // read by parse_name.
    for (int n = 1; n < 1000; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + BACKUP_EXTENSION;
        const fs::path path = place / path_from_utf8(name);
        std::error_code error;
        // symlink_status does not follow links, so a link that leads nowhere also counts as a
        // taken name. The save renames over its target, so skipping taken names is what keeps
        // older backups.
        if (fs::exists(fs::symlink_status(path, error))) continue;
        const std::string text = utf8_of(path);
        if (auto saved = save_file_atomic(text, area, FileAccess::Private); !saved) return unexpected(saved.error());
        return text;
    }
    return unexpected("too many backups named " + stem + " in " + folder);
}

Expected<std::vector<BackupEntry>> list_backups(const std::string& folder) {
    std::vector<BackupEntry> entries;
    std::error_code error;
    const fs::path place = path_from_utf8(folder);
    // A folder not made yet means no backups so far, not an error.
    if (folder.empty() || !fs::exists(place, error)) return entries;
    fs::directory_iterator it(place, error);
    if (error) return unexpected("cannot list " + folder + ": " + error.message());
    for (const auto& item : it) {
        if (!item.is_regular_file(error)) continue;
        if (auto entry = parse_name(item.path())) entries.push_back(std::move(*entry));
    }
    // The time texts have a fixed width with the year first, so comparing them as text orders them
    // by time. Within one second "-3" comes before "-2" and before the name without a number; the
    // path settles what is left.
    std::sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
        if (a.time != b.time) return a.time > b.time;
        if (a.number != b.number) return a.number > b.number;
        return a.path < b.path;
    });
    return entries;
}

std::string demo_backup_folder(const std::string& folder) {
    // Without this an empty folder would turn into the relative path "demo".
    if (folder.empty()) return {};
    return utf8_of(path_from_utf8(folder) / path_from_utf8(DEMO_BACKUP_FOLDER));
}

bool is_own_backup(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty()) return false;
    const fs::path file = path_from_utf8(path);
    if (!parse_name(file)) return false;
    std::error_code error;
    // A link is no file the program made.
    const auto status = fs::symlink_status(file, error);
    if (error || !fs::is_regular_file(status)) return false;
    // On failure file_size returns the largest value, which is not the area's size, so the file is
    // refused either way.
    if (fs::file_size(file, error) != CONFIG_AREA_SIZE || error) return false;
    fs::path parent = file.parent_path();
    // A bare file name has no parent part; it lies in the current folder.
    if (parent.empty()) parent = fs::current_path(error);
    for (const std::string& place : {folder, demo_backup_folder(folder)}) {
        // Compares the folders themselves, not their spelling, so a relative path matches too. A
        // folder that cannot be compared, such as a demo folder not made yet, counts as no match.
        if (fs::equivalent(parent, path_from_utf8(place), error) && !error) return true;
        error.clear();
    }
    return false;
}

}  // namespace kp2::core
