#include "waver/RunSettings.h"

#include <string.h>

#include "CurveItems.h"
#include "Limits.h"
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"
#include "host/PluginLib.h"
#include "scripting/ScriptingParams.h"

// The rules both processes know of the filter are its own.
static_assert(kMaxCurvePoints == kMaxPoints, "the curve's point count");

namespace {

// The settings block behind a PluginData, as the filter's phases see them.
struct FilterView {
    // The pointers run from data.host to host, from host.paramsHandle to master and from master to
    // params, all within one view, so a view must stay where it is once attached.
    CurveParams params;
    void *master;
    HostParamBlock host;
    PluginData data;
};

// Leaves params alone, so they may be filled before or after. A copied view would still point into
// the one it came from: copy only the params and attach the copy anew.
void Attach(FilterView *v) {
    memset(&v->host, 0, sizeof v->host);
    memset(&v->data, 0, sizeof v->data);
    v->master = &v->params;
    v->host.paramsHandle = &v->master;
    v->data.host = &v->host;
}

// The items taken into the block by the filter's own read callback.
bool TakeIn(FilterView *v, const Descriptor &items) {
    // Record and context live on this stack frame, and the context only borrows `items`; the
    // host's links to them are cleared again below, so that none outlives the call.
    DescriptorRecord record;
    InitDescriptorRecord(&record, 0);
    DescriptorContext context;
    context.playback = &items;
    v->host.descriptorRecord = &record;
    v->host.descriptorContext = (uintptr_t)&context;
    int16_t error = 0;
    UtilReadDescriptors(&v->data, &record, (uintptr_t)&context, ReadScriptingParams, &error);
    v->host.descriptorRecord = nullptr;
    v->host.descriptorContext = 0;
    return error == 0;
}

// The filter's verdict, as SelStart reaches it: the curve loaded from the
// block, then checked for the height.
CurveRefusal Verdict(FilterView *v, int32_t height) {
    // Has to come first: it fills in the point count, indices and times that CheckCurve judges and
    // BrokenRule later quotes.
    LoadCurve(&v->data);
    return CheckCurve(&v->data, height);
}

bool HasItem(const Descriptor *d, uint32_t key) {
    if (d)
        for (const DescriptorItem &item : d->items)
            if (item.key == key)
                return true;
    return false;
}

std::string Str(int64_t v) { return std::to_string(v); }
// A point by its number in messages, counted from 1 as a user counts;
// the indices WvrS and WvrE stay as the script writes them.
std::string Point(int64_t index) { return "point " + std::to_string(index + 1); }

// The rule the filter found broken, in words.  `points` says where the
// points come from, for index messages.
std::string BrokenRule(const CurveRefusal &why, const PluginData &d, int32_t height,
                       const std::string &points) {
    const int32_t n = d.pointCount, s = d.startIndex, e = d.endIndex, i = why.point;
    const int32_t *t = d.pointTime;
    switch (why.rule) {
    case kCurveAreaTooTall:
        return "the area to filter is " + Str(height) + " rows high; the filter takes at most " +
               Str(kMaxAreaRows);
    case kCurvePointCount:
        return "the curve has " + Str(n) + " points; a curve has 2 to " + Str(kMaxPoints);
    case kCurveEndIndex:
        return "the last curve point index WvrE = " + Str(e) + " is outside the list of " +
               Str(n) + " points" + points + ": it must be 1 to " + Str(n - 1);
    case kCurveStartIndex:
        return "the first curve point index WvrS = " + Str(s) + " is outside the list of " +
               Str(n) + " points" + points + ": it must be 0 to " + Str(n - 2);
    case kCurveIndexOrder:
        return "the first curve point index WvrS = " + Str(s) +
               " must lie below the last, WvrE = " + Str(e);
    case kCurveTimeOutside:
        return Point(i) + " lies at row " + Str(t[i]) + ", outside the grid rows 0 to 128";
    case kCurveTimesNotRising:
        if (why.tallPath)
            return "on an area of " + Str(height) + " rows, " + Point(i - 1) + " (grid row " +
                   Str(t[i - 1]) + ") and " + Point(i) + " (grid row " + Str(t[i]) +
                   ") land on image rows " + Str(why.rows[0]) + " and " + Str(why.rows[1]) +
                   ", which do not rise (a first point on the top row is pinned to row 1, a last one on row 128 to row " +
                   Str(height + 1) + "): move them further apart";
        return "the rows must rise from point to point: " + Point(i) + " lies at row " +
               Str(t[i]) + ", " + Point(i - 1) + " at row " + Str(t[i - 1]);
    case kCurveSpanTooWide:
        // Only a curve from grid row 0 to the pinned last row of the
        // tallest area spans more.
        return "on an area of " + Str(height) + " rows, " + Point(i - 1) + " (grid row " +
               Str(t[i - 1]) + ") and " + Point(i) + " land on image rows " +
               Str(why.rows[0]) + " and " + Str(why.rows[1]) + ", " +
               Str(why.rows[1] - why.rows[0]) + " rows apart; the filter takes at most " +
               Str(kMaxAreaRows) + " between two points";
    case kCurveUsable:
        break;
    }
    return "the curve cannot be used";
}

}  // namespace

