#include "run/FilterRun.h"

#include <windows.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "host/PluginLib.h"
#include "run/ResultText.h"
#include "run/TileDelivery.h"
#include "win32/HostWindow.h"

namespace {

// What hostServiceA and hostServiceB lead to.  This host offers no services
// through them; the filter only checks that they are there.
struct HostServiceRecord {
    uint32_t size;     // bytes of this record
    uint32_t version;  // 1
};
const HostServiceRecord kServiceA = {sizeof(HostServiceRecord), 1};
const HostServiceRecord kServiceB = {sizeof(HostServiceRecord), 1};

// Host-private fields of the parameter block in which the mask pixels of
// maskTileRect are delivered (the filter does not read them).
const size_t kMaskPixelsOffset = 104;                                 // pointer
const size_t kMaskRowBytesOffset = kMaskPixelsOffset + sizeof(void *);  // signed 32-bit

// The run the callbacks answer for; the host runs one filter at a time.
struct ActiveRun {
    const RunRequest *request;
    int32_t abortCalls;     // calls of the abort callback so far
    bool abortedByHost;     // the abort callback answered "stop"
};
ActiveRun *gActive = nullptr;
// Set by InterruptRun from any thread; read by the abort callback, and taken
// back by the run it stopped.
volatile LONG gInterrupted = 0;
// The thread a run with the settings dialog runs on, where the filter's
// dialog boxes live; 0 otherwise.
volatile DWORD gDialogThread = 0;
// Dialog boxes created on that thread during the run, counted by the watch.
int32_t gDialogsOpened = 0;
HHOOK gDialogWatch = nullptr;

uint8_t PI_CALL AbortCallback() {
    ActiveRun *run = gActive;
    if (!run)
        return 0;
    ++run->abortCalls;
    // The filter asks once per band, before the band; answering "stop" on
    // call N + 1 lets exactly N bands through.
    const int32_t limit = run->request->abortAfterBands;
    const bool stop = gInterrupted || (limit >= 0 && run->abortCalls > limit);
    if (stop)
        run->abortedByHost = true;
    return stop ? 1 : 0;
}

void PI_CALL ProgressCallback(int32_t done, int32_t total) {
    ActiveRun *run = gActive;
    if (run && run->request->progress)
        run->request->progress(run->request->progressContext, done, total);
}

BOOL WINAPI InterruptHandler(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        InterruptRun();
        return TRUE;
    }
    return FALSE;
}

bool IsDialogBox(HWND window) {
    wchar_t name[8] = {};
    return GetClassNameW(window, name, 8) > 0 && lstrcmpW(name, L"#32770") == 0;
}

// The close command ends the settings dialog as cancelled, also while its
// Cancel button reads Reset (a cancel command would reset it then), and
// dismisses a message box such as the filter's alert.  Posting is safe from
// any thread; the box's own loop handles it.
void CloseDialogBox(HWND window) { PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }

BOOL CALLBACK CloseIfDialogBox(HWND window, LPARAM) {
    if (IsDialogBox(window))
        CloseDialogBox(window);
    return TRUE;
}

// Watches the windows created on the run's thread while the dialog may be
// up: counts the dialog boxes, and closes one that comes up after an
// interrupt (InterruptRun found none yet: the filter was still preparing it).
LRESULT CALLBACK WatchDialogs(int code, WPARAM first, LPARAM second) {
    if (code == HCBT_CREATEWND && IsDialogBox((HWND)first)) {
        ++gDialogsOpened;
        if (gInterrupted)
            CloseDialogBox((HWND)first);
    }
    return CallNextHookEx(gDialogWatch, code, first, second);
}

void BeginDialogWatch() {
    gDialogsOpened = 0;
    gDialogWatch = SetWindowsHookExW(WH_CBT, WatchDialogs, nullptr, GetCurrentThreadId());
    gDialogThread = GetCurrentThreadId();
}

void EndDialogWatch() {
    gDialogThread = 0;
    if (gDialogWatch)
        UnhookWindowsHookEx(gDialogWatch);
    gDialogWatch = nullptr;
}

// Everything one run hands the filter, kept together for the run's length.
struct Run {
    HostSession *session;
    const RunRequest *request;
    HostParamBlock block;          // the record every selector gets
    WindowRecord window;           // owner of the settings dialog
    DescriptorRecord descriptors;  // scripting record with this host's tables
    DescriptorContext context;     // what is played back and where it records
    Tile in, out, mask;            // the buffers of the current call
    ImageWindow source, dest, maskWindow;  // the files' windows, kept from call to call
    bool sampled;                  // the current call's requests are sampled (a preview)
    Rect16 area;                   // the area being filtered
    std::string error;             // a host-side failure's message
};

