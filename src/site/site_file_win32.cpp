#include "app/files_win32.hpp"
#include "site/site_file.hpp"

namespace kp2::site {

using namespace kp2::app::win32;

SiteStatus create_private_file(const std::string& path) {
    OwnerOnly owner_only(false);
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, owner_only.get(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return unexpected(SiteFailure{SiteError::Exists, path + " exists already"});
        return unexpected(SiteFailure{SiteError::Storage, "cannot create " + path + ": " + system_text(error)});
    }
    CloseHandle(file);
    return {};
}

bool file_exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void remove_file(const std::string& path) { DeleteFileW(wide(path).c_str()); }

}  // namespace kp2::site
