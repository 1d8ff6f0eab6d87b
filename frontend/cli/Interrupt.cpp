#include "cli/Interrupt.h"

#include <signal.h>

#include <thread>

#include "base/Threads.h"

bool WatchStopSignals(std::string *error) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const auto watch = [set] {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) == 0)
                RequestStop(got);
        }
    };
    std::thread watcher;
    if (!StartThread("the stop signals", watch, &watcher, error))
        return false;
    watcher.detach();
    return true;
}
