#include "FilterRun.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Guard.h"
#include "Job.h"
#include "files/Files.h"
#include "files/LastSettings.h"
#include "host/HostProcess.h"
#include "host/SharedImage.h"

namespace {

double NowSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// With WAVER_TIMINGS set, each step's time on the error output, as the
// front end gives its own.
void Timing(const char *step, double *since) {
    const double now = NowSeconds();
    if (getenv("WAVER_TIMINGS"))
        fprintf(stderr, "waver-gimp timing %s: %.3f\n", step, now - *since);
    *since = now;
}

// The files and processes of one run, released whatever way it ends.
struct RunState {
    SharedImage source, dest, mask;
    Guard guard;
    HostProcess host;
    bool hostStarted = false;
    bool folderMade = false;  // the run's own folder for its shared files
    std::string jobId;        // its answers carry it
    ~RunState() {
        // The host ends by itself once its input closes; the plug-in does
        // not wait for Wine to take it down.
        if (hostStarted) {
            SendRecord(&host, "quit", "");
            EndHost(&host, 0);
        }
        ReleaseSharedImage(&source);
        ReleaseSharedImage(&dest);
        ReleaseSharedImage(&mask);
        if (folderMade)
            CloseRunFolder();
        EndGuard(&guard);
    }
};

// What the host answered.
struct Answer {
    bool done = false;
    bool cancelled = false;
    std::string message, settings;
};

void UnlinkAll(RunState *run) {
    UnlinkSharedImage(&run->source);
    UnlinkSharedImage(&run->dest);
    UnlinkSharedImage(&run->mask);
}

// The host's reason for ending without an answer.
std::string EndReason(int exitCode) {
    if (exitCode == kHostCrashExitCode)
        return "the Windows host crashed";
    return "the Windows host ended unexpectedly" +
           (exitCode >= 0 ? " (exit code " + std::to_string(exitCode) + ")" : std::string());
}

// The next record, waiting as long as the host lives.  False when it has
// gone (*message says how) or sent what is not a record.
bool NextRecord(HostProcess *host, Record *r, std::string *message) {
    bool exited = false;
    for (;;) {
        std::string error;
        const HostRead got = ReadHostRecord(host, 100, r, &error);
        if (got == kHostRecord)
            return true;
        if (got == kHostGarbled) {
            *message = "the Windows host sent a garbled answer (" + error + ")";
            return false;
        }
        if (got == kHostEnded || exited) {
            // Wine's services may hold the host's output open after it
            // exited: one more read after the exit is seen, then it is gone.
            *message = EndReason(got == kHostEnded ? EndHost(host, 1000) : host->exitCode);
            return false;
        }
        exited = HostExited(host);
    }
}

bool AwaitHello(RunState *run, std::string *message) {
    Record r;
    if (!NextRecord(&run->host, &r, message)) {
        *message = "the Windows host did not start (" + *message +
                   "; is Wine set up? scripts/setup prepares it)";
        return false;
    }
    if (r.key == "hello")
        return true;
    *message = r.key == "fatal" ? r.value : "the Windows host did not greet: " + r.key;
    return false;
}

// Moves GIMP's progress bar in steps of a hundredth: each update is a call
// into GIMP.
void ShowProgress(const std::string &value, double *shown) {
    int64_t done = 0, total = 0;
    if (!ParseProgress(value, &done, &total) || total <= 0)
        return;
    const double fraction = (double)done / (double)total;
    if (fraction >= *shown + 0.01 || (done == total && fraction > *shown)) {
        gimp_progress_update(fraction);
        *shown = fraction;
    }
}

Answer AwaitAnswer(RunState *run) {
    Answer a;
    double shown = 0;
    for (;;) {
        Record r;
        if (!NextRecord(&run->host, &r, &a.message))
            return a;
        if (r.key == "opened") {
            UnlinkAll(run);
        } else if (r.key == "progress") {
            ShowProgress(r.value, &shown);
        } else if (r.key == "note") {
            gimp_message(r.value.c_str());
        } else if (r.key == "settings") {
            a.settings = r.value;
        } else if (r.key == "done") {
            int64_t bands = 0;
            a.done = ParseDone(r.value, run->jobId, &bands);
            if (!a.done)
                a.message = "the Windows host sent a garbled answer";
            return a;
        } else if (r.key == "failed") {
            int code = 1;
            if (!ParseFailed(r.value, &code, &a.message, run->jobId)) {
                a.message = "the Windows host sent a garbled answer";
                return a;
            }
            a.cancelled = code == 3;
            return a;
        } else if (r.key == "fatal") {
            a.message = r.value;
            return a;
        }
    }
}

bool ShareLayer(const LayerPlan &plan, RunState *run, std::string *message) {
    const uint64_t bytes = (uint64_t)plan.width * plan.height * plan.channels;
    if (!CreateSharedImage(bytes, "source", &run->source, message) ||
        !CreateSharedImage(bytes, "dest", &run->dest, message))
        return false;
    if (plan.area == kMask) {
        if (!CreateSharedImage(plan.mask.size(), "mask", &run->mask, message))
            return false;
        memcpy(run->mask.pixels, plan.mask.data(), plan.mask.size());
    }
    ReadPixels(plan, run->source.pixels);
    memcpy(run->dest.pixels, run->source.pixels, bytes);
    return true;
}

Job MakeJob(const LayerPlan &plan, const FilterRequest &request, const LastSettings &last,
            const RunState &run) {
    Job job;
    job.width = plan.width;
    job.height = plan.height;
    job.channels = plan.channels;
    job.source = WindowsPath(run.source.path);
    job.dest = WindowsPath(run.dest.path);
    if (plan.area == kMask)
        job.mask = WindowsPath(run.mask.path);
    if (plan.area == kRectangle) {
        job.hasSelection = true;
        job.selectX = plan.x;
        job.selectY = plan.y;
        job.selectWidth = plan.w;
        job.selectHeight = plan.h;
    }
    job.points = request.points;
    job.edge = request.edge;
    job.dialog = request.dialog;
    job.settingsName = last.path;
    if (last.present) {
        job.hasSettings = true;
        job.settings.assign(last.bytes.begin(), last.bytes.end());
    }
    job.progress = true;
    job.id = run.jobId;
    return job;
}

// A run without the filter's dialog opens no window: its host works on a
// desktop of its own and never waits for Wine's shown desktop to start.
bool StartFilterHost(RunState *run, bool dialog, std::string *message) {
    const std::string folder = WindowsPath(WAVER_PLUGIN_FOLDER);
    std::vector<std::string> args = {"serve"};
    if (!dialog)
        args.push_back("--no-windows");
    if (!folder.empty())
        args.push_back(folder);
    if (!StartHost(args, &run->host, message))
        return false;
    run->hostStarted = true;
    return AwaitHello(run, message);
}

}  // namespace

