// The dialog runner and its window environment (Runner.h).
#include "dialog/Runner.h"

#include "curve/CurveParams.h"
#include "dialog/DialogControls.h"
#include "dialog/DialogProc.h"
#include "dialog/DialogState.h"
#include "plugin/ModuleGlobals.h"

namespace {

typedef LONG(WINAPI *Ctl3dInstanceProc)(HINSTANCE instance);

const int kTextBuffer = 256;  // bytes of the buffer a button text is loaded into

// Control 2's text from the module's string table.
void SetCancelText(HWND dialog, UINT stringId) {
    wchar_t text[kTextBuffer / sizeof(wchar_t)];
    if (LoadStringW(gInstance, stringId, text, (int)(sizeof text / sizeof text[0])) > 0)
        SetDlgItemTextW(dialog, kCancelButton, text);
}

}  // namespace

void SetDialogBrush(bool deleteOnly) {
    if (gDialogBrush) {
        DeleteObject(gDialogBrush);
        gDialogBrush = nullptr;
    }
    if (!deleteOnly)
        gDialogBrush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
}

int32_t InstallHook() {
    if (gHook)
        return 0;
    gHook = SetWindowsHookExW(WH_MSGFILTER, DialogHookProc, gInstance, GetCurrentThreadId());
    return 1;
}

void RemoveHook() {
    if (!gHook)
        return;
    UnhookWindowsHookEx(gHook);
    gHook = nullptr;
    gHookDialog = nullptr;
}

LRESULT CALLBACK DialogHookProc(int code, WPARAM first, LPARAM second) {
    const MSG *message = (const MSG *)second;
    // Messages taken from a dialog's or message box's loop (MSGF_DIALOGBOX)
    // for a control of the dialog, or a pop-up it owns.  Messages for the
    // dialog window itself do not count: its parent is the host's window.
    if (code == MSGF_DIALOGBOX && gHookDialog && message &&
        GetParent(message->hwnd) == gHookDialog) {
        const bool altDown = (int16_t)GetAsyncKeyState(VK_MENU) < 0;
        if (!altDown && gCancelIsReset) {
            gCancelIsReset = 0;
            SetCancelText(gHookDialog, kCancelText);
        } else if (altDown && !gCancelIsReset) {
            gCancelIsReset = 1;
            SetCancelText(gHookDialog, kResetText);
        }
    }
    return CallNextHookEx(gHook, code, first, second);
}

bool RunDialog(PluginData *data) {
    // The 3-D controls library only on systems before version 4; a missing
    // library or entry is skipped and the dialog works the same.
    HMODULE ctl3d = nullptr;
    Ctl3dInstanceProc registerCtl3d = nullptr, unregisterCtl3d = nullptr;
    if (!gOsWin4Plus) {
        ctl3d = LoadLibraryW(L"CTL3D32.DLL");
        if (ctl3d) {
            registerCtl3d = (Ctl3dInstanceProc)(void *)GetProcAddress(ctl3d, "Ctl3dRegister");
            unregisterCtl3d = (Ctl3dInstanceProc)(void *)GetProcAddress(ctl3d, "Ctl3dUnregister");
            gCtl3dSubclassDlgEx =
                (Ctl3dSubclassDlgExProc)(void *)GetProcAddress(ctl3d, "Ctl3dSubclassDlgEx");
        }
    }
    if (registerCtl3d)
        registerCtl3d(gInstance);

    gPluginData = data;
    data->activeTable = data->curveTable;
    for (int32_t i = 0; i < kCurveTableSize; ++i)
        data->curveTable[i] = 0;
    LoadCurve(data);  // the edge mode comes with the dialog's initialisation
    InstallHook();
    if (gOsWin95)
        SetDialogBrush(false);

    // The owner is the first 32-bit field of the host's window record.
    const HostParamBlock *host = data->host;
    HWND owner = host->windowInfo ? (HWND)host->windowInfo->hostWindow : nullptr;
    const INT_PTR end = DialogBoxParamW(gInstance, MAKEINTRESOURCEW(kSettingsDialog), owner,
                                        WaverDlgProc, 0);

    if (gOsWin95)
        SetDialogBrush(true);
    RemoveHook();
    if (unregisterCtl3d)
        unregisterCtl3d(gInstance);
    if (ctl3d) {
        FreeLibrary(ctl3d);
        gCtl3dSubclassDlgEx = nullptr;
    }
    return end != kCancelButton && end != -1;
}
