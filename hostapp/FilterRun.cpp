#include "FilterRun.h"

#include <windows.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "HostWindow.h"
#include "ParallelCopy.h"
#include "ResultText.h"
#include "TileDelivery.h"
#include "host/PluginLib.h"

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
    Image *output;                 // the source, then the filter's results
    HostParamBlock block;          // the record every selector gets
    WindowRecord window;           // owner of the settings dialog
    DescriptorRecord descriptors;  // scripting record with this host's tables
    DescriptorContext context;     // what is played back and where it records
    Tile in, out, mask;            // the buffers of the current call
    Rect16 area;                   // the area being filtered
    std::vector<uint8_t> areaRowReady;  // [y - area.top]: output row y's area part is set
    std::string error;             // a host-side failure's message
};

// The output is the source with the filtered area replaced.  Only what lies
// outside the area is copied before the run: inside it, a destination
// request that covers every plane of whole area rows is written by the
// filter in full, so copying the source there first would be a wasted pass
// over the image (with a large image, the biggest part of the host's time).
// Area rows that the filter receives in any other way (some planes only,
// part of the row) get the source first, when they are first handed over;
// rows it never receives get the source when the run ends.
//
//   +----------------------+   rows above and below the area, and the
//   |        copied        |   columns left and right of it: copied at
//   |----+----------+------|   the start (PrepareOutput)
//   | c. |   area   |  c.  |
//   |----+----------+------|   area rows: the filter's, or the source's
//   |        copied        |   where it does not write them in full
//   +----------------------+   (ReadyAreaRows, CompleteArea)
//
// A buffer that has to be sized anew gets the whole source instead.  Its
// memory is fresh from the system, and the filter's first access to an
// output page reads it before writing it (the resampler writes one plane of
// the interleaved pixels at a time and keeps the others): on fresh memory
// that read maps the system's shared page of zeros, which the write must
// then replace on every processor that has seen it.  Under Wine here that
// made the bands of a 6000 x 4000 run's first pass take 200 ms instead of
// 8; writing every page once first, as a copy spread over the host's
// workers, takes a few milliseconds.
void PrepareOutput(Run &run) {
    const Image &source = *run.request->source;
    Image &out = *run.output;
    out.width = source.width;
    out.height = source.height;
    out.channels = source.channels;
    const bool fresh = out.pixels.size() != source.pixels.size();
    out.pixels.resize(source.pixels.size());
    const Rect16 &a = run.area;
    const size_t n = (size_t)source.channels, rowBytes = (size_t)source.RowBytes();
    std::vector<RowCopy> copies;
    copies.reserve((size_t)source.height + RectHeight(a));
    for (int32_t y = 0; y < source.height; ++y) {
        if (fresh || y < a.top || y >= a.bottom) {
            copies.push_back(RowCopy{source.Row(y), out.Row(y), rowBytes});
            continue;
        }
        if (a.left > 0)
            copies.push_back(RowCopy{source.Row(y), out.Row(y), a.left * n});
        if (a.right < source.width)
            copies.push_back(RowCopy{source.Row(y) + a.right * n, out.Row(y) + a.right * n,
                                     rowBytes - a.right * n});
    }
    CopyRows(copies.data(), copies.size());
    run.areaRowReady.assign((size_t)RectHeight(a), fresh ? 1 : 0);
}

// Copies the area's part of rows top .. bottom - 1 (image rows, within the
// area) from the source and marks them ready.
void CopyAreaRows(Run &run, int32_t top, int32_t bottom) {
    const Image &source = *run.request->source;
    const Rect16 &a = run.area;
    const size_t n = (size_t)source.channels;
    std::vector<RowCopy> copies;
    for (int32_t y = top; y < bottom; ++y) {
        copies.push_back(RowCopy{source.Row(y) + a.left * n, run.output->Row(y) + a.left * n,
                                 RectWidth(a) * n});
        run.areaRowReady[y - a.top] = 1;
    }
    CopyRows(copies.data(), copies.size());
}

