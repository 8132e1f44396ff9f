// Backups on Windows: in the user's local application data, in folders that
// only their owner may use.

#include <filesystem>
#include <string>

#include "app/backups.hpp"
#include "app/files_win32.hpp"

namespace kp2::app {

namespace fs = std::filesystem;
using namespace win32;

// Gives an empty string when the variable is missing, empty or too long for the buffer. On success
// the call returns the length without the terminator, at most MAX_PATH here; a larger number is
// the size it would have needed, with the buffer not filled.
std::string default_backup_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return narrow((fs::path(std::wstring(buffer, n)) / L"kp2-config" / L"backups").wstring());
}

Status make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return {};
    OwnerOnly owner_only(true);
    fs::path made;
    for (const auto& part : folder) {
        made /= part;
        // "C:" and "C:\" have no relative path, so the drive root is never passed to
        // CreateDirectoryW.
        if (made.empty() || !made.has_relative_path() || fs::is_directory(made, error)) continue;
        if (!CreateDirectoryW(made.c_str(), owner_only.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return unexpected("cannot create the folder " + narrow(made.wstring()) + ": " + system_text(GetLastError()));
        }
    }
    if (!fs::is_directory(folder, error)) return unexpected("not a folder: " + narrow(folder.wstring()));
    return {};
}

}  // namespace kp2::app
