// The dialog's live preview and Reset (Preview.h).
#include "dialog/Preview.h"

#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"
#include "curve/Spline.h"
#include "dialog/DialogControls.h"
#include "dialog/DialogState.h"
#include "dialog/Drawing.h"
#include "engine/Band.h"
#include "host/PluginLib.h"

void RenderProxy(PluginData *data) {
    // Computing row offsets overwrites the CurveTable (short proxies) or
    // rescales the points in place (tall ones) and leaves activeTable at the
    // RowOffsetTable; the copies put everything back.
    Fixed tableCopy[kCurveTableSize];
    Fixed valueCopy[kMaxPoints];
    int32_t timeCopy[kMaxPoints];
    SnapshotCurve(data, tableCopy, valueCopy, timeCopy);
    ComputeRowOffsets(data);
    // With dialogPending set this is one pass over the whole proxy: no abort
    // poll, no progress, the requests stay.  Null pixels make it do nothing.
    ProcessOneBand(data);
    RestoreCurve(data, tableCopy, valueCopy, timeCopy);
}

void ShowPreview(HWND dialog) {
    ShowOutputBuffer(gPluginData->host, GetDlgItem(dialog, kPreviewControl));
}

void RefreshPreview(HWND dialog) {
    RenderProxy(gPluginData);
    ShowPreview(dialog);
}

void ResetFromSettings(HWND dialog) {
    PluginData *data = gPluginData;
    LoadEdgeMode(data);
    CheckRadioButton(dialog, kWrapButton, kRepeatButton, kWrapButton + data->edgeMode);
    HDC dc = GetDC(gGridWindow);
    DrawCurve(dc, kEraseMode);
    LoadCurve(data);
    ComputeGridCurve(data);
    DrawCurve(dc, kDrawMode);
    ReleaseDC(gGridWindow, dc);
    RefreshPreview(dialog);
}