FilterStatus RunFilter(const LayerPlan &plan, const FilterRequest &request, std::string *message) {
    double since = NowSeconds();
    RemoveStaleRunFolders(SharedFolder());
    LastSettings last;
    std::string note;
    LoadLastSettings(&last, {}, &note);
    if (!note.empty())
        gimp_message(note.c_str());
    RunState run;
    run.jobId = RandomText();
    if (!PrepareRunFolder(message))
        return kFailed;
    run.folderMade = true;
    StartGuard(RunFolderPath(), &run.guard);
    if (!StartFilterHost(&run, request.dialog, message))
        return kFailed;
    Timing("host-start", &since);
    if (!ShareLayer(plan, &run, message))
        return kFailed;
    Timing("read", &since);
    const Job job = MakeJob(plan, request, last, run);
    if (job.source.empty() || job.dest.empty() || (plan.area == kMask && job.mask.empty())) {
        *message = "the shared folder " + SharedFolder() + " cannot be named to the Windows host";
        return kFailed;
    }
    if (!SendBytes(&run.host, FormatJob(job))) {
        *message = "the Windows host does not take its job";
        return kFailed;
    }
    const Answer a = AwaitAnswer(&run);
    UnlinkAll(&run);
    Timing("filter", &since);
    if (!a.done) {
        *message = a.message;
        return a.cancelled ? kCancelled : kFailed;
    }
    std::string why;
    if (!a.settings.empty() && !SaveLastSettings(last, a.settings, &why))
        gimp_message(("the settings are not kept for the next run: " + why).c_str());
    WritePixels(plan, run.dest.pixels);
    Timing("write", &since);
    return kFiltered;
}
