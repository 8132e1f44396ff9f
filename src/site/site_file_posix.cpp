/*
 * Creates, finds and deletes the site file through plain POSIX calls, with the UTF-8 path passed
 * on unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "site/site_file.hpp"

namespace kp2::site {

SiteStatus create_private_file(const std::string& path) {
    // O_EXCL makes the check and the creation one step, so a file that appears just before is
    // reported, not opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Copied at once, since building the messages may change errno.
        const int error = errno;
        if (error == EEXIST) return unexpected(SiteFailure{SiteError::Exists, path + " exists already"});
        return unexpected(SiteFailure{SiteError::Storage, "cannot create " + path + ": " + std::strerror(error)});
    }
    ::close(fd);
    return {};
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::optional<std::string> narrow_open_path(const std::string& path) { return path; }

}  // namespace kp2::site
