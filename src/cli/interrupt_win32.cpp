// Ctrl-C, Ctrl-Break and the closing of the console window on Windows, told
// as SIGINT (the first two) and SIGTERM (the others) like on POSIX systems.
// The handler runs on a thread of its own that the system starts.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <csignal>

#include "cli/interrupt.hpp"

namespace kp2::cli {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    const int signal_number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    // The second request ends the program the usual way.
    if (!record_interrupt(signal_number)) return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // Closing the window or logging off ends the process once the handler
    // returns; give the transfer a moment to stop between two exchanges.
    Sleep(2000);
    return TRUE;
}

}  // namespace

void watch_interrupts() {
    (void)interrupt_token();
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace kp2::cli
