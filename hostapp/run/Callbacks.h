// The callbacks a filter calls during a run: the abort check and progress.
// The host runs one filter at a time, so they answer for the one run whose
// state is set.
#pragma once

#include <stdint.h>

#include "host/HostTypes.h"

struct RunRequest;

// What the callbacks answer for and what they found.
struct CallbackState {
    const RunRequest *request = nullptr;
    int32_t abortCalls = 0;      // calls of the abort callback so far
    bool abortedByHost = false;  // the host answered "stop" or stopped the run itself
};

// The run the callbacks answer for from now on; null when none runs.
void SetCallbackState(CallbackState *state);

uint8_t PI_CALL AbortCallback();
void PI_CALL ProgressCallback(int32_t done, int32_t total);
