// The console on Windows: arguments come from the wide command line; text
// for a console window is written to it as whole wide strings (the console
// shows UTF-8 that reaches it a byte at a time as runs of replacement
// characters, whatever its code page); output that goes to a file or a pipe
// stays UTF-8 bytes. Lines end in CR LF on standard output and error alike,
// in a console or not; a file's content written to standard output keeps
// its own bytes.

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
#include <string_view>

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

// A line feed not already after a carriage return becomes CR LF; `after_cr`
// carries whether the text before `text` ended in one.
std::string crlf_lines(std::string_view text, bool& after_cr) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n' && !after_cr) out += '\r';
        out += c;
        after_cr = c == '\r';
    }
    return out;
}

// A stream buffer that writes UTF-8 text to a console window as wide text:
// whole lines (or whatever is there when the stream is flushed), never a
// character cut in two, lines ending in CR LF.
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
        const std::wstring text = win32::wide(crlf_lines(std::string_view(pending_).substr(0, end), after_cr_));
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
    bool after_cr_ = false;
};

// A stream buffer in front of a file or a pipe (the stream's own buffer,
// its C stream in binary mode): the text's lines end in CR LF, as Windows
// programs write them; a file's content passes through `raw()` unchanged.
class LineEndBuffer : public std::streambuf {
public:
    explicit LineEndBuffer(std::streambuf* raw) : raw_(raw) {}
    std::streambuf* raw() const { return raw_; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::string out = crlf_lines(std::string_view(text, static_cast<std::size_t>(count)), after_cr_);
        const auto size = static_cast<std::streamsize>(out.size());
        return raw_->sputn(out.data(), size) == size ? count : 0;
    }

    int sync() override { return raw_->pubsync(); }

private:
    std::streambuf* raw_;
    bool after_cr_ = false;
};

// Standard output or error goes through a console buffer when it is a
// console window, else through a buffer that ends its lines, with its C
// stream in binary mode (which would otherwise end lines on its own, on
// standard error only). The buffers live to the end of the program (the
// streams are flushed after every other object is gone).
void own_line_ends(std::ostream& stream, DWORD which, std::FILE* file) {
    stream.flush();
    std::fflush(file);
    _setmode(_fileno(file), _O_BINARY);
    const HANDLE handle = GetStdHandle(which);
    if (is_console(handle)) stream.rdbuf(new ConsoleBuffer(handle));
    else stream.rdbuf(new LineEndBuffer(stream.rdbuf()));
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
    own_line_ends(std::cout, STD_OUTPUT_HANDLE, stdout);
    own_line_ends(std::cerr, STD_ERROR_HANDLE, stderr);
}

void write_file_bytes(std::ostream& out, const char* data, std::size_t size) {
    out.flush();
    if (auto* lines = dynamic_cast<LineEndBuffer*>(out.rdbuf())) {
        lines->raw()->sputn(data, static_cast<std::streamsize>(size));
        lines->raw()->pubsync();
    } else {
        out.write(data, static_cast<std::streamsize>(size));
    }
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
