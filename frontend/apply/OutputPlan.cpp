#include "apply/OutputPlan.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "Limits.h"
#include "files/Files.h"
#include "files/Places.h"

namespace {

// The output of an input in a batch: the folder, the input's name, and the
// format's extension where --format names one.
std::string BatchOutput(const ApplyOptions &o, const std::string &input) {
    std::string name = NameOf(input);
    if (!o.format.empty()) {
        const size_t dot = name.find_last_of('.');
        name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + o.format;
    }
    return o.outDir + "/" + name;
}

bool CheckOutFolder(const std::string &folder, std::string *error) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "--out-dir " + Shown(folder) + ": is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = "--out-dir " + Shown(folder) + ": cannot write in it: " + SystemReason(errno);
        return false;
    }
    return true;
}

// The output's temporary file is named after it: a name that fits its
// folder but not with the temporary's additions would fail only once the
// image is filtered.
bool CheckNameFits(const std::string &output, std::string *error) {
    const long most = pathconf(FolderOf(output).c_str(), _PC_NAME_MAX);
    const size_t limit = most > 0 ? (size_t)most : 255;
    const size_t longest = LongestTemporaryName(output);
    if (longest <= limit)
        return true;
    *error = Shown(output) + ": its name is too long for the temporary file it is written to (" +
             std::to_string(NameOf(output).size()) + " characters; at most " +
             std::to_string(NameOf(output).size() - (longest - limit)) + " here)";
    return false;
}

}  // namespace

void ListInputs(RunPlan &plan) {
    const ApplyOptions &o = plan.o;
    for (const std::string &input : o.inputs)
        plan.inputs.push_back({"the input", input});
    if (!o.mask.empty())
        plan.inputs.push_back({"the mask", o.mask});
    if (!o.script.empty())
        plan.inputs.push_back({"the script", o.script});
    for (const std::string &m : ModuleFiles(o.plugin.empty() ? Parts().modules : o.plugin))
        plan.inputs.push_back({"the filter module", m});
}

namespace {

// The output's format, and the options that must suit it.
bool CheckFormat(const RunPlan &plan, const std::string &output, std::string *suffix,
                 std::string *error) {
    bool lossy = false;
    if (!OutputFormat(output, suffix, &lossy, error))
        return false;
    if (plan.o.quality >= 0 && !lossy && !(*suffix == ".tif" && plan.o.compression == "jpeg")) {
        *error = "--quality applies to lossy formats (JPEG, WebP, HEIF, AVIF, TIFF with "
                 "--compression jpeg), not to " + output;
        return false;
    }
    if (!plan.o.compression.empty() && *suffix != ".tif") {
        *error = "--compression applies to TIFF output, not to " + output;
        return false;
    }
    return true;
}

// A batch's command line faults: a --format this program does not write
// (or that its options do not suit), and an --out-dir where an output
// would replace its own input.
bool CheckBatchCommand(const RunPlan &plan, std::string *error) {
    const ApplyOptions &o = plan.o;
    std::string suffix;
    if (!o.format.empty() && !o.inputs.empty() &&
        !CheckFormat(plan, BatchOutput(o, o.inputs[0]), &suffix, error))
        return false;
    for (const std::string &input : o.inputs) {
        const std::string output = BatchOutput(o, input);
        if (SameFile(IdentifyFile(input), IdentifyFile(output))) {
            *error = "the output " + Shown(output) + " would replace the input " + Shown(input) +
                     "; choose another --out-dir or a --format";
            return false;
        }
    }
    return true;
}

}  // namespace

bool CheckOutput(const RunPlan &plan, const std::string &output, std::string *suffix,
                 std::string *error, int *code) {
    int usage = 2;
    if (!code)
        code = &usage;
    *code = 2;
    if (!CheckFormat(plan, output, suffix, error))
        return false;
    if (!CheckCollisions(plan.knownInputs, {{"the output", output}}, error))
        return false;
    if (!plan.o.record.empty() &&
        !CheckCollisions(std::vector<NamedFile>(),
                         {{"the record", plan.o.record}, {"the output", output}}, error))
        return false;
    if (!CheckNameFits(output, error))
        return false;
    *code = 1;
    return CheckWritableTarget(output, error);
}

bool CheckRun(RunPlan &plan, std::string *error, int *code) {
    const ApplyOptions &o = plan.o;
    // What is on disk (a folder missing or not writable, a script that
    // cannot be read) is 1.
    *code = 1;
    if (plan.batch && !CheckOutFolder(o.outDir, error))
        return false;
    *code = 2;
    if (plan.batch && !CheckBatchCommand(plan, error))
        return false;
    if (!o.record.empty()) {
        if (!CheckCollisions(plan.inputs, {{"the record", o.record}}, error))
            return false;
        if (!plan.batch &&
            !CheckCollisions(std::vector<NamedFile>(),
                             {{"the output", o.output}, {"the record", o.record}}, error))
            return false;
        *code = 1;
        if (!CheckWritableTarget(o.record, error))
            return false;
    }
    // A single file's output problems are the run's: refuse them before
    // anything starts.
    std::string suffix;
    if (!plan.batch && !CheckOutput(plan, o.output, &suffix, error, code))
        return false;
    *code = 1;
    if (plan.scriptError.empty())
        return true;
    *error = plan.scriptError;
    return false;
}

void ReadScript(RunPlan &plan) {
    if (!plan.o.script.empty())
        ReadSmallFile(plan.o.script, kMaxScriptBytes, "the script", &plan.script,
                      &plan.scriptError);
}

// Each output is identified once and looked up among the earlier ones, as
// the same existing file or the same place for a new one.  An output goes
// to the first input that can be opened: one that cannot ("a.kml") fails
// with its own reason and leaves the name to the next ("a.png").
void AssignOutputs(RunPlan &plan) {
    std::map<std::pair<dev_t, ino_t>, size_t> byFile;
    std::map<std::string, size_t> byPlace;
    std::map<size_t, bool> opens;  // of the inputs that hold a claimed name
    const auto Opens = [&](size_t j) {
        auto known = opens.find(j);
        if (known != opens.end())
            return known->second;
        InputImage header;
        std::string unused;
        return opens[j] = OpenImage(plan.o.inputs[j], "", &header, &unused);
    };
    for (size_t i = 0; i < plan.o.inputs.size(); ++i) {
        const std::string output =
            plan.batch ? BatchOutput(plan.o, plan.o.inputs[i]) : plan.o.output;
        const FileId id = IdentifyFile(output);
        const std::string place = AbsoluteTarget(output);
        auto file = id.exists ? byFile.find({id.device, id.inode}) : byFile.end();
        auto same = byPlace.find(place);
        const auto Take = [&] {
            if (id.exists)
                byFile[{id.device, id.inode}] = i;
            byPlace[place] = i;
        };
        std::string claimed;
        if (file == byFile.end() && same == byPlace.end()) {
            Take();
        } else {
            const size_t j = file != byFile.end() ? file->second : same->second;
            if (!Opens(j))
                Take();
            else if (Opens(i))
                claimed = Shown(plan.o.inputs[i]) + ": its output " + Shown(output) +
                          " is the output of " + Shown(plan.o.inputs[j]) +
                          " too; rename one of them";
        }
        plan.outputs.push_back(output);
        plan.sharedOutput.push_back(claimed);
    }
}
