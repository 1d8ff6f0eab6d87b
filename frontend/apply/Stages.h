// The pipeline's three stages.  Each runs on threads of its own (a batch
// has several decoders, filter stages and encoders at once) and passes
// each file on through a WorkQueue, a failed one too, so that it is
// reported with the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apply/ApplyRun.h"
#include "apply/WorkQueue.h"
#include "files/Files.h"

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

// Input `i` through the three stages at once: its rows are decoded,
// filtered and encoded as they come, on a thread each (StreamStage.cpp).
// A single file's, or each of a small batch's files on a host of its own
// at the same time: there the first file's is `first`, and where the first
// file's answer sets the others' settings, the others wait for it before
// they are filtered (decoding their first rows meanwhile).
void StreamFile(const RunPlan &plan, size_t i, DecodeSupply &supply, BatchAnswers &answers,
                RunReport &report, FilterHost &h, bool first);

// The steps of one file, which the stages and StreamFile share.

// Lets the files after the first be filtered (BatchAnswers), and waits
// until they may be.
void OpenToOthers(BatchAnswers &answers);
void AwaitOthersMayStart(BatchAnswers &answers);

// Input `i` of the plan and its output checked, opened and its room
// reserved (a streamed file's, when w.streamed is set); false with w.error
// (and w.exitCode) set.
bool ReadyFile(const RunPlan &plan, size_t i, DecodeSupply &supply, FileWork &w);
// Hands a streamed file's strips to a thread that writes them into the
// destination while the decoder writes them into the source: a fast
// decoder's (an uncompressed TIFF's) time goes to these writes, each of
// which takes the file's new pages.  The thread is the streamed file's
// (StreamStage.cpp), which starts it on RunDestWriter, tells it to end
// with EndDestWriter once the decoder has ended, and joins it.  Fields
// guarded by `lock`.
struct DestWriter {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;             // its thread runs (set before the decoder starts);
                                      // without one the decoder writes both files itself
    RowSupply *rows = nullptr;        // the file's, whose files it writes (WriteRows)
    const SharedImage *file = nullptr;  // the strip handed over: where, what, how many bytes
    uint64_t at = 0;
    const uint8_t *data = nullptr;
    size_t bytes = 0;
    bool pending = false;             // a strip is handed over and not yet written
    bool quit = false;                // EndDestWriter was called
    int result = 0;                   // the last write's errno, 0 when it went well
};
void RunDestWriter(DestWriter *writer);
void EndDestWriter(DestWriter *writer);

// A ready file's shared files made and its decoder started on *decoder,
// timed into `span`, its strips' destination copies written through
// `writer`; false with w.error set.
bool StartStreamedDecode(const RunPlan &plan, Span *span, FileWork &w, DestWriter *writer,
                         std::thread *decoder);
// Sends the file to the host and takes its answer into w.error (empty when
// it was filtered); `hostError` is why the host is gone when it went.
void FilterFile(const RunPlan &plan, BatchAnswers &answers, RunReport &report, FilterHost &h,
                FileWork &w, std::string *hostError);
// Encodes the file's destination into a new file beside its output
// (committed by CommitOutput); with a feed, as the rows come.
bool EncodePending(const RunPlan &plan, RunReport &report, FileWork &w, const RowFeed *feed,
                   PendingFile *file, std::string *error);
// Renames the encoded file over the output in one step.
bool CommitOutput(const RunPlan &plan, RunReport &report, PendingFile *file, std::string *error);
