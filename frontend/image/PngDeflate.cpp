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

struct Block {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kBlockBytes]};
    size_t used = 0;
};

struct Strip {
    int first = 0, end = 0;     // its rows
    std::vector<Block> blocks;  // its raw deflate stream
    uLong adler = 1;            // the Adler-32 of its filtered bytes
    uint64_t filteredBytes = 0;
    std::string error;          // why it could not be deflated
    bool complete = false;      // all of it deflated (not stopped)
    bool done = false;          // the worker is finished with it; guarded by Shared::mutex
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> abort{false};       // the writer gave up: workers stop early
    std::atomic<uint64_t> filtered{0};    // bytes deflated by all workers, for progress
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

bool DeflateStrip(const Layout &L, bool last, const std::atomic<bool> &stop, Shared &shared,
                  Strip &strip) {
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
        const std::vector<uint8_t> dict = FilteredTail(L, strip.first, filter);
        deflateSetDictionary(&d.z, dict.data(), (uInt)dict.size());
    }
    const int rowsPerBatch = (int)std::max<size_t>(1, kBatchBytes / L.filteredRow);
    std::vector<uint8_t> batch;
    for (int y = strip.first; y < strip.end;) {
        if (stop.load() || shared.abort.load())
            return false;
        const int end = std::min(strip.end, y + rowsPerBatch);
        batch.resize((size_t)(end - y) * L.filteredRow);
        for (int r = y; r < end; ++r)
            filter.Filter(r, batch.data() + (size_t)(r - y) * L.filteredRow);
        for (size_t at = 0; at < batch.size(); at += kPiece)
            strip.adler = adler32(strip.adler, batch.data() + at,
                                  (uInt)std::min(kPiece, batch.size() - at));
        if (!Deflate(d.z, batch.data(), batch.size(), Z_NO_FLUSH, &strip.blocks, &strip.error))
            return false;
        strip.filteredBytes += batch.size();
        shared.filtered += batch.size();
        y = end;
    }
    return Deflate(d.z, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH, &strip.blocks, &strip.error);
}

// A worker thread's whole job: deflate the strip, then say it is done.
void CompressStrip(const Layout &L, bool last, const std::atomic<bool> &stop, Shared &shared,
                   Strip &strip) {
    bool ok = false;
    try {
        ok = DeflateStrip(L, last, stop, shared, strip);
    } catch (const std::bad_alloc &) {
        strip.error = "not enough memory to deflate the image";
    }
    if (!ok)
        strip.blocks.clear();
    strip.complete = ok;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        strip.done = true;
    }
    shared.changed.notify_all();
}

// The worker threads; leaving the writer by any path stops and joins them.
struct Workers {
    explicit Workers(Shared &s) : shared(s) {}
    ~Workers() {
        shared.abort = true;
        for (std::thread &t : threads)
            t.join();
    }
    Shared &shared;
    std::vector<std::thread> threads;
};

// As many strips as workers, each of at least kMinStripBytes of filtered
// bytes (or the whole image), of whole rows.
std::vector<Strip> PlanStrips(const Layout &L, int workers) {
    if (workers <= 0)
        workers = (int)UsableCpus();
    const uint64_t total = (uint64_t)L.filteredRow * (uint64_t)L.height;
    uint64_t count = std::min<uint64_t>((uint64_t)workers, std::max<uint64_t>(1, total / kMinStripBytes));
    count = std::min<uint64_t>(count, (uint64_t)L.height);
    std::vector<Strip> strips(count);
    for (uint64_t k = 0; k < count; ++k) {
        strips[k].first = (int)(k * (uint64_t)L.height / count);
        strips[k].end = (int)((k + 1) * (uint64_t)L.height / count);
    }
    return strips;
}

// Waits for the strip, reporting progress meanwhile; false when stopped.
bool WaitFor(Strip &strip, Shared &shared, PngWrite &run) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    while (!strip.done) {
        shared.changed.wait_for(lock, std::chrono::milliseconds(50));
        if (run.stop.load())
            return false;
        lock.unlock();
        // The last hundredth is the writing that follows.
        run.Report(0.99 * (double)shared.filtered.load() / (double)run.total);
        lock.lock();
    }
    return true;
}

// Writes strip after strip as they are done; the stream's checksum in *adler.
// Empty `error` with false means stopped.
bool WriteStrips(std::vector<Strip> &strips, Shared &shared, PngWrite &run, IdatWriter &idat,
                 uLong *adler, std::string *error) {
    for (size_t i = 0; i < strips.size(); ++i) {
        Strip &s = strips[i];
        if (!WaitFor(s, shared, run))
            return false;
        if (!s.error.empty()) {
            *error = s.error;
            return false;
        }
        if (!s.complete)  // the worker saw the stop
            return false;
        *adler = i == 0 ? s.adler : adler32_combine(*adler, s.adler, (z_off_t)s.filteredBytes);
        for (Block &b : s.blocks) {
            if (run.stop.load())
                return false;
            if (!idat.Append(b.bytes.get(), b.used, error))
                return false;
            b.bytes.reset();
        }
        s.blocks.clear();
    }
    return true;
}

}  // namespace

bool WritePixels(const Layout &L, PngWrite &run, int workers, std::string *error) {
    std::vector<Strip> strips = PlanStrips(L, workers);
    Shared shared;
    Workers threads(shared);
    for (size_t i = 0; i < strips.size(); ++i) {
        const bool last = i + 1 == strips.size();
        Strip &strip = strips[i];
        std::thread t;
        if (!StartThread("the PNG writer", [&L, last, &run, &shared, &strip] {
                CompressStrip(L, last, run.stop, shared, strip);
            }, &t, error))
            return false;
        threads.threads.push_back(std::move(t));
    }
    IdatWriter idat(run.fd);
    static const uint8_t kZlibHeader[2] = {0x78, 0x5e};  // deflate, 32 KB window, a fast level
    uLong adler = 1;
    std::string why;
    if (!idat.Append(kZlibHeader, 2, &why) || !WriteStrips(strips, shared, run, idat, &adler, &why)) {
        *error = why.empty() ? std::string("stopped") : why;
        return false;
    }
    uint8_t check[4];
    PutU32(check, (uint32_t)adler);
    return idat.Append(check, 4, error) && idat.Flush(error);
}


}  // namespace pngwrite
