#include "waver/Script.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "CurveItems.h"
#include "TextRules.h"
#include "host/HostTypes.h"
#include "module/PropertyList.h"

using Json = nlohmann::ordered_json;

namespace {

const uint32_t kKeyPoints = FourCC("WvrP");
const uint32_t kKeyEdge = FourCC("UndA");
const uint32_t kKeyStart = FourCC("WvrS");
const uint32_t kKeyEnd = FourCC("WvrE");
const uint32_t kWrap = FourCC("WrpA");
const uint32_t kRepeat = FourCC("RptE");
const size_t kSnippetBytes = 60;  // of a value quoted in a message

// A code of four printable ASCII characters: codes are written that way,
// and only such a code reads back from the text FormatScript writes.
bool CodeFromText(const std::string &text, uint32_t *code) {
    // Spaces count: "Wvr " is a code, "Wvr" is not. The first character goes into the top byte, so
    // "WvrP" becomes 0x57767250.
    if (text.size() != 4)
        return false;
    // Bytes from 0x80 up are refused whether char is signed (they are below 0x20) or unsigned
    // (they are above 0x7e).
    for (char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    *code = ((uint32_t)(uint8_t)text[0] << 24) | ((uint32_t)(uint8_t)text[1] << 16) |
            ((uint32_t)(uint8_t)text[2] << 8) | (uint32_t)(uint8_t)text[3];
    return true;
}

std::string JsonType(const Json &j) { return j.type_name(); }

// A JSON value quoted in a message: its text, shortened.
// A key quoted in a message: its own text, as every message quotes outside
// text.
std::string QuotedKey(const std::string &key) {
    return "\"" + ShownText(key, kSnippetBytes) + "\"";
}

std::string Snippet(const Json &j) {
    return ShownText(j.dump(-1, ' ', false, Json::error_handler_t::replace), kSnippetBytes);
}

// Nesting deeper than any script needs is refused before the text is
// parsed: the parser's values are destroyed and printed recursively.
bool CheckDepth(const std::string &text, std::string *error) {
    // Counts brackets without matching their kinds, which is left to the parser. A script with
    // points reaches 4: the outer object, "items", the point list and a pair.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // Brackets inside strings do not nest, and an escaped quote does not end the string:
            // in "a\"[" the bracket is text.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxScriptDepth) {
                *error = "lists and objects are nested more than " +
                         std::to_string(kMaxScriptDepth) + " deep; a script needs 4";
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket must not take the depth below 0, or later opening ones would
            // gain room beyond the limit.
            --depth;
        }
    }
    return true;
}

// The library's message without its "[json.exception.name.id] " prefix.
std::string LibraryReason(const Json::exception &e) {
    const std::string what = e.what();
    const size_t cut = what.find("] ");
    return ShownText(cut == std::string::npos ? what : what.substr(cut + 2), 200);
}

bool ParseJson(const std::string &text, Json *j, std::string *error) {
    if (text.size() > kMaxScriptBytes) {
        *error = "the script has " + std::to_string(text.size()) + " bytes; a script may have at most " +
                 std::to_string(kMaxScriptBytes) + " (1 MiB)";
        return false;
    }
    if (!CheckDepth(text, error))
        return false;
    // Keys are looked for in each object as it is read: the library keeps
    // the last of two equal keys without a word.
    std::vector<std::vector<std::string>> open;
    std::string repeated;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !open.empty()) {
            open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty()) {
            const std::string key = parsed.get<std::string>();
            std::vector<std::string> &keys = open.back();
            if (repeated.empty() && std::find(keys.begin(), keys.end(), key) != keys.end())
                repeated = key;
            keys.push_back(key);
        }
        return true;
    };
    try {
        *j = Json::parse(text, watch);
    } catch (const Json::out_of_range &e) {
        *error = "a number is out of range: " + LibraryReason(e);
        return false;
    } catch (const Json::exception &e) {
        *error = "not valid JSON: " + LibraryReason(e);
        return false;
    }
    if (!repeated.empty()) {
        *error = "the key " + QuotedKey(repeated) + " appears twice in one object";
        return false;
    }
    return true;
}

