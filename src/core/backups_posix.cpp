// Backups on POSIX systems: under the XDG data folder, in folders that only
// their owner may enter.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/backups.hpp"

namespace kp2::core {

namespace fs = std::filesystem;

std::string default_backup_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative XDG_DATA_HOME is to be ignored.
    if (data != nullptr && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = fs::path(home) / ".local" / "share";
    } else {
        return {};
    }
    return (base / "kp2-config" / "backups").string();
}

Status make_one_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace kp2::core
