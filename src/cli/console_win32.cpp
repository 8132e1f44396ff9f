// The console on Windows: arguments come from the wide command line; text
// for a console window is written to it as whole wide strings (the console
// shows UTF-8 that reaches it a byte at a time as runs of replacement
// characters, whatever its code page); output that goes to a file or a pipe
// stays UTF-8 bytes, unchanged.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <iostream>
#include <streambuf>
#include <string>

#include "cli/console.hpp"
#include "data/win32_text.hpp"

namespace kp2::cli {

namespace {

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// How many bytes at the end of `text` begin a UTF-8 character that is not
// complete yet (kept back until the rest arrives).
std::size_t incomplete_tail(const std::string& text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// A stream buffer that writes UTF-8 text to a console window as wide text:
// whole lines (or whatever is there when the stream is flushed), never a
// character cut in two.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_.push_back(traits_type::to_char_type(c));
        if (pending_.back() == '\n' || pending_.size() >= LIMIT) write_out(false);
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        if (pending_.size() >= LIMIT) {
            write_out(false);
        } else if (std::string_view(text, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos) {
            write_out(true);
        }
        return count;
    }

    int sync() override {
        write_out(false);
        return 0;
    }

private:
    static constexpr std::size_t LIMIT = 8192;

    // Writes what is pending up to its last line end (lines_only) or all of
    // it, keeping back a character not yet complete.
    void write_out(bool lines_only) {
        std::size_t end = pending_.size() - incomplete_tail(pending_);
        if (end == 0) return;
        if (lines_only) end = pending_.rfind('\n', end - 1) + 1;  // none: 0
        if (end == 0) return;
        const std::wstring text = win32::wide(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end);
        const wchar_t* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 4096));
            if (!WriteConsoleW(console_, at, chunk, &written, nullptr) || written == 0) return;
            at += written;
            left -= written;
        }
    }

    HANDLE console_;
    std::string pending_;
};

// Standard output or error, when it is a console window, goes through a
// console buffer; it lives to the end of the program (the streams are
// flushed after every other object is gone).
void write_wide_to_console(std::ostream& stream, DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (!is_console(handle)) return;
    stream.flush();
    stream.rdbuf(new ConsoleBuffer(handle));
}

}  // namespace

ConsoleArguments::ConsoleArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) texts_.push_back(win32::narrow(wide[i]));
        LocalFree(wide);
    } else {
        texts_.assign(argv, argv + argc);
    }
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    // Files written to standard output ('-') go out byte for byte; lines
    // end in a line feed, which the console shows as such.
    _setmode(_fileno(stdout), _O_BINARY);
    write_wide_to_console(std::cout, STD_OUTPUT_HANDLE);
    write_wide_to_console(std::cerr, STD_ERROR_HANDLE);
}

bool stderr_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

// A console window (the NUL device, which _isatty also takes for a terminal,
// is none).
bool stdin_is_terminal() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

void stdin_as_bytes() { _setmode(_fileno(stdin), _O_BINARY); }

std::optional<std::string> read_terminal_line(std::stop_token stop) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_console(in)) return std::nullopt;
    // Read as wide text, whatever the console's code page; Ctrl-C ends the
    // read with nothing typed (its handler asks the stop), Ctrl-Z then Enter
    // is the end of the input.
    std::wstring typed;
    wchar_t buffer[256];
    for (;;) {
        DWORD read = 0;
        if (!ReadConsoleW(in, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr)) return std::nullopt;
        if (stop.stop_requested() || read == 0) return std::nullopt;
        typed.append(buffer, read);
        const auto end = typed.find(L'\n');
        if (end == std::wstring::npos) continue;
        typed.resize(end);
        if (!typed.empty() && typed.back() == L'\r') typed.pop_back();
        if (!typed.empty() && typed.front() == 0x1A) return std::nullopt;
        return win32::narrow(typed);
    }
}

}  // namespace kp2::cli
