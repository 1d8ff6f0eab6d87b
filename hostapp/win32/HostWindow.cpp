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

namespace {
HDESK gUnseenDesktop = nullptr;
}

bool UseUnseenDesktop() {
    // Opened when another host made it first: one per Wine session.
    HWINSTA station = CreateWindowStationW(L"WaverUnseen", 0, WINSTA_ALL_ACCESS, nullptr);
    if (!station)
        return false;
    HWINSTA previous = GetProcessWindowStation();
    if (!SetProcessWindowStation(station)) {
        CloseWindowStation(station);
        return false;
    }
    HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!desktop || !SetThreadDesktop(desktop)) {
        if (desktop)
            CloseDesktop(desktop);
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

namespace {

// The kernel's own names: what NtCreateEvent takes.
struct KernelName {
    USHORT length, maximumLength;
    PWSTR buffer;
};
struct KernelObjectAttributes {
    ULONG length;
    HANDLE rootDirectory;
    KernelName *objectName;
    ULONG attributes;
    PVOID securityDescriptor, securityQualityOfService;
};
const ULONG kOpenIfExists = 0x80;  // OBJ_OPENIF
const int kNotificationEvent = 0;  // stays set until reset
typedef LONG(WINAPI *NtCreateEventProc)(HANDLE *, ACCESS_MASK, KernelObjectAttributes *, int,
                                        BOOLEAN);
typedef LONG(WINAPI *NtSetEventProc)(HANDLE, LONG *);

}  // namespace

void ReleaseBootWaiters() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version"))
        return;
    NtCreateEventProc create = (NtCreateEventProc)(void *)GetProcAddress(ntdll, "NtCreateEvent");
    NtSetEventProc set = (NtSetEventProc)(void *)GetProcAddress(ntdll, "NtSetEvent");
    if (!create || !set)
        return;
    wchar_t name[] = L"\\KernelObjects\\__wineboot_event";
    KernelName kernelName = {(USHORT)(wcslen(name) * sizeof(wchar_t)),
                             (USHORT)sizeof name, name};
    KernelObjectAttributes attributes = {sizeof attributes, nullptr, &kernelName, kOpenIfExists,
                                         nullptr, nullptr};
    HANDLE event = nullptr;
    // Made anew when no one holds it: then no one waits, and closing it
    // ends it again.
    if (create(&event, EVENT_ALL_ACCESS, &attributes, kNotificationEvent, FALSE) >= 0 && event) {
        set(event, nullptr);
        CloseHandle(event);
    }
}
