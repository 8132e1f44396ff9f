#pragma once
// What the Windows file operations share: the texts of the system (UTF-8
// and wide, error texts) and security for the user alone.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "data/win32_text.hpp"

namespace kp2::core::win32 {

using kp2::win32::narrow;
using kp2::win32::system_text;
using kp2::win32::wide;

// The account the program runs as, as the system writes it ("S-1-5-21-...");
// empty when it cannot be read.
inline std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::wstring sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

// Security for files and folders that only their user may use, what modes
// 0600 and 0700 are on POSIX systems: a protected access list that grants
// the user's own account everything and nobody else anything. (The user's
// account rather than "owner rights": the owner of a new file may be a group
// such as the administrators, and wine gives a file that names owner rights
// no permissions at all.)
class OwnerOnly {
public:
    // A folder passes the same rule on to what is made inside it.
    explicit OwnerOnly(bool folder) {
        const std::wstring sid = current_user_sid();
        if (sid.empty()) return;
        const std::wstring rule = std::wstring(folder ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;") + sid + L")";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    ~OwnerOnly() {
        if (descriptor_) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Nothing when the rule could not be made (the system's default applies).
    SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace kp2::core::win32
