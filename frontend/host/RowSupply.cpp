#include "host/RowSupply.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "base/Threads.h"
#include "files/Files.h"

namespace {

// Rows go back in pieces of a 32nd of the image, from 2 to 16 MB: each
// piece costs both processes a flush of their address caches, which for
// every band of a large image took longer than the filter; and a piece of
// a photo's size is most of what the shared files hold at a time.
const size_t kLeastPieceBytes = 2u << 20, kMostPieceBytes = 16u << 20;
// The decoder runs at most this many pieces ahead of the filter, and
// before the filter's first request (while Wine starts) at most kFreePieces
// or kFreeBytes, whichever is less: a photo's decoder (a JPEG's takes as
// long as the filter) gets a head start, a large image's no more than its
// lead.  Every row decoded ahead stays in memory until the encoder has
// read it, so the head start sets a photo's peak: on the 6000 x 4000
// photo, 8 pieces instead of 16 took 0.1 of the image off the peak of a
// JPEG's run and 0.05 to 0.1 off a PNG's, and cost the JPEG about 0.01 s
// (medians of 9 to 11 runs in turns); 4 pieces cost it 0.024 s.
const int kLeadPieces = 4, kFreePieces = 8;
const size_t kFreeBytes = 64u << 20;
// And at most kMostLeadBytes: the largest images' pieces are of 16 MB, and
// a decoder that writes only the source (the filter writes the
// destination's rows whole) keeps that far ahead of a large TIFF's filter.
const size_t kMostLeadBytes = 32u << 20;
// The filter runs at most this many pieces and kBehindRows rows ahead of
// the rows the encoder has given back (the encoder keeps a few buffers of
// rows behind what it reads).
const int kBehindPieces = 4;
const int32_t kBehindRows = 1024;
// ... and at most kMostBehindBytes, still several times the encoder's own
// rows behind what it reads: a 20000-pixel-wide image's 1024 rows are 80 MB,
// and a filter that copies no rows keeps up to all of them ahead of its
// encoder.
const size_t kMostBehindBytes = 64u << 20;

// How often a wait looks at the stop request.
const auto kWaitSlice = std::chrono::milliseconds(50);

// Holds the supply's lock of the destination's pages when `file` is the
// destination (RowSupply::destPages); the source's changes are left to the
// file system's own lock: their writer, the decoder, is the slowest stage,
// and waking it cost more than its spinning (a TIFF's run that held this
// lock for the source too took 4 ms longer, for 13 ms of CPU less).
std::unique_lock<std::mutex> HoldPages(RowSupply *s, const SharedImage &file) {
    return &file == s->dest ? std::unique_lock<std::mutex>(s->destPages)
                            : std::unique_lock<std::mutex>();
}

// Reserves the pages of rows first <= row < end of a file (on a tmpfs that
// runs full, a page first touched without one kills the process).
bool Reserve(RowSupply *s, const SharedImage &file, int32_t first, int32_t end, const char *what,
             std::string *error) {
    int reserved = 0;
    {
        const std::unique_lock<std::mutex> hold = HoldPages(s, file);
        reserved = posix_fallocate(file.fd, (off_t)first * (off_t)s->rowBytes,
                                   (off_t)(end - first) * (off_t)s->rowBytes);
    }
    if (reserved != 0)
        *error = std::string("not enough room for the ") + what + " rows the filter asks for: " +
                 SystemReason(reserved);
    return reserved == 0;
}

// Gives the pages of rows first <= row < end back to the system; false
// when the file system cannot (the rows then stay: nothing is lost but
// memory).
bool GiveBack(RowSupply *s, const SharedImage &file, int32_t first, int32_t end) {
    const std::unique_lock<std::mutex> hold = HoldPages(s, file);
    return fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     (off_t)first * (off_t)s->rowBytes, (off_t)(end - first) * (off_t)s->rowBytes) == 0;
}

