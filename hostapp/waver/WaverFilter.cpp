#include "waver/WaverFilter.h"

#include "curve/CurveParams.h"

// The settings block both processes know the size of is the filter's.
static_assert(sizeof(CurveParams) == kSettingsBlockBytes, "the settings block is the curve's");

// Rows in order: the filter's first request (Start) is the area's first
// band, source and destination alike, and each Continue that filtered a band
// moves both requests to the next band, starting where the last one ended
// (MoveRequestsOn in engine/Band.cpp), until the area's bottom, where it
// leaves them empty; a band is written once, into the destination request
// of its own call.  A Continue that is stopped by the abort check returns
// before anything moves, and the run ends.  Only a run with the settings
// dialog asks for other rows (the proxy of the previews, then the whole
// area's source with the first band once the dialog is accepted), so the
// host relies on the order in runs without the dialog alone.
const FilterTraits &WaverTraits() {
    static const FilterTraits traits = {
        (int32_t)kSettingsBlockBytes, "the filter refused its settings: the curve cannot be used",
        true, true};
    return traits;
}
