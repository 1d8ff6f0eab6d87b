/*
 * Opens or creates Wine's boot event and sets it, using ntdll functions looked up at run time, and
 * returns silently when one of them is missing.
 */
#include "win32/WineSession.h"

#include <windows.h>

#include <wchar.h>

namespace {

// The kernel's own names: what NtCreateEvent takes.
struct KernelName {
    USHORT length, maximumLength;
    PWSTR buffer;
};
// Passed straight to NtCreateEvent, so the order and types of the fields must stay as the kernel
// lays them out.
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
    // Both lengths count bytes: the 31 characters of the name give 62, and 64 with the terminator.
    KernelName kernelName = {(USHORT)(wcslen(name) * sizeof(wchar_t)),
                             (USHORT)sizeof name, name};
    // With this flag an existing event is opened instead of refused; the call then returns a
    // positive status, which the test for >= 0 accepts.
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
