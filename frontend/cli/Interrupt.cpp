/*
 * One detached thread collects the blocked stop signals and publishes them through two atomics.
 */
#include "cli/Interrupt.h"

#include <signal.h>

#include <thread>

#include "base/Threads.h"

std::atomic<bool> gStopRequested(false);
std::atomic<int> gStopSignal(0);

const char *StopReason() {
    switch (gStopSignal.load()) {
    case SIGTERM: return "stopped by SIGTERM";
    case SIGHUP: return "stopped: the terminal was closed (SIGHUP)";
    default: return "stopped at the user's request (Ctrl-C)";
    }
}

bool WatchStopSignals(std::string *error) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Copies the set, because the thread outlives this call.
    const auto watch = [set] {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) == 0) {
                int none = 0;
                // Only the first signal replaces the 0: SIGTERM, then SIGINT, stays SIGTERM. It is
                // stored before the flag, so whoever sees the flag finds the reason.
                gStopSignal.compare_exchange_strong(none, got);
                gStopRequested = true;
            }
        }
    };
    std::thread watcher;
    if (!StartThread("the stop signals", watch, &watcher, error))
        return false;
    // The loop never ends, and destroying a joinable std::thread would terminate the process.
    watcher.detach();
    return true;
}
