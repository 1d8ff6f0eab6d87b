// What the host's generic layers need to know of the Waver filter, handed
// to them as parameters: the size of its settings block and what its
// parameter error means.
#pragma once

#include <stdint.h>

#include "Limits.h"
#include "run/FilterTraits.h"

const FilterTraits &WaverTraits();
