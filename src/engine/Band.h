// Band processing: the SourceMap on the pool's threads, then the resampler.
#pragma once

#include "plugin/PluginData.h"

// Parameter block of one pool thread (16 bytes on the target).
struct BandJob {
    PluginData *data;   // the run
    int32_t *map;       // first SourceMap entry of the thread's rows
    int32_t firstRow;   // first working-area row of the job
    int32_t endRow;     // end row, exclusive
};

// Processes the band of outTileRect and moves the requests on.
void ProcessOneBand(PluginData *data);

// Fills the SourceMap rows of one job; run on every thread of the pool.
void PI_CALL BandRowProcedure(void *job, int32_t threadIndex);
