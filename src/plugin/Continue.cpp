// The Continue and Finish phases.
#include "curve/RowOffsets.h"
#include "engine/Band.h"
#include "host/PluginLib.h"
#include "plugin/Phases.h"
#include "scripting/ScriptingParams.h"

static void EmptyRequests(HostParamBlock *host) {
    host->inTileRect.bottom = host->inTileRect.top;
    host->outTileRect.bottom = host->outTileRect.top;
    host->maskTileRect = host->inTileRect;
}

// The settings dialog is not part of this build yet.  A run that asks for it
// (SelParameters, or a playback in play mode 1) ends here as a cancelled
// dialog would end it, with empty requests and dialogPending left set, but
// with a result code of its own so that the host can tell the user why
// nothing was filtered.  The tables and the pool stay for SelFinish.
static void SettingsDialogUnavailable(PluginData *data) {
    EmptyRequests(data->host);
    data->result = kResultDialogUnavailable;
}

void ContinuePhase(PluginData *data) {
    if (data->dialogPending) {
        SettingsDialogUnavailable(data);
        return;
    }
    // The band processing itself refuses to run without its tables and pool
    // (a host that goes on after a failed SelStart).
    ProcessOneBand(data);
}

void FinishPhase(PluginData *data) {
    ReleaseTables(data);
    if (data->threadPool) {
        PIThreadsEndThreads(data->threadPool);
        data->threadPool = 0;
    }
    data->dialogPending = 0;

    HostParamBlock *host = data->host;
    if (!host->paramsHandle)
        return;  // no settings block (the run never got through SelPrepare): nothing to record
    int16_t error = 0;
    UtilWriteDescriptors(data, host->descriptorRecord, host->descriptorContext,
                         WriteScriptingParams, &error);
    data->result = error;
}
