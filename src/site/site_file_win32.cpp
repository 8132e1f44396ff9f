/*
 * Does the site file's work through the wide Windows calls, turning each UTF-8 path into wide text
 * first. It also looks for a narrow spelling of a path: the path itself in the system's code page,
 * then its short form, and nothing when neither converts without loss.
 */
#include "core/files_win32.hpp"
#include "site/site_file.hpp"

namespace kp2::site {

using namespace kp2::core::win32;

SiteStatus create_private_file(const std::string& path) {
    OwnerOnly owner_only(false);
    // CREATE_NEW fails when the name is taken, so an existing file is never emptied; share mode 0
    // keeps others from opening the new one until the handle is closed.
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

namespace {

// The text in the system's code page, when every letter of it is there.
std::optional<std::string> in_code_page(const std::wstring& text) {
    if (text.empty()) return std::string();
    if (GetACP() == CP_UTF8) return narrow(text);  // the system takes UTF-8 paths as they are
    BOOL lost = FALSE;
    // Measures only: without a buffer the call returns the bytes needed and sets `lost` if a
    // letter has no match. WC_NO_BEST_FIT_CHARS stops a lookalike letter from being put in
    // unnoticed, which would name another file.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, &lost);
    if (n <= 0 || lost) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, &lost);
    if (lost) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> narrow_open_path(const std::string& path) {
    const std::wstring whole = wide(path);
    if (auto text = in_code_page(whole)) return text;
    // This size counts the ending null, while the second call returns the length without it, so n
    // >= size there means the short path grew between the calls.
    const DWORD size = GetShortPathNameW(whole.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring short_form(size, L'\0');
    const DWORD n = GetShortPathNameW(whole.c_str(), short_form.data(), size);
    if (n == 0 || n >= size) return std::nullopt;
    short_form.resize(n);
    return in_code_page(short_form);
}

}  // namespace kp2::site
