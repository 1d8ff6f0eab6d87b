/*
 * Plays the image host for one run of the filter: it calls the prepare, start, continue and finish
 * selectors in turn through RunEntryPoint and checks what each leaves behind. ChooseRun turns fuzz
 * bytes into a RunChoices, and DrivePhases builds a Host from it, whose parameter block carries
 * requests and pixels back and forth. For each SelContinue the requested rectangles are checked,
 * copied into buffers, and the result copied back. The callbacks and the dialog get no context and
 * reach the Host through gHost, so only one run can be under way at a time. A broken rule ends the
 * process through FUZZ_CHECK. PlayBackInto turns recorded settings back into a curve block for
 * comparison.
 */
#include "PhaseDriver.h"

#include <string.h>

#include <string>

#include "CurveRules.h"
#include "Ledger.h"
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"
#include "engine/Band.h"
#include "host/PluginLib.h"
#include "plugin/EntryPoint.h"
#include "plugin/Phases.h"
#include "plugin/SystemQueries.h"
#include "scripting/ScriptingParams.h"

namespace {

const Fixed kRateOne = 0x10000;
const int32_t kProxySide = 90;  // the filter asks for proxies of at most 90 x 90

// An interleaved 8-bit image.
struct Pixels {
    int32_t width = 0, height = 0, planes = 0;
    int32_t originTop = 0, originLeft = 0;  // coordinates of pixel (0, 0)
    std::vector<uint8_t> bytes;
};

// One run's state. `block` and `slot` are handed to the filter by address in every call, and gHost
// points here too, so a Host must stay where it is from SetUp to the end of DrivePhases.
struct Host {
    RunChoices run;
    HostParamBlock block{};
    // Zero until the filter stores its PluginData pointer here; the checks cast it back to read
    // the filter's state.
    intptr_t slot = 0;
    Pixels image;    // full size, the area inside it
    Pixels proxy;    // the reduced area while the dialog is pending
    Rect16 proxyRect{};
    Fixed proxyRate = kRateOne;
    // Counted over the whole run, not per selector, so an abort can fall in any phase that polls.
    int32_t polls = 0;
    std::vector<uint8_t> inBuffer, outBuffer;  // exactly the requested pixels
};

Host *gHost = nullptr;  // the host of the running call (the callbacks have no context)

std::string RectText(const Rect16 &r) {
    return "(top " + std::to_string(r.top) + ", left " + std::to_string(r.left) + ", bottom " +
           std::to_string(r.bottom) + ", right " + std::to_string(r.right) + ")";
}

bool IsEmpty(const Rect16 &r) { return r.bottom <= r.top || r.right <= r.left; }

// Edges may touch: bottom and right are exclusive, so a rectangle equal to `bounds` is inside.
bool Inside(const Rect16 &r, const Rect16 &bounds) {
    return r.top >= bounds.top && r.left >= bounds.left && r.bottom <= bounds.bottom &&
           r.right <= bounds.right;
}

// The high word is the height and the low word the width, 8. A height of 16 gives 0x100008, the
// same as the fallback. The fallback is needed because the query stays installed after DrivePhases
// has cleared gHost.
uint32_t BaseUnits() { return gHost ? gHost->run.baseUnitHeight << 16 | 8 : 0x100008; }

uint8_t PI_CALL AbortPoll() {
    Host *h = gHost;
    ++h->polls;
    // Once the chosen poll is reached, each later one answers yes as well; 0 means the run is
    // never aborted.
    return h->run.abortAtPoll != 0 && h->polls >= h->run.abortAtPoll;
}

void PI_CALL Progress(int32_t done, int32_t total) {
    const PluginData *data = (const PluginData *)gHost->slot;
    FUZZ_CHECK(!data->dialogPending, "progress reported during the preview");
    // `done` is a row index below the total, so on 100 rows 99 is the highest value accepted and
    // 100 is a failure.
    FUZZ_CHECK(total == data->height && done >= 0 && done < total,
               "progress " + std::to_string(done) + " of " + std::to_string(total) +
                   " on an area of " + std::to_string(data->height) + " rows");
}

void NoAboutBox(const AboutRecord *) {}

int gServiceA, gServiceB;  // what the service pointers point at does not matter

void Fill(Pixels *p, int32_t width, int32_t height, int32_t planes, int32_t top, int32_t left) {
    p->width = width;
    p->height = height;
    p->planes = planes;
    p->originTop = top;
    p->originLeft = left;
    // Any content will do; a pattern that differs from pixel to pixel makes a
    // misplaced sample visible in a debugger.
    static uint8_t pattern[4096];
    // Entry 1 is 37 once the pattern is made, so a zero there means it has not been filled yet.
    // The i >> 7 term breaks the 256-byte period that i * 37 alone would have: entry 0 is 0, entry
    // 256 is 2.
    if (pattern[1] == 0)
        for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = (uint8_t)(i * 37 + (i >> 7));
    p->bytes.resize((size_t)width * height * planes);
    // Whole 4096-byte pieces are copied, and the last one is cut to what remains.
    for (size_t at = 0; at < p->bytes.size(); at += sizeof pattern)
        memcpy(p->bytes.data() + at, pattern,
               p->bytes.size() - at < sizeof pattern ? p->bytes.size() - at : sizeof pattern);
}

// Copies a request's pixels between an image and a buffer of exactly that
// rectangle and those planes.
void CopyRect(Pixels *image, const Rect16 &r, int16_t firstPlane, int32_t planes,
              std::vector<uint8_t> *buffer, bool toBuffer) {
    // The rectangle must not be empty and must lie within the image, since nothing is checked
    // here; Deliver does that before the first copy. With toBuffer false the buffer must still
    // have the size an earlier copy gave it.
    const int32_t rows = r.bottom - r.top, cols = r.right - r.left;
    if (toBuffer) buffer->assign((size_t)rows * cols * planes, 0);
    for (int32_t y = 0; y < rows; ++y) {
        // The rectangle is in the host's coordinates, so the origin is taken off first. In an
        // image 10 wide with 3 planes and origin (0, 0), a rectangle at top 2, left 1 with first
        // plane 1 starts at byte (2 * 10 + 1) * 3 + 1 = 64.
        uint8_t *pixel = &image->bytes[(((size_t)(r.top - image->originTop + y) * image->width) +
                                        (r.left - image->originLeft)) * image->planes + firstPlane];
        uint8_t *copy = &(*buffer)[(size_t)y * cols * planes];
        // Equal counts mean that all planes are wanted, so firstPlane is 0 and a row is one
        // contiguous run; otherwise the samples must be picked out pixel by pixel.
        if (planes == image->planes) {
            if (toBuffer) memcpy(copy, pixel, (size_t)cols * planes);
            else memcpy(pixel, copy, (size_t)cols * planes);
            continue;
        }
        for (int32_t x = 0; x < cols; ++x, pixel += image->planes, copy += planes)
            for (int32_t p = 0; p < planes; ++p) {
                if (toBuffer) copy[p] = pixel[p];
                else pixel[p] = copy[p];
            }
    }
}

// The source or destination request: checked, then handed over.
uint8_t *Deliver(Host *h, const Rect16 &r, int16_t first, int16_t last, Fixed rate,
                 std::vector<uint8_t> *buffer, int32_t *rowBytes, const char *what) {
    // An empty rectangle is a valid way to ask for nothing; the caller's row bytes then keep their
    // old value.
    if (IsEmpty(r)) return nullptr;
    // The rate, not dialogPending, picks the image: a preview requested at full rate is served
    // from the full image and held to the area's bounds.
    const bool reduced = rate != kRateOne;
    const Rect16 &bounds = reduced ? h->proxyRect : h->block.areaRect;
    FUZZ_CHECK(Inside(r, bounds), std::string(what) + " request " + RectText(r) + " outside " +
                                      (reduced ? "the proxy " : "the area ") + RectText(bounds));
    // Both plane numbers are inclusive, so 0..2 asks for three planes, and `last` must stay below
    // the plane count.
    FUZZ_CHECK(first >= 0 && first <= last && last < h->run.planes,
               std::string(what) + " planes " + std::to_string(first) + ".." +
                   std::to_string(last) + " of an image of " + std::to_string(h->run.planes));
    const int32_t planes = last - first + 1;
    // Rows are packed with no padding, so rowBytes is exactly columns times planes. The
    // destination buffer is also filled from the image, so pixels the filter leaves alone are
    // copied back unchanged.
    CopyRect(reduced ? &h->proxy : &h->image, r, first, planes, buffer, true);
    *rowBytes = (r.right - r.left) * planes;
    return buffer->data();
}

// The mask request is set once, at SelStart (from the proxy request while
// the dialog is pending) or after the accepted dialog (the whole area).
void CheckMaskRequest(Host *h, bool preview) {
    const Rect16 &m = h->block.maskTileRect;
    if (!h->block.maskAvailable || IsEmpty(m)) return;
    FUZZ_CHECK(Inside(m, h->block.areaRect) || (preview && Inside(m, h->proxyRect)),
               "mask request " + RectText(m) + " outside the area " + RectText(h->block.areaRect));
}

// The filter's result for a call, and the failure check: a call during
// which an acquisition failed reports -108.
int16_t Call(Host *h, int16_t selector) {
    // AcquisitionFailed stays true once the failure has happened, so only the call in which it
    // first happens is held to -108; SelFinish after a failed SelStart may report something else.
    const bool failedBefore = AcquisitionFailed();
    // A marker value: if it is still there afterwards, the entry point returned without writing a
    // result.
    int16_t result = 12345;
    RunEntryPoint(selector, &h->block, &h->slot, &result, NoAboutBox);
    if (!failedBefore && AcquisitionFailed())
        FUZZ_CHECK(result == kResultNoMemory, "an allocation failed during selector " +
                                                  std::to_string(selector) + ", which reported " +
                                                  std::to_string(result) + " instead of -108");
    FUZZ_CHECK(result != 12345, "no result written");
    return result;
}

// Table entries outside the spline's rows: within the area's rows (grid rows
// 1..128 on the grid) they hold the nearer end row's entry, beyond them they
// read 0, as the tables are cleared before the spline fills them.
void CheckHeld(const int32_t *table, int64_t entries, int32_t top, int32_t bottom, int32_t first,
               int32_t last, const std::string &what) {
    // With top 1, bottom 128, first 10 and last 100, entries 1 to 9 must equal entry 10, entries
    // 101 to 128 must equal entry 100, and entry 0 and those from 129 on must be 0. Entries first
    // to last are the spline's own and are not judged. table[last] is read only once i has passed
    // it, so a `last` beyond the table is never touched.
    for (int64_t i = 0; i < entries; ++i) {
        if (i >= first && i <= last) continue;
        const bool held = i >= top && i <= bottom;
        const int32_t expected = !held ? 0 : i < first ? table[first] : table[last];
        FUZZ_CHECK(table[i] == expected, what + " entry " + std::to_string(i) +
                                             (held ? " does not hold its end value" : " written"));
    }
}

// `height` is the number of rows the tables were built for: the proxy's while the dialog is
// pending, otherwise the area's.
void CheckTables(Host *h, int32_t height) {
    const PluginData *data = (const PluginData *)h->slot;
    const CurveParams &curve = *(const CurveParams *)*h->block.paramsHandle;
    FUZZ_CHECK(data->rowOffsets && data->sourceMap, "SelStart succeeded without its tables");
    // Entries are 4 bytes. For an address that is not a live block the size is -1, and -1 / 4 is
    // 0, so the next check fails for it as well.
    const int64_t entries = LiveBlockSize(data->rowOffsets) / 4;
    // Rows are counted from 1, so row `height` needs one entry more than there are rows.
    FUZZ_CHECK(entries >= (int64_t)height + 1,
               "a RowOffsetTable of " + std::to_string(entries) + " entries for " +
                   std::to_string(height) + " rows");
    int32_t first, last;
    SplineRows(curve, height, &first, &last);
    const std::string span = " (the spline owns rows " + std::to_string(first) + " to " +
                             std::to_string(last) + ", height " + std::to_string(height) + ")";
    // On tall areas the spline writes image rows straight into rowOffsets, so the held end values
    // are looked for there and curveTable is not examined.
    if (height >= kTallPathRows) {
        CheckHeld(data->rowOffsets, entries, 1, height, first, last, "RowOffsetTable" + span);
        return;
    }
    // On short areas the spline's rows are grid rows in curveTable. Here rowOffsets is only
    // checked for writes outside rows 1 to height; its values within them are not compared.
    for (int64_t i = 0; i < entries; ++i)
        FUZZ_CHECK(data->rowOffsets[i] == 0 || (i >= 1 && i <= height),
                   "RowOffsetTable entry " + std::to_string(i) + " written on a short area" + span);
    CheckHeld(data->curveTable, kCurveTableSize, 1, kGridRows, first, last, "CurveTable" + span);
}

// The SourceMap rows of the band just processed.
void CheckMap(Host *h, int32_t bandRows) {
    const PluginData *data = (const PluginData *)h->slot;
    const int32_t width = data->width;
    // Only bandRows rows of the map belong to the current band, stored one after another at
    // `width` entries each, and the block must have room for all of them.
    FUZZ_CHECK(LiveBlockSize(data->sourceMap) / 4 >= (int64_t)bandRows * width,
               "a band of " + std::to_string(bandRows) + " rows does not fit the SourceMap");
    // Map entries are 16.16 columns: a width of 10 gives W = 655360, so with wrap-around the
    // entries run from 0 to 655359.
    const int64_t W = (int64_t)width << 16;
    for (int32_t r = 0; r < bandRows; ++r) {
        const int32_t *row = data->sourceMap + (size_t)r * width;
        for (int32_t x = 0; x < width; ++x) {
            // The other edge mode has no range check, as its entries may point beyond the edges;
            // they only must not fall from left to right, and equal neighbours are accepted.
            if (data->edgeMode == 0)
                FUZZ_CHECK(row[x] >= 0 && row[x] < W,
                           "wrap-around map entry " + std::to_string(row[x]) + " at row " +
                               std::to_string(r) + ", column " + std::to_string(x) +
                               ", outside 0 to W - 1 = " + std::to_string(W - 1));
            else if (x > 0)
                FUZZ_CHECK(row[x] >= row[x - 1], "repeat-edge map falls at row " +
                                                      std::to_string(r) + ", column " +
                                                      std::to_string(x));
        }
    }
}

// The settings dialog, as a stand-in: one preview rendering of the proxy
// the host delivered (the steps the real preview takes), then the answer the
// input chose.  OK stores the curve, as the real dialog does.
bool StandInDialog(PluginData *data) {
    // This runs inside the filter's own SelContinue call, with the proxy pixels already delivered
    // in the parameter block. The copies must be taken before the tables are computed, so that
    // RestoreCurve can hand back the state from before the preview.
    Fixed tableCopy[kCurveTableSize];
    Fixed valueCopy[kMaxPoints];
    int32_t timeCopy[kMaxPoints];
    SnapshotCurve(data, tableCopy, valueCopy, timeCopy);
    ComputeRowOffsets(data);
    const int16_t before = data->result;
    ProcessOneBand(data);
    // The map is only complete if the band ran without an error or abort and had source pixels, so
    // a run that was stopped is not judged.
    if (before == 0 && data->result == 0 && data->host->inPixels)
        CheckMap(gHost, RectHeight(data->host->outTileRect));
    RestoreCurve(data, tableCopy, valueCopy, timeCopy);
    // StoreCurve comes after RestoreCurve, so what is stored is the restored curve and not what
    // the preview worked on.
    if (gHost->run.dialogAccepts) StoreCurve(data);
    return gHost->run.dialogAccepts;
}

void SetUp(Host *h, const RunChoices &run, const DriveOptions &options) {
    h->run = run;
    HostParamBlock &b = h->block;
    b.abortCallback = AbortPoll;
    b.progressCallback = Progress;
    b.paramsHandle = options.settings;
    b.planeCount = (int16_t)run.planes;
    // The block holds 16-bit coordinates, so top + height and left + width must not exceed 32767;
    // ChooseRun sees to that for the runs it makes.
    b.areaRect = Rect16{(int16_t)run.top, (int16_t)run.left, (int16_t)(run.top + run.height),
                        (int16_t)(run.left + run.width)};
    b.inSampleRate = kRateOne;
    b.maskSampleRate = kRateOne;
    b.proxySupportInfo = 1;
    b.featureLevel = 1;
    b.floatingSelection = run.floatingSelection;
    b.maskAvailable = run.maskAvailable;
    // Only the first service is ever withheld; CheckStart then expects kResultMissingService from
    // SelStart.
    b.hostServiceA = run.lacksServices ? nullptr : &gServiceA;
    b.hostServiceB = &gServiceB;
    b.descriptorRecord = options.record;
    b.descriptorContext = options.descriptorContext;
    // The image starts at (0, 0) and the area lies inside it: top 2, 100 rows and a bottom margin
    // of 3 make 105 rows, of which 2 to 101 are the area.
    Fill(&h->image, run.left + run.width + run.marginRight, run.top + run.height + run.marginBottom,
         run.planes, 0, 0);
    // Needs areaRect, so it comes after the block is filled in. The proxy image takes proxyRect's
    // corner as its origin, which lets CopyRect use proxy requests as they come.
    CalcProxyRect(kProxySide, kProxySide, &b.areaRect, &h->proxyRect, &h->proxyRate);
    Fill(&h->proxy, RectWidth(h->proxyRect), RectHeight(h->proxyRect), run.planes,
         h->proxyRect.top, h->proxyRect.left);
    // The callbacks dereference gHost without a null check, so it has to be set before the first
    // call into the filter.
    gHost = h;
    gDialogBaseUnitsQuery = BaseUnits;
    gDialogRunner = StandInDialog;
    PISetThreadCount(run.threads);
}

// SelStart's verdict against the rules, and the tables it built.
void CheckStart(Host *h, int16_t result) {
    const PluginData *data = (const PluginData *)h->slot;
    if (h->run.lacksServices) {
        FUZZ_CHECK(result == kResultMissingService, "SelStart without host services gave " +
                                                        std::to_string(result));
        return;
    }
    const CurveParams &curve = *(const CurveParams *)*h->block.paramsHandle;
    // The same curve can keep the rules on one height and break them on another, so it is judged
    // on the rows SelStart built its tables for.
    const int32_t height = data->dialogPending ? RectHeight(h->proxyRect) : h->run.height;
    const bool keepsRules = CurveRulesHold(curve, height);
    const std::string curveText = "the curve of " + std::to_string(curve.pointCount) +
                                  " points, indices " + std::to_string(curve.startIndex) + ".." +
                                  std::to_string(curve.endIndex) + ", on " +
                                  std::to_string(height) + " rows";
    // A broken curve must be refused before anything is allocated: if the requested failure came
    // first, Call would insist on -108 and this check on kResultParamError.
    if (!keepsRules)
        FUZZ_CHECK(result == kResultParamError,
                   "SelStart took " + curveText + ", which breaks the rules (result " +
                       std::to_string(result) + ")");
    else
        FUZZ_CHECK(result == kResultOk || (result == kResultNoMemory && AcquisitionFailed()),
                   "SelStart refused " + curveText + ", which keeps the rules (result " +
                       std::to_string(result) + ")");
    // The tables are examined only after a success; a refused start need not have built them.
    if (result == kResultOk) CheckTables(h, height);
}

// SelContinue until the requests are empty or a result ends the run.
int16_t ContinueAll(Host *h) {
    HostParamBlock &b = h->block;
    int32_t expectedTop = b.areaRect.top;  // where the next full-size band starts
    // Each full-size band moves on by at least one row, so the calls cannot outnumber the rows by
    // more than the few a preview takes: 100 rows allow a count up to 104.
    const int32_t mostCalls = h->run.height + 4;
    for (int32_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls <= mostCalls, "the requests never end (" + std::to_string(calls) +
                                           " SelContinue calls on " +
                                           std::to_string(h->run.height) + " rows)");
        // Copied because the call below writes the next requests into the same block, while this
        // band's rectangles are still needed afterwards.
        const Rect16 in = b.inTileRect, out = b.outTileRect;
        if (IsEmpty(in) && IsEmpty(out)) {
            // Ending at once is accepted when SelStart asked for nothing. After any call the bands
            // must have reached the area's bottom, so a cancelled dialog has to end in a result
            // other than kResultOk.
            FUZZ_CHECK(calls == 0 || expectedTop == b.areaRect.bottom,
                       "the bands ended at row " + std::to_string(expectedTop) +
                           " of an area ending at " + std::to_string(b.areaRect.bottom));
            return kResultOk;
        }
        const PluginData *data = (const PluginData *)h->slot;
        // Read before the call, which may clear dialogPending; the old value tells which kind of
        // call this was, and the new one whether the dialog was accepted.
        const bool preview = data->dialogPending;
        b.inPixels = Deliver(h, in, b.inFirstPlane, b.inLastPlane, b.inSampleRate, &h->inBuffer,
                             &b.inRowBytes, "source");
        b.outPixels = Deliver(h, out, b.outFirstPlane, b.outLastPlane, b.inSampleRate,
                              &h->outBuffer, &b.outRowBytes, "destination");
        CheckMaskRequest(h, preview);
        // Full-size bands must span the area's width and follow one another without gap or
        // overlap; the source has to start at the same corner, but its size is not compared here.
        if (!preview && b.inSampleRate == kRateOne) {
            FUZZ_CHECK(out.top == expectedTop && out.left == b.areaRect.left &&
                           out.right == b.areaRect.right && in.top == out.top &&
                           in.left == out.left,
                       "band " + RectText(out) + " (source " + RectText(in) +
                           ") where the next band starts at row " + std::to_string(expectedTop));
        }
        const int16_t result = Call(h, kSelContinue);
        if (b.outPixels)
            CopyRect(b.inSampleRate == kRateOne ? &h->image : &h->proxy, out, b.outFirstPlane,
                     b.outLastPlane - b.outFirstPlane + 1, &h->outBuffer, false);
        // SelFinish, and a call whose request is empty, thus see no pointer to an earlier band's
        // buffer.
        b.inPixels = b.outPixels = nullptr;
        // An abort or error leaves the band unfinished, so neither its map nor its position is
        // checked.
        if (result != kResultOk) return result;
        if (preview) {
            // The dialog was accepted: the tables were rebuilt for the area.
            if (!data->dialogPending) CheckTables(h, h->run.height);
        } else {
            CheckMap(h, RectHeight(out));
            expectedTop = out.bottom;
        }
    }
}

