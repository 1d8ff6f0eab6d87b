#include "image/PngDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/Cpus.h"
#include "base/Threads.h"
#include "image/PngChunks.h"

namespace pngwrite {

namespace {

const uint64_t kMinStripBytes = 512 << 10; // smaller strips would show their own overhead
const int kStripsPerWorker = 4;
const size_t kBatchBytes = 256 << 10;      // filtered bytes handed to deflate at a time
const size_t kBlockBytes = 256 << 10;      // compressed output is held in blocks of this
// How hard deflate looks for matches.  zlib's fast matcher (levels 1 to 3:
// it takes the longest match at each byte, with no lazy second look) with a
// longer search than level 3's makes photographs' filtered rows about as
// small as level 6 with libpng's strategy does (1 to 3 percent larger, or
// smaller) in under half the time: in noisy rows the matches are short and
// few, and level 6's lazy matching costs much and finds little there.  The
// cost is on rows of uniform noise, which that strategy keeps as literals
// and this matcher cuts into short matches (about 12 percent larger).
const int kLevel = 3;             // picks the fast matcher
const int kGoodLength = 4;        // level 3's
// Every string enters the hash chains, even inside long matches (level 3
// skips those over 6 bytes): flat areas then find their match at distance
// one again, where skipping leaves only far, costly distances (3.5 times
// the size on a flat picture).
const int kMaxInsert = 258;
const int kNiceLength = 64;       // a match this long ends the search (level 3: 32)
const int kMaxChain = 48;         // hash chain entries searched (level 3: 32)

// Compressed bytes a strip may hold ahead of the one being written, when
// rows arrive while the file is written; past this it waits its turn.
const size_t kHeldBytes = 8 << 20;

struct Block {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kBlockBytes]};
    size_t used = 0;
};

// Guarded by Shared::mutex unless said otherwise.
struct Strip {
    int first = 0, end = 0;     // its rows; set before the workers start
    std::vector<Block> ready;   // deflated and not yet written, in order
    size_t readyBytes = 0;      // the compressed bytes in `ready`
    int needFrom = 0;           // the lowest row it still reads (the height once filtered)
    uLong adler = 1;            // the Adler-32 of its filtered bytes; the worker's until done
    uint64_t filteredBytes = 0; // the worker's until done
    std::string error;          // why it could not be deflated; the worker's until done
    bool complete = false;      // all of it deflated (not stopped); the worker's until done
    bool done = false;          // the worker is finished with it
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> abort{false};       // the writer gave up: workers stop early
    std::atomic<uint64_t> filtered{0};    // bytes deflated by all workers, for progress
    const RowFeed *feed = nullptr;     // where rows come from while the file is written
    std::vector<Strip> strips;
    size_t writing = 0;                   // the strip being written; under `mutex`
    std::string failure;                  // the first strip's failure; under `mutex`
    std::mutex doneMutex;                 // one doneWithRows call at a time
    int doneWith = 0;                     // the last end given to doneWithRows; under doneMutex
};

struct Deflater {
    z_stream z{};
    bool open = false;
    ~Deflater() {
        if (open)
            deflateEnd(&z);
    }
};

// Deflates `n` bytes (none for a last flush) with `flush` after them,
// appending the output to `out`.
bool Deflate(z_stream &z, const uint8_t *data, size_t n, int flush, std::vector<Block> *out,
             std::string *error) {
    do {
        const size_t piece = std::min(n, kPiece);
        z.next_in = (Bytef *)data;
        z.avail_in = (uInt)piece;
        data += piece;
        n -= piece;
        const int mode = n > 0 ? Z_NO_FLUSH : flush;
        for (;;) {
            if (out->empty() || out->back().used == kBlockBytes)
                out->emplace_back();
            Block &b = out->back();
            z.next_out = b.bytes.get() + b.used;
            z.avail_out = (uInt)(kBlockBytes - b.used);
            const int rc = deflate(&z, mode);
            b.used = kBlockBytes - z.avail_out;
            if (rc == Z_STREAM_ERROR) {
                *error = "deflate failed";
                return false;
            }
            // Room left over means deflate took all the input and flushed.
            if (z.avail_out != 0)
                break;
        }
    } while (n > 0);
    return true;
}

// Tells the feed which rows no strip reads again, when that has grown.
void GiveBackRows(Shared &shared) {
    if (!shared.feed || !shared.feed->doneWithRows)
        return;
    std::lock_guard<std::mutex> calls(shared.doneMutex);
    int end;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        end = shared.strips.back().end;
        for (const Strip &s : shared.strips)
            end = std::min(end, s.needFrom);
    }
    if (end > shared.doneWith) {
        shared.doneWith = end;
        shared.feed->doneWithRows(end);
    }
}

// Notes that the strip reads no row under `from` again.
void NeedFrom(Shared &shared, Strip &strip, int from) {
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        strip.needFrom = from;
    }
    GiveBackRows(shared);
}