bool ExplainRunSettings(const uint8_t *block, const Descriptor *playback, int32_t height,
                        std::string *why, RunSettingsCause *cause) {
    RunSettingsCause found = kRunSettingsUsable;
    why->clear();
    // Tested before the block is looked at, so an area that is too tall is blamed on the area
    // whatever the settings hold.
    if (height > kMaxAreaRows) {
        found = kRunSettingsArea;
        *why = "the area to filter is " + Str(height) + " rows high; the filter takes at most " +
               Str(kMaxAreaRows);
    } else {
        FilterView saved, run;
        if (block) {
            memcpy(&saved.params, block, sizeof saved.params);
        } else {
            memset(&saved.params, 0, sizeof saved.params);
            WriteDefaultCurveParams(&saved.params);
        }
        Attach(&saved);
        // Only the params are copied, and before the items are taken in, so `saved` still holds
        // the untouched settings for the second verdict.
        run.params = saved.params;
        Attach(&run);
        const bool takenIn = !playback || TakeIn(&run, *playback);
        if (!takenIn) {
            found = kRunSettingsPlayback;
            *why = "the filter cannot read the played-back settings";
        } else if (const CurveRefusal ran = Verdict(&run, height); ran.rule != kCurveUsable) {
            // Items that bring the points and both indices leave nothing of the kept curve in use,
            // so the kept block cannot be the cause.
            const bool wholeCurve = HasItem(playback, kKeyPoints) &&
                                    HasItem(playback, kKeyStartIndex) &&
                                    HasItem(playback, kKeyEndIndex);
            const CurveRefusal kept = Verdict(&saved, height);
            // A kept curve of 5 points with WvrE = 7 is blamed when the items hold only UndA. If
            // the kept curve is usable and the items set WvrE = 7, the items are blamed.
            if (block && !wholeCurve && kept.rule != kCurveUsable) {
                found = kRunSettingsSaved;
                *why = BrokenRule(kept, saved.data, height, "");
            } else {
                found = kRunSettingsPlayback;
                // Indices played back without points apply to a list the script does not show, so
                // the message says whose it is: WvrE = 9 over a kept curve of 5 points is "outside
                // the list of 5 points of the last run's curve".
                const std::string points =
                    HasItem(playback, kKeyPoints) ? ""
                    : block ? " of the last run's curve" : " of the filter's default curve";
                *why = BrokenRule(ran, run.data, height, points);
            }
        }
    }
    if (cause)
        *cause = found;
    return found == kRunSettingsUsable;
}

std::string RefusedSettingsMessage(const std::string &why, RunSettingsCause cause,
                                   const std::string &settingsFile,
                                   const std::string &playbackSource) {
    switch (cause) {
    case kRunSettingsSaved:
        return "the settings kept from the last run in " + settingsFile +
               " are damaged: " + why + "; delete " + settingsFile +
               " to go back to the filter's defaults";
    case kRunSettingsPlayback:
        return playbackSource + ": " + why;
    default:
        return why;
    }
}
