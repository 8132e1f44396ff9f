#pragma once
// What the Windows file operations share: the texts of the system (UTF-8
// and wide, error texts) and owner-only security.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>

#include <string>

#include "device/win32_text.hpp"

namespace kp2::app::win32 {

using kp2::win32::narrow;
using kp2::win32::system_text;
using kp2::win32::wide;

// Security for files and folders that only their owner may use, what modes
// 0600 and 0700 are on POSIX systems: a protected access list that grants
// the owner everything and nobody else anything.
class OwnerOnly {
public:
    // A folder passes the same rule on to what is made inside it.
    explicit OwnerOnly(bool folder) {
        const wchar_t* rule = folder ? L"D:P(A;OICI;FA;;;OW)" : L"D:P(A;;FA;;;OW)";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(rule, SDDL_REVISION_1, &descriptor_, nullptr)) {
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

}  // namespace kp2::app::win32
