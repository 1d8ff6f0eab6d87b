// What the host's generic layers need to know of the Waver filter, handed
// to them as parameters: the size of its settings block and what its
// parameter error means.
#pragma once

#include <stdint.h>

#include "run/FilterTraits.h"

// The settings block as the filter lays it out (its CurveParams), 408 bytes.
static const int32_t kSettingsBlockSize = 408;

const FilterTraits &WaverTraits();
