// The state of one `waver apply` run, split by who needs it: the plan
// (what is read and written), the settings and answers that the files of a
// batch share, the report (progress, counts, timings), and each file's own
// work as it passes through the stages.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/Options.h"
#include "cli/Progress.h"
#include "files/LastSettings.h"
#include "base/Clock.h"
#include "base/Stop.h"
#include "host/HostClient.h"
#include "host/HostProcess.h"
#include "host/RowSupply.h"
#include "host/SharedImage.h"
#include "image/ImageIo.h"

// What the run reads and writes, fixed before any work starts.
struct RunPlan {
    ApplyOptions o;
    bool batch = false;                     // --out-dir: many inputs, each to its output
    std::vector<NamedFile> inputs;          // every file the run reads
    KnownFiles knownInputs;                 // the same, identified once
    std::vector<uint8_t> script;            // the --script file's bytes
    std::string scriptError;                // why it could not be read, or ""
    bool showsDialog = false;               // --dialog, or a script that shows it
    LastSettings settings;                  // the last run's, read once
    std::vector<std::string> outputs;       // of each input, in the order given
    std::vector<std::string> sharedOutput;  // why an output is refused as another's, or ""
};

// What the filter stage learns for the files after the first: a run with
// the dialog filters every later file with the accepted settings.  With
// the dialog, the first host filters alone until a file has been filtered,
// so that every later file is sent what it answered.  All of it is guarded
// by `lock`.
struct BatchAnswers {
    std::mutex lock;
    std::condition_variable firstAnswered;
    bool othersMayStart = false;
    bool useAccepted = false;
    std::string acceptedSettings;      // the 408-byte block the first file was filtered with
    std::string keptSettings, record;  // from the last file that succeeded
};

// When a step began and ended, on the monotonic clock (0: not yet).
struct Span {
    double start = 0, end = 0;
};

// Where a run's time goes, printed when WAVER_TIMINGS is set (the command
// benchmark reads them): "timing STEP: START END" for each step of the
// last file, and "timing host_hello: AT" for the host's greeting as it
// arrived, in seconds from the run's start.  A streamed file's steps
// overlap.
struct Timings {
    double start = 0, hostHello = 0;
    bool hostKept = false;  // the first host was taken over from a keeper
    bool hostReplaced = false;  // ... and replaced, as it went before it greeted
    Span decode, filter, encode, rename;
    Span hostExit;  // a single file's host let go after its answer
};

// What the user is shown and told at the end.
struct RunReport {
    bool batch = false;
    size_t files = 0;  // inputs of the run
    ProgressBar bar;
    std::mutex printLock;
    Timings timings;
    int done = 0, failed = 0;  // files so far
    int exitCode = 0;          // the last file's: a single file's run ends with it
};

// The room the files in flight may take in the shared folder: each file
// reserves what its pixels need before any is decoded, and gives it back
// when it leaves the pipeline.
struct PixelBudget {
    std::mutex lock;
    std::condition_variable freed;
    bool measured = false;
    uint64_t capacity = 0;  // bytes: the folder's free room (and memory) when the run began
    uint64_t inFlight = 0;  // bytes reserved by the files under way
};

// The decoders' shared place in the inputs, and the batch's pixel files.
struct DecodeSupply {
    std::atomic<size_t> nextInput{0};  // the next input a decoder takes
    SharedPool pool;                   // a batch's pixel files, handed on
    PixelBudget budget;
};

// One file of the run, from its decoding to its encoding.  The stages run
// on three threads at once (decoding the next file, filtering this one,
// encoding the last), so a few of these are alive at a time, never the
// whole batch.
struct FileWork {
    std::string input, output, suffix;
    InputImage image, mask;
    SharedImage source, dest, maskPixels;
    SharedPool *pool = nullptr;  // where the files go for the next image (a batch's)
    bool rowsOnRequest = false;  // a single file's rows go to the host as asked for
    bool streamed = false;       // decoded, filtered and encoded at once (StreamFile)
    RowSupply rows;
    InputImage decoding;         // what a streamed file's decoder decodes (`image` keeps
                                 // the metadata only)
    bool hostMayHold = false;    // the host got the files and has not answered
    std::string jobId;           // of the job sent for it: its answer carries it
    std::vector<std::string> notes;  // for the user once the file is written (conversions)
    bool outputIsAnother = false;    // refused: its output is another input's, which may write it
    bool commandFault = false;       // the failure is the command line's (--select outside the image)
    std::string error;   // why the file failed, empty while it goes well
    int exitCode = 1;    // for a failure: 1, or 3 when stopped or cancelled
    long long bands = 0;
    PixelBudget *budget = nullptr;  // where `reserved` is given back
    uint64_t reserved = 0;
    ~FileWork() {
        EndRowSupply(&rows);
        // Files that a host may still be working on are not handed on.
        ReturnSharedImage(hostMayHold ? nullptr : pool, &source);
        ReturnSharedImage(hostMayHold ? nullptr : pool, &dest);
        ReleaseSharedImage(&maskPixels);
        if (budget) {
            std::lock_guard<std::mutex> hold(budget->lock);
            budget->inFlight -= reserved;
            budget->freed.notify_all();
        }
    }
};

// The file did not succeed: its reason and exit code (base/Stop.h decides
// which a failure during a stop is).
inline void SetOutcome(FileWork &w, const Outcome &o) {
    w.error = o.message;
    w.exitCode = o.exitCode;
}

template <class Step>
bool Timed(Span *span, Step step) {
    span->start = Now();
    const bool ok = step();
    span->end = Now();
    return ok;
}