// Before a full-size destination request is handed over: the area rows it
// does not cover in full (every plane, every column of the area) get the
// source first, so that what the filter leaves unwritten is the source.
void ReadyAreaRows(Run &run, const Rect16 &r, int32_t first, int32_t last) {
    const Rect16 &a = run.area;
    const bool whole = first == 0 && last == run.output->channels - 1 && r.left <= a.left &&
                       r.right >= a.right;
    const int32_t top = std::max<int32_t>(r.top, a.top), bottom = std::min<int32_t>(r.bottom, a.bottom);
    for (int32_t y = top; y < bottom; ++y) {
        uint8_t &ready = run.areaRowReady[y - a.top];
        if (ready)
            continue;
        if (whole)
            ready = 1;
        else
            CopyAreaRows(run, y, y + 1);
    }
}

// After a successful run: area rows the filter never received are the source.
void CompleteArea(Run &run) {
    const Rect16 &a = run.area;
    for (int32_t y = a.top; y < a.bottom;) {
        if (run.areaRowReady[y - a.top]) {
            ++y;
            continue;
        }
        int32_t end = y + 1;
        while (end < a.bottom && !run.areaRowReady[end - a.top])
            ++end;
        CopyAreaRows(run, y, end);
        y = end;
    }
}

void FillBlock(Run &run, const Rect16 &area) {
    const Image &image = *run.request->source;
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

// Hands over the pixels of the current requests; false (with run.error) when
// a request does not fit the image.
bool DeliverRequests(Run &run) {
    HostParamBlock &b = run.block;
    Image &source = const_cast<Image &>(*run.request->source);
    const int32_t rate = WholeRate(b.inSampleRate);
    run.in = Tile();
    run.out = Tile();
    run.mask = Tile();
    b.inPixels = b.outPixels = nullptr;
    b.inRowBytes = b.outRowBytes = 0;
    if (!RectEmpty(b.inTileRect)) {
        if (!CheckRequest("source", b.inTileRect, b.inFirstPlane, b.inLastPlane, rate, source,
                          &run.error))
            return false;
        Deliver(source, b.inTileRect, b.inFirstPlane, b.inLastPlane, rate, &run.in);
        b.inPixels = run.in.pixels;
        b.inRowBytes = run.in.rowBytes;
    }
    if (!RectEmpty(b.outTileRect)) {
        if (!CheckRequest("destination", b.outTileRect, b.outFirstPlane, b.outLastPlane, rate,
                          *run.output, &run.error))
            return false;
        if (rate == 1)
            ReadyAreaRows(run, b.outTileRect, b.outFirstPlane, b.outLastPlane);
        Deliver(*run.output, b.outTileRect, b.outFirstPlane, b.outLastPlane, rate, &run.out);
        b.outPixels = run.out.pixels;
        b.outRowBytes = run.out.rowBytes;
    }
    uint8_t *maskPixels = nullptr;
    int32_t maskRowBytes = 0;
    if (run.request->mask && b.maskAvailable && !RectEmpty(b.maskTileRect)) {
        Image &mask = const_cast<Image &>(*run.request->mask);
        const int32_t maskRate = WholeRate(b.maskSampleRate);
        if (!CheckRequest("mask", b.maskTileRect, 0, 0, maskRate, mask, &run.error))
            return false;
        Deliver(mask, b.maskTileRect, 0, 0, maskRate, &run.mask);
        maskPixels = run.mask.pixels;
        maskRowBytes = run.mask.rowBytes;
    }
    memcpy((uint8_t *)&b + kMaskPixelsOffset, &maskPixels, sizeof maskPixels);
    memcpy((uint8_t *)&b + kMaskRowBytesOffset, &maskRowBytes, sizeof maskRowBytes);
    return true;
}

// The Continue calls: one per band until the filter leaves both requests
// empty or reports a result.  Returns the first failure's code.
int16_t ContinueUntilDone(Run &run, RunResult *result) {
    const int32_t limit = 4 * RectHeight(run.area) + 64;
    for (int32_t calls = 0;; ++calls) {
        HostParamBlock &b = run.block;
        if (RectEmpty(b.inTileRect) && RectEmpty(b.outTileRect))
            return 0;
        if (calls >= limit) {
            run.error = "the filter asked for pixels " + std::to_string(calls) +
                        " times without finishing the area";
            return kHostRunaway;
        }
        if (!DeliverRequests(run))
            return kHostBadRequest;
        // A band is a full-size delivery outside the dialog: the proxy the
        // dialog's previews render is not one.
        const bool fullSize = WholeRate(b.inSampleRate) == 1;
        const int32_t dialogsBefore = gDialogsOpened;
        const int16_t code = Call(run, kSelContinue, result);
        if (code != 0)
            return code;
        if (b.outPixels) {
            TakeBack(*run.output, run.out);
            if (run.request->mask)
                BlendWithMask(*run.output, *run.request->source, *run.request->mask, run.out);
            if (fullSize && gDialogsOpened == dialogsBefore)
                ++result->bands;
        }
    }
}

bool CheckInput(const RunRequest &request, Rect16 *area, std::string *error) {
    const Image *image = request.source;
    if (!image || image->channels < 1 || image->channels > 4 || image->width < 1 ||
        image->height < 1 || image->width > kMaxImageSide || image->height > kMaxImageSide ||
        image->pixels.size() != (size_t)image->RowBytes() * image->height) {
        *error = "the image must have 1 to 4 channels and 1 to 32767 pixels in each direction";
        return false;
    }
    *area = Rect16{0, 0, (int16_t)image->height, (int16_t)image->width};
    if (request.hasSelection) {
        const Rect16 &s = request.selection;
        if (RectEmpty(s) || s.top < 0 || s.left < 0 || s.bottom > image->height ||
            s.right > image->width) {
            *error = "the selection (x " + std::to_string(s.left) + ", y " +
                     std::to_string(s.top) + ", " + std::to_string(RectWidth(s)) + " x " +
                     std::to_string(RectHeight(s)) + ") is empty or reaches outside the " +
                     std::to_string(image->width) + " x " + std::to_string(image->height) +
                     " image";
            return false;
        }
        *area = s;
    }
    if (request.mask && (request.mask->width != image->width ||
                         request.mask->height != image->height || request.mask->channels != 1)) {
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

bool RunFilter(HostSession *session, const RunRequest &request, Image *output, RunResult *result) {
    *result = RunResult();
    // The output's buffer is kept when it already has the image's size: a
    // host that runs filters on the same document reuses its pages.
    output->width = output->height = output->channels = 0;
    Rect16 area;
    std::string error;
    if (!CheckInput(request, &area, &error)) {
        *output = Image();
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
    run->output = output;
    run->area = area;
    FillBlock(*run, area);
    PrepareOutput(*run);
    ActiveRun active = {&request, 0, false};
    gActive = &active;
    if (request.showDialog)
        BeginDialogWatch();

    // With the dialog the user asks for the filter's settings first
    // (SelParameters); the filter then runs its dialog on a proxy in the first
    // SelContinue and, once accepted, goes on over the whole area.
    int16_t code = request.showDialog ? Call(*run, kSelParameters, result) : 0;
    if (code == 0)
        code = Call(*run, kSelPrepare, result);
    if (code == 0) {
        code = Call(*run, kSelStart, result);
        if (code == 0)
            code = ContinueUntilDone(*run, result);
        // Finish is called whenever Start was: it releases what Start set up.
        const int16_t finish = Call(*run, kSelFinish, result);
        if (code == 0)
            code = finish;
    }
    if (request.showDialog)
        EndDialogWatch();
    gActive = nullptr;
    // An interrupt is taken back by the run it reached; one that came after
    // the run's last look at it goes with it too.
    const bool interrupted = InterlockedExchange(&gInterrupted, 0) != 0;
    if (code == 0)
        CompleteArea(*run);

    result->code = code;
    if (code != 0) {
        if (!run->error.empty())
            result->message = run->error;
        else if (code == kResultStop && interrupted)
            result->message = "stopped at the user's request (Ctrl-C)";
        else if (code == kResultStop && active.abortedByHost)
            result->message = "stopped: the host answered the abort check with stop";
        else if (code == kResultStop && request.showDialog)
            result->message = "the settings dialog was cancelled";
        else
            result->message = ResultText(code);
        *output = Image();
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

void InstallInterruptHandler() { SetConsoleCtrlHandler(InterruptHandler, TRUE); }
