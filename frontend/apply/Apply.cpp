#include "apply/Apply.h"

#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "files/Files.h"
#include "host/HostProcess.h"
#include "image/ImageIo.h"
#include "cli/Interrupt.h"
#include "Job.h"
#include "cli/Options.h"
#include "cli/Progress.h"
#include "host/RowSupply.h"
#include "host/SharedImage.h"
#include "files/UserFiles.h"

namespace {

// Scripts are small texts; a larger file is not one (and would only cost
// memory in both processes).
const size_t kMaxScriptFileBytes = 1u << 20;
// How long the host gets to stop after being asked, before it is left to
// end by itself.
const int kStopGraceMs = 300;
// How long a stopped run then waits for the host to be gone (it ends by
// itself within a second of losing its input): a settings dialog it shows
// goes with it, before the command returns.
const int kStopExitMs = 700;
// The host's exit code after a crash of its own or of the filter module.
const int kHostCrashCode = 70;
// At most this many hosts filter a batch's files at once (one for each
// three cores at most), each on its share of the cores: on the 15 cores
// measured, five kept up with the decoders, and more hosts, or more
// threads each, made a batch no faster.
const unsigned kBatchHosts = 5;

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Where a run's time goes, printed as "timing STEP: SECONDS" lines when
// WAVER_TIMINGS is set (the command benchmark reads them).
struct Timings {
    double start = 0, hostUp = 0;
    double decode = 0, filter = 0, encode = 0, rename = 0;  // of the last file
};

void Say(const std::string &message) { fprintf(stderr, "waver: %s\n", message.c_str()); }

int Fail(const std::string &message, int code = 1) {
    Say(message);
    return code;
}

// One file of the run, from its decoding to its encoding.  The stages run
// on three threads at once (decoding the next file, filtering this one,
// encoding the last), so a few of these are alive at a time, never the
// whole batch.
struct Work {
    std::string input, output, suffix;
    InputImage image, mask;
    SharedImage source, dest, maskPixels;
    SharedPool *pool = nullptr;  // where the files go for the next image (a batch's)
    bool rowsOnRequest = false;  // a single file's rows go to the host as asked for
    RowSupply rows;
    bool hostMayHold = false;    // the host got the files and has not answered
    std::string error;   // why the file failed, empty while it goes well
    int exitCode = 1;    // for a failure: 1, or 3 when stopped or cancelled
    long long bands = 0;
    ~Work() {
        EndRowSupply(&rows);
        // Files that a host may still be working on are not handed on.
        ReturnSharedImage(hostMayHold ? nullptr : pool, &source);
        ReturnSharedImage(hostMayHold ? nullptr : pool, &dest);
        ReleaseSharedImage(&maskPixels);
    }
};

// A bounded queue between two stages: producers wait while it is full,
// which is what bounds the files in flight.  It ends when its last producer
// has closed it, it is empty, and no taker still holds an item it might put
// back.
struct Handoff {
    explicit Handoff(size_t capacity, int producers) : capacity(capacity), producers(producers) {}
    const size_t capacity;
    int producers;     // still putting
    int holding = 0;   // items taken and not yet done with (Done, PutBack)
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Work>> items;

    void Put(std::unique_ptr<Work> w) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return items.size() < capacity; });
        items.push_back(std::move(w));
        changed.notify_all();
    }
    std::unique_ptr<Work> Take() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !items.empty() || (producers == 0 && holding == 0); });
        if (items.empty())
            return nullptr;
        std::unique_ptr<Work> w = std::move(items.front());
        items.pop_front();
        ++holding;
        changed.notify_all();
        return w;
    }
    // The taker is done with the item it took.
    void Done() {
        std::lock_guard<std::mutex> hold(lock);
        --holding;
        changed.notify_all();
    }
    // Returns a taken item to the front, past the capacity: its taker
    // cannot handle it, and it must not wait for room.
    void PutBack(std::unique_ptr<Work> w) {
        std::lock_guard<std::mutex> hold(lock);
        items.push_front(std::move(w));
        --holding;
        changed.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> hold(lock);
        --producers;
        changed.notify_all();
    }
};

// A Windows host and what the front end knows of it.
struct FilterHost {
    HostProcess process;
    bool ready = false;  // it greeted, and has not gone since
    ~FilterHost() { EndHost(&process, 0); }
};

