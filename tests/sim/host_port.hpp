#pragma once
// The host's end of a simulated line: the pseudo-terminal opened raw and
// non-blocking, as a serial port would be, with just enough to write a
// command and collect what comes back.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "data/memory_image.hpp"

namespace kp2::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class HostPort {
public:
    explicit HostPort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~HostPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // False when the line refused the bytes.
    bool send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Whatever has arrived, without waiting. Sets failed() when the line
    // reports an error or an end of file.
    Bytes take() {
        Bytes got;
        std::uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) failed_ = true;
            return got;
        }
    }

    // Collects until `count` bytes in all have arrived or `limit` has passed.
    Bytes take_until(std::size_t count, std::chrono::milliseconds limit = 2000ms) {
        Bytes got;
        const auto deadline = SteadyClock::now() + limit;
        while (got.size() < count && !failed_) {
            Bytes more = take();
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() >= count || SteadyClock::now() >= deadline) break;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 1);
        }
        return got;
    }

    // Collects for the whole of `span`.
    Bytes take_for(std::chrono::milliseconds span) {
        std::this_thread::sleep_for(span);
        return take();
    }

    // Sends a command and collects its reply: waits for `expected` bytes,
    // then a little longer so that anything extra shows up too.
    Bytes exchange(const Bytes& command, std::size_t expected) {
        if (!send(command)) {
            failed_ = true;
            return {};
        }
        Bytes got = expected == 0 ? take_for(REPLY_WAIT) : take_until(expected);
        Bytes extra = take_for(LINGER);
        got.insert(got.end(), extra.begin(), extra.end());
        return got;
    }

    bool failed() const { return failed_; }

    static constexpr auto REPLY_WAIT = 45ms;
    static constexpr auto LINGER = 20ms;

private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace kp2::test
