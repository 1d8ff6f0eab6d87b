// Window services of the library.
#include <windows.h>

#include "host/PluginLib.h"

// Centres the window over its owner (or the screen when it has none).  The
// flags argument is accepted for the callers' sake and has no effect.
void PI_CALL CenterWindow(void *windowHandle, int32_t flags) {
    (void)flags;
    HWND window = (HWND)windowHandle;
    RECT self, area;
    if (!GetWindowRect(window, &self))
        return;
    HWND owner = GetWindow(window, GW_OWNER);
    if (!owner || !GetWindowRect(owner, &area))
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int w = self.right - self.left, h = self.bottom - self.top;
    const int x = area.left + ((area.right - area.left) - w) / 2;
    const int y = area.top + ((area.bottom - area.top) - h) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Lets pending work run: dispatches the messages waiting in this thread's
// queue and returns when it is empty, without waiting for more.  A quit
// message is put back for the caller's own loop to see.  The number of
// messages per call is bounded, so a window that posts itself a message for
// every one it handles cannot hold the caller here.  flags has no effect.
void PI_CALL DoYield(int32_t flags) {
    (void)flags;
    const int kMostMessages = 256;
    MSG msg;
    for (int n = 0; n < kMostMessages && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage((int)msg.wParam);
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}
