#include "waver/WaverFilter.h"

#include "curve/CurveParams.h"

static_assert(sizeof(CurveParams) == kSettingsBlockSize, "the settings block is the curve's");

const FilterTraits &WaverTraits() {
    static const FilterTraits traits = {
        kSettingsBlockSize, "the filter refused its settings: the curve cannot be used"};
    return traits;
}
