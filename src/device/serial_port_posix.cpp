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
#include <vector>

#include "device/serial_port.hpp"

namespace kp2 {

namespace {

std::string system_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

Status configure_line(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return unexpected(system_error("tcgetattr", errno));
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return unexpected(system_error("tcsetattr", errno));
    return {};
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

std::string port_open_error(const std::string& name, int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return "no such port: " + name;
    case EACCES:
    case EPERM: {
        auto group = owning_group(name);
        return "permission denied on " + name + ": add your user to the group that owns the port " +
               (group ? "('" + *group + "')" : std::string("(typically 'dialout')")) + " and log in again";
    }
    case EBUSY:
    case EWOULDBLOCK:
        return name + " is in use by another program";
    case ENOTTY:
    case EISDIR:
        return name + " is not a serial port";
    default:
        return "cannot open " + name + ": " + std::strerror(err);
    }
}

Expected<SerialPort> SerialPort::open(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unexpected(port_open_error(name, errno));
    auto fail = [&](int err) {
        ::close(fd);
        return unexpected(port_open_error(name, err));
    };
    if (!::isatty(fd)) return fail(ENOTTY);
    // TIOCEXCL keeps other users out, but not root; the lock keeps out every
    // open that asks for it, this program's own second open included.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
    if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    if (auto configured = configure_line(fd); !configured) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return unexpected("cannot open " + name + ": " + configured.error());
    }
    // DTR up, RTS down. Devices without modem lines refuse both; that is fine.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &dtr);
    (void)ioctl(fd, TIOCMBIC, &rts);
    return SerialPort(fd);
}

SerialPort::SerialPort(std::intptr_t handle) : handle_(handle) {}

SerialPort::SerialPort(SerialPort&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
    if (handle_ < 0) return;
    int fd = fd_of(handle_);
    // The exclusive flag belongs to the tty, not to this descriptor; drop it
    // so the port can be opened again while someone else still holds it.
    (void)ioctl(fd, TIOCNXCL);
    ::close(fd);
    handle_ = -1;
}

Status SerialPort::write_all(std::span<const std::uint8_t> bytes) {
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
        if (n < 0 && errno != EAGAIN) return unexpected(system_error("write", errno));
        pollfd p{fd, POLLOUT, 0};
        int left = remaining_ms(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0) return unexpected(std::string("write: timed out"));
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return unexpected(std::string("write: line closed"));
    }
    return {};
}

Status SerialPort::flush() {
    int fd = fd_of(handle_);
    auto deadline = Clock::now() + std::chrono::milliseconds(PORT_IO_LIMIT_MS);
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) return unexpected(system_error("flush", errno));
        if (queued <= 0) return {};
        if (Clock::now() >= deadline) return unexpected(std::string("flush: timed out"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

Expected<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer) {
    int fd = fd_of(handle_);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::size_t{0};
        return unexpected(system_error("read", errno));
    }
}

void SerialPort::discard_input() {
    int fd = fd_of(handle_);
    (void)tcflush(fd, TCIFLUSH);
}

Expected<std::size_t> SerialPort::drain_input() {
    std::uint8_t scratch[256];
    std::size_t total = 0;
    for (;;) {
        auto got = read(scratch);
        if (!got) return unexpected(got.error());
        total += *got;
        if (*got == 0) return total;
    }
}

Expected<bool> SerialPort::wait_readable(std::chrono::microseconds limit) {
    pollfd p{fd_of(handle_), POLLIN, 0};
    if (limit.count() < 0) limit = std::chrono::microseconds(0);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    wait.tv_nsec = static_cast<long>(limit.count() % 1000000) * 1000;
    for (;;) {
        int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready > 0) return true;  // data, or a hang-up the next read reports
        if (ready == 0) return false;
        if (errno != EINTR) return unexpected(system_error("poll", errno));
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