// Why a wait ends early, or empty to wait on.  The caller holds s->lock.
std::string WhyNotWait(const RowSupply &s) {
    if (!s.failure.empty())
        return s.failure;
    if (s.stop && s.stop->load())
        return "stopped";
    return std::string();
}

// Waits, holding s->lock between looks, until `ready` holds; false with
// the reason when the run fails or stops first.
template <class Ready>
bool WaitUntil(RowSupply *s, std::unique_lock<std::mutex> &hold, Ready ready, std::string *error) {
    for (;;) {
        if (ready())
            return true;
        *error = WhyNotWait(*s);
        if (!error->empty())
            return false;
        s->changed.wait_for(hold, kWaitSlice);
    }
}

// Waits until the decoder has put source rows above `end` in place; the
// decoder may run that far at least.
bool AwaitDecoded(RowSupply *s, int32_t end, std::string *error) {
    std::unique_lock<std::mutex> hold(s->lock);
    if (end > s->wanted) {
        s->wanted = end;
        s->changed.notify_all();
    }
    if (!WaitUntil(s, hold, [&] { return s->decoded >= end || !s->decodeError.empty(); }, error))
        return false;
    if (s->decoded >= end)
        return true;
    *error = s->decodeError;
    return false;
}

// Fills the destination rows of [first, end) that are not yet filled with
// the source's.  Only decoded rows: the decoder fills the rows below them
// itself once the filter has begun (unless they are written whole), and a
// copy of a row it had not yet written could land after its own.  (The decoder marks only rows at or
// below `decoded`, these rows lie above it: the flags read here were set
// before the lock was last taken.)
bool FillRows(RowSupply *s, int32_t first, int32_t end, std::string *error) {
    {
        std::lock_guard<std::mutex> hold(s->lock);
        end = std::min(end, s->decoded);
    }
    for (int32_t r = first; r < end;) {
        if (s->filled[(size_t)r]) {
            ++r;
            continue;
        }
        int32_t stop = r + 1;
        while (stop < end && !s->filled[(size_t)stop])
            ++stop;
        const size_t at = (size_t)r * s->rowBytes, bytes = (size_t)(stop - r) * s->rowBytes;
        const int failed = WriteRows(s, *s->dest, at, s->source->pixels + at, bytes);
        if (failed != 0) {
            *error = "not enough room for the destination rows the filter asks for: " +
                     SystemReason(failed);
            return false;
        }
        for (; r < stop; ++r)
            s->filled[(size_t)r] = 1;
    }
    return true;
}

// For an image of `height` rows of `rowBytes`: the bytes that go back
// together, the rows the decoder may run ahead of the filter's requests,
// and the rows those requests may run ahead of an encoder that gives its
// rows back.
size_t PieceBytes(size_t rowBytes, int32_t height) {
    const size_t image = rowBytes * (size_t)height;
    return std::min(kMostPieceBytes, std::max(kLeastPieceBytes, image / 32));
}

int32_t LeadRows(size_t rowBytes, int32_t height) {
    const size_t leadBytes = std::min(kLeadPieces * PieceBytes(rowBytes, height), kMostLeadBytes);
    return (int32_t)std::min<size_t>((size_t)height, std::max<size_t>(1, leadBytes / rowBytes));
}

int32_t BehindRows(size_t rowBytes, int32_t height) {
    const size_t behindRows =
        std::min<size_t>(kBehindRows + kBehindPieces * PieceBytes(rowBytes, height) / rowBytes,
                         kMostBehindBytes / rowBytes);
    return (int32_t)std::min<size_t>((size_t)height, behindRows);
}

}  // namespace

void RowWindows(size_t rowBytes, int32_t height, int32_t *sourceRows, int32_t *destRows) {
    const int32_t piece = (int32_t)std::min<size_t>(
        (size_t)height, (PieceBytes(rowBytes, height) + rowBytes - 1) / rowBytes);
    const int32_t lead = LeadRows(rowBytes, height);
    *sourceRows = std::min(height, lead + piece);
    *destRows = std::min(height, lead + BehindRows(rowBytes, height));
}

