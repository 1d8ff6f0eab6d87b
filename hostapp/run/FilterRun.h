// One filter run driven the way an editor's host drives it: the selectors in
// order, the parameter block filled with everything the filter reads, pixels
// delivered for exactly the rectangles, planes and sampling rate it asks for,
// until it leaves its requests empty.
#pragma once

#include <stdint.h>

#include <string>

#include "host/HostRecords.h"
#include "run/DescriptorStore.h"
#include "run/HostErrors.h"
#include "run/MappedImage.h"
#include "run/Session.h"

// Reports progress (rows done of total); called on one of the filter's
// worker threads while the host's thread waits.
typedef void (*ProgressSink)(void *context, int32_t done, int32_t total);

// Makes image rows top <= row < bottom of the source (and of the
// destination, holding the source or what the filter wrote) ready before
// the host hands them to the filter, for a front end that holds only the
// rows still asked for.  The destination rows wholeTop <= row <
// wholeBottom (none when the two are equal) are ones the filter is about
// to write whole, which need not hold the source.  False when the run is
// to stop instead.
typedef bool (*RowsSupply)(void *context, int32_t top, int32_t bottom, int32_t wholeTop,
                           int32_t wholeBottom);

// Tells the front end that the filter has finished with the rows above
// `row`: those of the destination hold their result (the filter's, after
// the mask blend), and no row above it is handed to the filter again,
// source or destination.  Called just before the RowsSupply call whose top
// it is.
typedef void (*RowsFinished)(void *context, int32_t row);

struct RunRequest {
    const MappedImage *source = nullptr;
    const MappedImage *dest = nullptr;   // writable, of the source's size, holding a copy
                                         // of it: the filter's results replace its area
                                         // (with supplyRows, rows it writes whole need
                                         // not hold the copy)
    bool hasSelection = false;
    Rect16 selection = {};               // image pixels; the whole image without one
    const MappedImage *mask = nullptr;   // grey levels of the image's size, or null
    const Descriptor *playback = nullptr;  // settings to play back, or null
    bool showDialog = false;             // run with the settings dialog (needs a display)
    Descriptor *record = nullptr;        // receives the settings recorded at the end
    int32_t abortAfterBands = -1;        // test control: stop after this many bands
    ProgressSink progress = nullptr;
    void *progressContext = nullptr;
    RowsSupply supplyRows = nullptr;     // null: every row of both files is in place
    // With supplyRows, for a filter whose traits say rowsInOrder, in a run
    // without the dialog; null: the front end is not told.
    RowsFinished rowsFinished = nullptr;
    void *supplyContext = nullptr;       // of both
};

struct RunResult {
    int16_t code = 0;          // the filter's result code, or the host's (HostErrors.h)
    std::string message;       // empty on success
    bool stopped = false;      // the run was stopped or its dialog cancelled, not failed
    int32_t bands = 0;         // full-size bands filtered (the dialog's previews not counted)
    int32_t views = 0;         // views of the files the run mapped, all files together
    double phaseSeconds[6] = {};  // time spent inside the filter, per selector
};

// Runs the filter on request.source; its results replace the area in
// request.dest.  On failure the area of dest is left as the filter and the
// host left it (the caller discards it), and the session's settings are as
// they were before the run.
bool RunFilter(HostSession *session, const RunRequest &request, RunResult *result);
