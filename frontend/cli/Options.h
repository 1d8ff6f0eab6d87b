// The apply command's options, as the user types them.
#pragma once

#include <string>
#include <vector>

struct ApplyOptions {
    std::vector<std::string> inputs;  // one, or a batch's with --out-dir
    std::string output;               // without --out-dir
    std::string outDir, format;       // a batch: where, and in which format ("" keeps each input's)
    std::string script, points, edge, record, mask, plugin;
    bool hasSelection = false;
    int selectX = 0, selectY = 0, selectWidth = 0, selectHeight = 0;
    int quality = -1;  // -1: the format's default
    bool quiet = false;
    bool dialog = false;
};

extern const char kApplyUsage[];

// Reads the arguments after "apply"; false with a message for the user.
// Either IN OUT, or --out-dir DIR with any number of inputs.
bool ParseApplyOptions(const std::vector<std::string> &args, ApplyOptions *o, std::string *error);
