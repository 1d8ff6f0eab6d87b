// A small process that outlives the plug-in, however it ends, to remove its
// shared pixel files.  GIMP kills a plug-in whose run the user cancels, and
// one it closes; the host then stops by itself (its input ends), but files
// whose names the plug-in had not yet removed would stay in the shared
// folder until a later run.
//
// The guard is the plug-in's own program started again with kGuardSwitch,
// before the run's folder (SharedImage.h) is made: it reads the folder's
// name from its input, a pipe from the plug-in, until the pipe ends, then
// removes that folder with what is in it once the plug-in's lock on it has
// gone with the plug-in, and any other folder a killed run left in the
// shared folder.  A plug-in killed before it could name its folder leaves
// one whose lock is free, which the guard (or the next run) removes too.
#pragma once

#include <sys/types.h>

#include <string>

extern const char kGuardSwitch[];

struct Guard {
    pid_t pid = -1;
    int pipe = -1;  // the plug-in's end: closed when it ends
};

// Starts the guard for the runs' folders in `sharedFolder`, before the
// run's own is made; false when it cannot be started (the run goes on
// without it).
bool StartGuard(const std::string &sharedFolder, Guard *guard);

// Tells the guard the run's folder, once it is made.
void TellGuard(Guard *guard, const std::string &runFolder);

// Lets the guard go once the plug-in has removed its files.
void EndGuard(Guard *guard);

// The guard's program: `PROGRAM kGuardSwitch SHARED-FOLDER`.
int GuardMain(const std::string &sharedFolder);
