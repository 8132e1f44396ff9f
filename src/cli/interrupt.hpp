#pragma once
// Ctrl-C and termination requests as a stop request: a transfer stops between
// two exchanges, never in the middle of one, and the program says how far it
// came. A second request ends the program at once.

#include <stop_token>

namespace kp2::cli {

// Starts watching. Call once, first thing in main, before any other thread.
void watch_interrupts();

// Asked to stop when an interrupt came.
std::stop_token interrupt_token();

// The signal that asked to stop; 0 while none came.
int interrupt_signal();

// For the watchers of each system (interrupt_posix.cpp, interrupt_win32.cpp):
// a request to stop by `signal_number`. Only the first counts; whether this
// was it.
bool record_interrupt(int signal_number);

}  // namespace kp2::cli
