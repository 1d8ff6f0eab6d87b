// The Parameters and Prepare phases.
#include <limits.h>

#include "curve/CurveParams.h"
#include "host/PluginLib.h"
#include "plugin/Phases.h"
#include "plugin/SystemQueries.h"
#include "scripting/ScriptingParams.h"

enum {
    kProxyMaxSize = 90,        // pixels, both ways
    kBandDialogUnits = 90,     // vertical dialog units a band spans
    kDialogUnitsPerBase = 8,   // vertical dialog units per base unit height
    kBufferAllowance = 20000,  // bytes on top of the SourceMap
};

// Creates the settings block with the defaults when the host holds none.
// Returns false when it could not be had (result is then -108).
static bool EnsureCurveParams(PluginData *data) {
    HostParamBlock *host = data->host;
    if (host->paramsHandle)
        return true;
    host->paramsHandle = NewHandle((int32_t)sizeof(CurveParams));
    if (!host->paramsHandle) {
        data->result = kResultNoMemory;
        return false;
    }
    WriteDefaultCurveParams(CurveParamsOf(data));
    return true;
}

void ParametersPhase(PluginData *data) {
    if (!EnsureCurveParams(data))
        return;
    HostParamBlock *host = data->host;
    if (!CheckProxiesSupported(host->proxySupportInfo)) {
        data->result = kResultStop;
        return;
    }
    if (host->featureLevel < 1)
        data->result = kResultMissingService;
}

int32_t RowsPerBand(int32_t baseUnitHeight, int32_t areaHeight) {
    int32_t rows = baseUnitHeight * kBandDialogUnits / kDialogUnitsPerBase;
    // A band of no rows would never move the requests on, and the host would
    // call forever; a system that reports no base unit height gets bands of
    // one row.
    if (rows < 1)
        rows = 1;
    return rows > areaHeight ? areaHeight : rows;
}

int32_t BufferSpace(int32_t rowsPerBand, int32_t width) {
    // Formed in 64 bits: an estimate beyond the 32-bit range is stated as the
    // largest value rather than wrapped into a small or negative one.
    const int64_t bytes = ((int64_t)rowsPerBand + 2) * width * 4 + kBufferAllowance;
    return bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes;
}

void PreparePhase(PluginData *data) {
    HostParamBlock *host = data->host;
    data->threadPool = 0;
    if (!host->paramsHandle) {
        // The host skipped SelParameters.  The checks' outcome does not stop
        // the run: the descriptor reading's error replaces it below.
        ParametersPhase(data);
        if (!host->paramsHandle) {
            data->result = kResultNoMemory;
            return;
        }
    }

    int16_t error = 0;
    UtilReadDescriptors(data, host->descriptorRecord, host->descriptorContext,
                        ReadScriptingParams, &error);
    data->result = error;
    if (error != 0)
        return;

    if (data->dialogPending) {
        CalcProxyRect(kProxyMaxSize, kProxyMaxSize, &host->areaRect, &host->outTileRect,
                      &host->inSampleRate);
        host->inTileRect = host->outTileRect;
    }

    // Both describe the whole area, also while the dialog is pending.
    data->height = RectHeight(host->areaRect);
    data->width = RectWidth(host->areaRect);
    data->rowsPerBand = RowsPerBand(DialogBaseUnitHeight(), data->height);
    host->bufferSpace = BufferSpace(data->rowsPerBand, data->width);
}
