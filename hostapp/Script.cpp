/*
 * Builds a Script from JSON text or from command-line style strings, and writes one back as JSON.
 * ParseScript walks the top-level object and leaves the settings to ParseItems, which picks a
 * parser by key and appends typed descriptor items. ScriptFromPoints makes the same items from
 * "value,time" pairs and an edge word. Both routes finish in CheckCurveItems, which tests the
 * rules that span several items. Failures return false with a message, and the output may then be
 * partly filled.
 */
#include "Script.h"

#include <math.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "PropertyList.h"
#include "host/HostTypes.h"

using Json = nlohmann::ordered_json;

namespace {

const uint32_t kKeyPoints = FourCC("WvrP");
const uint32_t kKeyEdge = FourCC("UndA");
const uint32_t kKeyStart = FourCC("WvrS");
const uint32_t kKeyEnd = FourCC("WvrE");
const uint32_t kWrap = FourCC("WrpA");
const uint32_t kRepeat = FourCC("RptE");
const int kMaxPoints = 50;
const double kMaxValue = 32767.0;  // the largest grid value a 16.16 number holds

// Packs four bytes with the first one highest, so "WvrP" becomes 0x57767250. The length is counted
// in bytes, not characters, and on a wrong length the output is left untouched.
bool CodeFromText(const std::string &text, uint32_t *code) {
    if (text.size() != 4)
        return false;
    *code = ((uint32_t)(uint8_t)text[0] << 24) | ((uint32_t)(uint8_t)text[1] << 16) |
            ((uint32_t)(uint8_t)text[2] << 8) | (uint32_t)(uint8_t)text[3];
    return true;
}

std::string JsonType(const Json &j) { return j.type_name(); }

// Checks just the shape of the list, a pair of numbers per point. How many points there are and
// whether their values and times are in range is left to CheckCurveItems.
bool ParsePoints(const Json &j, DescriptorItem *item, std::string *error) {
    if (!j.is_array()) {
        *error = "\"WvrP\" must be a list of [value, time] pairs, not a " + JsonType(j);
        return false;
    }
    std::vector<double> values, times;
    for (size_t i = 0; i < j.size(); ++i) {
        const Json &p = j[i];
        // The order of these tests matters: p[0] and p[1] are touched only once p is known to be
        // an array of two.
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) {
            *error = "\"WvrP\" point " + std::to_string(i) +
                     " must be a pair of numbers [value, time], not " + p.dump();
            return false;
        }
        values.push_back(p[0].get<double>());
        times.push_back(p[1].get<double>());
    }
    *item = PointListItem(kKeyPoints, values, times);
    return true;
}

bool ParseIndex(const char *key, const Json &j, DescriptorItem *item, std::string *error) {
    // A float without a fraction counts as whole, so 3.0 is accepted and 3.5 is not.
    const bool whole = j.is_number_integer() || j.is_number_unsigned() ||
                       (j.is_number_float() && floor(j.get<double>()) == j.get<double>());
    if (!whole) {
        *error = std::string("\"") + key + "\" must be a whole number (a point index), not " +
                 j.dump();
        return false;
    }
    const double v = j.get<double>();
    // The range is tested on the double because converting an out-of-range double to int32_t is
    // undefined behaviour.
    if (v < -2147483648.0 || v > 2147483647.0) {
        *error = std::string("\"") + key + "\" is out of range: " + j.dump();
        return false;
    }
    // The result needs no check: ParseItems passes just "WvrS" or "WvrE" here, both four bytes
    // long.
    uint32_t key32 = 0;
    CodeFromText(key, &key32);
    *item = IntegerItem(key32, (int32_t)v);
    return true;
}

// A value that is not a string ends in the same message as an unknown word. The item uses kKeyEdge
// twice, as its key and as its enumeration type.
bool ParseEdge(const Json &j, DescriptorItem *item, std::string *error) {
    const std::string text = j.is_string() ? j.get<std::string>() : std::string();
    if (text != "WrpA" && text != "RptE") {
        *error = "\"UndA\" must be \"WrpA\" (wrap around) or \"RptE\" (repeat edge pixels), not " +
                 j.dump();
        return false;
    }
    *item = EnumeratedItem(kKeyEdge, kKeyEdge, text == "WrpA" ? kWrap : kRepeat);
    return true;
}

// Items are appended in the order in which the JSON object yields them. An unknown key is an error
// rather than being skipped, so a misspelt setting cannot go unnoticed. On failure the items
// parsed before the bad one stay in the output.
bool ParseItems(const Json &items, Descriptor *out, std::string *error) {
    if (!items.is_object()) {
        *error = "\"items\" must be an object of settings, not a " + JsonType(items);
        return false;
    }
    for (auto it = items.begin(); it != items.end(); ++it) {
        const std::string &key = it.key();
        DescriptorItem item;
        bool ok;
        if (key == "WvrP")
            ok = ParsePoints(it.value(), &item, error);
        else if (key == "UndA")
            ok = ParseEdge(it.value(), &item, error);
        else if (key == "WvrS" || key == "WvrE")
            ok = ParseIndex(key.c_str(), it.value(), &item, error);
        else {
            *error = "unknown item \"" + key + "\" in \"items\" (known: WvrP, UndA, WvrS, WvrE)";
            return false;
        }
        if (!ok)
            return false;
        out->items.push_back(std::move(item));
    }
    return true;
}