void FillBlock(Run &run, const Rect16 &area) {
    const MappedImage &image = *run.request->source;
    HostParamBlock &b = run.block;
    memset(&b, 0, sizeof b);
    const int16_t colourPlanes = (int16_t)(image.channels >= 3 ? 3 : 1);
    const bool alpha = image.channels == 2 || image.channels == 4;
    b.abortCallback = AbortCallback;
    b.progressCallback = ProgressCallback;
    b.paramsHandle = run.session->paramsHandle;
    b.planeCount = colourPlanes;
    b.areaRect = area;
    b.floatingSelection = 0;
    b.maskAvailable = run.request->mask ? 1 : 0;
    // The window owns the settings dialog; a run without the dialog needs
    // none, and so no display.
    run.window.hostWindow = run.request->showDialog ? HostWindowHandle() : nullptr;
    b.windowInfo = &run.window;
    b.proxySupportInfo = 1;  // this host can deliver sampled (proxy) pixels
    run.context.playback = run.request->playback;
    run.context.recording = run.request->record;
    InitDescriptorRecord(&run.descriptors, run.request->showDialog ? 1 : 0);
    run.descriptors.recordMode = run.request->record ? 1 : 0;
    b.descriptorRecord = &run.descriptors;
    b.descriptorContext = (uintptr_t)&run.context;
    b.featureLevel = 1;
    b.inSampleRate = kFixedOne;
    b.maskSampleRate = kFixedOne;
    // Plane groups: colour planes, then the transparency plane.
    b.inExtraPlanes[0] = b.outExtraPlanes[0] = colourPlanes;
    b.inExtraPlanes[1] = b.outExtraPlanes[1] = alpha ? 1 : 0;
    b.hostServiceA = (void *)&kServiceA;
    b.hostServiceB = (void *)&kServiceB;
}

int16_t Call(Run &run, int16_t selector, RunResult *timing) {
    LARGE_INTEGER t0, t1, frequency;
    QueryPerformanceCounter(&t0);
    int16_t result = 0;
    run.session->module.entry(selector, &run.block, &run.session->dataSlot, &result);
    run.session->paramsHandle = run.block.paramsHandle;
    QueryPerformanceCounter(&t1);
    QueryPerformanceFrequency(&frequency);
    timing->phaseSeconds[selector] += (double)(t1.QuadPart - t0.QuadPart) / (double)frequency.QuadPart;
    return result;
}

// Widens [*top, *bottom) to the image rows that a request's rows stand for.
void CoverRows(const Rect16 &r, int32_t rate, int32_t height, int32_t *top, int32_t *bottom) {
    if (RectEmpty(r))
        return;
    *top = std::min<int32_t>(*top, (int32_t)std::min<int64_t>((int64_t)r.top * rate, height - 1));
    *bottom = std::max<int32_t>(
        *bottom, (int32_t)std::min<int64_t>((int64_t)(r.bottom - 1) * rate, height - 1) + 1);
}

