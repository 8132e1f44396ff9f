// Ctrl-C and termination requests on POSIX systems: SIGINT and SIGTERM taken
// by a watcher thread of their own.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/interrupt.hpp"

namespace kp2::cli {

void watch_interrupts() {
    (void)interrupt_token();  // made before any other thread runs
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Every thread started from here on inherits the mask, so only the
    // watcher ever takes these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) return;
        record_interrupt(signal_number);
        // The next one ends the program the usual way.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        for (;;) ::pause();
    }).detach();
}

}  // namespace kp2::cli
