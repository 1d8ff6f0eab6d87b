#include "waver/WaverFilter.h"

#include "curve/CurveParams.h"

// The settings block both processes know the size of is the filter's.
static_assert(sizeof(CurveParams) == kSettingsBlockBytes, "the settings block is the curve's");

const FilterTraits &WaverTraits() {
    static const FilterTraits traits = {
        (int32_t)kSettingsBlockBytes, "the filter refused its settings: the curve cannot be used"};
    return traits;
}
