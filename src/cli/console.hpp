#pragma once
// The terminal kp2ctl runs in, one file per system (console_posix.cpp,
// console_win32.cpp): arguments and output are UTF-8 everywhere.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kp2::cli {

// The program's arguments in UTF-8, usable as argc/argv. On Windows they are
// taken from the wide command line (argv there is in the console's code
// page); standard output and error that are a console window get their
// UTF-8 text as wide text. Lines end the system's way on both streams alike,
// a console or not: CR LF on Windows, LF elsewhere. A file written to
// standard output goes through write_file_bytes, byte for byte.
class ConsoleArguments {
public:
    ConsoleArguments(int argc, char** argv);
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;  // into texts_, ending with a null pointer
};

// A file's content on `out` (standard output, for the file "-") as it is:
// its line ends are the file's own, not made the system's.
void write_file_bytes(std::ostream& out, const char* data, std::size_t size);

// Whether standard error is an interactive terminal (for progress bars).
bool stderr_is_terminal();
// Whether standard input is one (nothing would end what is read from it).
bool stdin_is_terminal();
// Standard input read byte for byte from now on (Windows would otherwise
// turn line ends and stop at a Ctrl-Z byte).
void stdin_as_bytes();
// A line typed at the terminal on standard input, UTF-8, without its line
// end; nothing at the end of the input or once `stop` is asked (Ctrl-C).
std::optional<std::string> read_terminal_line(std::stop_token stop);

}  // namespace kp2::cli
