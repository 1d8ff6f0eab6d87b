/*
 * Plays the host's side of the plug-in's calls. The constructor fills a parameter block and hooks
 * up callbacks and an in-memory descriptor store. Calls then hand that block and the data slot to
 * the entry point, and a loop answers pixel requests until both rectangles are empty. The block's
 * callbacks are plain functions, so they reach the host through a file-level pointer set on
 * construction and cleared on destruction. A heap walk counts live blocks for leak checks.
 */
#include "PhaseHost.h"

#include <malloc.h>
#include <windows.h>

#include "host/PluginLib.h"
#include "plugin/EntryPoint.h"
#include "plugin/SystemQueries.h"
#include "scripting/ScriptingParams.h"

namespace phasetest {

uint32_t gTestBaseUnits = 0x00100008;  // 16-pixel unit height

namespace {

// The host constructed last. Any host's destructor clears it, so progress is counted only while a
// single host is alive.
PhaseHost *gCurrent = nullptr;

uint32_t TestBaseUnits() { return gTestBaseUnits; }

uint8_t PI_CALL NeverAbort() { return 0; }
void PI_CALL CountProgress(int32_t, int32_t) {
    if (gCurrent)
        ++gCurrent->progressCalls;
}
void NoAboutBox(const AboutRecord *) {}

int gServiceA, gServiceB;  // what the service pointers point at does not matter

// Source and destination buffers of a request: the image's own rows when the
// request covers all of its planes, as an editor hands them over.
uint8_t *Deliver(Image &image, const Rect16 &rect, int16_t firstPlane, int32_t *rowBytes) {
    *rowBytes = image.width * image.planes;
    // The row step stays the whole image's. For an image 50 wide with 3 planes, a rectangle at
    // left 5, top 20 starts at byte (20*50+5)*3 = 3015, with 150 bytes per row.
    return &image.At(rect.left, rect.top, firstPlane);
}

}  // namespace

PhaseHost::PhaseHost(int32_t width, int32_t height, int16_t planes) {
    gCurrent = this;
    gDialogBaseUnitsQuery = TestBaseUnits;
    block.abortCallback = NeverAbort;
    block.progressCallback = CountProgress;
    block.planeCount = planes;
    block.areaRect = Rect16{0, 0, (int16_t)height, (int16_t)width};
    block.inSampleRate = 0x10000;
    block.maskSampleRate = 0x10000;
    block.proxySupportInfo = 1;
    block.featureLevel = 1;
    block.hostServiceA = &gServiceA;
    block.hostServiceB = &gServiceB;
    block.descriptorRecord = &store.record;
    block.descriptorContext = 0x5eed;
    store.expectedContext = 0x5eed;
    store.hasPlayback = false;
}

PhaseHost::~PhaseHost() {
    // The host owns the slot's block and the settings block.
    if (block.paramsHandle)
        DisposeHandle(block.paramsHandle);
    if (slot)
        DisposePtr((void *)slot);
    gCurrent = nullptr;
}

int16_t PhaseHost::Call(int16_t selector) {
    int16_t result = 12345;
    RunEntryPoint(selector, &block, &slot, &result, NoAboutBox);
    lastResult = result;
    return result;
}

// Flattens the points to value, time, value, time, and queues four keys in a fixed order; a test
// that fails the store at a given call number depends on that order.
void PhaseHost::PlayBack(const std::vector<std::pair<double, double>> &points, uint32_t edgeCode,
                         int32_t startIndex, int32_t endIndex, int16_t playMode) {
    std::vector<double> list;
    for (const auto &p : points) {
        list.push_back(p.first);
        list.push_back(p.second);
    }
    store.hasPlayback = true;
    store.record.playMode = playMode;
    store.playback = {fake::Points(kKeyPoints, (uint32_t)points.size(), list),
                      fake::Enumerated(kKeyEdgeMode, kTypeEdgeMode, edgeCode),
                      fake::Integer(kKeyStartIndex, startIndex),
                      fake::Integer(kKeyEndIndex, endIndex)};
}

int16_t PhaseHost::ContinueAll(Image &src, Image &dst, int *bands) {
    int calls = 0;
    for (;;) {
        const Rect16 in = block.inTileRect, out = block.outTileRect;
        // Both requests must be empty to stop. If they are empty at the start, no call is made and
        // the previous call's result is returned.
        if (in.bottom <= in.top && out.bottom <= out.top)
            break;
        block.inPixels = Deliver(src, in, block.inFirstPlane, &block.inRowBytes);
        block.outPixels = Deliver(dst, out, block.outFirstPlane, &block.outRowBytes);
        ++calls;
        if (Call(kSelContinue) != 0)
            break;
        if (calls > 100000)
            break;  // the requests never end: the caller's checks fail
    }
    block.inPixels = block.outPixels = nullptr;
    if (bands)
        *bands = calls;
    return lastResult;
}

// The zeroed entry starts the walk at the heap's first element. The lock keeps other threads from
// changing the heap meanwhile. Blocks are counted, not bytes, so memory a test takes between two
// counts shows as well.
long LiveHeapBlocks() {
    HANDLE heap = (HANDLE)_get_heap_handle();
    long busy = 0;
    PROCESS_HEAP_ENTRY entry{};
    HeapLock(heap);
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            ++busy;
    HeapUnlock(heap);
    return busy;
}

}  // namespace phasetest
