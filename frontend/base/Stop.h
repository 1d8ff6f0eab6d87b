// The one stop flag of a process: set by a stop signal (cli/Interrupt.h
// watches for them in the front end), read by every wait and every stage
// of a run, so that a run stops within a second at any moment and cleans
// up after itself.  A client that watches no signal (the GIMP plug-ins,
// which GIMP ends itself) never sets it.
#pragma once

#include <atomic>
#include <string>

// Set once a stop signal has arrived.
extern std::atomic<bool> gStopRequested;
// The first stop signal that arrived, 0 before any.
extern std::atomic<int> gStopSignal;

// Records that `signal` asks the run to stop (only the first one is kept).
void RequestStop(int signal);

// "stopped at the user's request (Ctrl-C)", or the signal that stopped it.
const char *StopReason();

// How a run or a file that did not succeed ends: the exit code is 3 for a
// stop (a stop signal, or the user's cancel) and 1 for a failure.  A
// failure that comes while a stop is under way is the stop's doing, and is
// told as the stop.
struct Outcome {
    int exitCode = 0;     // 0 done, 1 failed, 3 stopped
    std::string message;  // why, for 1 and 3; may be empty for a cancel
};
Outcome Failed(const std::string &message);
Outcome Stopped(const std::string &message = StopReason());
// Failed(message), or Stopped() once a stop has been asked for.
Outcome FailedOrStopped(const std::string &message);
