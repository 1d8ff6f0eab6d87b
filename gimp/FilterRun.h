// One run of the filter on a drawable: the drawable's pixels go to the
// Windows host through the shared pixel files, the host's answers come back
// as GIMP's progress, and the result goes into the drawable.
#pragma once

#include <string>

#include "Layer.h"

// What the run starts from, by GIMP's run mode.
struct FilterRequest {
    bool dialog = false;      // interactive: the filter's own dialog first
    std::string points, edge; // non-interactive: as --points and --edge take them
};

enum FilterStatus { kFiltered, kCancelled, kFailed };

// Runs the filter on the plan's drawable.  Only kFiltered changes the
// drawable; *message says why otherwise (empty for a cancelled dialog).
FilterStatus RunFilter(const LayerPlan &plan, const FilterRequest &request, std::string *message);
