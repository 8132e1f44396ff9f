// The file operations on POSIX systems (operations_win32.cpp has them for
// Windows, operations.cpp what every system shares).

#include "core/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace kp2::core {

namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// The folder a path names its file in ("." for a bare file name).
fs::path folder_of(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (a write error can
    // show only here on some file systems).
    bool reset() {
        if (fd_ < 0) return true;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

// Creates a fresh file in `folder` that no one else holds, under a short
// name of its own (".kp2-XXXXXXXX.tmp"), so any name the target may have
// fits.
Expected<std::pair<std::string, int>> create_temporary(const fs::path& folder, const std::string& target,
                                                       mode_t mode) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    int last_error = 0;
    for (int attempt = 0; attempt < 32; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".kp2-%04x%04x.tmp", random() & 0xFFFFu, (counter++ & 0xFFFFu));
        const std::string candidate = (folder / name).string();
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) return std::pair{candidate, fd};
        last_error = errno;
        if (last_error != EEXIST) break;
    }
    return unexpected(errno_text("cannot create a temporary file for", target, last_error));
}

// The file a save really replaces: the path itself, or the final target of
// the symbolic link (or chain of links) it names. A link whose target does
// not exist is refused.
Expected<std::string> save_target(const std::string& path) {
    if (path.empty()) return unexpected(std::string("no file name given"));
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    if (error) {
        return unexpected(path + " is a symbolic link to a file that does not exist" +
                          (error == std::errc::no_such_file_or_directory ? std::string()
                                                                         : " (" + error.message() + ")"));
    }
    return target.string();
}

Status write_whole(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text("cannot write", path, errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return fs::path(text); }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

std::string shown_path(std::string_view path) { return std::string(path); }

Status check_save_target(const std::string& path) {
    auto target = save_target(path);
    if (!target) return unexpected(target.error());
    struct stat info {};
    if (::stat(target->c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return unexpected("not a regular file: " + path);
        // A file made read-only is kept so on purpose: it is not replaced,
        // whoever may write in its folder (root included).
        if ((info.st_mode & 0222) == 0) return unexpected("read-only file: " + path);
        if (::access(target->c_str(), W_OK) != 0) return unexpected(errno_text("cannot write", path, errno));
    } else if (errno != ENOENT) {
        return unexpected(errno_text("cannot examine", path, errno));
    }
    const fs::path folder = folder_of(*target);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return unexpected(errno_text("no folder", folder.string(), errno));
    if (!S_ISDIR(dir.st_mode)) return unexpected("not a folder: " + folder.string());
    // The file is made in its folder under a temporary name first.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return unexpected(errno_text("cannot write in the folder", folder.string(), errno));
    return {};
}

Status save_file_atomic(const std::string& path, std::span<const std::uint8_t> content, FileAccess access) {
    if (auto ok = check_save_target(path); !ok) return ok;
    // A symbolic link is written through: its target is replaced, the link stays.
    auto resolved = save_target(path);
    if (!resolved) return unexpected(resolved.error());
    const std::string target = *resolved;

    const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
    auto created = create_temporary(folder_of(target), path, mode);
    if (!created) return unexpected(created.error());
    const std::string temporary = created->first;
    Fd fd(created->second);
    auto fail = [&](std::string error) -> Status {
        fd.reset();
        ::unlink(temporary.c_str());
        return unexpected(std::move(error));
    };

    // A replaced file keeps its permissions (a private one only where they
    // are stricter); a new one gets the usual ones.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode_t kept = existing.st_mode & 07777;
        if (access == FileAccess::Private) kept &= mode;
        (void)::fchmod(fd.get(), kept);
    }
    if (auto written = write_whole(fd.get(), content.data(), content.size(), temporary); !written) {
        return fail(written.error());
    }
    if (::fsync(fd.get()) != 0) return fail(errno_text("cannot flush", temporary, errno));
    if (!fd.reset()) return fail(errno_text("cannot close", temporary, errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno_text("cannot replace", path, errno));
    return {};
}

Expected<Bytes> read_file_limited(const std::string& path, std::size_t max_size) {
    // Non-blocking open: a FIFO without a writer must not hang the open.
    int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) return unexpected(errno_text("cannot open", path, errno));
    Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(errno_text("cannot examine", path, errno));
    if (!S_ISREG(info.st_mode)) return unexpected(std::string(NOT_A_REGULAR_FILE) + ": " + path);

    const std::size_t limit = max_size + 1;
    Bytes content(limit);
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd.get(), content.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text("cannot read", path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return content;
}

}  // namespace kp2::core
