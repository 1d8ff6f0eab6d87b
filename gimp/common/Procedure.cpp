/*
 * Holds the texts both plug-ins register with GIMP and turns a run mode with its two string
 * arguments into a FilterRequest. An interactive run only asks for the dialog; the other kinds
 * have their texts parsed into the request's curve. The plug-ins call RequestFor before they plan
 * the drawable, so a refused request touches no pixels.
 */
#include "Procedure.h"

#include <stdlib.h>

#include "CurveItems.h"

const char kProcedureName[] = "plug-in-waver";
const char kProcedureBlurb[] = "Shift each row sideways along a smooth curve";
const char kProcedureHelp[] =
    "Moves every row of the drawable, or of the selection, sideways by an amount read from a "
    "curve through the control points; uncovered pixels wrap around or repeat the edge.  "
    "Interactively the filter's own settings dialog opens on the drawable's pixels.";
const char kProcedureAuthor[] = "The Waver Project";
const char kProcedureCopyright[] = "Copyright \u00a9 2026 The Waver Project";
const char kProcedureDate[] = "2026";
const char kMenuLabel[] = "_Waver\u2026";
const char kMenuPath[] = "<Image>/Filters/Distorts";
// The star takes in the variants with alpha. Indexed types are left out, and PlanLayer refuses
// them as well.
const char kImageTypes[] = "RGB*, GRAY*";
// In GIMP 3 this is also the name of the config property that the plug-in reads and, after a
// dialog run, empties.
const char kPointsArgument[] = "points";
const char kPointsNick[] = "Points";
const char kPointsHelp[] =
    "Control points \"V,T V,T ...\": values -64..64, rows 0..128 rising, 2 to 50 points "
    "(empty: the last settings)";
const char kPointsDefault[] = "";
const char kEdgeArgument[] = "edge";
const char kEdgeNick[] = "Edge";
const char kEdgeHelp[] =
    "How uncovered pixels are filled: \"wrap\" or \"repeat\" (empty: the last setting)";
const char kEdgeDefault[] = "";

const char kGroupRefused[] =
    "layer groups are not filtered: choose a layer inside the group (or merge the group first)";
const char kIndexedRefused[] =
    "indexed images are not filtered: convert the image to RGB first (Image > Mode > RGB)";

namespace {

// A GIMP procedure takes no script: its runs' settings are the points and
// the edge, or the last ones.
const SettingsSourceNames kArgumentNames = {"a script", kPointsArgument, kEdgeArgument};

}  // namespace

bool RequestFor(RunKind kind, const std::string &points, const std::string &edge,
                FilterRequest *request, std::string *error) {
    *request = FilterRequest();
    if (kind == kRunInteractive) {
        // An empty DISPLAY counts as unset, so the run ends here with a message before any dialog
        // is tried.
        if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
            *error = "the Waver settings dialog needs a display, and DISPLAY is not set";
            return false;
        }
        // Points and edge are ignored here, even when GIMP 3 passes kept values; the caller fills
        // in parentWindow when it sees this flag.
        request->dialog = true;
        return true;
    }
    // Only a script's run must name its points. A last-values run may pass them empty, as GIMP
    // 2.10's does each time, and goes on to the parser.
    if (kind == kRunNonInteractive && points.empty()) {
        *error = "the points are empty: give them as \"V,T V,T ...\"";
        return false;
    }
    return ParseCurveSettings(points, edge, &request->curve, error, kArgumentNames);
}

std::string PlugInMessage(const std::string &text) { return "Waver: " + text; }