void BeginRowSupply(RowSupply *supply, SharedImage *source, SharedImage *dest, size_t rowBytes,
                    int32_t height, int32_t decoded) {
    supply->source = source;
    supply->dest = dest;
    supply->rowBytes = rowBytes;
    supply->height = height;
    supply->lostRows = 0;
    supply->filled.assign((size_t)height, 0);
    supply->pieceBytes = PieceBytes(rowBytes, height);
    std::lock_guard<std::mutex> hold(supply->lock);
    supply->asked = supply->wanted = 0;
    supply->requested = supply->writtenWhole = false;
    supply->leadRows = LeadRows(rowBytes, height);
    supply->behindRows = BehindRows(rowBytes, height);
    supply->encoded = -1;
    supply->freeRows = std::max(
        supply->leadRows,
        (int32_t)std::min<size_t>((size_t)height,
                                  std::min(kFreePieces * supply->pieceBytes, kFreeBytes) / rowBytes));
    supply->decoded = decoded;
    supply->decodeError.clear();
    supply->finished = supply->givenBack = 0;
    supply->awaited.clear();
    supply->heldBottom = -1;
    supply->failure.clear();
}

namespace {

// What follows a request, while the host filters it: the source rows above
// it go (in pieces of pieceBytes), and the destination rows of the band
// below it are filled, so that the next request finds them ready.
void WorkAhead(RowSupply *s, int32_t top, int32_t bottom, std::string *error) {
    if (top > s->lostRows && (size_t)(top - s->lostRows) * s->rowBytes >= s->pieceBytes) {
        // Rows whose source goes keep it in the destination unless the
        // filter wrote them.
        if (!FillRows(s, s->lostRows, top, error))
            return;
        if (GiveBack(s, *s->source, s->lostRows, top))
            s->lostRows = top;
    }
    bool whole = false;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        whole = s->writtenWhole;
    }
    const int32_t next = std::min(s->height, bottom + (bottom - top));
    if (!whole) {
        FillRows(s, bottom, next, error);
    } else if (bottom < next) {
        // The next band's pages, taken here rather than by the filter's
        // threads as they write it (each of their faults would take a page
        // under the file's lock, and they take turns at it).  A failure
        // shows again when the band is asked for.
        std::string ignored;
        Reserve(s, *s->dest, bottom, next, "destination", &ignored);
    }
}

// The supply's worker: each request's follow-up as SupplyRows hands it
// over, until EndRowSupply.  Its work waits for nobody, so the request that
// waits for it (CatchUp) waits for a bounded amount of copying only.
void RunWorker(RowSupply *s) {
    std::unique_lock<std::mutex> hold(s->workLock);
    for (;;) {
        s->workChanged.wait(hold, [s] { return s->workPending || s->workQuit; });
        if (!s->workPending)
            return;
        const int32_t top = s->workTop, bottom = s->workBottom;
        hold.unlock();
        std::string error;
        WorkAhead(s, top, bottom, &error);
        hold.lock();
        s->aheadError = error;
        s->workPending = false;
        s->workChanged.notify_all();
    }
}

// Hands the request's follow-up to the worker, started with the first one.
bool HandOver(RowSupply *s, int32_t top, int32_t bottom, std::string *error) {
    if (!s->worker.joinable() &&
        !StartThread("the row supply", [s] { RunWorker(s); }, &s->worker, error))
        return false;
    {
        std::lock_guard<std::mutex> hold(s->workLock);
        s->workTop = top;
        s->workBottom = bottom;
        s->workPending = true;
    }
    s->workChanged.notify_all();
    return true;
}

// Waits for the follow-up of the last request; its failure is this one's.
bool CatchUp(RowSupply *s, std::string *error) {
    std::unique_lock<std::mutex> hold(s->workLock);
    s->workChanged.wait(hold, [s] { return !s->workPending; });
    if (s->aheadError.empty())
        return true;
    *error = s->aheadError;
    s->aheadError.clear();
    return false;
}

