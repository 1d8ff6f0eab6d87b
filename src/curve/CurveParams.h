// CurveParams: the settings block the host keeps between runs (408 bytes,
// little-endian), and the copies between it and PluginData.
#pragma once

#include <stddef.h>

#include "plugin/PluginData.h"

struct CurveParams {
    int16_t edgeMode;                 // 0 wrap around, nonzero repeat edge pixels
    int16_t pointCount;               // points in use, 2..50
    int16_t startIndex;               // first point of the spline
    int16_t endIndex;                 // last point of the spline
    Fixed pointValue[kMaxPoints];     // 16.16 grid units, -64..64 from the editor
    int32_t pointTime[kMaxPoints];    // grid rows 0..128
};
static_assert(sizeof(CurveParams) == 408, "CurveParams is 408 bytes");
static_assert(offsetof(CurveParams, pointCount) == 2, "pointCount");
static_assert(offsetof(CurveParams, startIndex) == 4, "startIndex");
static_assert(offsetof(CurveParams, endIndex) == 6, "endIndex");
static_assert(offsetof(CurveParams, pointValue) == 8, "pointValue");
static_assert(offsetof(CurveParams, pointTime) == 208, "pointTime");

// The block behind the host's paramsHandle, reached afresh at every use.
CurveParams *CurveParamsOf(const PluginData *data);

// Writes the default curve: wrap around, points (0, 1) and (0, 128).
void WriteDefaultCurveParams(CurveParams *params);
// The same curve and edge mode into PluginData; CurveParams is not touched.
void LoadDefaultCurve(PluginData *data);

void LoadCurve(PluginData *data);     // count, indices, then the points in use
void LoadEdgeMode(PluginData *data);
void StoreCurve(PluginData *data);    // the accepted dialog's settings into CurveParams

// Snapshot and Restore of the curve around a preview; the copies are the caller's.
void SnapshotCurve(const PluginData *data, Fixed tableCopy[kCurveTableSize],
                   Fixed valueCopy[kMaxPoints], int32_t timeCopy[kMaxPoints]);
void RestoreCurve(PluginData *data, const Fixed tableCopy[kCurveTableSize],
                  const Fixed valueCopy[kMaxPoints], const int32_t timeCopy[kMaxPoints]);

// True when the curve in PluginData can be computed for an area of height
// rows: the one check every path makes before the spline or the row offsets
// run.  A curve that fails it never reaches them.  2..50 points, 0 <=
// startIndex < endIndex <= pointCount - 1, the times used in 0..128 and
// strictly increasing, still so after the rescaling of areas of 128 rows or
// more (which the pinned ends of TallPathFirstRow guarantee for every curve
// that passes the grid rules), and height at most 32767.
// Heights below 128 (and the grid itself) check the stored times only.
bool CurveIsComputable(const PluginData *data, int32_t height);

// Why CheckCurve refuses a curve.  The filter only asks whether a curve
// passes; a host that checks a run's settings before the run words the
// reason for the user.
enum CurveRule {
    kCurveUsable,
    kCurveAreaTooTall,     // the area has more than 32767 rows
    kCurvePointCount,      // not 2 to 50 points
    kCurveEndIndex,        // endIndex outside 1..pointCount - 1
    kCurveStartIndex,      // startIndex outside 0..pointCount - 2
    kCurveIndexOrder,      // startIndex not below endIndex
    kCurveTimeOutside,     // point's time outside 0..128
    kCurveTimesNotRising,  // point's time not above the one before it
    kCurveSpanTooWide,     // point and the one before it more than 32767 rows apart
};

struct CurveRefusal {
    CurveRule rule = kCurveUsable;
    bool tallPath = false;   // found on the image rows of the tall path
    int32_t point = 0;       // the point a time rule names
    int32_t rows[2] = {};    // tallPath: the image rows of point - 1 and point
};

// CurveIsComputable with the first rule broken, in the order the filter
// checks them.
CurveRefusal CheckCurve(const PluginData *data, int32_t height);
