// The stop request that an interrupt makes, the same on every system; the
// watching is in interrupt_posix.cpp and interrupt_win32.cpp.

#include "cli/interrupt.hpp"

#include <atomic>

namespace kp2::cli {

namespace {

std::stop_source& source() {
    static std::stop_source stop;
    return stop;
}

std::atomic<int> caught{0};

}  // namespace

bool record_interrupt(int signal_number) {
    int none = 0;
    if (!caught.compare_exchange_strong(none, signal_number)) return false;
    source().request_stop();
    return true;
}

std::stop_token interrupt_token() { return source().get_token(); }

int interrupt_signal() { return caught; }

}  // namespace kp2::cli
