// Ctrl-C, SIGTERM and SIGHUP: the front end turns them into the stop flag
// (base/Stop.h) that every stage of a run watches.
#pragma once

#include <string>

#include "base/Stop.h"

// Blocks the stop signals in every thread (call first, before any thread
// starts) and starts the thread that waits for them.  SIGPIPE is ignored: a
// host that died is noticed by its pipe, not by a signal.  False with the
// reason when that thread cannot start.
bool WatchStopSignals(std::string *error);