// What the whole run shares.
struct Run {
    ApplyOptions o;
    bool batch = false;
    std::vector<NamedFile> inputs;  // every file the run reads
    KnownFiles knownInputs;         // the same, identified once
    std::vector<uint8_t> script;
    LastSettings settings;
    // A batch's files go to several hosts at once: one host maps a
    // file's pixels, runs the filter and lets them go one file at a time,
    // while the cores decode and encode many.
    std::vector<std::unique_ptr<FilterHost>> hosts;
    SharedPool pool;  // a batch's pixel files, handed on
    ProgressBar bar;
    std::mutex printLock;
    std::vector<std::string> outputs;       // of each input, in the order given
    std::vector<std::string> sharedOutput;  // why an output is refused as another's, or ""
    std::atomic<size_t> nextInput{0};       // the next input a decoder takes
    // What the filter stage learns for the files after the first: a run
    // with the dialog filters every later file with the accepted settings.
    // With the dialog or a script, the first host filters alone until a
    // file has been filtered, so that every later file is sent what it
    // answered (guarded by answerLock).
    std::mutex answerLock;
    std::condition_variable firstAnswered;
    bool othersMayStart = false;
    bool useAccepted = false;
    std::string acceptedSettings;
    std::string keptSettings, record;  // from the last file that succeeded
    std::atomic<int> liveHosts{0};     // filter stages still taking files
    Timings timings;
    int done = 0, failed = 0;
    int exitCode = 0;  // the last file's: a single file's run ends with it
};

// The output of an input in a batch: the folder, the input's name, and the
// format's extension where --format names one.
std::string BatchOutput(const ApplyOptions &o, const std::string &input) {
    std::string name = NameOf(input);
    if (!o.format.empty()) {
        const size_t dot = name.find_last_of('.');
        name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + o.format;
    }
    return o.outDir + "/" + name;
}

// The checks that need no pixels: the output's format and folder, and that
// it is none of the run's inputs, not the record and no earlier output.
bool CheckOutput(Run &run, Work &w, std::string *error) {
    bool lossy = false;
    if (!OutputFormat(w.output, &w.suffix, &lossy, error))
        return false;
    if (run.o.quality >= 0 && !lossy) {
        *error = "--quality applies to lossy formats (JPEG, WebP, HEIF, AVIF), not to " + w.output;
        return false;
    }
    if (!CheckWritableTarget(w.output, error) ||
        !CheckCollisions(run.knownInputs, {{"the output", w.output}}, error))
        return false;
    return run.o.record.empty() ||
           CheckCollisions(std::vector<NamedFile>(), {{"the record", run.o.record}, {"the output", w.output}}, error);
}

// The outputs of the inputs, and which of them another input's output
// already claims: the first input keeps it, the later ones are refused.
// Each output is identified once and looked up among the earlier ones, as
// the same existing file or the same place for a new one.
void AssignOutputs(Run &run) {
    std::map<std::pair<dev_t, ino_t>, size_t> byFile;
    std::map<std::string, size_t> byPlace;
    for (size_t i = 0; i < run.o.inputs.size(); ++i) {
        const std::string output =
            run.batch ? BatchOutput(run.o, run.o.inputs[i]) : run.o.output;
        const FileId id = IdentifyFile(output);
        const std::string place = AbsoluteTarget(output);
        auto file = id.exists ? byFile.find({id.device, id.inode}) : byFile.end();
        auto same = byPlace.find(place);
        std::string claimed;
        if (file != byFile.end() || same != byPlace.end()) {
            const size_t j = file != byFile.end() ? file->second : same->second;
            claimed = output + " is the output of an earlier input too (" + run.o.inputs[j] +
                      "); rename one of them";
        } else {
            if (id.exists)
                byFile[{id.device, id.inode}] = i;
            byPlace[place] = i;
        }
        run.outputs.push_back(output);
        run.sharedOutput.push_back(claimed);
    }
}

bool OpenInputs(Run &run, Work &w, std::string *error) {
    if (!OpenImage(w.input, "", &w.image, error))
        return false;
    const int32_t width = w.image.width, height = w.image.height;
    if (width > kMaxSide || height > kMaxSide) {
        *error = w.input + ": is " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels; at most " + std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide) +
                 " can be filtered";
        return false;
    }
    const ApplyOptions &o = run.o;
    if (!o.mask.empty()) {
        InputImage raw;
        if (!OpenImage(o.mask, "the mask", &raw, error) || !MaskLevels(raw, &w.mask, error))
            return false;
        if (raw.width != width || raw.height != height) {
            *error = "the mask " + o.mask + " is " + std::to_string(raw.width) + " x " +
                     std::to_string(raw.height) + " pixels but the image " + w.input + " is " +
                     std::to_string(width) + " x " + std::to_string(height);
            return false;
        }
    }
    if (o.hasSelection && (o.selectX + o.selectWidth > width || o.selectY + o.selectHeight > height)) {
        *error = "the selection (x " + std::to_string(o.selectX) + ", y " + std::to_string(o.selectY) +
                 ", " + std::to_string(o.selectWidth) + " x " + std::to_string(o.selectHeight) +
                 ") reaches outside the " + std::to_string(width) + " x " + std::to_string(height) +
                 " image " + w.input;
        return false;
    }
    return true;
}

