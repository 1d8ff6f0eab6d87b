// The descriptor callbacks.  The token is read through its address afresh
// before every host call: the host may move the open descriptor on between
// calls, and the address is what the point-list functions are given.
#include "scripting/ScriptingParams.h"

#include <math.h>

#include "curve/CurveParams.h"

// A played-back time is truncated toward zero.  Values outside the signed
// 32-bit range (and NaN) would make the plain conversion undefined, so they
// are pinned to the range's ends (NaN to 0); the curve validation refuses
// such times before anything computes with them.
static int32_t TruncateTime(double t) {
    if (t != t)
        return 0;
    if (t >= 2147483647.0)
        return INT32_MAX;
    if (t <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)t;
}

// "WvrP": the count, then the point list.  A count above 50, compared as an
// unsigned value, asks for 50 points.  The points delivered are stored even
// when the point-list function set the error.
static void ReadPoints(PluginData *data, DescriptorRecord *record, DescriptorToken *token,
                       int16_t *error) {
    double values[kMaxPoints];
    double times[kMaxPoints];
    uint32_t count = 0;  // stays 0 if the host fails without writing it
    record->readCallbacks->readCount(*token, &count);
    if (count > kMaxPoints)
        count = kMaxPoints;
    const uint32_t wanted = count;
    HostParamBlock *host = data->host;
    UtilReadPointListDescriptor(host->descriptorRecord, host->descriptorContext, token, &count,
                                values, times, error);
    // The library must not deliver more than was asked for; a count that
    // says otherwise is not trusted beyond the points asked for.
    if (count > wanted)
        count = wanted;
    CurveParams *params = CurveParamsOf(data);
    params->pointCount = (int16_t)count;
    for (uint32_t i = 0; i < count; ++i) {
        params->pointValue[i] = X2Fix(values[i]);
        params->pointTime[i] = TruncateTime(times[i]);
    }
}

// Stores one item; keys the filter does not know are passed over.  The
// integer and the code start out as the field's current value, so a host
// function that fails without writing them leaves the field as it was.
static void ReadItem(PluginData *data, DescriptorRecord *record, DescriptorToken *token,
                     uint32_t key, int16_t *error) {
    ReadCallbacks *read = record->readCallbacks;
    CurveParams *params = CurveParamsOf(data);
    switch (key) {
    case kKeyEndIndex: {
        int32_t value = params->endIndex;
        read->readInteger(*token, &value);
        CurveParamsOf(data)->endIndex = (int16_t)value;  // its low 16 bits
        break;
    }
    case kKeyStartIndex: {
        int32_t value = params->startIndex;
        read->readInteger(*token, &value);
        CurveParamsOf(data)->startIndex = (int16_t)value;
        break;
    }
    case kKeyPoints:
        ReadPoints(data, record, token, error);
        break;
    case kKeyEdgeMode: {
        uint32_t code = params->edgeMode ? kEdgeRepeat : kEdgeWrap;
        read->readEnumerated(*token, &code);
        CurveParamsOf(data)->edgeMode = code == kEdgeWrap ? 0 : 1;
        break;
    }
    default:
        break;
    }
}

uint8_t PI_CALL ReadScriptingParams(void *pluginData, DescriptorRecord *record,
                                    DescriptorToken *token, int16_t *error) {
    PluginData *data = (PluginData *)pluginData;
    // The play mode decides whether this run shows the dialog, before any
    // item and whatever follows.
    data->dialogPending = record->playMode == 1 ? 1 : 0;

    ReadCallbacks *read = record->readCallbacks;
    uint32_t key = 0;
    while (read->readNextKey(*token, &key, 0, 0)) {
        if (*error != 0)
            break;  // the item just announced is not handled
        ReadItem(data, record, token, key, error);
    }
    return *error == 0 ? 1 : 0;
}

uint8_t PI_CALL WriteScriptingParams(void *pluginData, DescriptorRecord *record,
                                     DescriptorToken *token, int16_t *error) {
    PluginData *data = (PluginData *)pluginData;
    record->recordMode = 0;

    const CurveParams *params = CurveParamsOf(data);
    // A block that claims more than 50 points (or fewer than none) cannot
    // have come from this filter; only the 50 entries it has are recorded.
    int32_t n = params->pointCount;
    if (n < 0)
        n = 0;
    if (n > kMaxPoints)
        n = kMaxPoints;
    double values[kMaxPoints];
    double times[kMaxPoints];
    for (int32_t i = 0; i < n; ++i) {
        values[i] = Fix2X(params->pointValue[i]);
        times[i] = (double)params->pointTime[i];
    }
    const uint32_t edgeCode = params->edgeMode ? kEdgeRepeat : kEdgeWrap;
    const int32_t startIndex = params->startIndex;
    const int32_t endIndex = params->endIndex;

    // Every item is written whatever the error says; the error and the
    // point list's answer decide the callback's own answer.
    WriteCallbacks *write = record->writeCallbacks;
    uint32_t count = (uint32_t)n;
    write->writeCount(*token, kKeyPoints, count);
    HostParamBlock *host = data->host;
    const uint8_t ok = UtilWritePointListDescriptor(host->descriptorRecord, write, token,
                                                    kKeyPoints, &count, values, times, error);
    write->writeEnumerated(*token, kKeyEdgeMode, kTypeEdgeMode, edgeCode);
    write->writeInteger(*token, kKeyStartIndex, startIndex);
    write->writeInteger(*token, kKeyEndIndex, endIndex);
    return *error == 0 && ok ? 1 : 0;
}
