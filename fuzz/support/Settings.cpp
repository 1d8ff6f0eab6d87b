/*
 * Builds a settings block independently and holds ExplainRunSettings to it. DefaultSettings fills
 * a block, TakeInItems lays played-back items over one, and CheckRunSettingsVerdict joins the two,
 * then compares the verdict with CurveRulesHold at a row of heights. A block must be filled before
 * TakeInItems sees it, since fields without an item keep what they held.
 */
#include "Settings.h"

#include <math.h>
#include <string.h>

#include <string>

#include "CurveRules.h"
#include "FuzzSupport.h"
#include "host/PluginLib.h"
#include "scripting/ScriptingParams.h"
#include "waver/RunSettings.h"

void DefaultSettings(CurveParams *c) {
    // The zero fill also sets both point values, startIndex and edgeMode, so the default curve is
    // flat between times 1 and 128.
    memset(c, 0, sizeof *c);
    c->pointCount = 2;
    c->endIndex = 1;
    c->pointTime[0] = 1;
    c->pointTime[1] = 128;
}

namespace {

// Casting NaN or a double beyond int32_t is undefined in C++, so those are settled first: 3e9
// gives INT32_MAX, while -2.7 truncates to -2.
int32_t Truncated(double t) {
    if (isnan(t)) return 0;
    if (t >= 2147483647.0) return INT32_MAX;
    if (t <= -2147483648.0) return INT32_MIN;
    return (int32_t)t;
}

}  // namespace

void TakeInItems(const Descriptor &items, CurveParams *c) {
    for (const DescriptorItem &item : items.items) {
        if (item.key == kKeyPoints && item.type == kItemList) {
            // Clamped before the cast and the loop, so the arrays are not overrun. The floats are
            // value, time pairs: point 3 reads floats[6] and floats[7].
            const uint32_t n = item.count > kMaxPoints ? kMaxPoints : item.count;
            c->pointCount = (int16_t)n;
            for (uint32_t i = 0; i < n; ++i) {
                c->pointValue[i] = X2Fix(item.floats[2 * i]);
                c->pointTime[i] = Truncated(item.floats[2 * i + 1]);
            }
        } else if (item.key == kKeyEdgeMode && item.type == kItemEnumerated) {
            c->edgeMode = item.enumValue == kEdgeWrap ? 0 : 1;
        } else if (item.key == kKeyStartIndex && item.type == kItemInteger) {
            c->startIndex = (int16_t)item.integer;
        } else if (item.key == kKeyEndIndex && item.type == kItemInteger) {
            c->endIndex = (int16_t)item.integer;
        }
    }
}

void CheckRunSettingsVerdict(const CurveParams *kept, const Descriptor *items) {
    CurveParams combined;
    if (kept) combined = *kept;
    else DefaultSettings(&combined);
    if (items) TakeInItems(*items, &combined);
    // Only the last height exceeds 32767, so it alone must be blamed on the area.
    static const int32_t kHeights[] = {0, 1, 64, 127, 128, 200, 1000, 32767, 32768};
    for (int32_t height : kHeights) {
        std::string why;
        RunSettingsCause cause = kRunSettingsUsable;
        const bool usable = ExplainRunSettings((const uint8_t *)kept, items, height, &why, &cause);
        const std::string at = " on " + std::to_string(height) + " rows";
        FUZZ_CHECK(usable == CurveRulesHold(combined, height),
                   std::string(usable ? "accepted" : "refused (" + why + ")") + at +
                       " against the rules");
        if (usable) {
            FUZZ_CHECK(why.empty() && cause == kRunSettingsUsable, "a reason for a usable curve" + at);
            continue;
        }
        FUZZ_CHECK(!why.empty() && why != "the curve cannot be used" && IsPrintableUtf8(why),
                   "no rule named for a refused curve" + at + ": " + why);
        FUZZ_CHECK((cause == kRunSettingsArea) == (height > 32767), "the area blamed or not" + at);
        if (cause == kRunSettingsArea) continue;
        bool curveItems = false;
        // An edge mode item leaves points and indices as kept. When other items join a kept block,
        // either may be at fault, so the cause is not pinned.
        if (items)
            for (const DescriptorItem &item : items->items)
                curveItems |= item.key != kKeyEdgeMode;
        if (!kept)
            FUZZ_CHECK(cause == kRunSettingsPlayback, "the fault put down to settings never kept" + at);
        else if (!curveItems)
            FUZZ_CHECK(cause == kRunSettingsSaved,
                       "the fault of the kept curve put down to items that leave it" + at);
    }
}