template <class Step>
bool Timed(double *seconds, Step step) {
    const double start = Now();
    const bool ok = step();
    *seconds = Now() - start;
    return ok;
}

void PrintTimings(const Timings &t) {
    if (!getenv("WAVER_TIMINGS"))
        return;
    fprintf(stderr, "timing host_start: %.4f\ntiming decode: %.4f\ntiming filter: %.4f\n"
                    "timing encode: %.4f\ntiming rename: %.4f\ntiming total: %.4f\n",
            t.hostUp, t.decode, t.filter, t.encode - t.rename, t.rename, Now() - t.start);
}

// Decodes the image into the shared source, makes the destination, and
// decodes the mask.
bool DecodeShared(Run &run, Work &w, std::string *error) {
    const uint64_t bytes = (uint64_t)w.image.width * w.image.height * w.image.bands;
    w.pool = run.batch ? &run.pool : nullptr;
    if (!TakeSharedImage(w.pool, bytes, "source", &w.source, error))
        return false;
    ProgressBar *bar = &run.bar;
    const bool hasMask = !run.o.mask.empty();
    const ProgressFn progress = [bar, hasMask](double f) {
        ShowProgress(bar, kStageDecode, hasMask ? f * 0.8 : f);
    };
    if (!DecodeInto(w.image, w.source.pixels, gStopRequested,
                    run.batch ? ProgressFn() : progress, error))
        return false;
    // The destination is made once the decoder has let go of its buffers
    // and of the file it read, so that the two never add up.
    DropPixels(&w.image);
    // What the decoder freed stays with the process unless handed back.  A
    // batch keeps it for the next file's decoder instead: handing it back
    // costs every thread of the process a flush of its address cache.
    if (!run.batch)
        malloc_trim(0);
    // It starts as a copy of the source, into which the host writes the
    // filtered area.  A batch keeps its files' pages from file to file, and
    // its filter stages, which have time to spare, make the copy
    // (FilterFile).  A single file's rows are copied as the filter asks
    // for them, and reserved as they are (RowSupply).
    if (run.batch ? !TakeSharedImage(w.pool, bytes, "dest", &w.dest, error)
                  : !CreateSharedImage(bytes, "dest", &w.dest, error, false))
        return false;
    if (!run.batch) {
        w.rowsOnRequest = true;
        BeginRowSupply(&w.rows, &w.source, &w.dest, (size_t)w.image.width * w.image.bands,
                       w.image.height);
        Work *work = &w;
        w.rows.decodeAgain = [work](int32_t first, int32_t end, std::string *why) {
            InputImage again;
            const bool ok = OpenImage(work->input, "", &again, why) &&
                            DecodeRows(again, work->source.pixels, first, end, gStopRequested,
                                       nullptr, why);
            DropPixels(&again);
            return ok;
        };
    }
    if (!hasMask)
        return true;
    const bool ok =
        CreateSharedImage((uint64_t)w.image.width * w.image.height, "mask", &w.maskPixels, error) &&
        DecodeInto(w.mask, w.maskPixels.pixels, gStopRequested, nullptr, error);
    w.mask = InputImage();
    return ok;
}

