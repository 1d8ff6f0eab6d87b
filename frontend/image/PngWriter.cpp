// Why by hand: no library that Debian ships deflates a PNG on more than one
// core (libpng's, libspng's and so libvips's writers run one zlib stream on
// one thread).  So this file does the PNG chunk framing, the row filters and
// the stitching of strips into one zlib stream itself; zlib does all the
// compressing and the checksums.
//
// The stream: a zlib header, then each strip of rows as a raw deflate stream
// (every strip but the last ended with a sync flush, which ends on a byte
// boundary without marking the last block; the last one finished), then the
// Adler-32 of all the filtered bytes, combined from the strips' own.  A strip
// after the first starts with the 32 KB of filtered bytes before it as its
// dictionary: a decoder has those bytes in its window already, so matches into
// them decode right, and the strip compresses about as well as it would in
// the middle of one long stream.
#include "image/PngWriter.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "TextRules.h"
#include "base/Cpus.h"
#include "base/Threads.h"

namespace {

const size_t kWindow = 32768;              // what deflate can look back; a strip's dictionary
const uint64_t kMinStripBytes = 512 << 10; // smaller strips would show their own overhead
const size_t kBatchBytes = 256 << 10;      // filtered bytes handed to deflate at a time
const size_t kBlockBytes = 256 << 10;      // compressed output is held in blocks of this
const size_t kIdatBytes = 1 << 20;         // the largest IDAT chunk written
const size_t kPiece = 1 << 30;             // zlib counts bytes in 32 bits
const uint32_t kChunkMax = 0x7fffffff;     // a PNG chunk's largest length
const int kLevel = 6;

struct Layout {
    const uint8_t *pixels = nullptr;
    int width = 0, height = 0, channels = 0;
    size_t stride = 0;       // bytes of one row of pixels
    size_t filteredRow = 0;  // the filter-type byte and the filtered row
};

int PaethPredictor(int a, int b, int c) {
    const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// A filtered byte's weight in the choice of filter: its size as a signed
// byte, so that small differences either way count as small.
inline unsigned Weight(uint8_t v) { return v < 128 ? v : 256 - v; }

// Filters rows of the image, each with the filter (None, Sub, Up, Average,
// Paeth) whose output weighs least, ties to the earlier one: the choice
// libpng makes by default, which deflate does well on.  A row's choice
// depends on its pixels and the row above only, so any strip can filter its
// rows, or the rows before it, on its own.
class RowFilter {
  public:
    explicit RowFilter(const Layout &layout)
        : L(layout), zeros(layout.stride, 0), scratch(4 * layout.stride) {}

    // Writes row y's filter type and filtered bytes to out (filteredRow bytes).
    void Filter(int y, uint8_t *out) {
        const uint8_t *row = L.pixels + (size_t)y * L.stride;
        const uint8_t *up = y > 0 ? row - L.stride : zeros.data();
        const size_t n = L.stride, bpp = (size_t)L.channels;
        uint8_t *sub = scratch.data(), *upf = sub + n, *avg = upf + n, *paeth = avg + n;
        uint64_t weights[5] = {0, 0, 0, 0, 0};
        for (size_t i = 0; i < n; ++i) {
            const int x = row[i], b = up[i];
            const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
            sub[i] = (uint8_t)(x - a);
            upf[i] = (uint8_t)(x - b);
            avg[i] = (uint8_t)(x - ((a + b) >> 1));
            paeth[i] = (uint8_t)(x - PaethPredictor(a, b, c));
            weights[0] += Weight((uint8_t)x);
            weights[1] += Weight(sub[i]);
            weights[2] += Weight(upf[i]);
            weights[3] += Weight(avg[i]);
            weights[4] += Weight(paeth[i]);
        }
        int best = 0;
        for (int f = 1; f < 5; ++f)
            if (weights[f] < weights[best])
                best = f;
        out[0] = (uint8_t)best;
        memcpy(out + 1, best == 0 ? row : scratch.data() + (best - 1) * n, n);
    }

  private:
    const Layout &L;
    std::vector<uint8_t> zeros;    // the row above the first
    std::vector<uint8_t> scratch;  // the Sub, Up, Average and Paeth candidates
};

// The last (up to) 32 KB of the filtered bytes before row `first`.
std::vector<uint8_t> FilteredTail(const Layout &L, int first, RowFilter &filter) {
    const size_t rows = std::min<size_t>((size_t)first, (kWindow + L.filteredRow - 1) / L.filteredRow);
    std::vector<uint8_t> tail(rows * L.filteredRow);
    for (size_t r = 0; r < rows; ++r)
        filter.Filter(first - (int)(rows - r), tail.data() + r * L.filteredRow);
    if (tail.size() > kWindow)
        tail.erase(tail.begin(), tail.end() - kWindow);
    return tail;
}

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
    // The strategy libpng uses for filtered rows.
    if (deflateInit2(&d.z, kLevel, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        strip.error = "could not start deflate";
        return false;
    }
    d.open = true;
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

bool WriteAll(int fd, const uint8_t *data, size_t n, std::string *error) {
    while (n > 0) {
        const ssize_t wrote = write(fd, data, std::min(n, kPiece));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            *error = strerror(errno);
            return false;
        }
        if (wrote == 0) {
            *error = "the output takes no more bytes";
            return false;
        }
        data += wrote;
        n -= (size_t)wrote;
    }
    return true;
}

void PutU32(uint8_t *at, uint32_t v) {
    at[0] = (uint8_t)(v >> 24);
    at[1] = (uint8_t)(v >> 16);
    at[2] = (uint8_t)(v >> 8);
    at[3] = (uint8_t)v;
}

void AppendU32(std::vector<uint8_t> &out, uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    out.insert(out.end(), b, b + 4);
}

// The CRC of a chunk covers its type and data; `typeAndData` starts with the type.
uint32_t ChunkCrc(const uint8_t *typeAndData, size_t n) {
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 0; at < n; at += kPiece)
        crc = crc32(crc, typeAndData + at, (uInt)std::min(kPiece, n - at));
    return (uint32_t)crc;
}

bool AppendChunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data,
                 const char *what, std::string *error) {
    if (data.size() > kChunkMax) {
        *error = std::string(what) + " is too large for a PNG chunk";
        return false;
    }
    AppendU32(out, (uint32_t)data.size());
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    AppendU32(out, ChunkCrc(out.data() + start, out.size() - start));
    return true;
}

