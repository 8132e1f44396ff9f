// The terminal on POSIX systems: arguments are the bytes the shell passed.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "cli/console.hpp"

namespace kp2::cli {

ConsoleArguments::ConsoleArguments(int argc, char** argv) : texts_(argv, argv + argc) {
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

void write_file_bytes(std::ostream& out, const char* data, std::size_t size) {
    out.write(data, static_cast<std::streamsize>(size));
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

void stdin_as_bytes() {}

namespace {

// The line typed, read byte by byte; `wake` becomes readable on a stop.
std::optional<std::string> read_line_until(int wake) {
    std::string line;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents != 0) return std::nullopt;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

std::optional<std::string> read_terminal_line(std::stop_token stop) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::nullopt;
    std::optional<std::string> line;
    {
        // Ctrl-C is taken by the interrupt watcher's thread: its stop request
        // wakes the read.
        std::stop_callback on_stop(stop, [&wake] {
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
        });
        line = read_line_until(wake[0]);
    }
    ::close(wake[0]);
    ::close(wake[1]);
    return line;
}

}  // namespace kp2::cli
