// Everything one run hands the filter, kept together for the run's length:
// the record each selector gets and what the host keeps between the calls.
// Shared by the run driver's files; callers of the driver see FilterRun.h.
#pragma once

#include <string>

#include "host/HostRecords.h"
#include "run/Callbacks.h"
#include "run/DescriptorStore.h"
#include "run/FilterRun.h"
#include "run/MappedImage.h"
#include "run/TileDelivery.h"

struct RunState {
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
    bool tellsFinished;            // the front end is told which rows are finished
    bool tellsWhole;               // ... and which rows the filter writes whole
    int32_t finishedRow;           // image row: rows above it were told finished (0: none)
    std::string error;             // a host-side failure's message
    CallbackState callbacks;       // what the abort and progress callbacks answer for
};