// Hands over the pixels of the current requests.  Returns kHostBadRequest
// (with run.error) when a request does not fit the image, and
// kHostNoAddressSpace when its pixels cannot be mapped or copied.
int16_t DeliverRequests(Run &run) {
    HostParamBlock &b = run.block;
    const RunRequest &q = *run.request;
    const int32_t rate = WholeRate(b.inSampleRate);
    run.sampled = rate != 1 || WholeRate(b.maskSampleRate) != 1;
    b.inPixels = b.outPixels = nullptr;
    b.inRowBytes = b.outRowBytes = 0;
    if ((!RectEmpty(b.inTileRect) &&
         !CheckRequest("source", b.inTileRect, b.inFirstPlane, b.inLastPlane, rate, *q.source,
                       &run.error)) ||
        (!RectEmpty(b.outTileRect) &&
         !CheckRequest("destination", b.outTileRect, b.outFirstPlane, b.outLastPlane, rate,
                       *q.dest, &run.error)))
        return kHostBadRequest;
    if (q.supplyRows) {
        int32_t top = q.source->height, bottom = 0;
        CoverRows(b.inTileRect, rate, q.source->height, &top, &bottom);
        CoverRows(b.outTileRect, rate, q.source->height, &top, &bottom);
        if (top < bottom && !q.supplyRows(q.supplyContext, top, bottom)) {
            gActive->abortedByHost = true;
            return kResultStop;
        }
    }
    if (!RectEmpty(b.inTileRect)) {
        if (!Deliver(&run.source, "source", b.inTileRect, b.inFirstPlane, b.inLastPlane, rate,
                     &run.in, &run.error))
            return kHostNoAddressSpace;
        b.inPixels = run.in.pixels;
        b.inRowBytes = run.in.rowBytes;
    }
    if (!RectEmpty(b.outTileRect)) {
        if (!Deliver(&run.dest, "destination", b.outTileRect, b.outFirstPlane, b.outLastPlane, rate,
                     &run.out, &run.error))
            return kHostNoAddressSpace;
        b.outPixels = run.out.pixels;
        b.outRowBytes = run.out.rowBytes;
    }
    uint8_t *maskPixels = nullptr;
    int32_t maskRowBytes = 0;
    if (q.mask && b.maskAvailable && !RectEmpty(b.maskTileRect)) {
        const int32_t maskRate = WholeRate(b.maskSampleRate);
        if (!CheckRequest("mask", b.maskTileRect, 0, 0, maskRate, *q.mask, &run.error))
            return kHostBadRequest;
        if (!Deliver(&run.maskWindow, "mask", b.maskTileRect, 0, 0, maskRate, &run.mask,
                     &run.error))
            return kHostNoAddressSpace;
        maskPixels = run.mask.pixels;
        maskRowBytes = run.mask.rowBytes;
    }
    memcpy((uint8_t *)&b + kMaskPixelsOffset, &maskPixels, sizeof maskPixels);
    memcpy((uint8_t *)&b + kMaskRowBytesOffset, &maskRowBytes, sizeof maskRowBytes);
    return 0;
}

void ReleaseTiles(Run &run) {
    ReleaseTile(&run.in);
    ReleaseTile(&run.out);
    ReleaseTile(&run.mask);
}

void CloseWindows(Run &run) {
    for (ImageWindow *window : {&run.source, &run.dest, &run.maskWindow})
        CloseWindow(window);
}

// After a Continue call that was handed a destination: a copied tile goes
// back into the destination, and with a mask the band is blended with the
// source.
int16_t KeepResults(Run &run) {
    if (!run.block.outPixels)
        return 0;
    if (!TakeBack(&run.dest, run.out, &run.error))
        return kHostNoAddressSpace;
    if (run.request->mask &&
        !BlendWithMask(&run.dest, &run.source, &run.maskWindow, run.out, &run.error))
        return kHostNoAddressSpace;
    return 0;
}

// The Continue calls: one per band until the filter leaves both requests
// empty or reports a result.  Returns the first failure's code.  An
// interruption stops the run before the next call, whether or not the filter
// asks for the abort check in that call (it does not while its dialog runs).
int16_t ContinueUntilDone(Run &run, RunResult *result) {
    const int32_t limit = 4 * RectHeight(run.area) + 64;
    for (int32_t calls = 0;; ++calls) {
        HostParamBlock &b = run.block;
        if (RectEmpty(b.inTileRect) && RectEmpty(b.outTileRect))
            return 0;
        if (gInterrupted) {
            gActive->abortedByHost = true;
            return kResultStop;
        }
        if (calls >= limit) {
            run.error = "the filter asked for pixels " + std::to_string(calls) +
                        " times without finishing the area";
            return kHostRunaway;
        }
        int16_t code = DeliverRequests(run);
        // A band is a full-size delivery in a call that opened no dialog:
        // the proxy the dialog's previews render is not one.
        const int32_t dialogsBefore = gDialogsOpened;
        if (code == 0)
            code = Call(run, kSelContinue, result);

        if (code == 0)
            code = KeepResults(run);
        if (code == 0 && run.block.outPixels && !run.sampled && gDialogsOpened == dialogsBefore)
            ++result->bands;
        ReleaseTiles(run);
        // A preview's windows lie all over the files; the full-size requests
        // that follow (after the dialog, the whole area at once) need the
        // address space.
        if (run.sampled)
            CloseWindows(run);
        if (code != 0)
            return code;
    }
}

// Rows of destination that the check below counts on beside the whole area's
// source: the filter's bands are a few hundred rows at most.
const int32_t kBandRowsEstimate = 512;

// The address space the first Continue after an accepted dialog needs: the
// whole area's source (and mask) in one view each, a band of the destination,
// and the buffers the filter said it allocates.
struct AreaNeeds {
    uint64_t source, mask, band, buffers;
    uint64_t Total() const { return source + mask + band + buffers; }
};

