// The images and selection of a run request, checked before the filter
// sees any of them.
#pragma once

#include <string>

#include "host/HostRecords.h"
#include "run/FilterRun.h"

// True with *area set to the selection, or the whole image without one;
// false with a message saying what cannot be handed to a filter.
bool CheckRunInput(const RunRequest &request, Rect16 *area, std::string *error);
