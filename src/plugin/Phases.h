// The phases through which the host drives a run (selectors 1 to 5).  Every
// phase takes PluginData as its only argument and reports through
// data->result.
#pragma once

#include "plugin/PluginData.h"

// Runs the phase of a selector from kSelParameters to kSelFinish.
void RunPhase(PluginData *data, int16_t selector);

// SelParameters: creates the settings block with the default curve if the
// host holds none, then checks that the host can deliver proxies and has the
// feature level the filter needs.
void ParametersPhase(PluginData *data);

// SelPrepare: makes sure the settings block exists, reads played-back
// settings, asks for the proxy while the dialog is pending, and fixes the
// working geometry, the band height and the memory estimate.
void PreparePhase(PluginData *data);

// SelStart: loads and checks the settings, sets the first requests, the plane
// ranges and paddings, builds the tables and starts the thread pool.
void StartPhase(PluginData *data);

// SelContinue: one band per call; with the dialog pending, the dialog.
void ContinuePhase(PluginData *data);

// The settings dialog, run by SelContinue while the dialog is pending: true
// when the user accepted it.  The module sets it when it is loaded (the
// dialog is Windows code, apart from the phases); while it is null, a run
// that asks for the dialog ends with kResultDialogUnavailable.
typedef bool (*DialogRunner)(PluginData *data);
extern DialogRunner gDialogRunner;

// SelFinish: releases the tables and the pool and records the settings.
void FinishPhase(PluginData *data);

// Working geometry: height and width of the proxy (outTileRect) while the
// dialog is pending, else of the whole area; widthFixed = width << 16.
void ApplyGeometry(PluginData *data);

// Rows per band for a dialog base unit height in pixels and an area height:
// the pixels that 90 vertical dialog units span, at most the area's height.
int32_t RowsPerBand(int32_t baseUnitHeight, int32_t areaHeight);

// Bytes the plug-in will allocate: the SourceMap for the whole area plus a
// fixed allowance.
int32_t BufferSpace(int32_t rowsPerBand, int32_t width);
