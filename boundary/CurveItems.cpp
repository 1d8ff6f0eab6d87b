#include "CurveItems.h"

#include <math.h>

#include <charconv>

namespace {

// Points are counted from 1 in messages, as a user counts them.
std::string PointName(size_t i) { return "point " + std::to_string(i + 1); }

bool CheckPoints(const std::vector<CurvePoint> &points, std::string *error) {
    const size_t count = points.size();
    if (count < 2 || count > (size_t)kMaxCurvePoints) {
        *error = "the curve has " + std::to_string(count) + (count == 1 ? " point" : " points") +
                 "; it needs 2 to " + std::to_string(kMaxCurvePoints);
        return false;
    }
    double previous = -1;
    for (size_t i = 0; i < count; ++i) {
        const double v = points[i].value, t = points[i].time;
        if (!(fabs(v) <= kMaxCurveValue)) {
            *error = PointName(i) + " has the value " + NumberText(v) +
                     ", outside -64 to 64 grid units";
            return false;
        }
        if (!(t >= 0 && t <= kCurveLastRow)) {
            *error = PointName(i) + " lies at row " + NumberText(t) +
                     ", outside the grid rows 0 to 128";
            return false;
        }
        // The filter keeps rows whole; a fraction would be dropped unseen.
        if (t != floor(t)) {
            *error = PointName(i) + " lies at row " + NumberText(t) +
                     ": rows are whole numbers, 0 to 128";
            return false;
        }
        if (t <= previous) {
            *error = "the rows must rise from point to point: " + PointName(i) + " lies at row " +
                     NumberText(t) + ", " + PointName(i - 1) + " at row " + NumberText(previous);
            return false;
        }
        previous = t;
    }
    return true;
}

// A plain decimal number at p: an optional sign, digits, and an optional
// fraction ("12", "-1.5", ".5").  Hexadecimal, exponents, "inf" and "nan",
// which strtod would take, are not numbers a user writes for a curve.
//
// Numbers are read and written with from_chars and to_chars, never with
// strtod or printf: those follow the process's locale, and a GIMP plug-in
// runs in the user's (a decimal comma in German or French), where strtod
// read "12.5" as 12 and printf wrote "12,5" into the job for the host.
// Returns where it ends, or p when there is none.
const char *DecimalEnd(const char *p) {
    const char *q = p;
    if (*q == '+' || *q == '-')
        ++q;
    int digits = 0;
    while (*q >= '0' && *q <= '9')
        ++q, ++digits;
    if (*q == '.') {
        ++q;
        while (*q >= '0' && *q <= '9')
            ++q, ++digits;
    }
    return digits > 0 ? q : p;
}

// The number at p when it is a plain decimal followed by `stop` (or by the
// end, a space or a tab when stop is 0); false otherwise.
bool ReadDecimal(const char *p, char stop, const char **after, double *v) {
    const char *end = DecimalEnd(p);
    const bool ends = stop ? *end == stop : (*end == '\0' || *end == ' ' || *end == '\t');
    if (end == p || !ends)
        return false;
    // from_chars takes no plus sign; the syntax above has checked the rest.
    const char *first = *p == '+' ? p + 1 : p;
    if (std::from_chars(first, end, *v).ec != std::errc())
        return false;
    *after = end;
    return true;
}

}  // namespace

std::string NumberText(double v) {
    if (floor(v) == v && fabs(v) < 1e15)
        return std::to_string((long long)v);
    // The shortest text that reads back as v.
    char text[40];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ec == std::errc() ? r.ptr : text);
}

bool ParsePointsText(const std::string &text, std::vector<CurvePoint> *points,
                     std::string *error, const char *name) {
    points->clear();
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (p == end || *p == '\0')
            break;
        const char *after;
        CurvePoint point;
        if (!ReadDecimal(p, ',', &after, &point.value)) {
            *error = std::string(name) + ": expected \"value,row\" pairs of plain numbers separated by "
                     "spaces, at \"" + std::string(p) + "\"";
            return false;
        }
        p = after + 1;
        if (!ReadDecimal(p, 0, &after, &point.time)) {
            *error = std::string(name) + ": expected a row (a whole number) after the comma, at \"" +
                     std::string(p) + "\"";
            return false;
        }
        p = after;
        points->push_back(point);
    }
    if (p != end) {
        *error = std::string(name) + ": the text holds a NUL byte";
        return false;
    }
    return true;
}

