/*
 * Turns the words after `apply` into an ApplyOptions and prints the same options for the user. One
 * table ties each option to the field it fills, so the parser needs no branch per option, and the
 * usage, man page and completion list what it accepts. Parsing has two phases: a loop stores
 * values as typed, then TakeFiles settles inputs and output and CheckValues reads the texts that
 * have rules into typed fields. The first failure ends it with a message in `error`, and the
 * ApplyOptions may then be partly filled.
 */
#include "cli/Options.h"

#include <sys/stat.h>

#include "CurveItems.h"
#include "Job.h"
#include "Limits.h"
#include "Records.h"
#include "files/Files.h"
#include "image/ImageIo.h"

namespace {

// One option: what the user types, the placeholder of its value (null for a
// switch), its help, and the field it sets.
struct OptionSpec {
    const char *name;
    const char *value;
    const char *help;  // lines after the first are the help's continuation
    // A row sets exactly one of text and flag, and leaves value null just when flag is set: the
    // parser decides by flag, the man page and the completion by value, so the two must agree.
    std::string ApplyOptions::*text;  // where a value goes
    bool ApplyOptions::*flag;         // where a switch goes
};

// Row order is also the order of the usage, the man page and the completion. A new option needs a
// row here and a field in ApplyOptions, plus a check in CheckValues if its text has rules.
const OptionSpec kOptions[] = {
    {"--script", "FILE", "settings from a script file (JSON)", &ApplyOptions::script, nullptr},
    {"--points", "\"V,T V,T ...\"",
     "settings from control points (grid units)",
     &ApplyOptions::points, nullptr},
    {"--edge", "wrap|repeat", "how uncovered pixels are filled", &ApplyOptions::edge, nullptr},
    {"--record", "FILE", "writes the run's settings as a script file", &ApplyOptions::record,
     nullptr},
    {"--select", "X,Y,W,H", "filters this rectangle only", &ApplyOptions::selectText, nullptr},
    {"--mask", "FILE", "grey-level selection mask, same size as IN", &ApplyOptions::mask, nullptr},
    {"--quality", "Q", "1..100 for lossy output formats (JPEG, WebP, HEIF, AVIF)",
     &ApplyOptions::qualityText, nullptr},
    {"--compression", "KIND",
     "a TIFF output's compression: none, lzw, deflate, packbits,\n"
     "zstd, jpeg or fax (black and white only); default: the input\n"
     "TIFF's where it can be written, otherwise deflate",
     &ApplyOptions::compression, nullptr},
    {"--plugin", "FOLDER-OR-MODULE", "where the filter module is", &ApplyOptions::plugin, nullptr},
    {"--out-dir", "DIR", "a batch: every IN is filtered into DIR under its own name",
     &ApplyOptions::outDir, nullptr},
    {"--format", "EXT", "a batch's output format (e.g. png, jpg); default: each input's",
     &ApplyOptions::format, nullptr},
    {"--dialog", nullptr,
     "edit the settings in the filter's dialog first\n"
     "(needs a display; a script's \"showDialog\" does the same)",
     nullptr, &ApplyOptions::dialog},
    {"--quiet", nullptr, "no progress bar", nullptr, &ApplyOptions::quiet},
};

// The help column starts here, as far as the option's own text allows.
const size_t kHelpColumn = 37;

// Only the exact spelling matches, so `--quality=80` is unknown. The result points into the static
// table.
const OptionSpec *FindOption(const std::string &name) {
    for (const OptionSpec &spec : kOptions)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

// One whole number within [low, high]; nothing else may follow it.
bool WholeNumber(const std::string &text, long long low, long long high, long long *value) {
    int64_t v = 0;
    // The range is tested on the 64-bit number, before a caller narrows it; on failure *value
    // stays as it was.
    if (!ParseIntegers(text, &v, 1) || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool TakeSelection(const std::string &text, ApplyOptions *o, std::string *error) {
    // Parsed into a local array first, so a refused text leaves the selection fields untouched.
    int32_t rect[4];
    if (!ParseSelection(text, rect, error))
        return false;
    o->hasSelection = true;
    o->selectX = rect[0];
    o->selectY = rect[1];
    o->selectWidth = rect[2];
    o->selectHeight = rect[3];
    return true;
}

// The files: IN OUT, or a batch's inputs.
bool TakeFiles(const std::vector<std::string> &files, ApplyOptions *o, std::string *error) {
    // The parser refuses empty values, so an empty outDir means --out-dir was not given; that
    // alone chooses between the two forms.
    if (o->outDir.empty()) {
        if (!o->format.empty()) {
            *error = "--format goes with --out-dir; without it OUT's extension chooses the format";
            return false;
        }
        if (files.size() != 2) {
            std::string given;
            for (const std::string &f : files)
                given += (given.empty() ? "" : ", ") + Shown(f);
            *error = "apply takes one input and one output file (several inputs go with --out-dir "
                     "DIR); " +
                     (files.empty() ? std::string("none was given")
                                    : std::to_string(files.size()) +
                                          (files.size() == 1 ? " was given: " : " were given: ") +
                                          given);
            return false;
        }
        struct stat st;
        // An output that does not exist yet passes; only an existing folder is refused here.
        if (stat(files[1].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = Shown(files[1]) + " is a folder: to write into it, give it as --out-dir " +
                     Shown(files[1]) + " before the input";
            return false;
        }
        o->inputs = {files[0]};
        o->output = files[1];
        return true;
    }
    if (files.empty()) {
        *error = "apply --out-dir needs at least one input file";
        return false;
    }
    o->inputs = files;
    // Both `png` and `.png` end up as `.png`; an empty format stays empty, which keeps each
    // input's own.
    if (!o->format.empty() && o->format[0] != '.')
        o->format = "." + o->format;
    return true;
}

// The values that have rules of their own, all checked before any file is
// opened or the host starts.
bool CheckValues(ApplyOptions *o, std::string *error) {
    // Only whether each was given is passed on, so a bad combination is refused before the texts
    // themselves are read.
    if (!CheckSettingsSources(!o->script.empty(), !o->points.empty(), !o->edge.empty(),
                              kOptionNames, error))
        return false;
    if (!ParseCurveSettings(o->points, o->edge, &o->curve, error))
        return false;
    if (!o->selectText.empty() && !TakeSelection(o->selectText, o, error))
        return false;
    long long q = 0;
    if (!o->qualityText.empty()) {
        if (!WholeNumber(o->qualityText, 1, 100, &q)) {
            *error = "--quality wants a whole number from 1 to 100, not \"" + o->qualityText + "\"";
            return false;
        }
        // The cast loses nothing, as q is within 1 to 100; without the option quality keeps its
        // -1.
        o->quality = (int)q;
    }
    if (!o->compression.empty() && !IsTiffCompression(o->compression)) {
        *error = "--compression wants none, lzw, deflate, packbits, zstd, jpeg or fax, not \"" +
                 o->compression + "\"";
        return false;
    }
    return true;
}

}  // namespace

std::string ApplyOptionLines(int indent) {
    std::string lines;
    const std::string margin(indent, ' ');
    for (const OptionSpec &spec : kOptions) {
        std::string head = margin + spec.name + (spec.value ? std::string(" ") + spec.value : "");
        // A head of 19 characters is padded to column 37; one of 37 or more gets two spaces after
        // it instead, so name and help never touch.
        const size_t column = kHelpColumn > head.size() ? kHelpColumn : head.size() + 2;
        const std::string help = spec.help;
        size_t start = 0;
        for (;;) {
            const size_t end = help.find('\n', start);
            head.resize(column, ' ');
            // On the last line end is npos; the oversized length is cut by substr to the rest of
            // the text.
            lines += head + help.substr(start, end - start) + "\n";
            if (end == std::string::npos)
                break;
            // An empty head is padded to the same column on the next turn, which aligns
            // continuation lines under the first.
            head.clear();
            start = end + 1;
        }
    }
    return lines;
}

std::vector<OptionText> ApplyOptionTexts() {
    std::vector<OptionText> texts;
    // Copies pointers only; they stay valid because the table holds string literals.
    for (const OptionSpec &spec : kOptions)
        texts.push_back({spec.name, spec.value, spec.help});
    return texts;
}

std::string ApplyUsage() {
    return "usage: waver apply IN OUT [options]\n"
           "       waver apply --out-dir DIR [--format EXT] IN... [options]\n"
           "options:\n" +
           ApplyOptionLines(2);
}

// Looks at each word before `--` without knowing which are values, so `--record -h` asks for help
// too.
bool AsksForHelp(const std::vector<std::string> &args) {
    for (const std::string &a : args) {
        if (a == "--")
            return false;
        if (a == "--help" || a == "-h")
            return true;
    }
    return false;
}

bool ParseApplyOptions(const std::vector<std::string> &args, ApplyOptions *o, std::string *error) {
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            files.insert(files.end(), args.begin() + i + 1, args.end());
            break;
        }
        // A lone `-` and an empty word are too short to be options and count as files.
        const OptionSpec *spec = a.size() > 1 && a[0] == '-' ? FindOption(a) : nullptr;
        if (!spec && a.size() > 1 && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        }
        if (!spec) {
            files.push_back(a);
            continue;
        }
        // A second value would silently win over the first.
        if (spec->flag ? o->*spec->flag : !(o->*spec->text).empty()) {
            *error = a + " is given twice";
            return false;
        }
        if (spec->flag) {
            o->*spec->flag = true;
        } else if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = a + " needs a value";
            return false;
        } else {
            // Takes the next word whatever it looks like, so `--record --quiet` records to a file
            // named `--quiet`; the increment keeps the loop from reading it again.
            o->*spec->text = args[++i];
        }
    }
    // Files come first: with a wrong file count and a bad --quality, the user is told about the
    // files.
    return TakeFiles(files, o, error) && CheckValues(o, error);
}