// Writes the zlib stream as IDAT chunks of up to kIdatBytes each.
class IdatWriter {
  public:
    explicit IdatWriter(int fd) : fd_(fd), chunk_(8 + kIdatBytes + 4) {
        memcpy(chunk_.data() + 4, "IDAT", 4);
    }
    bool Append(const uint8_t *data, size_t n, std::string *error) {
        while (n > 0) {
            const size_t take = std::min(n, kIdatBytes - used_);
            memcpy(chunk_.data() + 8 + used_, data, take);
            used_ += take;
            data += take;
            n -= take;
            if (used_ == kIdatBytes && !Flush(error))
                return false;
        }
        return true;
    }
    bool Flush(std::string *error) {
        if (used_ == 0)
            return true;
        PutU32(chunk_.data(), (uint32_t)used_);
        PutU32(chunk_.data() + 8 + used_, ChunkCrc(chunk_.data() + 4, 4 + used_));
        const size_t size = 8 + used_ + 4;
        used_ = 0;
        return WriteAll(fd_, chunk_.data(), size, error);
    }

  private:
    int fd_;
    std::vector<uint8_t> chunk_;  // length, type, data, CRC
    size_t used_ = 0;
};

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool IsAscii(const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (uint8_t)c < 0x80; });
}

// An iTXt chunk's data: keyword, uncompressed, no language, no translation.
std::vector<uint8_t> InternationalText(const std::string &key, const std::string &text) {
    std::vector<uint8_t> data = Bytes(key);
    const uint8_t fields[] = {0, 0, 0, 0, 0};  // NUL, flag, method, language NUL, translation NUL
    data.insert(data.end(), fields, fields + 5);
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

bool AppendText(std::vector<uint8_t> &out, const std::string &key, const std::string &given,
                std::string *error) {
    if (!IsPngKeyword(key)) {
        *error = "the text key \"" + key + "\" is not a PNG keyword (1 to 79 printable Latin-1 characters)";
        return false;
    }
    const std::string value = given.substr(0, given.find('\0'));
    if (!IsAscii(value) && IsUtf8(value))
        return AppendChunk(out, "iTXt", InternationalText(key, value), "a text value", error);
    std::vector<uint8_t> data = Bytes(key);
    data.push_back(0);
    data.insert(data.end(), value.begin(), value.end());
    return AppendChunk(out, "tEXt", data, "a text value", error);
}

bool AppendIcc(std::vector<uint8_t> &out, const std::vector<uint8_t> &icc, std::string *error) {
    uLongf size = compressBound((uLong)icc.size());
    std::vector<uint8_t> data = {'i', 'c', 'c', 0, 0};  // name, NUL, method 0 (deflate)
    data.resize(5 + size);
    if (compress2(data.data() + 5, &size, icc.data(), (uLong)icc.size(), 9) != Z_OK) {
        *error = "could not compress the ICC profile";
        return false;
    }
    data.resize(5 + size);
    return AppendChunk(out, "iCCP", data, "the ICC profile", error);
}

uint32_t PerMetre(double perMillimetre) {
    return (uint32_t)std::min<double>(kChunkMax, std::max(1.0, std::round(perMillimetre * 1000)));
}

void AppendResolution(std::vector<uint8_t> &out, double xres, double yres) {
    std::vector<uint8_t> data;
    AppendU32(data, PerMetre(xres));
    AppendU32(data, PerMetre(yres));
    data.push_back(1);  // the unit is the metre
    std::string unused;
    AppendChunk(out, "pHYs", data, "", &unused);
}

bool AppendMetadata(std::vector<uint8_t> &out, const PngMetadata &meta, std::string *error) {
    if (!meta.icc.empty() && !AppendIcc(out, meta.icc, error))
        return false;
    if (meta.xres > 0 && meta.yres > 0)
        AppendResolution(out, meta.xres, meta.yres);
    static const uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    const bool headed = meta.exif.size() >= 6 && std::equal(kExifHeader, kExifHeader + 6, meta.exif.begin());
    const std::vector<uint8_t> exif(meta.exif.begin() + (headed ? 6 : 0), meta.exif.end());
    if (!exif.empty() && !AppendChunk(out, "eXIf", exif, "the EXIF data", error))
        return false;
    if (!meta.xmp.empty() &&
        !AppendChunk(out, "iTXt", InternationalText("XML:com.adobe.xmp", meta.xmp), "the XMP packet", error))
        return false;
    for (const auto &kv : meta.text)
        if (!AppendText(out, kv.first, kv.second, error))
            return false;
    return true;
}

// The signature, the header and the metadata: everything before the pixels.
bool Head(const Layout &L, const PngMetadata &meta, std::vector<uint8_t> *out, std::string *error) {
    static const uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    static const uint8_t kColourType[5] = {0, 0, 4, 2, 6};  // by channels: grey, grey+alpha, RGB, RGBA
    out->assign(kSignature, kSignature + 8);
    std::vector<uint8_t> header;
    AppendU32(header, (uint32_t)L.width);
    AppendU32(header, (uint32_t)L.height);
    const uint8_t rest[5] = {8, kColourType[L.channels], 0, 0, 0};  // depth, type, deflate, filters, no interlace
    header.insert(header.end(), rest, rest + 5);
    return AppendChunk(*out, "IHDR", header, "", error) && AppendMetadata(*out, meta, error);
}

// One write of a whole file: where it goes, when to stop, and the
// progress reported so far.
struct PngWrite {
    int fd;
    const std::atomic<bool> &stop;
    const std::function<void(double)> &progress;
    double reported = -1;
    uint64_t total = 0;  // filtered bytes of the image

    void Report(double fraction) {
        if (progress && fraction > reported) {
            reported = fraction;
            progress(fraction);
        }
    }
};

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
    static const uint8_t kZlibHeader[2] = {0x78, 0x9c};  // deflate, 32 KB window, default level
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

bool CheckArguments(const uint8_t *pixels, int width, int height, int channels, std::string *error) {
    if (!pixels || width <= 0 || height <= 0) {
        *error = "no pixels to write";
        return false;
    }
    if (channels < 1 || channels > 4) {
        *error = "a PNG holds 1 to 4 channels, not " + std::to_string(channels);
        return false;
    }
    return true;
}

bool WriteFile(int fd, const Layout &L, const PngMetadata &meta, const std::atomic<bool> &stop,
               const std::function<void(double)> &progress, int workers, std::string *error) {
    std::vector<uint8_t> head;
    if (!Head(L, meta, &head, error))
        return false;
    PngWrite run{fd, stop, progress};
    run.total = (uint64_t)L.filteredRow * (uint64_t)L.height;
    run.Report(0);
    if (stop.load()) {
        *error = "stopped";
        return false;
    }
    if (!WriteAll(fd, head.data(), head.size(), error) || !WritePixels(L, run, workers, error))
        return false;
    static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    if (!WriteAll(fd, kEnd, sizeof kEnd, error))
        return false;
    run.Report(1);
    return true;
}

}  // namespace

bool WritePng(int fd, const uint8_t *pixels, int width, int height, int channels,
              const PngMetadata &meta, const std::atomic<bool> &stop,
              const std::function<void(double)> &progress, std::string *error, int workers) {
    if (!CheckArguments(pixels, width, height, channels, error))
        return false;
    Layout L;
    L.pixels = pixels;
    L.width = width;
    L.height = height;
    L.channels = channels;
    L.stride = (size_t)width * (size_t)channels;
    L.filteredRow = L.stride + 1;
    try {
        return WriteFile(fd, L, meta, stop, progress, workers, error);
    } catch (const std::bad_alloc &) {
        *error = "not enough memory to write the PNG";
    }
    return false;
}
