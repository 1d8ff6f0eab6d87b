/*
 * Copies a batch of rows in contiguous slices, one on the calling thread and one on each detached
 * worker. CopyRows publishes the batch in gWorkers under the lock, copies slice 0 itself and waits
 * for pending to reach zero, so the array of copies need not outlive the call. The shared state
 * holds a single batch, so calls must not overlap.
 */
#include "ParallelCopy.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Below this many bytes a copy is not worth waking the workers.
const size_t kParallelBytes = (size_t)1 << 20;
const unsigned kMaxWorkers = 8;

struct Workers {
    std::mutex lock;
    std::condition_variable wake, done;
    unsigned count = 0;          // worker threads; slice 0 is the caller's
    uint64_t generation = 0;     // bumped for every batch
    unsigned pending = 0;        // workers still copying the current batch
    const RowCopy *copies = nullptr;
    size_t total = 0;
};

Workers gWorkers;

void CopySlice(const RowCopy *copies, size_t total, unsigned slice, unsigned slices) {
    // Neighbouring slices share a boundary, so nothing is skipped or copied twice: 10 copies in 4
    // slices split at 0, 2, 5, 7 and 10.
    const size_t first = total * slice / slices, end = total * (slice + 1) / slices;
    for (size_t i = first; i < end; ++i)
        memcpy(copies[i].to, copies[i].from, copies[i].bytes);
}

void WorkerMain(unsigned slice) {
    Workers &w = gWorkers;
    uint64_t seen = 0;
    for (;;) {
        std::unique_lock<std::mutex> hold(w.lock);
        // Comparing generations ignores spurious wakeups and lets a thread that starts late still
        // find its first batch.
        w.wake.wait(hold, [&] { return w.generation != seen; });
        seen = w.generation;
        // The batch is read under the lock so that the copying itself can run without it.
        const RowCopy *copies = w.copies;
        const size_t total = w.total;
        const unsigned slices = w.count + 1;
        hold.unlock();
        CopySlice(copies, total, slice, slices);
        hold.lock();
        if (--w.pending == 0)
            w.done.notify_one();
    }
}

void StartWorkers() {
    static std::once_flag once;
    std::call_once(once, [] {
        const unsigned n = std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxWorkers);
        for (unsigned i = 1; i < n; ++i)
            std::thread(WorkerMain, i).detach();
        // Eight hardware threads give 7 workers; an unknown count (0) is treated as one and gives
        // none, so the caller copies alone.
        gWorkers.count = n - 1;
    });
}

}  // namespace

void CopyRows(const RowCopy *copies, size_t count) {
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i)
        bytes += copies[i].bytes;
    if (bytes >= kParallelBytes && count > 1)
        StartWorkers();
    Workers &w = gWorkers;
    if (bytes < kParallelBytes || count <= 1 || w.count == 0) {
        CopySlice(copies, count, 0, 1);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.copies = copies;
        w.total = count;
        // pending has to be set before a worker can see the new generation and count it down.
        w.pending = w.count;
        ++w.generation;
    }
    w.wake.notify_all();
    CopySlice(copies, count, 0, w.count + 1);
    std::unique_lock<std::mutex> hold(w.lock);
    w.done.wait(hold, [&] { return w.pending == 0; });
}
