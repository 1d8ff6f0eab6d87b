// What the host keeps for a filter from run to run within the process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/HostTypes.h"
#include "module/FilterModule.h"
#include "run/FilterTraits.h"

// The filter's data slot and its settings block are blocks of the utility
// library; EndSession releases them.
struct HostSession {
    FilterModule module;
    FilterTraits traits;  // of the kind of filter the module is
    intptr_t dataSlot = 0;
    Handle paramsHandle = nullptr;
    // On a desktop no one sees (serve --no-windows): a job that would open
    // the settings dialog is refused.
    bool windowless = false;
};

bool BeginSession(const std::string &modulePath, const FilterTraits &traits, HostSession *session,
                  std::string *error);
void EndSession(HostSession *session);

// Replaces the session's settings block with a copy of these
// traits.settingsBytes bytes (null: drop it, so the filter creates its
// defaults).  False when the block cannot be allocated.
bool SetSessionSettings(HostSession *session, const uint8_t *block);
// The session's settings block, if the filter has created one.
bool GetSessionSettings(const HostSession &session, std::vector<uint8_t> *block);