// Marks destination rows above `row` final, once each holds the source's
// or the filter's pixels.
bool Finish(RowSupply *s, int32_t row, std::string *error) {
    int32_t from = 0;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        if (row <= s->finished)
            return true;
        from = s->finished;
    }
    if (!AwaitDecoded(s, row, error) || !FillRows(s, std::max(from, s->lostRows), row, error))
        return false;
    std::lock_guard<std::mutex> hold(s->lock);
    s->finished = row;
    s->changed.notify_all();
    return true;
}

// Whether the encoder holds back a request for rows above `bottom`: it
// gives rows back, is far behind, and none of its threads waits for rows
// that are not finished (such a thread cannot move until the filter does).
// The caller holds s->lock.
bool EncoderHolds(const RowSupply &s, int32_t bottom) {
    if (s.encoded < 0 || bottom - s.encoded <= s.behindRows)
        return false;
    return s.awaited.empty() || *s.awaited.rbegin() <= s.finished;
}

// Holds a request back while the encoder, which gives rows back, is far
// behind it: the rows between them would otherwise pile up in the
// destination (a large TIFF's encoder is slower than the filter).
//
// No order of the run's waits can hold both the filter and the encoder:
//  - the decoder waits (AwaitRoomToDecode) only for `asked` and `wanted`,
//    which a request and a finish raise before they wait for the decoder
//    (AwaitDecoded), so those waits end once it has decoded the rows;
//  - a request's wait for the follow-up of the one before (CatchUp) ends
//    once the worker has copied a bounded number of rows: it waits for
//    nobody;
//  - the encoder waits only for finished rows (AwaitFinishedRows), and a
//    finish waits only for the decoder;
//  - here a request waits for the encoder, which either moves (and gives
//    rows back, which ends this wait once it is near enough) or waits for
//    rows the filter has not finished.  No row is finished while the
//    request waits (the answer loop reads the host's next record, a
//    "finished" one too, only once the request is answered), so an
//    encoder waiting for such rows lets the request go, at once: it
//    publishes the rows it waits for (`awaited`) before it waits.
// So the filter's request is the only wait that depends on the encoder,
// and it ends whenever the encoder in turn waits on the filter.  A failure
// or a stop ends every wait as well.
bool AwaitEncoder(RowSupply *s, int32_t bottom, std::string *error) {
    std::unique_lock<std::mutex> hold(s->lock);
    s->heldBottom = bottom;
    const bool ok = WaitUntil(s, hold, [&] { return !EncoderHolds(*s, bottom); }, error);
    s->heldBottom = -1;
    return ok;
}

}  // namespace

bool SupplyRows(RowSupply *s, const RowsNeeded &rows, std::string *error) {
    const int32_t top = rows.top, bottom = rows.bottom;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->asked = std::max(s->asked, top);
        s->requested = true;
        // From the first request written whole on, the decoder writes the
        // source alone.
        if (rows.wholeTop < rows.wholeBottom)
            s->writtenWhole = true;
        s->changed.notify_all();
    }
    if (!AwaitEncoder(s, bottom, error))
        return false;
    if (!CatchUp(s, error) || !AwaitDecoded(s, bottom, error))
        return false;
    if (top < s->lostRows) {
        if (!Reserve(s, *s->source, top, s->lostRows, "source", error) ||
            !s->decodeAgain || !s->decodeAgain(top, s->lostRows, error))
            return false;
        s->lostRows = top;
    }
    // The rows written whole are the filter's from now on: nothing copies
    // them (they are decoded, and the worker is idle).  Their pages are
    // reserved, mostly ahead by the worker: the filter's first touch of a
    // page without one would kill the host on a full folder.
    const int32_t wholeTop = std::max(top, rows.wholeTop);
    const int32_t wholeBottom = std::min(bottom, rows.wholeBottom);
    if (wholeTop < wholeBottom &&
        !Reserve(s, *s->dest, wholeTop, wholeBottom, "destination", error))
        return false;
    for (int32_t r = wholeTop; r < wholeBottom; ++r)
        s->filled[(size_t)r] = 1;
    if (!FillRows(s, top, bottom, error))
        return false;
    return HandOver(s, top, bottom, error);
}

