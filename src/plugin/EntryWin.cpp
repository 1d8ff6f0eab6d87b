// The module's Windows side: the module entry, the operating-system probe's
// inputs and the exported entry point.
#include <windows.h>

#include "dialog/Runner.h"
#include "host/PluginLib.h"
#include "plugin/EntryPoint.h"
#include "plugin/ModuleGlobals.h"
#include "plugin/OsProbe.h"
#include "plugin/Phases.h"

HINSTANCE gInstance = nullptr;   // this module; dialogs and strings load from it
uint32_t gOsWin95 = 0;           // 1 on a 95-family system of major version 4 or later
uint32_t gOsWin4Plus = 0;        // 1 on any system of major version 4 or later

enum { kAboutDialogId = 16000 };

static void ShowAboutBox(const AboutRecord *record) {
    HWND owner = nullptr;
    if (record && record->aboutWindowInfo)
        owner = (HWND)record->aboutWindowInfo->hostWindow;
    DialogBoxParamW(gInstance, MAKEINTRESOURCEW(kAboutDialogId), owner,
                    (DLGPROC)AboutDlgProc, 0);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        gInstance = instance;
        gDialogRunner = RunDialog;
    }
    // The probe gives the same answer every time; it runs for every reason.
    OsFlags flags = ProbeOs(GetVersion(), OsFlags{gOsWin95, gOsWin4Plus});
    gOsWin95 = flags.win95;
    gOsWin4Plus = flags.win4Plus;
    return TRUE;
}

extern "C" __declspec(dllexport) void PI_CALL ENTRYPOINT1(int16_t selector, void *block,
                                                          intptr_t *dataSlot, int16_t *result) {
    RunEntryPoint(selector, block, dataSlot, result, ShowAboutBox);
}
