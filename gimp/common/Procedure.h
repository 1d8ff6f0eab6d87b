// What both GIMPs' plug-ins declare and decide alike: the procedure's name,
// its texts and arguments, and what each run mode asks of a run.
#pragma once

#include <string>

#include "FilterRun.h"

extern const char kProcedureName[];   // plug-in-waver
extern const char kProcedureBlurb[];  // one line, the procedure browser's title
extern const char kProcedureHelp[];
extern const char kProcedureAuthor[];
extern const char kProcedureCopyright[];
extern const char kProcedureDate[];
extern const char kMenuLabel[];       // with a mnemonic: GIMP 3 shows it, 2.10 strips it
extern const char kMenuPath[];
extern const char kImageTypes[];
// The two arguments after the image and the drawable(s), both strings.
extern const char kPointsArgument[], kPointsNick[], kPointsHelp[], kPointsDefault[];
extern const char kEdgeArgument[], kEdgeNick[], kEdgeHelp[], kEdgeDefault[];

// Why a drawable is not filtered, before anything starts.
extern const char kGroupRefused[];
extern const char kIndexedRefused[];

enum RunKind {
    kRunInteractive,     // the filter's own dialog, on the last settings
    kRunNonInteractive,  // the points (required) and the edge as given
    kRunLastValues,      // the points and edge given, else the last settings
};

// The run the mode and the arguments ask for.  The texts are checked here,
// in the plug-in, so a wrong one is refused before anything starts, with
// a message naming GIMP's arguments; false with it.
bool RequestFor(RunKind kind, const std::string &points, const std::string &edge,
                FilterRequest *request, std::string *error);

// GIMP gives a plug-in the image window it was started from (a menu run)
// but none to a script's call: then the dialog goes with the first image
// window there is.  Display numbers start at 1; GIMP counts them up.
static const int kDisplaysScanned = 256;

// "Waver: " and the text, as every message of the plug-in begins.
std::string PlugInMessage(const std::string &text);
