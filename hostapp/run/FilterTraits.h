// What the run driver needs to know of a kind of filter module.  The folder
// that knows the filter (waver/ for this one) fills it in; the driver itself
// knows no filter.
#pragma once

#include <stdint.h>

struct FilterTraits {
    int32_t settingsBytes = 0;                  // bytes of the settings block the filter lays out
    const char *refusedSettingsText = nullptr;  // what the filter's parameter error means for
                                                // this filter; null: the generic text
    // In a run without the settings dialog the filter writes each
    // destination row once, working down the image, and never asks for
    // rows above its current request again: the host may then tell the
    // front end which rows are finished (RunRequest::rowsFinished).
    bool rowsInOrder = false;
    // In a run without the settings dialog the filter writes every sample
    // of each full-size destination tile it asks for: destination rows that
    // such a tile spans across every column and plane need not hold the
    // source first, and the host says so with the rows (RowsSupply).
    bool writesWholeTiles = false;
};
