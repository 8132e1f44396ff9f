// The file operations on Windows, with the same rules as on POSIX systems:
// a save goes through a temporary file in the target's folder that then
// replaces the target, and anything but a plain file on a disk (a folder, a
// device such as NUL or COM1, a pipe) is refused. Paths are UTF-8.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "core/files_win32.hpp"
#include "core/operations.hpp"

namespace kp2::core {

namespace {

namespace fs = std::filesystem;
using namespace win32;

std::string error_text(const char* what, const std::string& path, DWORD err) {
    return std::string(what) + " " + shown_path(path) + ": " + system_text(err);
}

// The folder a path names its file in ("." for a bare file name).
fs::path folder_of(const std::string& path) {
    fs::path parent = fs::path(wide(path)).parent_path();
    return parent.empty() ? fs::path(L".") : parent;
}

bool is_missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// A handle closed when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool reset() {
        if (h_ == INVALID_HANDLE_VALUE) return true;
        const bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_;
};

// What an existing path is: a plain file on a disk, or something else.
enum class Kind { Missing, File, Other, Unknown };

Kind kind_of(const std::wstring& path, DWORD& err) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        err = GetLastError();
        // Devices (NUL, COM1) have no attributes to read but do open.
        if (!is_missing(err)) {
            Handle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
            if (h.get() != INVALID_HANDLE_VALUE) return GetFileType(h.get()) == FILE_TYPE_DISK ? Kind::File : Kind::Other;
        }
        return is_missing(err) ? Kind::Missing : Kind::Unknown;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Other;
    Handle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE && GetFileType(h.get()) != FILE_TYPE_DISK) return Kind::Other;
    return Kind::File;
}

// Creates a fresh file in the target's folder that no one else holds, under
// a short name of its own (".kp2-XXXXXXXX.tmp"), so any name the target may
// have fits.
Expected<std::pair<std::wstring, HANDLE>> create_temporary(const std::string& target, SECURITY_ATTRIBUTES* security) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const fs::path folder = folder_of(target);
    DWORD last_error = 0;
    for (int attempt = 0; attempt < 32; ++attempt) {
        wchar_t name[32];
        std::swprintf(name, 32, L".kp2-%04x%04x.tmp", random() & 0xFFFFu, (counter++ & 0xFFFFu));
        const std::wstring candidate = (folder / name).wstring();
        HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return std::pair{candidate, h};
        last_error = GetLastError();
        if (last_error != ERROR_FILE_EXISTS && last_error != ERROR_ALREADY_EXISTS) break;
    }
    return unexpected(error_text("cannot create a temporary file for", target, last_error));
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return fs::path(wide(text)); }

std::string utf8_of(const std::filesystem::path& path) { return narrow(path.native()); }

std::string shown_path(std::string_view path) {
    std::string shown(path);
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

Status check_save_target(const std::string& path) {
    if (path.empty()) return unexpected(std::string("no file name given"));
    DWORD err = 0;
    switch (kind_of(wide(path), err)) {
    case Kind::Other:
        return unexpected("not a regular file: " + shown_path(path));
    case Kind::Unknown:
        return unexpected(error_text("cannot examine", path, err));
    case Kind::Missing:
    case Kind::File:
        break;
    }
    // A file made read-only is kept so on purpose: it is not replaced.
    const DWORD file_attributes = GetFileAttributesW(wide(path).c_str());
    if (file_attributes != INVALID_FILE_ATTRIBUTES && (file_attributes & FILE_ATTRIBUTE_READONLY))
        return unexpected("read-only file: " + shown_path(path));
    const fs::path folder = folder_of(path);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return unexpected(error_text("no folder", narrow(folder.wstring()), GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return unexpected("not a folder: " + shown_path(narrow(folder.wstring())));
    // Whether the folder may be written in tells only a file made there (its
    // access rules are more than a flag): one is made and taken away again.
    auto probe = create_temporary(path, nullptr);
    if (!probe) return unexpected(probe.error());
    CloseHandle(probe->second);
    DeleteFileW(probe->first.c_str());
    return {};
}

Status save_file_atomic(const std::string& path, std::span<const std::uint8_t> content, FileAccess access) {
    if (auto ok = check_save_target(path); !ok) return ok;

    // A private file is created for its owner alone and replaces the target
    // with that security; a shared one gets what its folder gives.
    OwnerOnly owner_only(false);
    auto created = create_temporary(path, access == FileAccess::Private ? owner_only.get() : nullptr);
    if (!created) return unexpected(created.error());
    const std::wstring temporary = created->first;
    const std::string temporary_name = narrow(temporary);
    Handle file(created->second);
    auto fail = [&](std::string error) -> Status {
        file.reset();
        DeleteFileW(temporary.c_str());
        return unexpected(std::move(error));
    };

    const std::uint8_t* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
        if (!WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0)
            return fail(error_text("cannot write", temporary_name, GetLastError()));
        data += written;
        left -= written;
    }
    if (!FlushFileBuffers(file.get())) return fail(error_text("cannot flush", temporary_name, GetLastError()));
    if (!file.reset()) return fail(error_text("cannot close", temporary_name, GetLastError()));
    if (!MoveFileExW(temporary.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(error_text("cannot replace", path, GetLastError()));
    return {};
}

Expected<Bytes> read_file_limited(const std::string& path, std::size_t max_size) {
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return unexpected(std::string(NOT_A_REGULAR_FILE) + ": " + shown_path(path));
    Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return unexpected(error_text("cannot open", path, GetLastError()));
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return unexpected(std::string(NOT_A_REGULAR_FILE) + ": " + shown_path(path));

    const std::size_t limit = max_size + 1;
    Bytes content(limit);
    std::size_t got = 0;
    while (got < limit) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(limit - got, 1 << 20));
        if (!ReadFile(file.get(), content.data() + got, chunk, &n, nullptr))
            return unexpected(error_text("cannot read", path, GetLastError()));
        if (n == 0) break;
        got += n;
    }
    content.resize(got);
    return content;
}

}  // namespace kp2::core
