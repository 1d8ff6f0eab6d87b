#include "run/Callbacks.h"

#include "run/FilterRun.h"
#include "run/Interrupt.h"

namespace {

CallbackState *gActive = nullptr;

}  // namespace

void SetCallbackState(CallbackState *state) { gActive = state; }

uint8_t PI_CALL AbortCallback() {
    CallbackState *run = gActive;
    if (!run)
        return 0;
    ++run->abortCalls;
    // The filter asks once per band, before the band; answering "stop" on
    // call N + 1 lets exactly N bands through.
    const int32_t limit = run->request->abortAfterBands;
    const bool stop = InterruptPending() || (limit >= 0 && run->abortCalls > limit);
    if (stop)
        run->abortedByHost = true;
    return stop ? 1 : 0;
}

void PI_CALL ProgressCallback(int32_t done, int32_t total) {
    CallbackState *run = gActive;
    if (run && run->request->progress)
        run->request->progress(run->request->progressContext, done, total);
}