AreaNeeds NeedsOfImage(uint64_t side, int32_t channels, bool mask, uint64_t buffersPerColumn) {
    const uint64_t bandRows = std::min<uint64_t>(side, kBandRowsEstimate);
    return AreaNeeds{side * side * channels, mask ? side * side : 0, bandRows * side * channels,
                     buffersPerColumn * side};
}

// The side of the largest square image whose dialog run fits `bytes` in one
// block, keeping a sixteenth in reserve for what else the run allocates.
int32_t LargestSquare(uint64_t bytes, int32_t channels, bool mask, uint64_t buffersPerColumn) {
    const uint64_t usable = bytes - bytes / 16;
    int32_t fits = 0, fails = kMaxImageSide + 1;
    while (fails - fits > 1) {
        const int32_t side = fits + (fails - fits) / 2;
        if (NeedsOfImage((uint64_t)side, channels, mask, buffersPerColumn).Total() <= usable)
            fits = side;
        else
            fails = side;
    }
    return fits;
}

// With the dialog, the filter asks for its whole area of source at once as
// soon as the user accepts.  Whether that can be mapped is known before the
// dialog opens, so the user is told then, not after the editing.
bool WholeAreaFits(const Run &run, std::string *error) {
    const RunRequest &q = *run.request;
    const Rect16 &a = run.area;
    const Rect16 band = {a.top, a.left,
                         (int16_t)std::min<int32_t>(a.bottom, a.top + kBandRowsEstimate), a.right};
    const uint64_t buffers = (uint64_t)std::max<int32_t>(run.block.bufferSpace, 0);
    const AreaNeeds needs = {RectSpanBytes(*q.source, a), q.mask ? RectSpanBytes(*q.mask, a) : 0,
                             RectSpanBytes(*q.dest, band), buffers};
    const uint64_t sizes[] = {needs.source, needs.mask, needs.band, needs.buffers};
    if (CanReserveAll(sizes, 4))
        return true;
    const uint64_t largest = LargestFreeBlock(needs.Total());
    const uint64_t perColumn = (buffers + RectWidth(a) - 1) / RectWidth(a);
    const int32_t side = LargestSquare(largest, q.source->channels, q.mask != nullptr, perColumn);
    *error = "the settings dialog needs the area's source mapped whole once it is accepted (" +
             Megabytes(needs.source) + " MB, " + Megabytes(needs.Total()) +
             " MB with a band of the result and the filter's buffers), but at most " +
             Megabytes(largest) + " MB can be mapped at once here: for example " +
             std::to_string(side) + " x " + std::to_string(side) + " pixels with " +
             std::to_string(q.source->channels) + (q.source->channels == 1 ? " channel" : " channels") +
             (q.mask ? " and a mask" : "") + ". Run without the dialog or on a smaller area";
    return false;
}

// The selectors in order.  With the dialog the user asks for the filter's
// settings first (SelParameters); the filter then runs its dialog on a proxy
// in the first SelContinue and, once accepted, goes on over the whole area.
int16_t CallPhases(Run &run, RunResult *result) {
    const bool dialog = run.request->showDialog;
    if (gInterrupted) {
        gActive->abortedByHost = true;
        return kResultStop;
    }
    int16_t code = dialog ? Call(run, kSelParameters, result) : 0;
    if (code == 0)
        code = Call(run, kSelPrepare, result);
    if (code == 0 && dialog && !WholeAreaFits(run, &run.error))
        code = kHostNoAddressSpace;
    if (code != 0)
        return code;
    code = Call(run, kSelStart, result);
    if (code == 0)
        code = ContinueUntilDone(run, result);
    // Finish is called whenever Start was: it releases what Start set up.
    const int16_t finish = Call(run, kSelFinish, result);
    return code != 0 ? code : finish;
}

std::string FailureText(const Run &run, int16_t code, const ActiveRun &active, bool interrupted) {
    if (!run.error.empty())
        return run.error;
    if (code == kResultStop && interrupted)
        return "stopped at the user's request (Ctrl-C)";
    if (code == kResultStop && active.abortedByHost)
        return "stopped: the host answered the abort check with stop";
    if (code == kResultStop && run.request->showDialog)
        return "the settings dialog was cancelled";
    return ResultText(code);
}

bool CheckImage(const MappedImage *image, const char *what, std::string *error) {
    if (!image || !image->mapping || image->channels < 1 || image->channels > 4 ||
        image->width < 1 || image->height < 1 || image->width > kMaxImageSide ||
        image->height > kMaxImageSide) {
        *error = std::string("the ") + what +
                 " must have 1 to 4 channels and 1 to 32767 pixels in each direction";
        return false;
    }
    return true;
}