bool ParsePoints(const Json &j, DescriptorItem *item, std::string *error) {
    if (!j.is_array()) {
        *error = "\"WvrP\" must be a list of [value, row] pairs, not a " + JsonType(j);
        return false;
    }
    std::vector<double> values, times;
    for (size_t i = 0; i < j.size(); ++i) {
        const Json &p = j[i];
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) {
            *error = "\"WvrP\" point " + std::to_string(i + 1) +
                     " must be a pair of numbers [value, row], not " + Snippet(p);
            return false;
        }
        values.push_back(p[0].get<double>());
        times.push_back(p[1].get<double>());
    }
    *item = PointListItem(kKeyPoints, values, times);
    return true;
}

bool ParseIndex(const char *key, const Json &j, DescriptorItem *item, std::string *error) {
    // A float without a fraction counts as whole: 3.0 is taken as 3, while 3.5 and the string "3"
    // are refused.
    const bool whole = j.is_number_integer() || j.is_number_unsigned() ||
                       (j.is_number_float() && floor(j.get<double>()) == j.get<double>());
    if (!whole) {
        *error = std::string("\"") + key + "\" must be a whole number (a point index), not " +
                 Snippet(j);
        return false;
    }
    // Taken whole, never cut to 16 bits: the other curve items check how far
    // within the list an index lies.  Beyond 32 bits it lies far outside.
    const double v = j.get<double>();
    // The cast to int32_t further down is defined only within this range. A near miss such as -1
    // passes and is left to CheckCurveItems.
    if (v < -2147483648.0 || v > 2147483647.0) {
        // ParseItems passes only WvrS or WvrE, so the fourth letter tells them apart. The ranges
        // in the text are those of a list of 50 points and have to change along with
        // kMaxCurvePoints.
        const bool first = key[3] == 'S';
        *error = std::string("\"") + key + "\" = " + Snippet(j) + " is outside the point list: " +
                 "a curve has at most " + std::to_string(kMaxCurvePoints) + " points, so " + key +
                 (first ? " is 0 to 48" : " is 1 to 49");
        return false;
    }
    uint32_t key32 = 0;
    CodeFromText(key, &key32);
    *item = IntegerItem(key32, (int32_t)v);
    return true;
}

bool ParseEdge(const Json &j, DescriptorItem *item, std::string *error) {
    const std::string text = j.is_string() ? j.get<std::string>() : std::string();
    if (text != "WrpA" && text != "RptE") {
        *error = "\"UndA\" must be \"WrpA\" (wrap around) or \"RptE\" (repeat edge pixels), not " +
                 Snippet(j);
        return false;
    }
    *item = EnumeratedItem(kKeyEdge, kKeyEdge, text == "WrpA" ? kWrap : kRepeat);
    return true;
}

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
            *error = "unknown item " + QuotedKey(key) +
                     " in \"items\" (known: WvrP, UndA, WvrS, WvrE)";
            return false;
        }
        if (!ok)
            return false;
        out->items.push_back(std::move(item));
    }
    return true;
}

// The result points into d.items, so use it before an item is added to the list.
const DescriptorItem *LastItem(const Descriptor &d, uint32_t key) {
    const DescriptorItem *found = nullptr;
    for (const DescriptorItem &item : d.items)
        if (item.key == key)
            found = &item;
    return found;
}

// Points given without indices mean the whole curve: the first point to the
// last.  Points given without an edge mode wrap around: a curve written out
// in full never takes its edge from whatever ran before.
void AddMissingItems(Descriptor *items) {
    const DescriptorItem *points = LastItem(*items, kKeyPoints);
    if (!points)
        return;
    const int32_t last = (int32_t)points->count - 1;
    if (!LastItem(*items, kKeyStart))
        items->items.push_back(IntegerItem(kKeyStart, 0));
    if (!LastItem(*items, kKeyEnd))
        items->items.push_back(IntegerItem(kKeyEnd, last));
    if (!LastItem(*items, kKeyEdge))
        items->items.push_back(EnumeratedItem(kKeyEdge, kKeyEdge, kWrap));
}

