#include "waver/WaverServe.h"

#include <string.h>

#include <algorithm>

#include "curve/CurveParams.h"
#include "module/PropertyList.h"
#include "waver/RunSettings.h"
#include "waver/Script.h"
#include "SettingsFile.h"

namespace {

// The settings this run plays back: a script, inline points, or none (the
// filter then uses the settings block it is handed).
bool LoadPlayback(const Job &job, uint32_t event, Playback *playback, std::string *error) {
    *playback = Playback();
    if (!CheckSettingsSources(job.hasScript, job.curve.curve.hasPoints, job.curve.hasEdge,
                              kJobRecordNames, error))
        return false;
    Script script;
    if (job.hasScript) {
        const std::string name = job.scriptName.empty() ? "the script" : job.scriptName;
        if (!ParseScript(job.script, name, &script, error))
            return false;
        if (script.event != event) {
            *error = name + ": the script is for the event '" + FourCCText(script.event) +
                     "', but the filter's event is '" + FourCCText(event) + "'";
            return false;
        }
    } else if (job.curve.curve.hasPoints || job.curve.hasEdge) {
        ScriptFromCurve(job.curve, event, &script);
    } else {
        return true;
    }
    playback->have = true;
    playback->showDialog = script.showDialog;
    playback->items = script.items;
    return true;
}

bool ReadSettings(const Job &job, std::vector<uint8_t> *block, std::string *note) {
    const std::string name = job.settingsName.empty() ? "the settings file" : job.settingsName;
    const std::vector<uint8_t> bytes(job.settings.begin(), job.settings.end());
    return ParseSettingsFile(bytes, name, block, note) == kSettingsLoaded;
}

// The curve the run will use, checked as the filter will check it (on the
// proxy's grid when the dialog comes first), so that a refusal says which
// rule it breaks and whose fault it is.
bool CheckSettings(const Job &job, const std::vector<uint8_t> &kept, const Playback &playback,
                   std::string *message) {
    const bool dialogFirst = job.dialog || (playback.have && playback.showDialog);
    const int32_t checkedRows = dialogFirst ? 0 : job.hasSelection ? job.selectHeight : job.height;
    RunSettingsCause cause;
    std::string why;
    if (ExplainRunSettings(kept.empty() ? nullptr : kept.data(),
                           playback.have ? &playback.items : nullptr, checkedRows, &why, &cause))
        return true;
    *message = RefusedSettingsMessage(why, cause, job.settingsName,
                                      job.hasScript ? job.scriptName : "--points");
    return false;
}

std::string FormatRecording(uint32_t event, const Descriptor &recorded) {
    Script script;
    script.event = event;
    script.items = recorded;
    return FormatScript(script);
}

// The filter fills only the point slots in use: the others hold whatever
// its memory held.
void TidySettings(std::vector<uint8_t> *block) {
    if (block->size() != sizeof(CurveParams))
        return;
    CurveParams params;
    memcpy(&params, block->data(), sizeof params);
    const int used = std::max(0, std::min<int>(params.pointCount, kMaxPoints));
    for (int i = used; i < kMaxPoints; ++i) {
        params.pointValue[i] = 0;
        params.pointTime[i] = 0;
    }
    memcpy(block->data(), &params, sizeof params);
}

}  // namespace

const FilterRules &WaverServeRules() {
    static const FilterRules rules = {LoadPlayback, ReadSettings, CheckSettings, FormatRecording,
                                      TidySettings};
    return rules;
}