bool FinishRows(RowSupply *s, int32_t row, std::string *error) {
    return CatchUp(s, error) && Finish(s, std::min(row, s->height), error);
}

void EndRowSupply(RowSupply *s) {
    if (!s->worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(s->workLock);
        s->workQuit = true;
    }
    s->workChanged.notify_all();
    s->worker.join();
    s->workQuit = false;
}

RowSupply::~RowSupply() { EndRowSupply(this); }

bool FillRemainingRows(RowSupply *s, std::string *error) {
    // Every row above lostRows was filled before its source went.
    return CatchUp(s, error) && Finish(s, s->height, error);
}

bool AwaitRoomToDecode(RowSupply *s, int32_t end, bool *destToo, std::string *error) {
    std::unique_lock<std::mutex> hold(s->lock);
    // Until the filter's first request, while Wine starts, the decoder
    // runs further: holding it back would leave a slow decoder (JPEG)
    // behind the filter afterwards.
    const bool ok = WaitUntil(s, hold, [&] {
        const int32_t lead = s->requested ? s->leadRows : s->freeRows;
        return end <= std::max(s->wanted, s->asked + lead);
    }, error);
    *destToo = s->requested && !s->writtenWhole;
    return ok;
}

void RowsDecoded(RowSupply *s, int32_t rows, bool destToo) {
    std::lock_guard<std::mutex> hold(s->lock);
    if (destToo)
        for (int32_t r = s->decoded; r < rows; ++r)
            s->filled[(size_t)r] = 1;
    s->decoded = std::max(s->decoded, rows);
    s->changed.notify_all();
}

int WriteRows(RowSupply *s, const SharedImage &file, uint64_t at, const uint8_t *data,
              size_t bytes) {
    const std::unique_lock<std::mutex> hold = HoldPages(s, file);
    return WriteSharedPixels(file, at, data, bytes);
}

void DecodeFailed(RowSupply *s, const std::string &error) {
    std::lock_guard<std::mutex> hold(s->lock);
    s->decodeError = error.empty() ? std::string("the image could not be decoded") : error;
    s->changed.notify_all();
}

void FailRows(RowSupply *s, const std::string &why) {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->failure.empty())
        s->failure = why.empty() ? std::string("the run failed") : why;
    s->changed.notify_all();
}

std::string RowsFailure(RowSupply *s) {
    std::lock_guard<std::mutex> hold(s->lock);
    return s->failure;
}

bool AwaitFinishedRows(RowSupply *s, int32_t end, std::string *error) {
    std::unique_lock<std::mutex> hold(s->lock);
    if (s->finished >= end)
        return true;
    // Published before the wait: a request the encoder holds back goes now.
    const auto at = s->awaited.insert(end);
    s->changed.notify_all();
    const bool ok = WaitUntil(s, hold, [&] { return s->finished >= end; }, error);
    s->awaited.erase(at);
    return ok;
}

void GiveBackRows(RowSupply *s, int32_t end) {
    int32_t from = 0;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        end = std::min(end, s->finished);
        if (end > s->encoded) {
            s->encoded = end;
            s->changed.notify_all();
        }
        from = s->givenBack;
        if (end <= from || (size_t)(end - from) * s->rowBytes < s->pieceBytes)
            return;
        s->givenBack = end;
    }
    GiveBack(s, *s->dest, from, end);
}

bool RequestHeld(RowSupply *s) {
    std::lock_guard<std::mutex> hold(s->lock);
    return s->heldBottom >= 0 && EncoderHolds(*s, s->heldBottom);
}

int32_t RowsAheadOfEncoder(RowSupply *s) {
    std::lock_guard<std::mutex> hold(s->lock);
    return s->behindRows;
}
