// The curve as a user writes it (a script's items, or --points and --edge on
// the command line), and the rules it must follow before it is handed to
// the filter.  Both processes check a user's curve with this code: the
// front end before any file is opened, the host for a script it parses.
//
// The filter's own validation stays the judge of the settings a run ends up
// with (a script may leave items out, which then come from the last run);
// these rules only refuse what no run could use.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Up to this many control points; a curve needs at least 2.
static const int kMaxCurvePoints = 50;
// A point's value, in grid units either way.
static const double kMaxCurveValue = 64.0;
// The grid's rows are 0 to this.
static const double kCurveLastRow = 128.0;

struct CurvePoint {
    double value = 0;  // grid units, -64..64 (fractions allowed)
    double time = 0;   // grid row, 0..128, a whole number once checked
};

// What a script or the command line says of the curve; every part may be
// absent (the last run's setting then stays).
struct CurveItems {
    bool hasPoints = false;
    std::vector<CurvePoint> points;
    bool hasStart = false, hasEnd = false;
    int64_t start = 0, end = 0;  // indices of the curve's first and last point
};

// A number as messages show it: whole numbers without a fraction, others
// with as few digits as read back exactly.
std::string NumberText(double v);

enum EdgeChoice { kEdgeChoiceWrap, kEdgeChoiceRepeat };

// What messages call the settings' sources: the command line's options,
// the records of a job, or the arguments a GIMP plug-in passes them in.
struct SettingsSourceNames {
    const char *script, *points, *edge;
};
static const SettingsSourceNames kOptionNames = {"--script", "--points", "--edge"};
static const SettingsSourceNames kJobRecordNames = {"a script", "points", "an edge mode"};

// "V,T V,T ...": value,row pairs of plain decimal numbers separated by
// spaces or tabs.  False with a message beginning "--points: " (the name
// given) when the text is not such a list.
bool ParsePointsText(const std::string &text, std::vector<CurvePoint> *points,
                     std::string *error, const char *name = kOptionNames.points);

// "wrap" or "repeat"; false with a message beginning "--edge " (the name
// given).
bool ParseEdgeText(const std::string &text, EdgeChoice *edge, std::string *error,
                   const char *name = kOptionNames.edge);

// The rules: 2 to 50 points, values within -64..64, rows whole, within the
// grid and rising, indices within the list (of the
// points given, else of a curve of at most 50 points) with the first below
// the last.  False with a message naming the rule that is broken.
bool CheckCurveItems(const CurveItems &items, std::string *error);

// The curve given on the command line: the points as the whole curve, and
// the edge mode.  Either text may be empty (not given).  Checks the syntax
// and the rules; false with a message that names the option (or the
// argument: `names`).
bool ParseCommandLineCurve(const std::string &points, const std::string &edge, CurveItems *items,
                           bool *hasEdge, EdgeChoice *mode, std::string *error,
                           const SettingsSourceNames &names = kOptionNames);

// The curve and the edge mode as a user gave them (the points and the edge
// texts of the command line or of a GIMP procedure), parsed and checked
// once: this is what travels to the host, not the texts.
struct CurveSettings {
    CurveItems curve;  // curve.hasPoints: points were given, the whole curve
    bool hasEdge = false;
    EdgeChoice edge = kEdgeChoiceWrap;
};

// ParseCommandLineCurve into CurveSettings.
bool ParseCurveSettings(const std::string &points, const std::string &edge, CurveSettings *settings,
                        std::string *error, const SettingsSourceNames &names = kOptionNames);

// The points as ParsePointsText reads them back exactly: "V,T V,T ...",
// plain decimals.
std::string FormatPointsText(const std::vector<CurvePoint> &points);
// "wrap" or "repeat".
const char *EdgeText(EdgeChoice edge);
