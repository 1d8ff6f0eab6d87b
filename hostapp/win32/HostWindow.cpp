/*
 * Creates the process's one hidden window on demand, and can first move the process to a desktop
 * that is not shown. UseUnseenDesktop keeps the new desktop's handle in a global only once the
 * whole move has worked. JoinUnseenDesktop reads that global, so other threads can join only after
 * that.
 */
#include "win32/HostWindow.h"

#include <windows.h>

static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

void *HostWindowHandle() {
    static HWND window = nullptr;
    static bool tried = false;
    // A failed creation is remembered too: later calls return null without trying again.
    if (tried)
        return window;
    tried = true;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = HostWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"WaverHostWindow";
    wc.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
    RegisterClassW(&wc);
    window = CreateWindowExW(0, wc.lpszClassName, L"Waver host", WS_OVERLAPPEDWINDOW,
                             CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, nullptr, nullptr,
                             wc.hInstance, nullptr);
    return window;
}

namespace {
HDESK gUnseenDesktop = nullptr;
}

bool UseUnseenDesktop() {
    // Opened when another host made it first: one per Wine session.
    HWINSTA station = CreateWindowStationW(L"WaverUnseen", 0, WINSTA_ALL_ACCESS, nullptr);
    if (!station)
        return false;
    HWINSTA previous = GetProcessWindowStation();
    // CreateDesktopW makes the desktop in the process's current station, so the switch has to come
    // first.
    if (!SetProcessWindowStation(station)) {
        CloseWindowStation(station);
        return false;
    }
    HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!desktop || !SetThreadDesktop(desktop)) {
        if (desktop)
            CloseDesktop(desktop);
        // A station cannot be closed while it is the process's own, so the previous one is
        // restored first.
        SetProcessWindowStation(previous);
        CloseWindowStation(station);
        return false;
    }
    gUnseenDesktop = desktop;
    return true;
}

bool JoinUnseenDesktop() {
    return gUnseenDesktop && SetThreadDesktop(gUnseenDesktop);
}