void CheckFinished(Host *h, int16_t result, const DriveOptions &options) {
    const PluginData *data = (const PluginData *)h->slot;
    FUZZ_CHECK(!data->rowOffsets && !data->sourceMap && data->threadPool == 0,
               "SelFinish left a table or the pool");
    FUZZ_CHECK(!data->dialogPending, "SelFinish left dialogPending set");
    // The comparison needs a SelFinish that succeeded, since only then is the recording expected
    // to be complete.
    if (!options.recording || result != kResultOk || !h->block.paramsHandle) return;

    // What was recorded plays back into what was recorded from.
    const CurveParams &kept = *(const CurveParams *)*h->block.paramsHandle;
    // Zeroed throughout by PlayBackInto, as `expected` is by memset, so that memcmp also agrees on
    // padding and on the points past the count.
    uint8_t replayed[sizeof(CurveParams)];
    int16_t error = 0;
    FUZZ_CHECK(PlayBackInto(*options.recording, 0, replayed, &error),
               "the recorded settings do not play back (error " + std::to_string(error) + ")");
    CurveParams expected;
    memset(&expected, 0, sizeof expected);
    // Playback gives the edge mode as 0 or 1, so any other nonzero value compares as 1. In the
    // same way a count of -3 is expected back as 0, and one above kMaxPoints as kMaxPoints.
    expected.edgeMode = kept.edgeMode ? 1 : 0;
    const int32_t n = kept.pointCount < 0 ? 0 : kept.pointCount > kMaxPoints ? kMaxPoints : kept.pointCount;
    expected.pointCount = (int16_t)n;
    expected.startIndex = kept.startIndex;
    expected.endIndex = kept.endIndex;
    for (int32_t i = 0; i < n; ++i) {
        expected.pointValue[i] = kept.pointValue[i];
        expected.pointTime[i] = kept.pointTime[i];
    }
    FUZZ_CHECK(memcmp(&expected, replayed, sizeof expected) == 0,
               "the recorded settings play back differently");
}

}  // namespace

