// The built filter module's exported entry point, for the tests that drive
// the module as a host does.  The tests run in the build's bin folder; the
// module lives in the plug-in folder beside it.
#pragma once

#include <windows.h>

#include "host/HostTypes.h"

typedef void(PI_CALL *EntryPointProc)(int16_t selector, void *block, intptr_t *dataSlot,
                                      int16_t *result);

// ENTRYPOINT1 of the module, loaded once; null when the module cannot be
// loaded or lacks the export.
inline EntryPointProc EntryPoint() {
    static HMODULE module = LoadLibraryW(L"..\\plugins\\Waver4K.4kf");
    return module ? (EntryPointProc)(void *)GetProcAddress(module, "ENTRYPOINT1") : nullptr;
}
