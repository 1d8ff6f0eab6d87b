#include "plugin/EntryPoint.h"

#include "host/PluginLib.h"
#include "plugin/Phases.h"

// Creates PluginData in an empty slot.  Only dialogPending and the two buffer
// pointers are set; every other field is written by the phase that needs it.
static PluginData *CreatePluginData(intptr_t *dataSlot) {
    PluginData *data = (PluginData *)NewPtr((int32_t)sizeof(PluginData));
    *dataSlot = (intptr_t)data;
    if (!data)
        return nullptr;
    data->dialogPending = 0;
    data->rowOffsets = nullptr;
    data->sourceMap = nullptr;
    return data;
}

void RunEntryPoint(int16_t selector, void *block, intptr_t *dataSlot, int16_t *result,
                   AboutBoxProc showAbout) {
    PluginData *data = (PluginData *)*dataSlot;
    if (!data) {
        data = CreatePluginData(dataSlot);
        if (!data) {
            *result = kResultNoMemory;  // the slot stays 0, so the next call retries
            return;
        }
    }
    data->host = (HostParamBlock *)block;
    data->result = kResultOk;

    switch (selector) {
    case kSelAbout:
        // The dialog's end code is not looked at: About always reports success.
        showAbout((const AboutRecord *)block);
        break;
    case kSelParameters:
        data->dialogPending = 1;
        RunPhase(data, selector);
        break;
    case kSelPrepare:
    case kSelStart:
    case kSelContinue:
    case kSelFinish:
        RunPhase(data, selector);
        break;
    default:
        data->result = kResultBadSelector;
        break;
    }
    *result = data->result;
}
