// The RowOffsetTable (one negated 16.16 pixel offset per row) and the engine's
// two buffers.
#pragma once

#include "plugin/PluginData.h"

// Allocates the RowOffsetTable and the SourceMap for height, width and
// rowsPerBand, computing the row offsets in between; -108 on failure, with
// neither buffer held.
void AllocateTables(PluginData *data);

// Fills the RowOffsetTable from the curve for the current height (tall or
// short path); leaves activeTable at the RowOffsetTable.
void ComputeRowOffsets(PluginData *data);

// Releases both buffers; each pointer is null afterwards.
void ReleaseTables(PluginData *data);