// A decoder: takes the next input until there is none, and passes each on,
// a failure too, so that it is reported with the others.
void DecodeStage(Run &run, Handoff &out) {
    for (;;) {
        const size_t i = run.nextInput++;
        if (i >= run.o.inputs.size()) {
            // Freeing the idle files' memory takes a while: it is done
            // while the last files are filtered and encoded.
            if (run.batch)
                CloseSharedPool(&run.pool);
            break;
        }
        std::unique_ptr<Work> w(new Work());
        w->input = run.o.inputs[i];
        w->output = run.outputs[i];
        std::string error;
        double seconds = 0;
        if (gStopRequested) {
            // A batch stops after the files already under way; a single
            // file still says that it was not written.
            if (run.batch)
                break;
            w->error = StopReason();
            w->exitCode = 3;
        } else if (!run.sharedOutput[i].empty()) {
            w->error = run.sharedOutput[i];
        } else if (!CheckOutput(run, *w, &error) || !OpenInputs(run, *w, &error) ||
                   !Timed(&seconds, [&] { return DecodeShared(run, *w, &error); })) {
            w->error = gStopRequested ? std::string(StopReason()) : error;
            w->exitCode = gStopRequested ? 3 : 1;
        } else if (!w->image.note.empty()) {
            Say(w->input + ": " + w->image.note);
        }
        if (!run.batch)
            run.timings.decode = seconds;
        out.Put(std::move(w));
    }
    out.Close();
}

// The caller holds run.answerLock.
Job MakeJob(const Run &run, const Work &w) {
    const ApplyOptions &o = run.o;
    Job job;
    job.width = w.image.width;
    job.height = w.image.height;
    job.channels = w.image.bands;
    job.source = WindowsPath(w.source.path);
    job.dest = WindowsPath(w.dest.path);
    if (!o.mask.empty())
        job.mask = WindowsPath(w.maskPixels.path);
    job.hasSelection = o.hasSelection;
    job.selectX = o.selectX;
    job.selectY = o.selectY;
    job.selectWidth = o.selectWidth;
    job.selectHeight = o.selectHeight;
    job.settingsName = run.settings.path;
    if (run.useAccepted) {
        // The dialog's accepted settings, as they are: nothing played back.
        job.hasSettings = true;
        job.settings = SettingsFileOf(run.acceptedSettings);
    } else {
        if (!o.script.empty()) {
            job.hasScript = true;
            job.script.assign(run.script.begin(), run.script.end());
            job.scriptName = o.script;
        }
        job.points = o.points;
        job.edge = o.edge;
        job.dialog = o.dialog;
        if (run.settings.present) {
            job.hasSettings = true;
            job.settings.assign(run.settings.bytes.begin(), run.settings.bytes.end());
        }
    }
    job.record = !o.record.empty();
    job.progress = run.bar.enabled && !run.batch;
    job.rowsOnRequest = w.rowsOnRequest;
    const char *abortAfter = getenv("WAVER_ABORT_AFTER_BANDS");
    int64_t n = -1;
    if (abortAfter && ParseIntegers(abortAfter, &n, 1) && n >= 0 && n <= 1000000)
        job.abortAfterBands = (int32_t)n;
    return job;
}

// What the host answered for one job.
struct Answer {
    bool answered = false;  // the host answered (done or failed)
    std::string supplyError;  // why rows the host asked for could not be given
    bool done = false;
    int exitCode = 1;
    std::string message, settings, record;
    long long bands = 0;
};

// Takes one record of the host's answer; true when the answer is complete.
bool TakeAnswer(Run &run, Work &w, const Record &r, Answer *a) {
    if (r.key == "opened") {
        // Both processes hold the files now: their names can go, except
        // those of files kept for the next image.
        if (!w.pool) {
            UnlinkSharedImage(&w.source);
            UnlinkSharedImage(&w.dest);
        }
        UnlinkSharedImage(&w.maskPixels);
    } else if (r.key == "progress") {
        int64_t done = 0, total = 0;
        if (ParseProgress(r.value, &done, &total) && total > 0)
            ShowProgress(&run.bar, kStageFilter, (double)done / (double)total);
    } else if (r.key == "note") {
        EndProgress(&run.bar);
        Say(r.value);
    } else if (r.key == "settings") {
        a->settings = r.value;
    } else if (r.key == "record") {
        a->record = r.value;
    } else if (r.key == "done") {
        a->answered = true;
        int64_t bands = 0;
        a->done = ParseIntegers(r.value, &bands, 1) && bands >= 0;
        a->bands = bands;
        if (!a->done)
            a->message = "the Windows host sent a garbled answer";
        return true;
    } else if (r.key == "failed" || r.key == "fatal") {
        a->answered = r.key == "failed";
        if (r.key == "fatal" || !ParseFailed(r.value, &a->exitCode, &a->message)) {
            a->exitCode = 1;
            a->message = r.value;
        }
        return true;
    }
    return false;
}

