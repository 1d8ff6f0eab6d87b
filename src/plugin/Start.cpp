// The Start phase and the working geometry.
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"
#include "engine/Band.h"
#include "host/PluginLib.h"
#include "plugin/Phases.h"

enum {
    kPadding = -2,                           // padding request for all three buffers
    kBandJobBytes = (int32_t)sizeof(BandJob),  // one pool thread's parameter block
};

void ApplyGeometry(PluginData *data) {
    const HostParamBlock *host = data->host;
    const Rect16 &rect = data->dialogPending ? host->outTileRect : host->areaRect;
    data->height = RectHeight(rect);
    data->width = RectWidth(rect);
    data->widthFixed = (int32_t)((uint32_t)data->width << 16);
}

// The first band of the whole area, for source and destination alike.  With
// the dialog pending both already hold the proxy.
static void RequestFirstBand(PluginData *data) {
    HostParamBlock *host = data->host;
    if (data->dialogPending)
        return;
    host->inTileRect = host->areaRect;
    host->inTileRect.bottom = (int16_t)(host->inTileRect.top + data->rowsPerBand);
    host->outTileRect = host->inTileRect;
}

static void RequestMask(PluginData *data) {
    HostParamBlock *host = data->host;
    if (!host->maskAvailable)
        return;
    if (host->floatingSelection) {
        host->maskTileRect = host->outTileRect;
        host->maskSampleRate = host->inSampleRate;
    } else {
        host->maskTileRect = host->inTileRect;
    }
}

// All planes of the image; outside a floating selection widened by the extra
// plane groups (entries 2 and 3 of a group may be 0).  16-bit sums.
static void RequestPlanes(PluginData *data) {
    HostParamBlock *host = data->host;
    host->outFirstPlane = 0;
    host->outLastPlane = (int16_t)(host->planeCount - 1);
    host->inFirstPlane = host->outFirstPlane;
    host->inLastPlane = host->outLastPlane;
    if (host->floatingSelection)
        return;
    const int16_t *in = host->inExtraPlanes;
    if (in[0] != 0 && in[1] != 0)
        host->inLastPlane = (int16_t)(in[2] + in[3] + in[1] + in[0] - 1);
    const int16_t *out = host->outExtraPlanes;
    if (out[0] != 0 && out[1] != 0)
        host->outLastPlane = (int16_t)(out[3] + out[2] + out[1] + out[0] - 1);
}

// Leaves no pixel request, for a run that is refused before it starts.
static void RequestNothing(HostParamBlock *host) {
    host->inTileRect.bottom = host->inTileRect.top;
    host->outTileRect.bottom = host->outTileRect.top;
}

void StartPhase(PluginData *data) {
    HostParamBlock *host = data->host;
    if (!host->hostServiceB || !host->hostServiceA) {
        data->result = kResultMissingService;
        return;
    }
    LoadCurve(data);
    LoadEdgeMode(data);
    RequestFirstBand(data);
    ApplyGeometry(data);

    // Played-back settings are stored as they come, so the curve may be one
    // that the spline and the row offsets cannot be run on (too few or too
    // many points, indices out of order or outside the list, times that do
    // not increase or leave the grid).  It is refused here, as soon as the
    // working height it is checked against is known and before anything is
    // allocated: no table, no pool, no pixel request.
    if (!CurveIsComputable(data, data->height)) {
        RequestNothing(host);
        data->result = kResultParamError;
        return;
    }

    RequestMask(data);
    RequestPlanes(data);
    host->inPadding = kPadding;
    host->outPadding = kPadding;
    host->maskPadding = kPadding;

    // The pool comes first so that the row offsets of a tall area can be
    // computed on it; either failing gives -108, and the other is still set
    // up, as the tables and the pool are independent.
    data->threadPool = PIThreadsInit(kBandJobBytes);
    AllocateTables(data);  // -108 on failure
    if (!data->threadPool)
        data->result = kResultNoMemory;
}
