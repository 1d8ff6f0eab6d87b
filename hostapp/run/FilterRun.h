// One filter run driven the way an editor's host drives it: the selectors in
// order, the parameter block filled with everything the filter reads, pixels
// delivered for exactly the rectangles, planes and sampling rate it asks for,
// until it leaves its requests empty.
#pragma once

#include <stdint.h>

#include <string>

#include "host/HostRecords.h"
#include "module/FilterModule.h"
#include "run/DescriptorStore.h"
#include "run/MappedImage.h"

// What the host keeps for a filter from run to run within the process: the
// filter's data slot and its settings block.  Both are blocks of the utility
// library; EndSession releases them.
struct HostSession {
    FilterModule module;
    intptr_t dataSlot = 0;
    Handle paramsHandle = nullptr;
};

bool BeginSession(const std::string &modulePath, HostSession *session, std::string *error);
void EndSession(HostSession *session);

// The settings block as the filter lays it out, 408 bytes.
static const int32_t kSettingsBlockSize = 408;

// Replaces the session's settings block with a copy of these bytes (null:
// drop it, so the filter creates its defaults).
bool SetSessionSettings(HostSession *session, const uint8_t *block);
// The session's settings block, if the filter has created one.
bool GetSessionSettings(const HostSession &session, std::vector<uint8_t> *block);

// Reports progress (rows done of total); called on one of the filter's
// worker threads while the host's thread waits.
typedef void (*ProgressSink)(void *context, int32_t done, int32_t total);

// Makes image rows top <= row < bottom of the source (and of the
// destination, holding the source or what the filter wrote) ready before
// the host hands them to the filter, for a front end that holds only the
// rows still asked for.  False when the run is to stop instead.
typedef bool (*RowsSupply)(void *context, int32_t top, int32_t bottom);

struct RunRequest {
    const MappedImage *source = nullptr;
    const MappedImage *dest = nullptr;   // writable, of the source's size, holding a copy
                                         // of it: the filter's results replace its area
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
    void *supplyContext = nullptr;
};

struct RunResult {
    int16_t code = 0;          // the filter's result code, or a host error below
    std::string message;       // empty on success
    int32_t bands = 0;         // full-size bands filtered (the dialog's previews not counted)
    double phaseSeconds[6] = {};  // time spent inside the filter, per selector
};

// Errors the host itself reports.
enum : int16_t {
    kHostBadRequest = -27101,     // the filter asked for pixels the image does not have
    kHostRunaway = -27102,        // the filter never left its requests empty
    kHostBadInput = -27104,       // the image or selection cannot be handed to a filter
    kHostNoAddressSpace = -27105,  // the views a request needs do not fit the address space
};

// Runs the filter on request.source; its results replace the area in
// request.dest.  On failure the area of dest is left as the filter and the
// host left it (the caller discards it), and the session's settings are as
// they were before the run.
bool RunFilter(HostSession *session, const RunRequest &request, RunResult *result);

// The user's request to stop (Ctrl-C, or an abort from a front end):
// callable from any thread.  The abort callback then answers "stop", and the
// settings dialog, if it is open or comes up later in the run, closes as if
// cancelled (so does an alert it shows).  The run ends with result 1 and the
// message "stopped at the user's request (Ctrl-C)", and takes the request
// back: the next run starts afresh.
void InterruptRun();

// Lets the next run go on again after an interruption (a serving host
// calls it between jobs).
void ClearInterrupt();

// Ctrl-C in the console calls InterruptRun.
void InstallInterruptHandler();