// The bytes are taken in a fixed order, so moving or adding a read changes what every stored input
// means. An empty input reads as zeros and is still a full run: one row, one column, one plane,
// one thread, dialog accepted, no abort.
RunChoices ChooseRun(ByteReader &in) {
    RunChoices run;
    // Mostly areas of up to a few hundred rows, which take both paths; now
    // and then a tall one, up to the tallest the filter takes (a table row
    // costs a dozen fixed-point calls, so those runs are slow).
    const uint8_t heightChoice = in.Byte();
    // Half of the byte values give short areas, 120 give medium ones, and only the 8 from 0xf8 up
    // give tall ones.
    if (heightChoice < 0x80) {
        run.height = 1 + heightChoice;  // 1..128: both paths and the edge between
    } else if (heightChoice < 0xf8) {
        run.height = 100 + in.Byte() * 2;  // 100..610
    } else {
        static const int32_t kTall[] = {2047, 4096, 8191, 16385, kMaxAreaRows - 1, kMaxAreaRows};
        run.height = kTall[in.Byte() % 6];
    }
    const uint8_t widthChoice = in.Byte();
    // Width shrinks as height grows to bound the pixels per run: at most 3 columns above 1200
    // rows, 12 above 128, otherwise 40. Areas of up to 4 rows can be very wide: choices 250 to 254
    // give 2000 to 10000 columns and 255 gives 32767.
    if (run.height > 1200)
        run.width = 1 + widthChoice % 3;
    else if (run.height > 128)
        run.width = 1 + widthChoice % 12;
    else if (run.height <= 4 && widthChoice >= 250)
        run.width = widthChoice == 255 ? INT16_MAX : 2000 * (widthChoice - 249);
    else
        run.width = 1 + widthChoice % 40;
    run.planes = 1 + in.Byte() % 4;
    // Two bits each, lowest first: 0x1B gives top 3, left 2, bottom margin 1 and right margin 0.
    const uint8_t place = in.Byte();
    run.top = place & 3;
    run.left = (place >> 2) & 3;
    run.marginBottom = (place >> 4) & 3;
    run.marginRight = place >> 6;
    // The host's rectangles are 16-bit.
    if (run.top + run.height > INT16_MAX) run.top = 0;
    // A width of 32767 leaves no room for an offset, so left becomes 0. The margins do not count,
    // as they lie outside the area's rectangle.
    if (run.left + run.width > INT16_MAX) run.left = 0;
    // Small base units give bands of a few rows; on tall areas that is
    // thousands of calls, so they are kept to shorter areas.
    run.baseUnitHeight = in.Byte() % 40;
    if (run.height > 1200 && run.baseUnitHeight < 8) run.baseUnitHeight = 16;
    // Bits 0 and 1 are the threads less one, bit 2 the floating selection, bit 3 the mask, and bit
    // 4 declines the dialog. The services are missing only when bits 5 to 7 are all set, one value
    // in eight, because such a run ends at SelStart.
    const uint8_t flags = in.Byte();
    run.threads = 1 + (flags & 3);
    run.floatingSelection = (flags >> 2) & 1;
    run.maskAvailable = (flags >> 3) & 1;
    run.dialogAccepts = !((flags >> 4) & 1);
    run.lacksServices = (flags >> 5) == 7;
    const uint8_t abortChoice = in.Byte();
    // 240 to 255 abort at poll 1 to 16; the lower values let the run go to its end.
    run.abortAtPoll = abortChoice < 240 ? 0 : abortChoice - 239;
    return run;
}

