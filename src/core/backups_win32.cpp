// Backups on Windows: in the user's local application data, in folders that
// only their owner may use.

#include <filesystem>
#include <string>

#include "core/backups.hpp"
#include "core/files_win32.hpp"

namespace kp2::core {

namespace fs = std::filesystem;
using namespace win32;

std::string default_backup_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return narrow((fs::path(std::wstring(buffer, n)) / L"kp2-config" / L"backups").wstring());
}

Status make_one_private_folder(const std::filesystem::path& folder) {
    OwnerOnly owner_only(true);
    if (CreateDirectoryW(folder.c_str(), owner_only.get())) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return {};
    return unexpected(system_text(err));
}

}  // namespace kp2::core
