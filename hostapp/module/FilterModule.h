// A filter module loaded for real: its property list, its code and its entry
// point, which the host calls once per phase.
#pragma once

#include <stdint.h>

#include <string>

#include "host/HostTypes.h"
#include "host/Selectors.h"
#include "module/PropertyList.h"

// The entry point: (selector, the host's block, the host's data slot, result).
typedef void(PI_CALL *FilterEntryProc)(int16_t selector, void *block, intptr_t *dataSlot,
                                       int16_t *result);

struct FilterModule {
    std::string path;              // UTF-8
    PropertyList info;             // read before any code was loaded
    void *library = nullptr;       // HMODULE while loaded
    FilterEntryProc entry = nullptr;
};

// Checks the property list first (without running code), then loads the
// module and finds the entry point the list names.
bool LoadFilterModule(const std::string &path, FilterModule *module, std::string *error);
void UnloadFilterModule(FilterModule *module);
