/*
 * Turns SIGINT, SIGTERM and SIGHUP into a polled flag; WatchStopSignals must run before other
 * threads start, since they inherit its blocked signal mask.
 */
#include "Interrupt.h"

#include <signal.h>

#include <thread>

std::atomic<bool> gStopRequested(false);

void WatchStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) == 0)
                gStopRequested = true;
        }
    }).detach();
}