bool PlayBackInto(const Descriptor &items, int16_t playMode, uint8_t block[408], int16_t *error) {
    // The block must be as large as CurveParams, all of which is cleared here, so that items the
    // recording lacks read as zero.
    memset(block, 0, sizeof(CurveParams));
    // A handle is a pointer to a master pointer, so the address of this local serves as one, and
    // what is written through it lands in `block`. It must not be resized or disposed of.
    void *master = block;
    DescriptorRecord record;
    InitDescriptorRecord(&record, playMode);
    DescriptorContext context;
    context.playback = &items;
    HostParamBlock host{};
    host.paramsHandle = &master;
    host.descriptorRecord = &record;
    host.descriptorContext = (uintptr_t)&context;
    PluginData data;
    memset(&data, 0, sizeof data);
    data.host = &host;
    *error = 0;
    UtilReadDescriptors(&data, &record, (uintptr_t)&context, ReadScriptingParams, error);
    return *error == 0;
}

void DrivePhases(const RunChoices &run, const DriveOptions &options) {
    Host host;
    SetUp(&host, run, options);
    // Armed after SetUp, so the count starts with the filter's own acquisitions in SelPrepare.
    FailNthAcquisition(options.failNthAcquisition);
    const int16_t prepared = Call(&host, kSelPrepare);
    // Called after a failed prepare as well, when the slot may still be null.
    if (options.afterPrepare) options.afterPrepare(options.prepareContext, (PluginData *)host.slot, prepared);
    // Without a PluginData there is nothing to start or finish; the clean-up below still runs.
    if (host.slot) {
        int16_t result = prepared;
        if (result == kResultOk) {
            result = Call(&host, kSelStart);
            CheckStart(&host, result);
        }
        if (result == kResultOk) result = ContinueAll(&host);
        // SelFinish follows each prepare that left a slot, whether the run succeeded, failed or
        // was aborted, as it has to release the tables and the pool.
        const int16_t finished = Call(&host, kSelFinish);
        CheckFinished(&host, finished, options);
    }
    FailNthAcquisition(0);
    // The host owns the slot's block and the settings handle, including one passed in through
    // options.settings: the caller must not use that handle again.
    DisposePtr((void *)host.slot);
    if (host.block.paramsHandle) DisposeHandle(host.block.paramsHandle);
    gHost = nullptr;
    // The ledger counts everything held in the process, so a block the caller still holds from
    // before the run would be reported here too.
    FUZZ_CHECK(LiveAcquisitions() == 0,
               std::to_string(LiveAcquisitions()) + " blocks or pools left after the run");
}
