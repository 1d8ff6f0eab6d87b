// The live preview: the real engine run once over the whole proxy that the
// host delivered for the dialog, drawn into the preview control (item 112),
// and Reset, which brings back the settings the dialog opened with.
#pragma once

#include <windows.h>

#include "plugin/PluginData.h"

enum {
    kPreviewControl = 112,
};

// Row offsets and one engine pass over the proxy, between a snapshot and a
// restore of the curve, so the edited curve and the CurveTable come out as
// they went in and activeTable is the CurveTable again.
void RenderProxy(PluginData *data);

// Draws the last rendering (the host's destination buffer) into the preview.
void ShowPreview(HWND dialog);

// RenderProxy, then ShowPreview.
void RefreshPreview(HWND dialog);

// The curve and the edge mode of CurveParams back into the dialog, drawn and
// rendered; CurveParams is not changed and the dialog stays open.
void ResetFromSettings(HWND dialog);
