// The pixels of one Continue call: the filter's requests checked and
// delivered before the call, its results kept after it.
#pragma once

#include <stdint.h>

#include "run/RunState.h"

// Hands over the pixels of the current requests, first telling the front
// end which rows are finished where the run does (RunRequest::rowsFinished).
// Returns kHostBadRequest (with run.error) when a request does not fit the
// image or reaches back above rows told finished,
// kHostNoAddressSpace when its pixels cannot be mapped or copied, and
// kResultStop when the rows it needs are not to be had.
int16_t DeliverRequests(RunState &run);

// After a Continue call that was handed a destination: a copied tile goes
// back into the destination, and with a mask the band is blended with the
// source.
int16_t KeepResults(RunState &run);

void ReleaseTiles(RunState &run);
void CloseWindows(RunState &run);
