#include "apply/OutputPlan.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "Limits.h"
#include "files/Files.h"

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

}  // namespace

void ListInputs(RunPlan &plan) {
    const ApplyOptions &o = plan.o;
    for (const std::string &input : o.inputs)
        plan.inputs.push_back({"the input", input});
    if (!o.mask.empty())
        plan.inputs.push_back({"the mask", o.mask});
    if (!o.script.empty())
        plan.inputs.push_back({"the script", o.script});
    for (const std::string &m : ModuleFiles(o.plugin.empty() ? WAVER_PLUGIN_FOLDER : o.plugin))
        plan.inputs.push_back({"the filter module", m});
}

bool CheckOutput(const RunPlan &plan, const std::string &output, std::string *suffix,
                 std::string *error) {
    bool lossy = false;
    if (!OutputFormat(output, suffix, &lossy, error))
        return false;
    if (plan.o.quality >= 0 && !lossy) {
        *error = "--quality applies to lossy formats (JPEG, WebP, HEIF, AVIF), not to " + output;
        return false;
    }
    if (!CheckWritableTarget(output, error) ||
        !CheckCollisions(plan.knownInputs, {{"the output", output}}, error))
        return false;
    return plan.o.record.empty() ||
           CheckCollisions(std::vector<NamedFile>(),
                           {{"the record", plan.o.record}, {"the output", output}}, error);
}

bool CheckRun(RunPlan &plan, std::string *error) {
    const ApplyOptions &o = plan.o;
    if (plan.batch && !CheckOutFolder(o.outDir, error))
        return false;
    if (!o.record.empty()) {
        if (!CheckWritableTarget(o.record, error) ||
            !CheckCollisions(plan.inputs, {{"the record", o.record}}, error))
            return false;
        if (!plan.batch &&
            !CheckCollisions(std::vector<NamedFile>(),
                             {{"the output", o.output}, {"the record", o.record}}, error))
            return false;
    }
    // A single file's output problems are the run's: refuse them before
    // anything starts.
    std::string suffix;
    if (!plan.batch && !CheckOutput(plan, o.output, &suffix, error))
        return false;
    return o.script.empty() ||
           ReadSmallFile(o.script, kMaxScriptBytes, "the script", &plan.script, error);
}

// Each output is identified once and looked up among the earlier ones, as
// the same existing file or the same place for a new one.
void AssignOutputs(RunPlan &plan) {
    std::map<std::pair<dev_t, ino_t>, size_t> byFile;
    std::map<std::string, size_t> byPlace;
    for (size_t i = 0; i < plan.o.inputs.size(); ++i) {
        const std::string output =
            plan.batch ? BatchOutput(plan.o, plan.o.inputs[i]) : plan.o.output;
        const FileId id = IdentifyFile(output);
        const std::string place = AbsoluteTarget(output);
        auto file = id.exists ? byFile.find({id.device, id.inode}) : byFile.end();
        auto same = byPlace.find(place);
        std::string claimed;
        if (file != byFile.end() || same != byPlace.end()) {
            const size_t j = file != byFile.end() ? file->second : same->second;
            claimed = Shown(output) + " is the output of an earlier input too (" +
                      Shown(plan.o.inputs[j]) +
                      "); rename one of them";
        } else {
            if (id.exists)
                byFile[{id.device, id.inode}] = i;
            byPlace[place] = i;
        }
        plan.outputs.push_back(output);
        plan.sharedOutput.push_back(claimed);
    }
}
