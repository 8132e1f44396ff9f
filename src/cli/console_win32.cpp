// The console on Windows: arguments come from the wide command line, the
// console shows UTF-8 output as such, and standard output carries bytes
// unchanged.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "cli/console.hpp"
#include "device/win32_text.hpp"

namespace kp2::cli {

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
    SetConsoleOutputCP(CP_UTF8);
    // Files written to standard output ('-') go out byte for byte; lines
    // end in a line feed, which the console shows as such.
    _setmode(_fileno(stdout), _O_BINARY);
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace kp2::cli
