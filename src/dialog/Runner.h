// The dialog runner: prepares the dialog's window environment (the dialog
// state, the optional 3-D controls library on Windows versions before 4, a
// background brush on 95-family systems and the message-filter hook that
// relabels Cancel as Reset while Alt is held), loads the curve for editing,
// shows the modal settings dialog owned by the host's window and tears the
// environment down again.
#pragma once

#include <windows.h>

#include "plugin/PluginData.h"

// True when the user accepted the dialog (any end code but 2 and -1).
bool RunDialog(PluginData *data);

// Deletes gDialogBrush if there is one; unless deleteOnly, then creates a
// button-face brush in its place.
void SetDialogBrush(bool deleteOnly);

// Installs the message-filter hook for the calling thread: 1, or 0 when one
// is already installed.
int32_t InstallHook();
// Removes the hook and forgets its dialog; nothing when none is installed.
void RemoveHook();
// The hook: keeps the Cancel button's text and gCancelIsReset in step with
// the Alt key, for messages meant for the dialog's controls.
LRESULT CALLBACK DialogHookProc(int code, WPARAM first, LPARAM second);
