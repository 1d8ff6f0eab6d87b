// The path a run's images take, and how its work is spread over the
// cores: chosen once, from the plan, before any host starts.
//
//   path              when                          decoded  filtered           encoded
//   kStreamOne        one file, no dialog           strips as they come, all three at once
//   kStreamEach       a batch of few files, no      each file as kStreamOne, on a host of
//                     dialog                        its own, all files at once
//   kWholeWithDialog  one file with the dialog      whole    whole, after OK    whole
//   kBatchStages      any other batch               whole, the stages overlapping across files
#pragma once

#include "apply/ApplyRun.h"

enum RunPath { kStreamOne, kStreamEach, kWholeWithDialog, kBatchStages };

// How the run's work is spread over the cores.
struct WorkerCounts {
    int coders = 1;          // encoders, and decoders but for a dialog's run
    int decoders = 1;
    int hosts = 1;
    int hostThreads = 0;     // the filter's threads in each host, 0: its own choice
    int libraryThreads = 1;  // the image library's pool
};

struct RunShape {
    RunPath path = kStreamOne;
    WorkerCounts n;
};

// What a test build of the front end sets before its run (waver-fixed-hosts,
// tests/frontend/FixedHosts.cpp): a user's `waver` links nothing that sets
// it, so its batches' host counts always follow the cores.
struct RunShapeOverride {
    unsigned batchHosts = 0;                     // a batch's most hosts, 0: from the cores
    void (*chosen)(const RunShape &) = nullptr;  // told the shape chosen, when set
};
extern RunShapeOverride gRunShapeOverride;

// The run's path and counts on `cores` usable cores of the machine's
// `machineCores`.
RunShape ChooseRunShape(const RunPlan &plan, unsigned cores, unsigned machineCores);
