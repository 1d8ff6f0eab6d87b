#include "run/Interrupt.h"

#include <windows.h>

namespace {

// Set by InterruptRun from any thread; read by the abort callback, and taken
// back by the run it stopped.
volatile LONG gInterrupted = 0;
// The thread a run with the settings dialog runs on, where the filter's
// dialog boxes live; 0 otherwise.
volatile DWORD gDialogThread = 0;
// Dialog boxes created on that thread during the run, counted by the watch.
int32_t gDialogsOpened = 0;
HHOOK gDialogWatch = nullptr;

BOOL WINAPI InterruptHandler(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        InterruptRun();
        return TRUE;
    }
    return FALSE;
}

bool IsDialogBox(HWND window) {
    wchar_t name[8] = {};
    return GetClassNameW(window, name, 8) > 0 && lstrcmpW(name, L"#32770") == 0;
}

// The close command ends the settings dialog as cancelled, also while its
// Cancel button reads Reset (a cancel command would reset it then), and
// dismisses a message box such as the filter's alert.  Posting is safe from
// any thread; the box's own loop handles it.
void CloseDialogBox(HWND window) { PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }

BOOL CALLBACK CloseIfDialogBox(HWND window, LPARAM) {
    if (IsDialogBox(window))
        CloseDialogBox(window);
    return TRUE;
}

// Watches the windows created on the run's thread while the dialog may be
// up: counts the dialog boxes, and closes one that comes up after an
// interrupt (InterruptRun found none yet: the filter was still preparing it).
LRESULT CALLBACK WatchDialogs(int code, WPARAM first, LPARAM second) {
    if (code == HCBT_CREATEWND && IsDialogBox((HWND)first)) {
        ++gDialogsOpened;
        if (gInterrupted)
            CloseDialogBox((HWND)first);
    }
    return CallNextHookEx(gDialogWatch, code, first, second);
}

}  // namespace

void InterruptRun() {
    InterlockedExchange(&gInterrupted, 1);
    const DWORD thread = gDialogThread;
    if (thread)
        EnumThreadWindows(thread, CloseIfDialogBox, 0);
}

void ClearInterrupt() { InterlockedExchange(&gInterrupted, 0); }

void InstallInterruptHandler() { SetConsoleCtrlHandler(InterruptHandler, TRUE); }

bool InterruptPending() { return gInterrupted != 0; }

bool TakeInterrupt() { return InterlockedExchange(&gInterrupted, 0) != 0; }

void BeginDialogWatch() {
    gDialogsOpened = 0;
    gDialogWatch = SetWindowsHookExW(WH_CBT, WatchDialogs, nullptr, GetCurrentThreadId());
    gDialogThread = GetCurrentThreadId();
}

void EndDialogWatch() {
    gDialogThread = 0;
    if (gDialogWatch)
        UnhookWindowsHookEx(gDialogWatch);
    gDialogWatch = nullptr;
}

int32_t DialogsOpened() { return gDialogsOpened; }
