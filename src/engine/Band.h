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
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(BandJob) == 16, "the pool is created for 16-byte blocks");
#endif

// Processes the band of outTileRect and moves the requests on (or, with
// dialogPending set, renders the whole proxy and leaves the requests alone).
// Result 1 on abort; -108 when the tables or the thread pool are missing;
// -50 when the band does not fit the SourceMap or the width is outside
// 1..32767 columns.  Null pixel buffers make it do nothing.
void ProcessOneBand(PluginData *data);

// Fills the SourceMap rows of one job; run on every thread of the pool.
void PI_CALL BandRowProcedure(void *job, int32_t threadIndex);
