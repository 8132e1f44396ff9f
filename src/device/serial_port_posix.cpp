// Serial port on POSIX termios. Any tty opens by its path, pseudo-terminals
// included; a device without modem lines simply ignores DTR and RTS.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "device/serial_port.hpp"

namespace kp2 {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The line settings; on failure the call that failed and the system's error.
std::optional<std::pair<const char*, int>> configure_line(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return std::pair{"tcgetattr", errno};
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return std::pair{"tcsetattr", errno};
    return std::nullopt;
}

// The name of the group that owns the file, when it can be read and is not
// the superuser's.
std::optional<std::string> owning_group(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || st.st_gid == 0) return std::nullopt;
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->gr_name)
        return std::nullopt;
    return std::string(found->gr_name);
}

}  // namespace

LinkFailure port_open_failure(const std::string& name, int err) {
    LinkFailure failure = link_failure(FailureCause::PortOpenFailed, std::strerror(err));
    failure.port = name;
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        failure.cause = FailureCause::PortMissing;
        break;
    case EACCES:
    case EPERM:
        failure.cause = FailureCause::PermissionDenied;
        // The port's own group, or the one that usually owns serial ports.
        failure.group = owning_group(name).value_or("dialout");
        break;
    case EBUSY:
    case EWOULDBLOCK:
        failure.cause = FailureCause::PortBusy;
        break;
    case ENOTTY:
    case EISDIR:
        failure.cause = FailureCause::NotSerial;
        break;
    default:
        break;
    }
    return failure;
}

LinkResult<SerialPort> SerialPort::open(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unexpected(port_open_failure(name, errno));
    auto fail = [&](int err) {
        ::close(fd);
        return unexpected(port_open_failure(name, err));
    };
    if (!::isatty(fd)) return fail(ENOTTY);
    // TIOCEXCL keeps other users out, but not root; the lock keeps out every
    // open that asks for it, this program's own second open included.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
    if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    if (auto refused = configure_line(fd)) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        LinkFailure failure =
            link_failure(FailureCause::PortOpenFailed, std::string(refused->first) + ": " + std::strerror(refused->second));
        failure.port = name;
        return unexpected(std::move(failure));
    }
    // DTR up, RTS down. Devices without modem lines refuse both; that is fine.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &dtr);
    (void)ioctl(fd, TIOCMBIC, &rts);
    return SerialPort(fd, name);
}

SerialPort::SerialPort(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}

void SerialPort::close() {
    if (handle_ < 0) return;
    int fd = fd_of(handle_);
    // The exclusive flag belongs to the tty, not to this descriptor; drop it
    // so the port can be opened again while someone else still holds it.
    (void)ioctl(fd, TIOCNXCL);
    ::close(fd);
    handle_ = -1;
}

LinkStatus SerialPort::write_all(std::span<const std::uint8_t> bytes) {
    int fd = fd_of(handle_);
    auto deadline = Clock::now() + std::chrono::milliseconds(PORT_IO_LIMIT_MS);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return unexpected(line_lost("write", std::strerror(errno)));
        pollfd p{fd, POLLOUT, 0};
        int left = remaining_ms(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0) return unexpected(line_lost("write", "timed out"));
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return unexpected(line_lost("write", "line closed"));
    }
    return {};
}

LinkStatus SerialPort::flush() {
    int fd = fd_of(handle_);
    auto deadline = Clock::now() + std::chrono::milliseconds(PORT_IO_LIMIT_MS);
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) return unexpected(line_lost("flush", std::strerror(errno)));
        if (queued <= 0) return {};
        if (Clock::now() >= deadline) return unexpected(line_lost("flush", "timed out"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

LinkResult<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer) {
    int fd = fd_of(handle_);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::size_t{0};
        return unexpected(line_lost("read", std::strerror(errno)));
    }
}

void SerialPort::discard_input() {
    int fd = fd_of(handle_);
    (void)tcflush(fd, TCIFLUSH);
}

LinkResult<bool> SerialPort::wait_readable(std::chrono::microseconds limit) {
    pollfd p{fd_of(handle_), POLLIN, 0};
    if (limit.count() < 0) limit = std::chrono::microseconds(0);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    wait.tv_nsec = static_cast<long>(limit.count() % 1000000) * 1000;
    for (;;) {
        int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready > 0) return true;  // data, or a hang-up the next read reports
        if (ready == 0) return false;
        if (errno != EINTR) return unexpected(line_lost("poll", std::strerror(errno)));
    }
}

bool SerialPort::line_gone() {
    pollfd p{fd_of(handle_), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, 0);
        if (ready >= 0) return ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (errno != EINTR) return true;
    }
}

}  // namespace kp2
