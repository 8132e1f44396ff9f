#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cli/interrupt.hpp"

namespace kp2::cli {

namespace {

std::stop_source& source() {
    static std::stop_source stop;
    return stop;
}

std::atomic<int> caught{0};

}  // namespace

void watch_interrupts() {
    (void)source();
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
        caught = signal_number;
        source().request_stop();
        // The next one ends the program the usual way.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        for (;;) ::pause();
    }).detach();
}

std::stop_token interrupt_token() { return source().get_token(); }

int interrupt_signal() { return caught; }

}  // namespace kp2::cli