// When a key occurs more than once the last item counts. Returns null if there is none; the
// pointer refers into d.items and is valid as long as that list is not changed.
const DescriptorItem *LastItem(const Descriptor &d, uint32_t key) {
    const DescriptorItem *found = nullptr;
    for (const DescriptorItem &item : d.items)
        if (item.key == key)
            found = &item;
    return found;
}

Json NumberJson(double v) {
    // Whole numbers read better without a fraction; others keep every digit.
    if (floor(v) == v && fabs(v) < 1e15)
        return Json((long long)v);
    return Json(v);
}

}  // namespace

// Each of the three items may be absent, and a missing one is not an error. Rules that relate
// items to one another apply only when the items concerned are present.
bool CheckCurveItems(const Descriptor &items, std::string *error) {
    const DescriptorItem *points = LastItem(items, kKeyPoints);
    const DescriptorItem *start = LastItem(items, kKeyStart);
    const DescriptorItem *end = LastItem(items, kKeyEnd);
    // -1 means that there is no point list; the index tests below then leave out their upper
    // bound.
    int count = -1;
    if (points) {
        count = (int)points->count;
        if (count < 2 || count > kMaxPoints) {
            *error = "the curve has " + std::to_string(count) + " points; it needs 2 to " +
                     std::to_string(kMaxPoints);
            return false;
        }
        // Starting at -1 lets the first point sit at row 0 and still pass the test for increasing
        // rows.
        long previous = -1;
        for (int i = 0; i < count; ++i) {
            // floats holds the points as value, time, value, time, so point i occupies entries 2i
            // and 2i + 1.
            const double v = points->floats[2 * i], t = points->floats[2 * i + 1];
            // The isfinite test is needed for NaN, which would pass the comparison with kMaxValue.
            if (!isfinite(v) || fabs(v) > kMaxValue) {
                *error = "point " + std::to_string(i) + " has the value " + std::to_string(v) +
                         ", outside -32767 to 32767 grid units";
                return false;
            }
            // The filter keeps the whole part of a time (toward zero).
            if (!isfinite(t) || t <= -1.0 || t >= 129.0) {
                *error = "point " + std::to_string(i) + " has the time " + std::to_string(t) +
                         ", outside the grid rows 0 to 128";
                return false;
            }
            // The cast drops the fraction, so -0.5 lands on row 0 and 128.9 on row 128; that is
            // why the limits above are -1 and 129, both exclusive. Times 10.2 and 10.9 share row
            // 10 and are refused as not increasing.
            const long row = (long)t;
            if (row <= previous) {
                *error = "the times must increase from point to point (as whole rows): point " +
                         std::to_string(i) + " is at row " + std::to_string(row) +
                         ", point " + std::to_string(i - 1) + " at row " +
                         std::to_string(previous);
                return false;
            }
            previous = row;
        }
    }
    // The filter stores indices as 16-bit values.
    const int s = start ? (int16_t)start->integer : 0;
    // The tests work on the narrowed value, so 65537 is judged as 1, while the two range messages
    // quote the full integer.
    const int e = end ? (int16_t)end->integer : 0;
    // The first index must leave room for a later point: with 5 points WvrS may be 0 to 3.
    if (start && (s < 0 || (count > 0 && s >= count - 1))) {
        *error = "the first curve point index WvrS = " + std::to_string(start->integer) +
                 " is outside the point list";
        return false;
    }
    // The mirror image of the test above: with 5 points WvrE may be 1 to 4.
    if (end && (e < 1 || (count > 0 && e > count - 1))) {
        *error = "the last curve point index WvrE = " + std::to_string(end->integer) +
                 " is outside the point list";
        return false;
    }
    // Both indices can be in range and still be equal or reversed; this demands at least one
    // segment between them.
    if (start && end && s >= e) {
        *error = "the first curve point index (WvrS " + std::to_string(s) +
                 ") must lie below the last (WvrE " + std::to_string(e) + ")";
        return false;
    }
    return true;
}

