// The terminal on POSIX systems: arguments are the bytes the shell passed.

#include <unistd.h>

#include "cli/console.hpp"

namespace kp2::cli {

ConsoleArguments::ConsoleArguments(int argc, char** argv) : texts_(argv, argv + argc) {
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

void stdin_as_bytes() {}

}  // namespace kp2::cli
