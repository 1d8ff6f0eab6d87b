// Script files: one recorded filter step as JSON, readable and writable by
// hand.  Schema (every key is required unless marked optional):
//
//   {
//     "event": "Wvr ",              the filter's scripting event code, 4 characters
//     "showDialog": false,          optional (default false): play back with the dialog
//     "items": {                    the settings, under their four-character keys:
//       "WvrP": [[0,1],[20,64],[0,128]],   control points [value, time]: value in grid
//                                          units, -64 to 64 (fractions allowed), time
//                                          the grid row 0 to 128 (the filter keeps its
//                                          whole part); 2 to 50 points, rows rising
//       "UndA": "WrpA",                    uncovered pixels: "WrpA" wrap around,
//                                          "RptE" repeat the edge pixels
//       "WvrS": 0,                         index of the first point of the curve
//       "WvrE": 2                          index of the last point of the curve
//     }
//   }
//
// Items may be left out: the filter keeps the setting of the earlier run for
// each item that is absent, except that points without "WvrS" or "WvrE" mean
// the whole curve (0 and the last index).  Unknown keys, a key given twice
// in one object, wrong types and curves the filter cannot use are refused
// with a message naming the key.
// A script is at most kMaxScriptBytes long and nests at most kMaxScriptDepth
// lists and objects; nothing of its content can make the parser fail other
// than with a message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "CurveItems.h"
#include "Limits.h"
#include "run/DescriptorStore.h"

// The deepest nesting of lists and objects read; a script needs 4.
static const int kMaxScriptDepth = 32;

struct Script {
    uint32_t event = 0;        // e.g. "Wvr "
    bool showDialog = false;
    Descriptor items;          // in file order
};

// Parses and checks a script's text; `source` names it in messages.
bool ParseScript(const std::string &text, const std::string &source, Script *script,
                 std::string *error);

// The script as JSON text (items in descriptor order, whole numbers written
// without a fraction, other doubles so that they read back exactly).
std::string FormatScript(const Script &script);

// Checks the items that describe the curve: 2 to 50 points, values within
// -64..64, times within the grid rising row by row, indices within the list
// (of the points given, else of 50 points at most).  Used for scripts and
// --points; how the indices fit the last run's points is the run's check.
bool CheckCurveItems(const Descriptor &items, std::string *error);

// The settings of a curve and an edge mode a user gave (the points the
// whole curve), for a run that plays them back.
void ScriptFromCurve(const CurveSettings &settings, uint32_t event, Script *script);

// The same from the texts, as the command line takes them: "V,T V,T ..."
// control points and an optional edge mode ("wrap" or "repeat", empty: not
// given).  False with the parser's message.
bool ScriptFromPoints(const std::string &points, const std::string &edge, uint32_t event,
                      Script *script, std::string *error);
