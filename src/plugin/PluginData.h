// PluginData: the filter's private state, one block per data slot the host
// keeps.  Allocated by the entry point with NewPtr (not cleared) and never
// released by the module; every field is written before it is read.
#pragma once

#include "host/HostRecords.h"
#include "host/Selectors.h"

enum {
    kMaxPoints = 50,        // control points a curve may hold
    kGridRows = 128,        // rows of the curve grid; the table has kGridRows + 1
    kCurveTableSize = kGridRows + 1,
};

struct PluginData {
    ThreadPoolHandle threadPool;  // pool of this run; 0 outside SelStart..SelFinish
    int16_t result;               // result code of the current call
    int16_t edgeMode;             // 0 wrap around, nonzero repeat edge pixels
    int16_t pointCount;           // control points in use, 2..50
    int16_t startIndex;           // first point of the spline
    int16_t endIndex;             // last point of the spline
    int16_t splineFirst;          // compute curve: first point of the piece
    int16_t splineLast;           // compute curve: last point of the piece
    int16_t splineFromTime;       // compute curve: start time of the interval
    int16_t splineToTime;         // compute curve: end time of the interval
    HostParamBlock *host;         // record of the current call (About record with SelAbout)
    int32_t *activeTable;         // table compute curve fills: curveTable or rowOffsets
    int32_t *rowOffsets;          // RowOffsetTable (height + 8 entries) or null
    Fixed curveTable[kCurveTableSize];  // spline value per grid row 0..128, grid units
    Fixed pointValue[kMaxPoints];  // control-point values, 16.16 grid units (-64..64 from the editor)
    int32_t pointTime[kMaxPoints];  // control-point times, grid rows 0..128
    int32_t height;               // rows of the working area (area, or proxy in the dialog)
    int32_t width;                // columns of the working area
    int32_t widthFixed;           // width << 16
    int32_t rowsPerBand;          // rows processed per SelContinue call
    int32_t *sourceMap;           // SourceMap buffer, width x (rowsPerBand + 2), or null
    Fixed pointSlope[kMaxPoints];  // spline slope at each point, value units per time unit
    uint8_t dialogPending;        // nonzero: the next SelContinue runs the dialog
};
