// Copies of many image rows spread over the host's own worker threads.
//
// The workers are plain threads of the host, made on the first large copy
// and kept for the process; they are not a pool of the utility library, so
// the library's resampler, which borrows an idle library pool for its rows,
// never lands on them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One row copy: `bytes` bytes from `from` to `to`.
struct RowCopy {
    const uint8_t *from;
    uint8_t *to;
    size_t bytes;
};

// Performs every copy; returns when all are done.  Small batches are copied
// on the calling thread alone.
void CopyRows(const RowCopy *copies, size_t count);
