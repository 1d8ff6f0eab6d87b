// The library calls the fuzz targets stand between, through the linker's
// symbol wrapping (every target links with --wrap for these functions):
//
//   - every block and handle the library hands out, and every thread pool,
//     is kept in a ledger until it is released, so a target can see that a
//     run left nothing behind, and how large a live block is;
//   - the Nth of those acquisitions from a chosen moment on can be made to
//     fail, as exhausted memory would;
//   - FixDiv with a zero divisor is a finding: the curve code must never
//     divide by zero, whatever the library would answer;
//   - PIThreadsDoAll runs the procedure for every thread's block one after
//     another on the calling thread, the last index first: a run is then
//     the same every time, as the fuzzer needs, and waking threads no longer
//     takes most of a run's time.  How the work is split over the blocks is
//     what the targets check; the pool's threads themselves are the
//     sanitizer tests' concern.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Blocks (NewPtr, NewPtrClear, NewHandle) and pools (PIThreadsInit) held now.
size_t LiveAcquisitions();
// The size the block at this address was asked for with, or -1 when it is
// not a live block.
int64_t LiveBlockSize(const void *block);
// From now on, the nth acquisition (1 = the next) fails; 0 switches failures
// off.  Counting starts afresh with each call.
void FailNthAcquisition(int32_t nth);
// True once the failure asked for has happened.
bool AcquisitionFailed();
