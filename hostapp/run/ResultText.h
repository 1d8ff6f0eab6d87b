// Readable texts for the result codes a filter run can end with.
#pragma once

#include <stdint.h>

#include <string>

#include "host/Selectors.h"
#include "run/FilterTraits.h"

// "out of memory (-108)" and the like; every code gets a text with its number.
// The filter's parameter error reads as `filter` says (when given and it
// has a text for it), else generically.
std::string ResultText(int16_t code, const FilterTraits *filter = nullptr);
