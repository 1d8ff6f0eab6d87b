// Ctrl-C, SIGTERM and SIGHUP: the front end turns them into a flag that
// every stage of a run watches, so a run stops within a second at any
// moment and cleans up after itself instead of dying half-way.
#pragma once

#include <atomic>
#include <string>

// Set once a stop signal has arrived.
extern std::atomic<bool> gStopRequested;
// The first stop signal that arrived, 0 before any.
extern std::atomic<int> gStopSignal;

// "stopped at the user's request (Ctrl-C)", or the signal that stopped it.
const char *StopReason();

// Blocks the stop signals in every thread (call first, before any thread
// starts) and starts the thread that waits for them.  SIGPIPE is ignored: a
// host that died is noticed by its pipe, not by a signal.  False with the
// reason when that thread cannot start.
bool WatchStopSignals(std::string *error);
