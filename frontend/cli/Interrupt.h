// Ctrl-C, SIGTERM and SIGHUP: the front end turns them into the stop flag
// (base/Stop.h) that every stage of a run watches.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/Stop.h"

// The thread that waits for the stop signals, from WatchStopSignals until
// EndStopWatch (which the destructor runs too) joins it.
struct StopWatch {
    std::thread thread;
    std::atomic<bool> ending{false};  // EndStopWatch woke the thread: it returns
    ~StopWatch();
};

// Blocks the stop signals in every thread (call first, before any thread
// starts) and starts the thread that waits for them.  SIGPIPE is ignored: a
// host that died is noticed by its pipe, not by a signal.  False with the
// reason when that thread cannot start.
bool WatchStopSignals(StopWatch *watch, std::string *error);

// Ends and joins the watching thread, woken by a stop signal sent to it
// alone, which it takes for the end.  Signals that arrive afterwards stay
// blocked: only for the process's last steps.
void EndStopWatch(StopWatch *watch);
