// The selectors with which a host drives a filter module's entry point, and
// the result codes the module reports back: shared by the module and the
// host application, so both sides name the same values.
#pragma once

#include <stdint.h>

// Selectors of the entry point.
enum : int16_t {
    kSelAbout = 0,
    kSelParameters = 1,
    kSelPrepare = 2,
    kSelStart = 3,
    kSelContinue = 4,
    kSelFinish = 5,
};

// Result codes of a call.
enum : int16_t {
    kResultOk = 0,
    kResultStop = 1,            // stop without a message (cancel, abort, no proxies)
    kResultParamError = -50,    // the settings hold a curve that cannot be computed
    kResultNoMemory = -108,
    kResultBadSelector = -30100,
    kResultMissingService = -30900,
    kResultDialogUnavailable = -30901,  // the run asks for the settings dialog, which this build lacks
};