// Waits for the host's answer to a job, asking it to stop on a signal and
// killing it when it does not stop soon after.
void AwaitAnswer(Run &run, FilterHost &h, Work &w, Answer *a) {
    int waitedAfterAsking = -1;
    bool exitSeen = false;
    for (;;) {
        if (gStopRequested && waitedAfterAsking < 0) {
            SendRecord(&h.process, "abort", "");
            waitedAfterAsking = 0;
        }
        Record r;
        std::string error;
        const HostRead got = ReadHostRecord(&h.process, 50, &r, &error);
        if (got == kHostRecord && r.key == "need") {
            // The host waits for the rows; when they cannot be had, it is
            // asked to stop and the run fails with the reason.
            int32_t top = 0, bottom = 0;
            if (!w.rowsOnRequest || !ParseRows(r.value, w.image.height, &top, &bottom))
                a->supplyError = "the Windows host asked for rows it cannot have (" + r.value + ")";
            if (a->supplyError.empty() && SupplyRows(&w.rows, top, bottom, &a->supplyError)) {
                SendRecord(&h.process, "rows", FormatRows(top, bottom));
                continue;
            }
            SendRecord(&h.process, "abort", "");
            waitedAfterAsking = 0;
            continue;
        }
        if (got == kHostRecord) {
            if (TakeAnswer(run, w, r, a))
                return;
            continue;
        }
        if (got == kHostTimeout && !exitSeen && HostExited(&h.process)) {
            exitSeen = true;  // one more read for what it sent before it went
            continue;
        }
        if (got == kHostTimeout && exitSeen) {
            // Gone without an answer.  Wine's services, when this host
            // started them, may still hold its output open.
            a->exitCode = gStopRequested ? 3 : 1;
            a->message = h.process.exitCode == kHostCrashCode
                             ? std::string("the Windows host crashed")
                             : "the Windows host ended unexpectedly (exit code " +
                                   std::to_string(h.process.exitCode) + ")";
            h.ready = false;
            return;
        }
        if (got == kHostTimeout) {
            if (waitedAfterAsking >= 0 && (waitedAfterAsking += 50) >= kStopGraceMs) {
                // It ends by itself once its input is closed.
                EndHost(&h.process, kStopExitMs);
                h.ready = false;
                a->exitCode = 3;
                return;
            }
            continue;
        }
        a->exitCode = gStopRequested ? 3 : 1;
        if (got == kHostGarbled) {
            a->message = "the Windows host sent a garbled answer (" + error + ")";
        } else {
            // Its output ended: it has exited or is about to.
            const int code = EndHost(&h.process, 1000);
            a->message = code == kHostCrashCode
                             ? std::string("the Windows host crashed")
                             : "the Windows host ended unexpectedly" +
                                   (code >= 0 ? " (exit code " + std::to_string(code) + ")"
                                              : std::string());
        }
        h.ready = false;
        return;
    }
}

// Starts a host; `threads` > 0 sets how many threads its filter runs on.
bool StartFilterHost(Run &run, FilterHost &h, int threads, std::string *error) {
    std::vector<std::string> args = {"serve"};
    if (threads > 0) {
        args.push_back("--threads");
        args.push_back(std::to_string(threads));
    }
    if (!run.o.plugin.empty()) {
        const std::string where = WindowsPath(run.o.plugin);
        if (where.empty()) {
            *error = "--plugin " + run.o.plugin + ": " +
                     (IdentifyFile(run.o.plugin).exists
                          ? "its name cannot be handed to the Windows host"
                          : "does not exist");
            return false;
        }
        args.push_back(where);
    }
    return StartHost(args, &h.process, error);
}

bool AwaitHello(Run &run, FilterHost &h, bool first, std::string *error) {
    for (;;) {
        if (gStopRequested) {
            *error = StopReason();
            return false;
        }
        Record r;
        const HostRead got = ReadHostRecord(&h.process, 50, &r, error);
        if (got == kHostTimeout)
            continue;
        if (got == kHostRecord && r.key == "hello") {
            if (first)
                run.timings.hostUp = Now() - run.timings.start;
            return h.ready = true;
        }
        if (got == kHostRecord && r.key == "fatal")
            *error = r.value;
        else if (got != kHostGarbled)
            *error = "the Windows host did not start (is Wine set up? scripts/setup prepares it)";
        return false;
    }
}

// A batch's progress line on the terminal: files done, and the file being
// filtered.
void ShowBatchProgress(Run &run, const std::string &current) {
    if (!run.batch || !run.bar.enabled)
        return;
    fprintf(stderr, "\r\033[K[%d/%zu] %s", run.done + run.failed, run.o.inputs.size(),
            current.c_str());
    fflush(stderr);
}

