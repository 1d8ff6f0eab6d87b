// Module-wide values shared by the settings dialog, its drawing and editing
// routines and the message-filter hook.  The dialog procedure and the hook
// are called by the system with no pointer from the filter, so they reach
// the PluginData being edited and the editing state through these.  All are
// zero or null when the module is loaded, and all are used on the host's
// calling thread only (the dialog is modal there; the pool threads of a
// preview rendering never touch them).
#pragma once

#include <windows.h>
#include <stdint.h>

#include "plugin/PluginData.h"

// The 3-D controls library's dialog subclassing entry (window, flags).
typedef LONG(WINAPI *Ctl3dSubclassDlgExProc)(HWND dialog, DWORD flags);

// A mouse position in grid coordinates, as the dialog stores it.
struct MousePoint16 {
    int16_t x;
    int16_t y;
};

extern PluginData *gPluginData;                 // the PluginData of the running dialog
extern Ctl3dSubclassDlgExProc gCtl3dSubclassDlgEx;  // null unless the library is loaded
extern HBRUSH gDialogBrush;                     // button-face brush on 95-family systems
extern HHOOK gHook;                             // the message-filter hook, or null
extern HWND gHookDialog;                        // the dialog whose Cancel button the hook relabels
extern uint8_t gCancelIsReset;                  // 1 while the Cancel button reads Reset
extern HWND gGridWindow;                        // the grid control, item 110
extern RECT gGridRect;                          // its client rectangle: 0, 0, W, H
extern RECT gGridFrame;                         // its outer rectangle, dialog client coordinates
extern RECT gDragLimit;                         // rows the dragged point is held between (top, bottom)
extern MousePoint16 gMousePoint;                // last mouse position, grid coordinates
extern int16_t gDragging;                       // 1 from a press on the grid to the release
extern int16_t gDragIndex;                      // point being dragged, -1 for none
extern int16_t gLastCommand;                    // control id of the last command message
