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