// Sends one file to the host and takes its answer: the file's outcome,
// what the run learns from it, and why the host is gone when it went.
void FilterFile(Run &run, FilterHost &h, Work &w, std::string *hostError) {
    {
        std::lock_guard<std::mutex> hold(run.printLock);
        ShowBatchProgress(run, w.input);
    }
    Answer a;
    std::string job;
    {
        std::lock_guard<std::mutex> hold(run.answerLock);
        job = FormatJob(MakeJob(run, w));
    }
    if (run.batch)  // the destination starts as a copy of the source
        memcpy(w.dest.pixels, w.source.pixels, (size_t)w.source.bytes);
    w.hostMayHold = true;
    if (!SendBytes(&h.process, job)) {
        a.message = "the Windows host ended unexpectedly";
        h.ready = false;
    } else {
        double seconds = 0;
        Timed(&seconds, [&] { AwaitAnswer(run, h, w, &a); return true; });
        if (!run.batch)
            run.timings.filter = seconds;
    }
    if (!w.pool) {
        UnlinkSharedImage(&w.source);
        UnlinkSharedImage(&w.dest);
    }
    UnlinkSharedImage(&w.maskPixels);
    w.hostMayHold = !a.answered;
    // The destination rows the filter never asked for get the source's.
    if (a.done && w.rowsOnRequest && !FillRemainingRows(&w.rows, &a.supplyError))
        a.done = false;
    // The files after it are told why the host is gone.
    if (!h.ready && !gStopRequested)
        *hostError = a.message;
    if (gStopRequested) {
        w.error = StopReason();
        w.exitCode = 3;
    } else if (!a.supplyError.empty()) {
        w.error = a.supplyError;
        w.exitCode = 1;
    } else if (!a.done) {
        w.error = a.message;
        w.exitCode = a.exitCode;
    } else {
        w.bands = a.bands;
        std::lock_guard<std::mutex> hold(run.answerLock);
        run.keptSettings = a.settings;
        if (run.record.empty())
            run.record = a.record;
        // After the dialog was accepted on the first file, the others get
        // what the user chose.  (With a script too: its items over the
        // last settings give the same block for every file.)
        if (run.batch && !run.useAccepted && (run.o.dialog || !run.o.script.empty())) {
            run.useAccepted = true;
            run.acceptedSettings = a.settings;
        }
        run.othersMayStart = true;
        run.firstAnswered.notify_all();
    }
    if (a.done) {
        ReturnSharedImage(w.pool, &w.source);
        // A single file's host has nothing more to do: it is let go
        // before the encoding, and with it the memory Wine holds.
        if (!run.batch) {
            SendRecord(&h.process, "quit", "");
            EndHost(&h.process, kStopExitMs);
            h.ready = false;
        }
    }
}

// Lets the other hosts take files too.
void OpenToOthers(Run &run) {
    std::lock_guard<std::mutex> hold(run.answerLock);
    run.othersMayStart = true;
    run.firstAnswered.notify_all();
}

// Counts a stage out of the filtering, unless it is the last one left:
// that one reports the files as failing.
bool LeaveToOthers(Run &run) {
    int live = run.liveHosts.load();
    while (live > 1 && !run.liveHosts.compare_exchange_weak(live, live - 1)) {
    }
    return live > 1;
}

// A filter stage: hands decoded files to its host, one at a time.  Where
// the first file's answer sets the others' settings, the first stage
// begins alone and the others wait until it has filtered a file (or has
// stopped taking files).
void FilterStage(Run &run, Handoff &in, Handoff &out, FilterHost &h, bool first) {
    if (!first) {
        std::unique_lock<std::mutex> hold(run.answerLock);
        run.firstAnswered.wait(hold, [&] { return run.othersMayStart; });
    }
    bool greeted = false;
    std::string hostError;
    while (std::unique_ptr<Work> w = in.Take()) {
        if (w->error.empty() && !gStopRequested && !greeted) {
            greeted = true;
            if (!AwaitHello(run, h, first, &hostError))
                h.ready = false;
        }
        if (w->error.empty() && gStopRequested) {
            w->error = StopReason();
            w->exitCode = 3;
        } else if (w->error.empty() && !h.ready && LeaveToOthers(run)) {
            // Another host takes the file, and the ones after it.
            if (first)
                OpenToOthers(run);
            in.PutBack(std::move(w));
            break;
        } else if (w->error.empty() && !h.ready) {
            w->error = hostError.empty() ? "the Windows host ended unexpectedly" : hostError;
        } else if (w->error.empty()) {
            FilterFile(run, h, *w, &hostError);
        }
        out.Put(std::move(w));
        in.Done();
    }
    if (first)
        OpenToOthers(run);
    out.Close();
}

