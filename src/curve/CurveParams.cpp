// The settings block and the copies between it and PluginData.  The block is
// reached through the host's handle at every use; its address is never kept.
#include "curve/CurveParams.h"

CurveParams *CurveParamsOf(const PluginData *data) {
    return (CurveParams *)*data->host->paramsHandle;
}

// The default curve: value 0 from time 1 to time 128, wrap around.  Written
// into the settings block, or into PluginData by the dialog's Defaults.
template <typename Curve> static void WriteDefaultCurve(Curve *curve) {
    curve->edgeMode = 0;
    curve->pointCount = 2;
    curve->startIndex = 0;
    curve->endIndex = 1;
    curve->pointValue[0] = 0;
    curve->pointTime[0] = 1;
    curve->pointValue[1] = 0;
    curve->pointTime[1] = kGridRows;
}

void WriteDefaultCurveParams(CurveParams *params) { WriteDefaultCurve(params); }

void LoadDefaultCurve(PluginData *data) { WriteDefaultCurve(data); }

// A count outside 0..50 (played back, or hand-edited) never makes a copy run
// past the 50-entry arrays: the copies are bounded here, and the validation
// refuses such a curve before anything computes with it.
static int32_t CopyCount(int32_t count) {
    if (count < 0) return 0;
    return count > kMaxPoints ? kMaxPoints : count;
}

void LoadCurve(PluginData *data) {
    const CurveParams *params = CurveParamsOf(data);
    data->pointCount = params->pointCount;
    data->startIndex = params->startIndex;
    data->endIndex = params->endIndex;
    for (int32_t i = 0, n = CopyCount(data->pointCount); i < n; ++i) {
        data->pointValue[i] = params->pointValue[i];
        data->pointTime[i] = params->pointTime[i];
    }
}

void LoadEdgeMode(PluginData *data) { data->edgeMode = CurveParamsOf(data)->edgeMode; }

void StoreCurve(PluginData *data) {
    CurveParams *params = CurveParamsOf(data);
    params->pointCount = data->pointCount;
    params->startIndex = data->startIndex;
    params->endIndex = data->endIndex;
    for (int32_t i = 0, n = CopyCount(data->pointCount); i < n; ++i) {
        params->pointValue[i] = data->pointValue[i];
        params->pointTime[i] = data->pointTime[i];
    }
    params->edgeMode = data->edgeMode;
}

void SnapshotCurve(const PluginData *data, Fixed tableCopy[kCurveTableSize],
                   Fixed valueCopy[kMaxPoints], int32_t timeCopy[kMaxPoints]) {
    for (int32_t y = 0; y < kCurveTableSize; ++y) tableCopy[y] = data->curveTable[y];
    for (int32_t i = 0, n = CopyCount(data->pointCount); i < n; ++i) {
        valueCopy[i] = data->pointValue[i];
        timeCopy[i] = data->pointTime[i];
    }
}

void RestoreCurve(PluginData *data, const Fixed tableCopy[kCurveTableSize],
                  const Fixed valueCopy[kMaxPoints], const int32_t timeCopy[kMaxPoints]) {
    for (int32_t y = 0; y < kCurveTableSize; ++y) data->curveTable[y] = tableCopy[y];
    for (int32_t i = 0, n = CopyCount(data->pointCount); i < n; ++i) {
        data->pointValue[i] = valueCopy[i];
        data->pointTime[i] = timeCopy[i];
    }
    data->activeTable = data->curveTable;
}