bool ParseEdgeText(const std::string &text, EdgeChoice *edge, std::string *error,
                   const char *name) {
    if (text == "wrap" || text == "repeat") {
        *edge = text == "wrap" ? kEdgeChoiceWrap : kEdgeChoiceRepeat;
        return true;
    }
    *error = std::string(name) + " must be wrap or repeat, not \"" + text + "\"";
    return false;
}

bool CheckCurveItems(const CurveItems &items, std::string *error) {
    if (items.hasPoints && !CheckPoints(items.points, error))
        return false;
    // Without points the indices refer to the last run's curve, which the
    // run checks; here they must fit a curve of at most 50 points.
    const int64_t count = items.hasPoints ? (int64_t)items.points.size() : kMaxCurvePoints;
    const std::string list = items.hasPoints
                                 ? "the " + std::to_string(count) + " points given"
                                 : "a curve of at most " + std::to_string(kMaxCurvePoints) + " points";
    // At least one point must follow the first, hence count - 2: with 4 points the start is 0 to 2
    // and the end 1 to 3.
    if (items.hasStart && (items.start < 0 || items.start > count - 2)) {
        *error = "the first curve point index WvrS = " + std::to_string(items.start) +
                 " is outside the point list: with " + list + " it is 0 to " +
                 std::to_string(count - 2);
        return false;
    }
    if (items.hasEnd && (items.end < 1 || items.end > count - 1)) {
        *error = "the last curve point index WvrE = " + std::to_string(items.end) +
                 " is outside the point list: with " + list + " it is 1 to " +
                 std::to_string(count - 1);
        return false;
    }
    // Each index can be in range while the pair is not: with 4 points, start 2 and end 1 pass both
    // tests above.
    if (items.hasStart && items.hasEnd && items.start >= items.end) {
        *error = "the first curve point index (WvrS " + std::to_string(items.start) +
                 ") must lie below the last (WvrE " + std::to_string(items.end) + ")";
        return false;
    }
    return true;
}

bool ParseCommandLineCurve(const std::string &points, const std::string &edge, CurveItems *items,
                           bool *hasEdge, EdgeChoice *mode, std::string *error,
                           const SettingsSourceNames &names) {
    *items = CurveItems();
    *hasEdge = !edge.empty();
    if (*hasEdge && !ParseEdgeText(edge, mode, error, names.edge))
        return false;
    if (points.empty())
        return true;
    if (!ParsePointsText(points, &items->points, error, names.points))
        return false;
    // The points given are the whole curve: the first point to the last.
    items->hasPoints = items->hasStart = items->hasEnd = true;
    items->start = 0;
    items->end = (int64_t)items->points.size() - 1;
    if (!CheckCurveItems(*items, error)) {
        *error = std::string(names.points) + ": " + *error;
        return false;
    }
    return true;
}

bool ParseCurveSettings(const std::string &points, const std::string &edge, CurveSettings *settings,
                        std::string *error, const SettingsSourceNames &names) {
    *settings = CurveSettings();
    return ParseCommandLineCurve(points, edge, &settings->curve, &settings->hasEdge,
                                 &settings->edge, error, names);
}

namespace {

// A number as a plain decimal (no exponent, which the points' syntax does
// not take) with as few fraction digits as read back exactly.
std::string PlainNumberText(double v) {
    if (floor(v) == v && fabs(v) < 1e15)
        return std::to_string((long long)v);
    // The shortest fixed-point text that reads back as v.  A value within
    // the grid needs at most a few hundred digits: the smallest double's
    // shortest form that reads back ends near the 324th decimal.
    char text[400];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
    return std::string(text, r.ec == std::errc() ? r.ptr : text);
}

}  // namespace

std::string FormatPointsText(const std::vector<CurvePoint> &points) {
    std::string text;
    for (const CurvePoint &p : points) {
        if (!text.empty())
            text += ' ';
        text += PlainNumberText(p.value) + "," + PlainNumberText(p.time);
    }
    return text;
}

const char *EdgeText(EdgeChoice edge) { return edge == kEdgeChoiceWrap ? "wrap" : "repeat"; }
