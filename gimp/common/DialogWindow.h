// The filter's settings dialog is a window of the Windows host, another
// process, which GIMP knows nothing of: left alone it opens at a spot of
// Wine's choosing and hides behind GIMP's window as soon as GIMP is
// clicked.  While a run with the dialog lasts, a watcher follows the X
// display's new windows; when one of the host's maps, it becomes
// transient for GIMP's window (the window manager keeps it above GIMP and
// groups it with GIMP's) and is centred over that window.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <thread>

struct DialogWatch {
    void *display = nullptr;      // the watcher's own X connection
    uint64_t parent = 0;          // GIMP's window (an X window id)
    pid_t host = 0;               // the host process, whose pid Wine gives its windows
    int stop[2] = {-1, -1};       // a pipe: a byte written ends the watcher
    std::thread thread;
};

// Starts watching for the host's dialog; does nothing (and returns false)
// without a parent window or an X display to watch.
bool StartDialogWatch(uint64_t parent, pid_t host, DialogWatch *watch);

// Ends the watcher and waits for it; safe on one never started.
void StopDialogWatch(DialogWatch *watch);