void Report(Run &run, const Work &w) {
    std::lock_guard<std::mutex> hold(run.printLock);
    EndProgress(&run.bar);
    if (run.batch && run.bar.enabled)
        fputs("\r\033[K", stderr);
    run.exitCode = w.exitCode;
    if (!w.error.empty()) {
        ++run.failed;
        Say(w.error + "; " + w.output + " was not written");
    } else {
        ++run.done;
        printf("wrote %s (%d x %d, %lld %s)\n", w.output.c_str(), w.image.width, w.image.height,
               w.bands, w.bands == 1 ? "band" : "bands");
        fflush(stdout);
    }
    ShowBatchProgress(run, "");
}

bool EncodeOutput(Run &run, Work &w, std::string *error) {
    PendingFile file;
    if (!BeginFile(w.output, &file, error))
        return false;
    ProgressBar *bar = &run.bar;
    const ProgressFn progress = [bar](double f) { ShowProgress(bar, kStageEncode, f); };
    if (!EncodeTo(w.dest.pixels, w.image, w.suffix, run.o.quality, file.fd, gStopRequested,
                  run.batch ? ProgressFn() : progress, error) || gStopRequested) {
        DropFile(&file);
        if (gStopRequested)
            *error = StopReason();
        else
            *error = w.output + ": cannot write: " + *error;
        return false;
    }
    const double committing = Now();
    if (!CommitFile(&file, error))
        return false;
    if (!run.batch)
        run.timings.rename = Now() - committing;
    ShowProgress(&run.bar, kStageEncode, 1.0);
    return true;
}

// An encoder: every file that was filtered, then its report.
void EncodeStage(Run &run, Handoff &in) {
    while (std::unique_ptr<Work> w = in.Take()) {
        std::string error;
        double seconds = 0;
        if (w->error.empty() &&
            !Timed(&seconds, [&] { return EncodeOutput(run, *w, &error); })) {
            w->error = error;
            w->exitCode = gStopRequested ? 3 : 1;
        }
        if (!run.batch)
            run.timings.encode = seconds;
        Report(run, *w);
        in.Done();
    }
}

// The record and the settings for the next run, once the images are done.
bool WriteRunFiles(Run &run) {
    std::string error;
    if (!run.o.record.empty() && run.done > 0) {
        if (run.record.empty())
            return Fail("the filter recorded no settings; " + run.o.record + " was not written"), false;
        if (!WriteWholeFile(run.o.record, std::vector<uint8_t>(run.record.begin(), run.record.end()), &error))
            return Fail(error), false;
    }
    if (run.done > 0 && !SaveLastSettings(run.settings, run.keptSettings, &error))
        Say("the settings could not be kept for the next run: " + error);
    return true;
}

// What the run reads, for the rule that no output may be one of them.
void ListInputs(Run &run) {
    const ApplyOptions &o = run.o;
    for (const std::string &input : o.inputs)
        run.inputs.push_back({"the input", input});
    if (!o.mask.empty())
        run.inputs.push_back({"the mask", o.mask});
    if (!o.script.empty())
        run.inputs.push_back({"the script", o.script});
    for (const std::string &m : ModuleFiles(o.plugin.empty() ? WAVER_PLUGIN_FOLDER : o.plugin))
        run.inputs.push_back({"the filter module", m});
}

// The checks before any work that concern the run as a whole.
bool CheckRun(Run &run, std::string *error) {
    const ApplyOptions &o = run.o;
    if (run.batch) {
        struct stat st;
        if (stat(o.outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = "--out-dir " + o.outDir + ": is not a folder";
            return false;
        }
        if (access(o.outDir.c_str(), W_OK | X_OK) != 0) {
            *error = "--out-dir " + o.outDir + ": cannot write in it: " + SystemReason(errno);
            return false;
        }
    }
    if (!o.record.empty()) {
        if (!CheckWritableTarget(o.record, error) ||
            !CheckCollisions(run.inputs, {{"the record", o.record}}, error))
            return false;
        if (!run.batch && !CheckCollisions(std::vector<NamedFile>(), {{"the output", o.output}, {"the record", o.record}}, error))
            return false;
    }
    if (!run.batch) {
        // A single file's output problems are the run's: refuse them before
        // anything starts.
        Work probe;
        probe.output = o.output;
        if (!CheckOutput(run, probe, error))
            return false;
    }
    return o.script.empty() ||
           ReadSmallFile(o.script, kMaxScriptFileBytes, "the script", &run.script, error);
}

void RemoveLeftovers(const Run &run) {
    const ApplyOptions &o = run.o;
    RemoveStaleTemporaries(run.batch ? o.outDir : FolderOf(o.output), ".waver-");
    if (!o.record.empty())
        RemoveStaleTemporaries(FolderOf(o.record), ".waver-");
    RemoveStaleTemporaries(SharedFolder(), kSharedPrefix);
}

}  // namespace

