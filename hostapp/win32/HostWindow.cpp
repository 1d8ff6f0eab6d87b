#include "win32/HostWindow.h"

#include <windows.h>

static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

void *HostWindowHandle() {
    static HWND window = nullptr;
    static bool tried = false;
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
