// Readable texts for the result codes a filter run can end with.
#pragma once

#include <stdint.h>

#include <string>

// Result codes the filter reports itself.
enum : int16_t {
    kResultStopped = 1,          // cancelled, aborted, or no proxy support: no message of its own
    kResultNoMemory = -108,
    kResultBadParameter = -50,   // settings the filter cannot use
    kResultBadSelector = -30100,
    kResultMissingService = -30900,
};

// "out of memory (-108)" and the like; every code gets a text with its number.
std::string ResultText(int16_t code);