int RunApply(const std::vector<std::string> &args) {
    Run run;
    run.timings.start = Now();
    std::string error;
    if (!ParseApplyOptions(args, &run.o, &error))
        return Fail(error + "\n" + kApplyUsage, 2);
    run.batch = !run.o.outDir.empty();
    ListInputs(run);
    run.knownInputs = IdentifyFiles(run.inputs);
    if (!CheckRun(run, &error))
        return Fail(error);
    RemoveLeftovers(run);
    std::vector<NamedFile> others = run.inputs;
    if (!run.batch)
        others.push_back({"the output", run.o.output});
    if (!run.o.record.empty())
        others.push_back({"the record", run.o.record});
    LoadLastSettings(&run.settings, others);
    run.bar.enabled = !run.o.quiet && isatty(2);
    // A batch decodes and encodes several files at once (the library
    // codes most formats on one core each), and filters a few at once.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int coders = run.batch ? (int)std::min(8u, std::max(1u, cores / 2)) : 1;
    const int hostCount =
        run.batch ? (int)std::min<size_t>(run.o.inputs.size(), std::min(kBatchHosts, std::max(1u, cores / 3))) : 1;
    // Hosts that filter at once share the cores: a filter whose threads
    // wait for cores that others hold spends its time waiting, and more so
    // with the decoders and encoders beside it.
    const int hostThreads =
        hostCount > 1 ? (int)std::min(16u, std::max(2u, cores / (unsigned)hostCount)) : 0;
    // Wine and the hosts start while the first images are decoded.
    for (int i = 0; i < hostCount; ++i) {
        run.hosts.emplace_back(new FilterHost());
        if (!StartFilterHost(run, *run.hosts.back(), hostThreads, &error))
            return Fail(error);
    }
    run.liveHosts = hostCount;
    run.othersMayStart = !run.o.dialog && run.o.script.empty();
    // Enough idle pixel files that most files find one of their size among
    // them; on the 200-photo batch measured, keeping half as many made it
    // 5 % slower and saved 7 % of its memory (about 1.1 GB at its peak).
    run.pool.keep = (size_t)(2 * coders);
    AssignOutputs(run);
    // With the dialog, the first file given is the one it opens on.
    const int decoders = run.o.dialog ? 1 : coders;
    // A file waits ready for each host.
    Handoff decoded(2 + hostCount, decoders), filtered(2, hostCount);
    std::vector<std::thread> workers;
    for (int i = 0; i < decoders; ++i)
        workers.emplace_back([&] { DecodeStage(run, decoded); });
    for (int i = 0; i < coders; ++i)
        workers.emplace_back([&] { EncodeStage(run, filtered); });
    for (int i = 1; i < hostCount; ++i)
        workers.emplace_back([&, i] { FilterStage(run, decoded, filtered, *run.hosts[i], false); });
    FilterStage(run, decoded, filtered, *run.hosts[0], true);
    for (std::thread &t : workers)
        t.join();
    if (!gStopRequested)
        WriteRunFiles(run);
    for (std::unique_ptr<FilterHost> &h : run.hosts)
        if (h->ready)
            SendRecord(&h->process, "quit", "");
    for (std::unique_ptr<FilterHost> &h : run.hosts)
        if (h->ready)
            EndHost(&h->process, kStopGraceMs);
    PrintTimings(run.timings);
    if (run.batch) {
        if (run.bar.enabled)
            fputs("\r\033[K", stderr);
        printf("%d of %zu files filtered, %d failed%s\n", run.done, run.o.inputs.size(),
               run.failed, gStopRequested ? "; stopped" : "");
    }
    if (gStopRequested)
        return 3;
    if (!run.batch)
        return run.failed ? run.exitCode : 0;
    return run.failed ? 1 : 0;
}
