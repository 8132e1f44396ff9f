// The simulator's line on POSIX systems: the master side of a
// pseudo-terminal; the host opens the slave (/dev/pts/N).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "sim/sim_line.hpp"

namespace kp2::sim {

namespace {

// Gives the simulator a non-blocking pseudo-terminal whose slave end the host opens by path.
// Opening prepares both ends and a wake pipe before a line is handed out, and the descriptors live
// in one state object that closes them. Reads and writes use the master without blocking, so the
// serving thread sleeps only in the wait, which watches the pipe and, on request, the master.
// Another thread ends that sleep by putting a byte in the pipe.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Resetting to -1 lets close() run before the destructor without closing a reused descriptor
// number.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Adds to the flags already there, so passing 0 changes nothing but close-on-exec.
bool set_flags(int fd, int status_flags) {
    int fl = ::fcntl(fd, F_GETFL);
    int fd_fl = ::fcntl(fd, F_GETFD);
    return fl >= 0 && fd_fl >= 0 && ::fcntl(fd, F_SETFL, fl | status_flags) == 0 &&
           ::fcntl(fd, F_SETFD, fd_fl | FD_CLOEXEC) == 0;
}

// ptsname() hands out a static buffer.
std::mutex ptsname_mutex;

}  // namespace

// Owns the descriptors from the first one opened, so each early return in open() releases what was
// acquired.
struct SimLine::State {
    std::string port_path;
    int master = -1;
    int slave = -1;
    int wake_read = -1;
    int wake_write = -1;

    ~State() {
        close_fd(master);
        close_fd(slave);
        close_fd(wake_read);
        close_fd(wake_write);
    }
};

Expected<std::unique_ptr<SimLine>, std::string> SimLine::open() {
    auto state = std::make_unique<State>();
    state->master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (state->master < 0) return unexpected(errno_text("posix_openpt"));
    if (::grantpt(state->master) != 0) return unexpected(errno_text("grantpt"));
    if (::unlockpt(state->master) != 0) return unexpected(errno_text("unlockpt"));
    {
        std::lock_guard<std::mutex> guard(ptsname_mutex);
        const char* name = ::ptsname(state->master);
        if (!name) return unexpected(errno_text("ptsname"));
        state->port_path = name;
    }
    if (!set_flags(state->master, O_NONBLOCK)) return unexpected(errno_text("fcntl"));

    // Holding the slave open keeps the line up while no client has the port.
    state->slave = ::open(state->port_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (state->slave < 0) return unexpected(errno_text("open " + state->port_path));
    if (!set_flags(state->slave, 0)) return unexpected(errno_text("fcntl"));
    // Raw mode keeps the terminal layer from echoing, translating or line-buffering the binary
    // protocol.
    termios tio{};
    if (::tcgetattr(state->slave, &tio) != 0) return unexpected(errno_text("tcgetattr"));
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B38400);
    ::cfsetospeed(&tio, B38400);
    if (::tcsetattr(state->slave, TCSANOW, &tio) != 0) return unexpected(errno_text("tcsetattr"));

    int wake[2];
    if (::pipe(wake) != 0) return unexpected(errno_text("pipe"));
    state->wake_read = wake[0];
    state->wake_write = wake[1];
    if (!set_flags(state->wake_read, O_NONBLOCK) || !set_flags(state->wake_write, O_NONBLOCK))
        return unexpected(errno_text("fcntl"));
    return std::unique_ptr<SimLine>(new SimLine(std::move(state)));
}

SimLine::SimLine(std::unique_ptr<State> state) : state_(std::move(state)) {}
SimLine::~SimLine() = default;

const std::string& SimLine::port_path() const { return state_->port_path; }

// Reads until the master is empty: EAGAIN then means true, while end of file or another error
// means false. Bytes appended before a failure stay in `rx`.
bool SimLine::read(Bytes& rx) {
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(state_->master, buf, sizeof buf);
        if (n > 0) {
            rx.insert(rx.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return !(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
    }
}

long SimLine::write(const std::uint8_t* data, std::size_t count) {
    for (;;) {
        ssize_t n = ::write(state_->master, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return static_cast<long>(n);
    }
}

void SimLine::wait(Clock::time_point deadline, bool watch_input) {
    timespec wait{};
    timespec* timeout = nullptr;
    // A deadline of 1,500,000 µs ahead becomes 1 s and 500,000,000 ns; a past one becomes zero, so
    // ppoll only checks. A null timeout waits without limit.
    if (deadline != Clock::time_point::max()) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (us < 0) us = 0;
        wait.tv_sec = static_cast<time_t>(us / 1000000);
        wait.tv_nsec = static_cast<long>(us % 1000000) * 1000;
        timeout = &wait;
    }
    // ppoll skips a negative descriptor, so an unwatched master cannot end the wait, even after a
    // hang-up.
    pollfd fds[2] = {{state_->wake_read, POLLIN, 0}, {watch_input ? state_->master : -1, POLLIN, 0}};
    if (::ppoll(fds, 2, timeout, nullptr) > 0 && fds[0].revents) {
        std::uint8_t drain[64];
        // Empties the pipe, merging several wakes into one; the non-blocking read end stops the
        // loop.
        while (::read(state_->wake_read, drain, sizeof drain) > 0) {
        }
    }
}

void SimLine::wake() {
    if (state_->wake_write < 0) return;
    std::uint8_t b = 1;
    // A failed write to a full pipe loses nothing, since the bytes already there end the wait.
    [[maybe_unused]] auto n = ::write(state_->wake_write, &b, 1);
}

// Asks the slave, whose input queue holds what the host has yet to read; after close() the call
// fails and gives false.
bool SimLine::host_has_unread() const {
    int unread = 0;
    return ::ioctl(state_->slave, FIONREAD, &unread) == 0 && unread > 0;
}

// Leaves the wake pipe open, so wake() still has a valid descriptor once the line is gone.
void SimLine::close() {
    close_fd(state_->master);
    close_fd(state_->slave);
}

}  // namespace kp2::sim
