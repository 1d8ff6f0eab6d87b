/*
 * Takes the stop signals with sigwait on one thread, so RequestStop runs as ordinary code, outside
 * a signal handler.
 */
#include "cli/Interrupt.h"

#include <pthread.h>
#include <signal.h>

#include "base/Threads.h"

bool WatchStopSignals(StopWatch *watch, std::string *error) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // A new thread inherits its starter's mask, so threads started later block these too.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atomic<bool> *ending = &watch->ending;
    const auto wait = [set, ending] {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) != 0)
                continue;
            if (ending->load())
                return;
            RequestStop(got);
        }
    };
    return StartThread("the stop signals", wait, &watch->thread, error);
}

void EndStopWatch(StopWatch *watch) {
    if (!watch->thread.joinable())
        return;
    // Set before the signal is sent, or the thread could record the SIGTERM as a stop and wait on,
    // hanging the join.
    watch->ending = true;
    pthread_kill(watch->thread.native_handle(), SIGTERM);
    watch->thread.join();
}

StopWatch::~StopWatch() { EndStopWatch(this); }
