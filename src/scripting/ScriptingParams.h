// The filter's settings as scripting descriptor items: the callbacks that the
// library's descriptor functions call with a played-back descriptor open for
// reading (SelPrepare) or a new one open for recording (SelFinish).
//
// Items, under their four-character keys, in the order they are recorded:
//   "WvrP"  count, then that many (value, time) pairs as doubles:
//           value in grid units (the 16.16 pointValue / 65536), time the grid row
//   "UndA"  enumerated of type "UndA": "WrpA" wrap around, "RptE" repeat edges
//   "WvrS"  integer: startIndex
//   "WvrE"  integer: endIndex
// Both callbacks work on the settings block behind paramsHandle, never on the
// copy of the curve in PluginData.
#pragma once

#include "host/PluginLib.h"
#include "plugin/PluginData.h"

enum : uint32_t {
    kKeyPoints = FourCC("WvrP"),
    kKeyEdgeMode = FourCC("UndA"),
    kKeyStartIndex = FourCC("WvrS"),
    kKeyEndIndex = FourCC("WvrE"),
    kTypeEdgeMode = FourCC("UndA"),
    kEdgeWrap = FourCC("WrpA"),
    kEdgeRepeat = FourCC("RptE"),
};

// Read callback (a DescriptorProc; data is the PluginData).  Sets
// dialogPending from the record's playMode, then stores every item into the
// settings block until the items end or the error is set.  Nonzero when the
// error is 0 at the end.
uint8_t PI_CALL ReadScriptingParams(void *data, DescriptorRecord *record, DescriptorToken *token,
                                    int16_t *error);

// Write callback: records the settings block as the four items, every one of
// them whatever the error says.  Nonzero when the error is 0 and the point
// list was written.
uint8_t PI_CALL WriteScriptingParams(void *data, DescriptorRecord *record, DescriptorToken *token,
                                     int16_t *error);
