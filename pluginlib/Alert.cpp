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

}  // namespace

// Looks the string up in the module that called; shows it in a warning box
// owned by the thread's active window, titled like that window, and returns
// once the box is dismissed.  A string the module does not have shows no box.
void PI_CALL ShowAlert(int16_t stringId) {
    HMODULE caller = ModuleOf(__builtin_return_address(0));
    if (!caller)
        return;
    wchar_t *text = LoadAlertText(caller, stringId);
    if (!text)
        return;
    HWND owner = GetActiveWindow();
    wchar_t title[256] = L"";
    if (owner)
        GetWindowTextW(owner, title, (int)(sizeof title / sizeof title[0]));
    MessageBoxW(owner, text, title, MB_OK | MB_ICONWARNING);
    free(text);
}
