#include "cli/Options.h"

#include "Records.h"

const char kApplyUsage[] =
    "usage: waver apply IN OUT [--script FILE | --points \"V,T V,T ...\"] [--edge wrap|repeat]\n"
    "       waver apply --out-dir DIR [--format EXT] IN... [the same options]\n"
    "                   [--record FILE] [--select X,Y,W,H] [--mask FILE] [--quality Q]\n"
    "                   [--plugin FOLDER-OR-MODULE] [--dialog] [--quiet]\n";

namespace {

// One whole number within [low, high]; nothing else may follow it.
bool WholeNumber(const std::string &text, long long low, long long high, long long *value) {
    int64_t v = 0;
    if (!ParseIntegers(text, &v, 1) || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool ParseSelection(const std::string &text, ApplyOptions *o, std::string *error) {
    long long n[4];
    size_t start = 0;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        const size_t comma = i < 3 ? text.find(',', start) : text.size();
        ok = comma != std::string::npos &&
             WholeNumber(text.substr(start, comma - start), i < 2 ? 0 : 1, 32767, &n[i]);
        start = comma + 1;
    }
    if (!ok || n[0] + n[2] > 32767 || n[1] + n[3] > 32767) {
        *error = "--select wants X,Y,W,H: a rectangle's left, top, width and height in pixels, "
                 "whole numbers with X + W and Y + H at most 32767 and W, H at least 1, not \"" +
                 text + "\"";
        return false;
    }
    o->hasSelection = true;
    o->selectX = (int)n[0];
    o->selectY = (int)n[1];
    o->selectWidth = (int)n[2];
    o->selectHeight = (int)n[3];
    return true;
}

}  // namespace

bool ParseApplyOptions(const std::vector<std::string> &args, ApplyOptions *o, std::string *error) {
    std::vector<std::string> files;
    std::string select, quality;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::string *target = nullptr;
        if (a == "--script") target = &o->script;
        else if (a == "--points") target = &o->points;
        else if (a == "--edge") target = &o->edge;
        else if (a == "--record") target = &o->record;
        else if (a == "--select") target = &select;
        else if (a == "--mask") target = &o->mask;
        else if (a == "--plugin") target = &o->plugin;
        else if (a == "--quality") target = &quality;
        else if (a == "--out-dir") target = &o->outDir;
        else if (a == "--format") target = &o->format;
        else if (a == "--quiet") { o->quiet = true; continue; }
        else if (a == "--dialog") { o->dialog = true; continue; }
        else if (a == "--") { files.insert(files.end(), args.begin() + i + 1, args.end()); break; }
        else if (a.size() > 1 && a[0] == '-') { *error = "unknown option " + a; return false; }
        else { files.push_back(a); continue; }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = a + " needs a value";
            return false;
        }
        *target = args[++i];
    }
    if (o->outDir.empty()) {
        if (!o->format.empty()) {
            *error = "--format goes with --out-dir; without it OUT's extension chooses the format";
            return false;
        }
        if (files.size() != 2) {
            *error = "apply needs an input and an output file (or --out-dir DIR and inputs)";
            return false;
        }
        o->inputs = {files[0]};
        o->output = files[1];
    } else {
        if (files.empty()) {
            *error = "apply --out-dir needs at least one input file";
            return false;
        }
        o->inputs = files;
        if (!o->format.empty() && o->format[0] != '.')
            o->format = "." + o->format;
    }
    if (!o->script.empty() && (!o->points.empty() || !o->edge.empty())) {
        *error = "--script cannot be combined with --points or --edge";
        return false;
    }
    if (!select.empty() && !ParseSelection(select, o, error))
        return false;
    long long q = 0;
    if (!quality.empty()) {
        if (!WholeNumber(quality, 1, 100, &q)) {
            *error = "--quality wants a whole number from 1 to 100, not \"" + quality + "\"";
            return false;
        }
        o->quality = (int)q;
    }
    return true;
}
