// The script file (JSON) as the host reads it: any text is refused with a
// short, printable message naming the file, or yields a script that keeps
// every rule of the schema, reads back unchanged from the text the host
// records, and gets from the run's check the verdict the curve rules give.
#include <math.h>

#include <string>

#include "../support/FuzzSupport.h"
#include "../support/Settings.h"
#include "scripting/ScriptingParams.h"
#include "waver/Script.h"

namespace {

const char kSource[] = "fuzz.json";

// Runs through the whole list so that a repeated key yields its last item, the one whose values
// TakeInItems leaves in the block. Null means the key is absent.
const DescriptorItem *Last(const Descriptor &d, uint32_t key) {
    const DescriptorItem *found = nullptr;
    for (const DescriptorItem &item : d.items)
        if (item.key == key) found = &item;
    return found;
}

// Checks each item by itself first, then the rules that tie items together; those read count,
// floats and integer without looking at the type again.
void CheckItems(const Script &s) {
    // Each of the four bytes must be printable ASCII: 0x41424300 fails on its low byte.
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t c = (s.event >> shift) & 0xff;
        FUZZ_CHECK(c >= 0x20 && c < 0x7f, "an event code with an unprintable character");
    }
    for (const DescriptorItem &item : s.items.items) {
        switch (item.key) {
        case kKeyPoints:
            FUZZ_CHECK(item.type == kItemList && item.floats.size() == 2 * (size_t)item.count,
                       "WvrP is not a list of its count's pairs");
            break;
        case kKeyEdgeMode:
            FUZZ_CHECK(item.type == kItemEnumerated && item.enumType == kTypeEdgeMode &&
                           (item.enumValue == kEdgeWrap || item.enumValue == kEdgeRepeat),
                       "UndA is not WrpA or RptE");
            break;
        case kKeyStartIndex:
        case kKeyEndIndex:
            FUZZ_CHECK(item.type == kItemInteger, "an index that is not an integer");
            break;
        default:
            FUZZ_CHECK(false, "an item under an unknown key");
        }
    }
    const DescriptorItem *points = Last(s.items, kKeyPoints);
    const DescriptorItem *start = Last(s.items, kKeyStartIndex);
    const DescriptorItem *end = Last(s.items, kKeyEndIndex);
    // Without a list of points the indices are held to the longest curve, so start may reach 48
    // and end 49.
    int64_t n = 50;
    if (points) {
        n = points->count;
        FUZZ_CHECK(n >= 2 && n <= 50, "a curve of " + std::to_string(n) + " points");
        FUZZ_CHECK(start && end, "points without both indices");
        for (int64_t i = 0; i < n; ++i) {
            const double v = points->floats[2 * i], t = points->floats[2 * i + 1];
            // Written as a range that must hold, so NaN fails too.
            FUZZ_CHECK(v >= -64 && v <= 64, "a value outside -64..64");
            FUZZ_CHECK(t >= 0 && t <= 128, "a time outside 0..128");
            // Times are compared as whole rows, because the fraction is dropped when they are
            // stored: 3.2 followed by 3.9 is refused. Index 2 * i - 1 is the previous pair's time,
            // floats[1] for i = 1.
            if (i > 0)
                FUZZ_CHECK(floor(t) > floor(points->floats[2 * i - 1]), "rows that do not rise");
        }
    }
    // The two bounds leave room for the other index: with n = 2 only start 0 and end 1 pass.
    if (start) FUZZ_CHECK(start->integer >= 0 && start->integer <= n - 2, "WvrS outside the list");
    if (end) FUZZ_CHECK(end->integer >= 1 && end->integer <= n - 1, "WvrE outside the list");
    if (start && end) FUZZ_CHECK(start->integer < end->integer, "WvrS not below WvrE");
}

// Order and duplicates count, as items are compared position by position. Doubles are compared
// exactly, so the recorded text needs enough digits to give back the same value. Fields that an
// item's type does not use must match as well.
bool SameItems(const Descriptor &a, const Descriptor &b) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        const DescriptorItem &x = a.items[i], &y = b.items[i];
        if (x.key != y.key || x.type != y.type || x.integer != y.integer ||
            x.enumType != y.enumType || x.enumValue != y.enumValue || x.count != y.count ||
            x.floats != y.floats)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    const std::string text((const char *)bytes, size);
    Script script;
    std::string error;
    if (!ParseScript(text, kSource, &script, &error)) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        FUZZ_CHECK(error.rfind(std::string(kSource) + ": ", 0) == 0, "a message without the file: " + error);
        FUZZ_CHECK(error.size() < 400, "a message of " + std::to_string(error.size()) + " bytes");
        FUZZ_CHECK(IsPrintableUtf8(error), "a message that is not printable text: " + error);
        return 0;
    }
    CheckItems(script);

    const std::string recorded = FormatScript(script);
    Script again;
    FUZZ_CHECK(ParseScript(recorded, "recorded", &again, &error), "the recorded text is refused: " + error);
    FUZZ_CHECK(again.event == script.event && again.showDialog == script.showDialog &&
                   SameItems(again.items, script.items),
               "the recorded text reads back differently:\n" + recorded);

    // With no kept block the items are laid over the defaults. The script need not be accepted
    // here; the verdict only has to agree with the rules, and a refusal below the height limit
    // must be put down to the items.
    CheckRunSettingsVerdict(nullptr, &script.items);
    return 0;
}
