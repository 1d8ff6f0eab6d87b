// The apply command's options, as the user types them, declared once in a
// table (Options.cpp) that drives both the parser and the usage texts.
#pragma once

#include <string>
#include <vector>

#include "CurveItems.h"

struct ApplyOptions {
    std::vector<std::string> inputs;  // one, or a batch's with --out-dir
    std::string output;               // without --out-dir
    std::string outDir, format;       // a batch: where, and in which format ("" keeps each input's)
    std::string script, points, edge, record, mask, plugin;
    std::string selectText, qualityText;  // as typed; read into the fields below
    CurveSettings curve;  // --points and --edge as read
    bool hasSelection = false;
    int selectX = 0, selectY = 0, selectWidth = 0, selectHeight = 0;
    int quality = -1;  // -1: the format's default
    std::string compression;  // a TIFF output's: "" keeps the input's (or a lossless default)
    bool quiet = false;
    bool dialog = false;
};

// `waver apply`'s usage: its two forms and every option with its help.
std::string ApplyUsage();

// The options' lines of a usage text, each indented by `indent` spaces.
std::string ApplyOptionLines(int indent);

// Whether the arguments after "apply" ask for its usage (--help or -h
// before any "--").
bool AsksForHelp(const std::vector<std::string> &args);

// The line after a refused command line, instead of the whole usage.
const char kApplyHelpHint[] = "run 'waver apply --help' for its options";

// One option of the table as the user sees it: its name, the placeholder
// of its value (null for a switch) and its help (lines after the first
// continue it), for the man page and the completion (cli/Pages.cpp).
struct OptionText {
    const char *name;
    const char *value;
    const char *help;
};
std::vector<OptionText> ApplyOptionTexts();

// Reads the arguments after "apply" and checks every option's value,
// --points and --edge by the curve rules the host applies too; false with a
// message for the user that names the option.  Either IN OUT, or --out-dir
// DIR with any number of inputs; "--" ends the options (a file may then
// begin with '-'); an option given twice is refused.  Opens no file.
bool ParseApplyOptions(const std::vector<std::string> &args, ApplyOptions *o, std::string *error);
