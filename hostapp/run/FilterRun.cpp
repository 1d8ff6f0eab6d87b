#include "run/FilterRun.h"

#include <windows.h>
#include <string.h>

#include <memory>

#include "host/PluginLib.h"
#include "run/AddressSpace.h"
#include "run/Callbacks.h"
#include "run/Interrupt.h"
#include "run/Requests.h"
#include "run/ResultText.h"
#include "run/RunInput.h"
#include "run/RunState.h"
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

void FillBlock(RunState &run, const Rect16 &area) {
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

int16_t Call(RunState &run, int16_t selector, RunResult *timing) {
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

// The Continue calls: one per band until the filter leaves both requests
// empty or reports a result.  Returns the first failure's code.  An
// interruption stops the run before the next call, whether or not the filter
// asks for the abort check in that call (it does not while its dialog runs).
int16_t ContinueUntilDone(RunState &run, RunResult *result) {
    const int32_t limit = 4 * RectHeight(run.area) + 64;
    for (int32_t calls = 0;; ++calls) {
        HostParamBlock &b = run.block;
        if (RectEmpty(b.inTileRect) && RectEmpty(b.outTileRect))
            return 0;
        if (InterruptPending()) {
            run.callbacks.abortedByHost = true;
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
        const int32_t dialogsBefore = DialogsOpened();
        if (code == 0)
            code = Call(run, kSelContinue, result);

        if (code == 0)
            code = KeepResults(run);
        if (code == 0 && run.block.outPixels && !run.sampled && DialogsOpened() == dialogsBefore)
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

// The selectors in order.  With the dialog the user asks for the filter's
// settings first (SelParameters); the filter then runs its dialog on a proxy
// in the first SelContinue and, once accepted, goes on over the whole area.
int16_t CallPhases(RunState &run, RunResult *result) {
    const bool dialog = run.request->showDialog;
    if (InterruptPending()) {
        run.callbacks.abortedByHost = true;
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

std::string FailureText(const RunState &run, int16_t code, bool interrupted) {
    if (!run.error.empty())
        return run.error;
    if (code == kResultStop && interrupted)
        return "stopped at the user's request (Ctrl-C)";
    if (code == kResultStop && run.callbacks.abortedByHost)
        return "stopped: the host answered the abort check with stop";
    if (code == kResultStop && run.request->showDialog)
        return "the settings dialog was cancelled";
    return ResultText(code, &run.session->traits);
}

// Files that fit the address space together are each mapped once for the
// whole run, instead of window by window down the image: every move of a
// window unmaps pages that the filter's threads have touched, which costs
// each of them a flush of its address translations, and maps the next
// ones afresh.
void ChooseWindowReach(RunState &run) {
    const RunRequest &q = *run.request;
    const uint64_t total =
        q.source->Bytes() + q.dest->Bytes() + (q.mask ? q.mask->Bytes() : 0);
    if (total > kWholeFilesBytes)
        return;
    for (ImageWindow *window : {&run.source, &run.dest, &run.maskWindow})
        if (window->image)
            window->reach = window->image->Bytes();
}

}  // namespace

bool RunFilter(HostSession *session, const RunRequest &request, RunResult *result) {
    *result = RunResult();
    Rect16 area;
    std::string error;
    if (!CheckRunInput(request, &area, &error)) {
        result->code = kHostBadInput;
        result->message = error;
        return false;
    }
    // A failed run leaves the settings as they were before it.
    std::vector<uint8_t> settingsBefore;
    const bool hadSettings = GetSessionSettings(*session, &settingsBefore);

    std::unique_ptr<RunState> run(new RunState());  // large records; kept off the stack
    run->session = session;
    run->request = &request;
    run->area = area;
    run->source.image = request.source;
    run->dest.image = request.dest;
    run->maskWindow.image = request.mask;
    ChooseWindowReach(*run);
    run->callbacks.request = &request;
    run->tellsFinished = request.supplyRows && request.rowsFinished &&
                         session->traits.rowsInOrder && !request.showDialog;
    run->tellsWhole = session->traits.writesWholeTiles && !request.showDialog;
    run->finishedRow = 0;
    FillBlock(*run, area);
    SetCallbackState(&run->callbacks);
    if (request.showDialog)
        BeginDialogWatch();
    const int16_t code = CallPhases(*run, result);
    if (request.showDialog)
        EndDialogWatch();
    SetCallbackState(nullptr);
    // An interrupt is taken back by the run it reached; one that came after
    // the run's last look at it goes with it too.
    const bool interrupted = TakeInterrupt();
    ReleaseTiles(*run);
    for (const ImageWindow *window : {&run->source, &run->dest, &run->maskWindow})
        result->views += window->views;
    CloseWindows(*run);

    result->code = code;
    if (code != 0) {
        result->message = FailureText(*run, code, interrupted);
        // The filter's own result 1 without a stop request or a dialog is a
        // failure like any other.
        result->stopped = code == kResultStop && run->error.empty() &&
                          (interrupted || run->callbacks.abortedByHost || request.showDialog);
        SetSessionSettings(session, hadSettings ? settingsBefore.data() : nullptr);
    }
    return code == 0;
}