// Waits until rows [0, end) are in the pixels; false (with the reason)
// when they never will be, or the write has stopped.
bool AwaitRows(Shared &shared, const std::atomic<bool> &stop, int end, std::string *error) {
    if (stop.load() || shared.abort.load())
        return false;
    if (!shared.feed || !shared.feed->awaitRows || end <= 0)
        return true;
    std::string why;
    if (shared.feed->awaitRows(end, &why))
        return true;
    // A feed that gives up because the write was stopped: that is a stop.
    if (!stop.load())
        *error = why.empty() ? std::string("the rows to write never came") : why;
    return false;
}

// Hands the full blocks (all of them once `all`) over to the writer.  A
// strip ahead of the one being written that holds kHeldBytes already waits
// until it is written, the writer catches up, or the write ends.
void HandOver(Shared &shared, const std::atomic<bool> &stop, size_t index,
              std::vector<Block> *blocks, bool all) {
    const size_t full = all ? blocks->size() : blocks->size() - (blocks->empty() ? 0 : 1);
    std::unique_lock<std::mutex> lock(shared.mutex);
    Strip &strip = shared.strips[index];
    for (size_t i = 0; i < full; ++i) {
        strip.readyBytes += (*blocks)[i].used;
        strip.ready.push_back(std::move((*blocks)[i]));
    }
    blocks->erase(blocks->begin(), blocks->begin() + full);
    lock.unlock();
    shared.changed.notify_all();
    if (!shared.feed)
        return;
    lock.lock();
    while (index > shared.writing && strip.readyBytes >= kHeldBytes && !stop.load() &&
           !shared.abort.load())
        shared.changed.wait_for(lock, std::chrono::milliseconds(50));
}

bool DeflateStrip(const Layout &L, bool last, const std::atomic<bool> &stop, Shared &shared,
                  size_t index, Strip &strip) {
    const int rowsPerBatch = (int)std::max<size_t>(1, kBatchBytes / L.filteredRow);
    // A worker takes its deflate state (about 400 KB) once its strip's
    // first rows are there: while rows arrive as they are filtered, most
    // strips wait for theirs.
    if (!AwaitRows(shared, stop, std::min(strip.end, strip.first + rowsPerBatch), &strip.error))
        return false;
    Deflater d;
    // Raw deflate: the zlib header and checksum are the whole stream's.
    if (deflateInit2(&d.z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        strip.error = "could not start deflate";
        return false;
    }
    d.open = true;
    deflateTune(&d.z, kGoodLength, kMaxInsert, kNiceLength, kMaxChain);
    RowFilter filter(L);
    if (strip.first > 0) {
        // The dictionary's rows and the row above them, there since the
        // wait above.
        const std::vector<uint8_t> dict = FilteredTail(L, strip.first, filter);
        deflateSetDictionary(&d.z, dict.data(), (uInt)dict.size());
        NeedFrom(shared, strip, strip.first - 1);
    }
    std::vector<uint8_t> batch;
    std::vector<Block> blocks;
    for (int y = strip.first; y < strip.end;) {
        const int end = std::min(strip.end, y + rowsPerBatch);
        if (!AwaitRows(shared, stop, end, &strip.error))
            return false;
        batch.resize((size_t)(end - y) * L.filteredRow);
        for (int r = y; r < end; ++r)
            filter.Filter(r, batch.data() + (size_t)(r - y) * L.filteredRow);
        // The next batch's first row reads this one's last.
        NeedFrom(shared, strip, end == strip.end ? L.height : end - 1);
        for (size_t at = 0; at < batch.size(); at += kPiece)
            strip.adler = adler32(strip.adler, batch.data() + at,
                                  (uInt)std::min(kPiece, batch.size() - at));
        if (!Deflate(d.z, batch.data(), batch.size(), Z_NO_FLUSH, &blocks, &strip.error))
            return false;
        HandOver(shared, stop, index, &blocks, false);
        strip.filteredBytes += batch.size();
        shared.filtered += batch.size();
        y = end;
    }
    if (!Deflate(d.z, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH, &blocks, &strip.error))
        return false;
    HandOver(shared, stop, index, &blocks, true);
    return true;
}

// A worker thread's whole job: deflate the strip, then say it is done.
void CompressStrip(const Layout &L, bool last, const std::atomic<bool> &stop, Shared &shared,
                   size_t index) {
    Strip &strip = shared.strips[index];
    bool ok = false;
    try {
        ok = DeflateStrip(L, last, stop, shared, index, strip);
    } catch (const std::bad_alloc &) {
        strip.error = "not enough memory to deflate the image";
    }
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!ok)
            strip.ready.clear();
        if (!strip.error.empty() && shared.failure.empty())
            shared.failure = strip.error;
        strip.complete = ok;
        strip.done = true;
    }
    // A strip that failed ends the others' work at once: the write has failed.
    if (!strip.error.empty())
        shared.abort = true;
    shared.changed.notify_all();
}

// The worker threads; leaving the writer by any path stops and joins them.
struct Workers {
    explicit Workers(Shared &s) : shared(s) {}
    ~Workers() {
        shared.abort = true;
        shared.changed.notify_all();
        for (std::thread &t : threads)
            t.join();
    }
    Shared &shared;
    std::vector<std::thread> threads;
};

