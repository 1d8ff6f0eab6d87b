// A small process that outlives the plug-in's end, however it ends, to
// remove the names of its shared pixel files.  GIMP kills a plug-in whose
// run the user cancels, and it kills one it closes; the host then stops by
// itself (its input ends), but names the host has not opened yet would stay
// in the shared folder until a later run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Guard {
    pid_t pid = -1;
    int pipe = -1;  // its end is closed when the plug-in ends
};

// Starts the guard for the paths; false when it cannot be started (the run
// goes on without it).
bool StartGuard(const std::vector<std::string> &paths, Guard *guard);

// Lets the guard go once the names are removed.
void EndGuard(Guard *guard);