bool CheckInput(const RunRequest &request, Rect16 *area, std::string *error) {
    if (!CheckImage(request.source, "image", error) ||
        !CheckImage(request.dest, "destination", error))
        return false;
    const MappedImage &image = *request.source, &dest = *request.dest;
    if (dest.width != image.width || dest.height != image.height ||
        dest.channels != image.channels || !dest.writable) {
        *error = "the destination must be a writable image of the source's size and channels";
        return false;
    }
    *area = Rect16{0, 0, (int16_t)image.height, (int16_t)image.width};
    if (request.hasSelection) {
        const Rect16 &s = request.selection;
        if (RectEmpty(s) || s.top < 0 || s.left < 0 || s.bottom > image.height ||
            s.right > image.width) {
            *error = "the selection (x " + std::to_string(s.left) + ", y " +
                     std::to_string(s.top) + ", " + std::to_string(RectWidth(s)) + " x " +
                     std::to_string(RectHeight(s)) + ") is empty or reaches outside the " +
                     std::to_string(image.width) + " x " + std::to_string(image.height) +
                     " image";
            return false;
        }
        *area = s;
    }
    if (request.mask && (!CheckImage(request.mask, "mask", error) ||
                         request.mask->width != image.width ||
                         request.mask->height != image.height || request.mask->channels != 1)) {
        *error = "the mask must be a grey image of the image's size";
        return false;
    }
    return true;
}

}  // namespace

bool BeginSession(const std::string &modulePath, HostSession *session, std::string *error) {
    *session = HostSession();
    return LoadFilterModule(modulePath, &session->module, error);
}

void EndSession(HostSession *session) {
    if (session->dataSlot)
        DisposePtr((void *)session->dataSlot);
    if (session->paramsHandle)
        DisposeHandle(session->paramsHandle);
    session->dataSlot = 0;
    session->paramsHandle = nullptr;
    UnloadFilterModule(&session->module);
}

bool SetSessionSettings(HostSession *session, const uint8_t *block) {
    if (!block) {
        if (session->paramsHandle)
            DisposeHandle(session->paramsHandle);
        session->paramsHandle = nullptr;
        return true;
    }
    if (!session->paramsHandle)
        session->paramsHandle = NewHandle(kSettingsBlockSize);
    if (!session->paramsHandle)
        return false;
    memcpy(*session->paramsHandle, block, kSettingsBlockSize);
    return true;
}

bool GetSessionSettings(const HostSession &session, std::vector<uint8_t> *block) {
    block->clear();
    if (!session.paramsHandle || !*session.paramsHandle)
        return false;
    const uint8_t *p = (const uint8_t *)*session.paramsHandle;
    block->assign(p, p + kSettingsBlockSize);
    return true;
}

bool RunFilter(HostSession *session, const RunRequest &request, RunResult *result) {
    *result = RunResult();
    Rect16 area;
    std::string error;
    if (!CheckInput(request, &area, &error)) {
        result->code = kHostBadInput;
        result->message = error;
        return false;
    }
    // A failed run leaves the settings as they were before it.
    std::vector<uint8_t> settingsBefore;
    const bool hadSettings = GetSessionSettings(*session, &settingsBefore);

    std::unique_ptr<Run> run(new Run());  // large records; kept off the stack
    run->session = session;
    run->request = &request;
    run->area = area;
    run->source.image = request.source;
    run->dest.image = request.dest;
    run->maskWindow.image = request.mask;
    FillBlock(*run, area);
    ActiveRun active = {&request, 0, false};
    gActive = &active;
    if (request.showDialog)
        BeginDialogWatch();
    const int16_t code = CallPhases(*run, result);
    if (request.showDialog)
        EndDialogWatch();
    gActive = nullptr;
    // An interrupt is taken back by the run it reached; one that came after
    // the run's last look at it goes with it too.
    const bool interrupted = InterlockedExchange(&gInterrupted, 0) != 0;
    ReleaseTiles(*run);
    CloseWindows(*run);

    result->code = code;
    if (code != 0) {
        result->message = FailureText(*run, code, active, interrupted);
        SetSessionSettings(session, hadSettings ? settingsBefore.data() : nullptr);
    }
    return code == 0;
}

void InterruptRun() {
    InterlockedExchange(&gInterrupted, 1);
    const DWORD thread = gDialogThread;
    if (thread)
        EnumThreadWindows(thread, CloseIfDialogBox, 0);
}

void ClearInterrupt() { InterlockedExchange(&gInterrupted, 0); }

void InstallInterruptHandler() { SetConsoleCtrlHandler(InterruptHandler, TRUE); }
