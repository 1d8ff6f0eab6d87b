// The pipeline's three stages.  Each runs on threads of its own (a batch
// has several decoders, filter stages and encoders at once) and passes
// each file on through a WorkQueue, a failed one too, so that it is
// reported with the others.
#pragma once

#include <atomic>

#include "apply/ApplyRun.h"
#include "apply/WorkQueue.h"

typedef WorkQueue<FileWork> FileQueue;

// A decoder: takes the next input until there is none, checks its output,
// decodes it into shared files and puts it out.
void DecodeStage(const RunPlan &plan, DecodeSupply &supply, RunReport &report, FileQueue &out);

// A filter stage: hands decoded files to its host, one at a time.  Where
// the first file's answer sets the others' settings, the first stage
// begins alone and the others wait until it has filtered a file (or has
// stopped taking files).  `liveHosts`: the filter stages still taking
// files.
void FilterStage(const RunPlan &plan, BatchAnswers &answers, RunReport &report,
                 std::atomic<int> &liveHosts, FileQueue &in, FileQueue &out, FilterHost &h,
                 bool first);

// An encoder: every file that was filtered, then its report.
void EncodeStage(const RunPlan &plan, RunReport &report, FileQueue &in);
