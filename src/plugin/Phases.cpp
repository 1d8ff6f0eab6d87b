/*
 * Routes a selector to its phase, relying on RunEntryPoint to have set data->host and reset
 * data->result beforehand.
 */
#include "plugin/Phases.h"

void RunPhase(PluginData *data, int16_t selector) {
    switch (selector) {
    case kSelParameters:
        ParametersPhase(data);
        break;
    case kSelPrepare:
        PreparePhase(data);
        break;
    case kSelStart:
        StartPhase(data);
        break;
    case kSelContinue:
        ContinuePhase(data);
        break;
    case kSelFinish:
        FinishPhase(data);
        break;
    default:
        // kSelAbout would land here too, but RunEntryPoint answers it without calling RunPhase.
        data->result = kResultBadSelector;
        break;
    }
}