// source does nothing but name the origin of the text at the start of messages. "event" and
// "items" are required, whereas a missing "showDialog" keeps the default that Script gives it.
bool ParseScript(const std::string &text, const std::string &source, Script *script,
                 std::string *error) {
    *script = Script();
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error &e) {
        // The library's messages begin with a bracketed exception name and number; the text after
        // "] " is the part a user can read.
        std::string what = e.what();
        const size_t cut = what.find("] ");
        *error = source + ": not valid JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2));
        return false;
    }
    if (!j.is_object()) {
        *error = source + ": a script is a JSON object with \"event\" and \"items\", not a " +
                 JsonType(j);
        return false;
    }
    // Flags record which keys were seen, because a freshly reset Script does not show whether a
    // key was given.
    bool haveEvent = false, haveItems = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &key = it.key();
        const Json &v = it.value();
        if (key == "event") {
            if (!v.is_string() || !CodeFromText(v.get<std::string>(), &script->event)) {
                *error = source + ": \"event\" must be a four-character code such as \"Wvr \", not " +
                         v.dump();
                return false;
            }
            haveEvent = true;
        } else if (key == "showDialog") {
            if (!v.is_boolean()) {
                *error = source + ": \"showDialog\" must be true or false, not " + v.dump();
                return false;
            }
            script->showDialog = v.get<bool>();
        } else if (key == "items") {
            // The helpers write messages without the source name, which is added here once.
            std::string why;
            if (!ParseItems(v, &script->items, &why)) {
                *error = source + ": " + why;
                return false;
            }
            haveItems = true;
        } else {
            *error = source + ": unknown key \"" + key + "\" (known: event, showDialog, items)";
            return false;
        }
    }
    // If both keys are missing, the message names "event".
    if (!haveEvent || !haveItems) {
        *error = source + ": the script lacks \"" + std::string(haveEvent ? "items" : "event") + "\"";
        return false;
    }
    // This has to wait until all items are read, since an index may stand before the point list it
    // refers to.
    std::string why;
    if (!CheckCurveItems(script->items, &why)) {
        *error = source + ": " + why;
        return false;
    }
    return true;
}

// Writes the three keys that ParseScript knows. Codes go through Json's dump, which adds the
// quotes and any escapes, and the items keep their order in the descriptor.
std::string FormatScript(const Script &script) {
    // Laid out by hand so that each control point stays on one line.
    std::string items;
    for (const DescriptorItem &item : script.items.items) {
        // The comma goes in front of each item but the first, because JSON allows none after the
        // last.
        if (!items.empty())
            items += ",\n";
        items += "    " + Json(FourCCText(item.key)).dump() + ": ";
        switch (item.type) {
        case kItemInteger:
            items += Json(item.integer).dump();
            break;
        case kItemEnumerated:
            items += Json(FourCCText(item.enumValue)).dump();
            break;
        case kItemList: {
            items += "[";
            // Steps through value and time pairs. Testing i + 1 against the size keeps both reads
            // in bounds, and an empty list simply writes [].
            for (size_t i = 0; i + 1 < item.floats.size(); i += 2)
                items += std::string(i ? ", " : "") + "[" + NumberJson(item.floats[i]).dump() +
                         ", " + NumberJson(item.floats[i + 1]).dump() + "]";
            items += "]";
            break;
        }
        }
    }
    return "{\n  \"event\": " + Json(FourCCText(script.event)).dump() + ",\n  \"showDialog\": " +
           (script.showDialog ? "true" : "false") + ",\n  \"items\": {\n" + items + "\n  }\n}\n";
}

// An empty points or edge string means that the option was not given and adds no item. For "0,0
// 10,64" the values are 0 and 10 and the times 0 and 64, followed by WvrS 0 and WvrE 1, so the
// whole curve is selected.
bool ScriptFromPoints(const std::string &points, const std::string &edge, uint32_t event,
                      Script *script, std::string *error) {
    *script = Script();
    script->event = event;
    if (!points.empty()) {
        std::vector<double> values, times;
        const char *p = points.c_str();
        while (*p) {
            while (*p == ' ' || *p == '\t')
                ++p;
            // Trailing blanks end the list here instead of being reported as a bad pair.
            if (!*p)
                break;
            char *after;
            const double v = strtod(p, &after);
            // strtod leaves after equal to p when it finds no number. The comma must follow the
            // value directly.
            if (after == p || *after != ',') {
                *error = "--points: expected \"value,time\" pairs separated by spaces, at \"" +
                         std::string(p) + "\"";
                return false;
            }
            p = after + 1;
            const double t = strtod(p, &after);
            // A time must end at a blank or at the end of the text, so "0,5x" is refused. strtod
            // skips leading blanks, so "0, 5" is accepted.
            if (after == p || (*after && *after != ' ' && *after != '\t')) {
                *error = "--points: expected a time after the comma, at \"" + std::string(p) + "\"";
                return false;
            }
            p = after;
            values.push_back(v);
            times.push_back(t);
        }
        script->items.items.push_back(PointListItem(kKeyPoints, values, times));
    }
    if (!edge.empty()) {
        if (edge != "wrap" && edge != "repeat") {
            *error = "--edge must be wrap or repeat, not \"" + edge + "\"";
            return false;
        }
        script->items.items.push_back(
            EnumeratedItem(kKeyEdge, kKeyEdge, edge == "wrap" ? kWrap : kRepeat));
    }
    if (!points.empty()) {
        // items[0] is the point list because it was pushed before the edge item; changing that
        // order would break this line.
        const int32_t n = (int32_t)script->items.items[0].count;
        script->items.items.push_back(IntegerItem(kKeyStart, 0));
        script->items.items.push_back(IntegerItem(kKeyEnd, n - 1));
    }
    if (!CheckCurveItems(script->items, error)) {
        *error = "--points: " + *error;
        return false;
    }
    return true;
}
