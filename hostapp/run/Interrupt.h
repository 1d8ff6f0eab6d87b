// The user's request to stop a run, and the watch over the settings dialog
// that lets it close a dialog the filter has open.
#pragma once

#include <stdint.h>

// The user's request to stop (Ctrl-C, or an abort from a front end):
// callable from any thread.  The abort callback then answers "stop", and the
// settings dialog, if it is open or comes up later in the run, closes as if
// cancelled (so does an alert it shows).  The run ends with result 1 and the
// message "stopped at the user's request (Ctrl-C)", and takes the request
// back: the next run starts afresh.
void InterruptRun();

// Lets the next run go on again after an interruption (a serving host
// calls it between jobs).
void ClearInterrupt();

// Ctrl-C in the console calls InterruptRun.
void InstallInterruptHandler();

// For the run driver: whether an interrupt is waiting, and taking it back
// at the end of a run (true when there was one).
bool InterruptPending();
bool TakeInterrupt();

// Watches the dialog boxes the current thread creates while a run with the
// settings dialog lasts: counts them, and closes them on an interrupt.
void BeginDialogWatch();
void EndDialogWatch();
// Dialog boxes created on the watched thread since BeginDialogWatch.
int32_t DialogsOpened();
