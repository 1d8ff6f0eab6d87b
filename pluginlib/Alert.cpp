// Alerts: a message of the calling module's string table in a message box.
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "host/PluginLib.h"

namespace {

// The module whose code contains `address`, or null.
HMODULE ModuleOf(const void *address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCWSTR)address, &module))
        return nullptr;
    return module;
}

// A zero-terminated copy of string `id` of the module's string table, to be
// freed by the caller; null when the module has no such string (or it is
// empty).
wchar_t *LoadAlertText(HMODULE module, int16_t id) {
    const wchar_t *resource = nullptr;
    // With a zero buffer size LoadStringW hands out the resource's own,
    // unterminated text and its length, whatever that length is.
    const int length = LoadStringW(module, (UINT)(uint16_t)id, (LPWSTR)&resource, 0);
    if (length <= 0 || !resource)
        return nullptr;
    wchar_t *text = (wchar_t *)malloc(((size_t)length + 1) * sizeof(wchar_t));
    if (!text)
        return nullptr;
    memcpy(text, resource, (size_t)length * sizeof(wchar_t));
    text[length] = 0;
    return text;
}

// The box being shown on this thread and the window it is centred on.  The
// box is modal, so one call at a time per thread uses them.
thread_local HHOOK tCentreHook = nullptr;
thread_local HWND tCentreOn = nullptr;

// Centres the box over its owner as it is first activated, before the user
// sees it (the system would put it in the middle of the screen, which may be
// far from the window the alert is about), kept within the owner's work area.
LRESULT CALLBACK CentreBox(int code, WPARAM first, LPARAM second) {
    const HHOOK hook = tCentreHook;
    if (code == HCBT_ACTIVATE && tCentreOn) {
        HWND box = (HWND)first;
        RECT self, over;
        MONITORINFO monitor = {};
        monitor.cbSize = sizeof monitor;
        if (GetWindowRect(box, &self) && GetWindowRect(tCentreOn, &over) &&
            GetMonitorInfoW(MonitorFromWindow(tCentreOn, MONITOR_DEFAULTTONEAREST), &monitor)) {
            const RECT &work = monitor.rcWork;
            const LONG w = self.right - self.left, h = self.bottom - self.top;
            LONG x = over.left + ((over.right - over.left) - w) / 2;
            LONG y = over.top + ((over.bottom - over.top) - h) / 2;
            x = x + w > work.right ? work.right - w : x;
            y = y + h > work.bottom ? work.bottom - h : y;
            x = x < work.left ? work.left : x;
            y = y < work.top ? work.top : y;
            SetWindowPos(box, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        tCentreOn = nullptr;  // once: later activations are the user's
    }
    return CallNextHookEx(hook, code, first, second);
}

BOOL CALLBACK FirstUsableWindow(HWND window, LPARAM found) {
    if (!IsWindowVisible(window) || !IsWindowEnabled(window))
        return TRUE;
    *(HWND *)found = window;
    return FALSE;
}

// The window the alert is about: the thread's active window, or, when the
// thread has none (another program's window is active, as when the user has
// clicked elsewhere), a visible window of the thread that takes input: the
// dialog a modal loop runs, whose owner it has disabled.  Owned by it, the
// box keeps the user from working the dialog while the box is up.
HWND AlertOwner() {
    HWND owner = GetActiveWindow();
    if (!owner)
        EnumThreadWindows(GetCurrentThreadId(), FirstUsableWindow, (LPARAM)&owner);
    return owner;
}

}  // namespace

// Looks the string up in the module that called; shows it in a warning box
// owned by the window it is about (AlertOwner), titled like that window and
// centred on it, and returns once the box is dismissed.  A string the module
// does not have shows no box.
void PI_CALL ShowAlert(int16_t stringId) {
    HMODULE caller = ModuleOf(__builtin_return_address(0));
    if (!caller)
        return;
    wchar_t *text = LoadAlertText(caller, stringId);
    if (!text)
        return;
    HWND owner = AlertOwner();
    wchar_t title[256] = L"";
    if (owner)
        GetWindowTextW(owner, title, (int)(sizeof title / sizeof title[0]));
    // Without an owner the box stays where the system puts it.
    tCentreOn = owner;
    tCentreHook = owner ? SetWindowsHookExW(WH_CBT, CentreBox, nullptr, GetCurrentThreadId())
                        : nullptr;
    MessageBoxW(owner, text, title, MB_OK | MB_ICONWARNING);
    if (tCentreHook)
        UnhookWindowsHookEx(tCentreHook);
    tCentreHook = nullptr;
    tCentreOn = nullptr;
    free(text);
}
