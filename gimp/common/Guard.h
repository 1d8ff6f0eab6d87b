// A small process that outlives the plug-in, however it ends, to remove its
// shared pixel files.  GIMP kills a plug-in whose run the user cancels, and
// one it closes; the host then stops by itself (its input ends), but files
// whose names the plug-in had not yet removed would stay in the shared
// folder until a later run.
//
// The guard is the plug-in's own program started again with kGuardSwitch:
// it waits for its input, a pipe from the plug-in, to end, then removes the
// run's folder (SharedImage.h) with what is in it, once the plug-in's lock
// on the folder has gone with the plug-in.
#pragma once

#include <sys/types.h>

#include <string>

extern const char kGuardSwitch[];

struct Guard {
    pid_t pid = -1;
    int pipe = -1;  // the plug-in's end: closed when it ends
};

// Starts the guard for the run's folder, before any pixel file is made in
// it; false when it cannot be started (the run goes on without it).
bool StartGuard(const std::string &runFolder, Guard *guard);

// Lets the guard go once the plug-in has removed its files.
void EndGuard(Guard *guard);

// The guard's program: `PROGRAM kGuardSwitch RUN-FOLDER`.
int GuardMain(const std::string &runFolder);