// Below 1e15 a double holds whole numbers exactly, and the bound is tested before the cast, which
// is undefined for values too large. 64.0 is written as 64, 0.5 stays 0.5.
Json NumberJson(double v) {
    // Whole numbers read better without a fraction; others keep every digit.
    if (floor(v) == v && fabs(v) < 1e15)
        return Json((long long)v);
    return Json(v);
}

}  // namespace

// Unpacks the items into CurveItems and leaves the judgement to the overload that takes them. The
// 0 for a missing index is only a filler; hasStart and hasEnd say whether the index was given.
bool CheckCurveItems(const Descriptor &items, std::string *error) {
    const DescriptorItem *points = LastItem(items, kKeyPoints);
    const DescriptorItem *start = LastItem(items, kKeyStart);
    const DescriptorItem *end = LastItem(items, kKeyEnd);
    CurveItems curve;
    curve.hasPoints = points != nullptr;
    if (points)
        for (size_t i = 0; i + 1 < points->floats.size(); i += 2)
            curve.points.push_back({points->floats[i], points->floats[i + 1]});
    curve.hasStart = start != nullptr;
    curve.start = start ? start->integer : 0;
    curve.hasEnd = end != nullptr;
    curve.end = end ? end->integer : 0;
    return CheckCurveItems(curve, error);
}

bool ParseScript(const std::string &text, const std::string &source, Script *script,
                 std::string *error) {
    *script = Script();
    Json j;
    std::string why;
    if (!ParseJson(text, &j, &why)) {
        *error = source + ": " + why;
        return false;
    }
    if (!j.is_object()) {
        *error = source + ": a script is a JSON object with \"event\" and \"items\", not a " +
                 JsonType(j);
        return false;
    }
    bool haveEvent = false, haveItems = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &key = it.key();
        const Json &v = it.value();
        if (key == "event") {
            if (!v.is_string() || !CodeFromText(v.get<std::string>(), &script->event)) {
                *error = source + ": \"event\" must be a code of four characters such as \"Wvr \", not " +
                         Snippet(v);
                return false;
            }
            haveEvent = true;
        } else if (key == "showDialog") {
            if (!v.is_boolean()) {
                *error = source + ": \"showDialog\" must be true or false, not " + Snippet(v);
                return false;
            }
            script->showDialog = v.get<bool>();
        } else if (key == "items") {
            if (!ParseItems(v, &script->items, &why)) {
                *error = source + ": " + why;
                return false;
            }
            haveItems = true;
        } else {
            *error = source + ": unknown key " + QuotedKey(key) +
                     " (known: event, showDialog, items)";
            return false;
        }
    }
    if (!haveEvent || !haveItems) {
        *error = source + ": the script lacks \"" + std::string(haveEvent ? "items" : "event") + "\"";
        return false;
    }
    AddMissingItems(&script->items);
    if (!CheckCurveItems(script->items, &why)) {
        *error = source + ": " + why;
        return false;
    }
    return true;
}

std::string FormatScript(const Script &script) {
    // Laid out by hand so that each control point stays on one line.
    std::string items;
    for (const DescriptorItem &item : script.items.items) {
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
            // The floats 0, 0, 12.5, 64 come out as [[0, 0], [12.5, 64]].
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

void ScriptFromCurve(const CurveSettings &settings, uint32_t event, Script *script) {
    *script = Script();
    script->event = event;
    const CurveItems &curve = settings.curve;
    if (curve.hasPoints) {
        std::vector<double> values, times;
        for (const CurvePoint &p : curve.points) {
            values.push_back(p.value);
            times.push_back(p.time);
        }
        script->items.items.push_back(PointListItem(kKeyPoints, values, times));
    }
    if (settings.hasEdge)
        script->items.items.push_back(EnumeratedItem(
            kKeyEdge, kKeyEdge, settings.edge == kEdgeChoiceWrap ? kWrap : kRepeat));
    AddMissingItems(&script->items);
}

bool ScriptFromPoints(const std::string &points, const std::string &edge, uint32_t event,
                      Script *script, std::string *error) {
    CurveSettings settings;
    if (!ParseCurveSettings(points, edge, &settings, error))
        return false;
    ScriptFromCurve(settings, event, script);
    return true;
}