// Up to kStripsPerWorker strips for each worker, each of at least
// kMinStripBytes of filtered bytes (or the whole image), of whole rows.
// Strips shorter than a worker's share keep the last one short: rows that
// arrive while the file is written reach the last strip last, and all of it
// is deflated after them (with a strip per worker, 0.26 s of a 6000 x 4000
// PNG's run came after its last row).
std::vector<Strip> PlanStrips(const Layout &L, int workers) {
    const uint64_t total = (uint64_t)L.filteredRow * (uint64_t)L.height;
    uint64_t count = std::min<uint64_t>((uint64_t)workers * kStripsPerWorker,
                                        std::max<uint64_t>(1, total / kMinStripBytes));
    count = std::min<uint64_t>(count, (uint64_t)L.height);
    std::vector<Strip> strips(count);
    for (uint64_t k = 0; k < count; ++k) {
        Strip &s = strips[k];
        s.first = (int)(k * (uint64_t)L.height / count);
        s.end = (int)((k + 1) * (uint64_t)L.height / count);
        // Its dictionary's rows and the row above them come first.
        s.needFrom = std::max(0, s.first - TailRows(L, s.first) - 1);
    }
    return strips;
}

// Takes what strip `index` has ready, waiting for it and reporting progress
// meanwhile.  False when the write has failed (*error) or stopped (no error).
bool TakeReady(size_t index, Shared &shared, PngWrite &run, std::vector<Block> *blocks, bool *done,
               std::string *error) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    Strip &strip = shared.strips[index];
    if (shared.writing != index) {
        shared.writing = index;
        shared.changed.notify_all();  // strips that wait their turn
    }
    while (strip.ready.empty() && !strip.done && shared.failure.empty()) {
        shared.changed.wait_for(lock, std::chrono::milliseconds(50));
        if (run.stop.load())
            return false;
        lock.unlock();
        // The last hundredth is the writing that follows.
        run.Report(0.99 * (double)shared.filtered.load() / (double)run.total);
        lock.lock();
    }
    if (run.stop.load())
        return false;
    if (!shared.failure.empty()) {
        *error = shared.failure;
        return false;
    }
    blocks->swap(strip.ready);
    strip.ready.clear();
    strip.readyBytes = 0;
    *done = strip.done && strip.ready.empty();
    lock.unlock();
    shared.changed.notify_all();  // room for the strip to go on
    return !*done || strip.complete;
}

// Writes strip after strip as their blocks are ready; the stream's checksum
// in *adler.  Empty `error` with false means stopped.
bool WriteStrips(Shared &shared, PngWrite &run, IdatWriter &idat, uLong *adler, std::string *error) {
    std::vector<Block> blocks;
    for (size_t i = 0; i < shared.strips.size(); ++i) {
        bool done = false;
        while (!done) {
            if (!TakeReady(i, shared, run, &blocks, &done, error))
                return false;
            run.Report(0.99 * (double)shared.filtered.load() / (double)run.total);
            for (Block &b : blocks) {
                if (run.stop.load())
                    return false;
                if (!idat.Append(b.bytes.get(), b.used, error))
                    return false;
            }
            blocks.clear();
        }
        // The worker has finished with the strip: its fields are the writer's.
        const Strip &s = shared.strips[i];
        *adler = i == 0 ? s.adler : adler32_combine(*adler, s.adler, (z_off_t)s.filteredBytes);
    }
    return true;
}

}  // namespace

bool WritePixels(const Layout &L, PngWrite &run, int workers, const RowFeed *feed,
                 std::string *error) {
    if (workers <= 0)
        workers = (int)UsableCpus();
    Shared shared;
    shared.strips = PlanStrips(L, workers);
    shared.feed = feed;
    Workers threads(shared);
    // Each worker takes the next strip until none is left: strips are taken
    // from the top down, so the strip being written always has a worker.
    std::atomic<size_t> next{0};
    const size_t count = shared.strips.size();
    for (size_t k = 0; k < std::min(count, (size_t)workers); ++k) {
        std::thread t;
        if (!StartThread("the PNG writer", [&L, &run, &shared, &next, count] {
                for (size_t i = next++; i < count && !shared.abort.load(); i = next++)
                    CompressStrip(L, i + 1 == count, run.stop, shared, i);
            }, &t, error))
            return false;
        threads.threads.push_back(std::move(t));
    }
    IdatWriter idat(run.fd);
    static const uint8_t kZlibHeader[2] = {0x78, 0x5e};  // deflate, 32 KB window, a fast level
    uLong adler = 1;
    std::string why;
    if (!idat.Append(kZlibHeader, 2, &why) || !WriteStrips(shared, run, idat, &adler, &why)) {
        *error = why.empty() ? std::string("stopped") : why;
        return false;
    }
    uint8_t check[4];
    PutU32(check, (uint32_t)adler);
    return idat.Append(check, 4, error) && idat.Flush(error);
}

}  // namespace pngwrite
