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

DialogRunner gDialogRunner = nullptr;

// Without a dialog runner (the phases alone, as the tests drive them) a run
// that asks for the dialog ends as a cancelled dialog would end it, with
// empty requests and dialogPending left set, but with a result code of its
// own so that a host can tell why nothing was filtered.  The tables and the
// pool stay for SelFinish.
static void SettingsDialogUnavailable(PluginData *data) {
    EmptyRequests(data->host);
    data->result = kResultDialogUnavailable;
}

// The user cancelled or closed the dialog (or it could not be created): no
// more pixels, and result 1 ends the run without a message.
static void DialogCancelled(PluginData *data) {
    EmptyRequests(data->host);
    data->result = kResultStop;
}

// The user accepted: the run goes on over the whole area at full size with
// the stored settings.  The source request covers the whole area for the
// first band, the destination request one band; a mask asked for in SelStart
// now covers the whole area too, an empty mask request stays empty.  The
// tables are rebuilt for the area; no pixels are processed in this call.
static void DialogAccepted(PluginData *data) {
    HostParamBlock *host = data->host;
    host->maskSampleRate = kFixedOne;
    host->inSampleRate = kFixedOne;
    host->inTileRect = host->areaRect;
    host->outTileRect = host->inTileRect;
    host->outTileRect.bottom = (int16_t)(host->outTileRect.top + data->rowsPerBand);
    if (!EmptyRect(&host->maskTileRect))
        host->maskTileRect = host->inTileRect;
    data->dialogPending = 0;
    ReleaseTables(data);
    ApplyGeometry(data);
    AllocateTables(data);  // -108 on failure
}

void ContinuePhase(PluginData *data) {
    if (data->dialogPending) {
        if (!gDialogRunner)
            SettingsDialogUnavailable(data);
        else if (gDialogRunner(data))
            DialogAccepted(data);
        else
            DialogCancelled(data);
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
