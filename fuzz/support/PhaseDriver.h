// A host that drives the filter's phases the way an editor does (SelPrepare,
// SelStart, SelContinue until the requests are empty, SelFinish) on a small
// image with the geometry the input chooses, and checks at every step what
// the sanitizers cannot see:
//   - the filter's verdict on the curve at SelStart agrees with the rules of
//     CurveRules.h: it computes exactly the curves that keep them;
//   - the spline wrote no table entry outside the rows it owns: the rows of
//     its first and last point (the rest of both tables reads 0);
//   - every pixel request (source, destination, mask) lies inside the area
//     (or, while the dialog is pending, inside the proxy), within the
//     image's planes; the pixels are handed over in buffers of exactly the
//     requested size, so a read or write beyond them is a sanitizer finding;
//   - the bands follow one another and cover the area exactly once;
//   - every wrap-around SourceMap entry lies in 0 .. W - 1, and repeat-edge
//     rows only rise;
//   - a failed acquisition (memory, thread pool) ends the call that met it
//     with -108, and after SelFinish nothing is held but what the host owns;
//   - what SelFinish records plays back into the settings it recorded.
#pragma once

#include <stdint.h>

#include <vector>

#include "FuzzSupport.h"
#include "host/HostRecords.h"
#include "plugin/PluginData.h"
#include "run/DescriptorStore.h"

// The geometry and the host's behaviour for one run.
struct RunChoices {
    int32_t width = 1, height = 1, planes = 1;  // the area
    int32_t top = 0, left = 0;                  // where the area lies in the image
    int32_t marginRight = 0, marginBottom = 0;  // image beyond the area
    uint32_t baseUnitHeight = 16;               // dialog base unit height the system reports
    int32_t threads = 1;                        // pool threads
    bool floatingSelection = false;
    bool maskAvailable = false;
    int32_t abortAtPoll = 0;                    // the abort callback says stop at this poll; 0 never
    bool lacksServices = false;                 // hostServiceA missing
    bool dialogAccepts = true;                  // the stand-in dialog's answer
};

RunChoices ChooseRun(ByteReader &in);

// Called right after SelPrepare with its result, before anything else runs.
typedef void (*PrepareCheck)(void *context, PluginData *data, int16_t result);

struct DriveOptions {
    Handle settings = nullptr;                 // the settings block the host holds, or null
    DescriptorRecord *record = nullptr;        // null: the host has no scripting
    uintptr_t descriptorContext = 0;
    Descriptor *recording = nullptr;           // where the record's writer puts its items
    PrepareCheck afterPrepare = nullptr;
    void *prepareContext = nullptr;
    int32_t failNthAcquisition = 0;            // from SelPrepare on; 0 none
};

// Runs the phases with every check; releases the filter's data and the
// settings handle at the end and checks that nothing else is held.
void DrivePhases(const RunChoices &run, const DriveOptions &options);

// Plays the recorded items back into a zero-filled settings block through
// the filter's read callback and the host's descriptor store.
bool PlayBackInto(const Descriptor &items, int16_t playMode, uint8_t block[408],
                  int16_t *error);
