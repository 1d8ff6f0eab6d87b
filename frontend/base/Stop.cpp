/*
 * Holds the process's stop state and words the outcomes of runs and files from it.
 */
#include "base/Stop.h"

#include <signal.h>

std::atomic<bool> gStopRequested(false);
std::atomic<int> gStopSignal(0);

void RequestStop(int signal) {
    int none = 0;
    // Succeeds only while the signal is 0: a SIGINT after a SIGTERM changes nothing. It precedes
    // the flag, so whoever sees the flag finds the signal.
    gStopSignal.compare_exchange_strong(none, signal);
    gStopRequested = true;
}

const char *StopReason() {
    switch (gStopSignal.load()) {
    case SIGTERM: return "stopped by SIGTERM";
    case SIGHUP: return "stopped: the terminal was closed (SIGHUP)";
    default: return "stopped at the user's request (Ctrl-C)";
    }
}

Outcome Failed(const std::string &message) {
    return Outcome{1, message};
}

Outcome Stopped(const std::string &message) {
    return Outcome{3, message};
}

Outcome FailedOrStopped(const std::string &message) {
    return gStopRequested ? Stopped() : Failed(message);
}
