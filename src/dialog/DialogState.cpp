// The dialog's module-wide values (DialogState.h says who sets them).
#include "dialog/DialogState.h"

PluginData *gPluginData = nullptr;
Ctl3dSubclassDlgExProc gCtl3dSubclassDlgEx = nullptr;
HBRUSH gDialogBrush = nullptr;
HHOOK gHook = nullptr;
HWND gHookDialog = nullptr;
uint8_t gCancelIsReset = 0;
HWND gGridWindow = nullptr;
RECT gGridRect = {0, 0, 0, 0};
RECT gGridFrame = {0, 0, 0, 0};
RECT gDragLimit = {0, 0, 0, 0};
MousePoint16 gMousePoint = {0, 0};
int16_t gDragging = 0;
// 0, not -1, until the first press; nothing reads it while gDragging is 0.
int16_t gDragIndex = 0;
int16_t gLastCommand = 0;
