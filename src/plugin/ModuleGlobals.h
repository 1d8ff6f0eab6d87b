// Module-wide values written only by the module entry.
#pragma once

#include <windows.h>
#include <stdint.h>

extern HINSTANCE gInstance;   // this module; dialogs and strings load from it
extern uint32_t gOsWin95;     // 1 on a 95-family system of major version 4 or later
extern uint32_t gOsWin4Plus;  // 1 on any system of major version 4 or later
