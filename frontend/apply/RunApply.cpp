#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include <vips/vips.h>

#include "apply/Apply.h"
#include "apply/DialogNeeds.h"
#include "apply/FileJob.h"
#include "apply/OutputPlan.h"
#include "apply/Report.h"
#include "apply/RunFiles.h"
#include "apply/RunShape.h"
#include "apply/Stages.h"
#include "base/Cpus.h"
#include "base/Threads.h"
#include "base/Stop.h"
#include "files/Files.h"
#include "host/KeptHost.h"
#include "image/ImageIo.h"

namespace {

// Everything of one run; each stage is handed the parts it needs.
struct ApplyRun {
    RunPlan plan;
    BatchAnswers answers;
    RunReport report;
    DecodeSupply supply;
    // A batch's files go to several hosts at once: one host maps a file's
    // pixels, runs the filter and lets them go one file at a time, while
    // the cores decode and encode many.
    std::vector<std::unique_ptr<FilterHost>> hosts;
    std::atomic<int> liveHosts{0};  // filter stages still taking files
};

int Fail(const std::string &message, int code = 1) {
    Say(message);
    return code;
}

// Reads the options, the inputs' names and the script: what the hosts'
// start needs.  False with the exit code.
bool ReadRun(const std::vector<std::string> &args, RunPlan &plan, int *code) {
    std::string error;
    if (AsksForHelp(args)) {
        fputs(ApplyUsage().c_str(), stdout);
        *code = 0;
        return false;
    }
    if (!ParseApplyOptions(args, &plan.o, &error)) {
        *code = Fail(error + "\n" + kApplyHelpHint, 2);
        return false;
    }
    plan.batch = !plan.o.outDir.empty();
    ListInputs(plan);
    ReadScript(plan);
    plan.showsDialog = plan.o.dialog || ScriptShowsDialog(plan.script);
    return true;
}

// Checks and plans the rest of the run; false with the exit code.
bool PlanRun(ApplyRun &run, int *code) {
    RunPlan &plan = run.plan;
    std::string error;
    plan.knownInputs = IdentifyFiles(plan.inputs);
    int failure = 1;
    if (!CheckRun(plan, &error, &failure)) {
        *code = Fail(error, failure);
        return false;
    }
    if (plan.showsDialog && !DisplayReachable()) {
        *code = Fail("the settings dialog needs a display, and DISPLAY is not set or cannot be "
                     "reached", 2);
        return false;
    }
    RemoveLeftovers(plan);
    if (!PrepareRunFolder(&error)) {
        *code = Fail(error);
        return false;
    }
    std::vector<NamedFile> others = plan.inputs;
    if (!plan.batch)
        others.push_back({"the output", plan.o.output});
    if (!plan.o.record.empty())
        others.push_back({"the record", plan.o.record});
    std::string note;
    LoadLastSettings(&plan.settings, others, &note);
    if (!note.empty())
        Say(note);
    return true;
}

// Starts the stages' threads, runs the first filter stage on this one and
// waits for them all.  False with the reason when not even one decoder and
// one encoder can start; a further thread that cannot start leaves its
// work to the others of its kind, and `warning` says so.
bool RunStages(ApplyRun &run, const WorkerCounts &n, std::string *error, std::string *warning) {
    // A file waits ready for each host.
    FileQueue decoded(2 + n.hosts, n.decoders), filtered(2, n.hosts);
    std::vector<std::thread> workers;
    std::thread t;
    // The encoders start first: until a decoder runs, closing `filtered`
    // ends them.
    for (int i = 0; i < n.coders; ++i) {
        if (StartThread("an encoder", [&] { EncodeStage(run.plan, run.report, filtered); }, &t,
                        i == 0 ? error : warning))
            workers.push_back(std::move(t));
        else if (i == 0)
            return false;
    }
    for (int i = 0; i < n.decoders; ++i) {
        if (StartThread("a decoder",
                        [&] { DecodeStage(run.plan, run.supply, run.report, decoded); }, &t,
                        i == 0 ? error : warning)) {
            workers.push_back(std::move(t));
            continue;
        }
        decoded.Close();
        if (i == 0) {
            for (int h = 0; h < n.hosts; ++h)
                filtered.Close();
            for (std::thread &w : workers)
                w.join();
            return false;
        }
    }
    for (int i = 1; i < n.hosts; ++i) {
        FilterHost &host = *run.hosts[i];
        if (StartThread("a filter stage", [&] {
                FilterStage(run.plan, run.answers, run.report, run.liveHosts, decoded, filtered,
                            host, false);
            }, &t, warning)) {
            workers.push_back(std::move(t));
        } else {
            --run.liveHosts;
            filtered.Close();
        }
    }
    FilterStage(run.plan, run.answers, run.report, run.liveHosts, decoded, filtered,
                *run.hosts[0], true);
    for (std::thread &w : workers)
        w.join();
    return true;
}

// A small batch's files, each streamed on a host of its own at once; the
// first on this thread.
void StreamEach(ApplyRun &run) {
    std::vector<std::thread> others;
    for (size_t i = 1; i < run.plan.o.inputs.size(); ++i) {
        std::thread t;
        std::string error;
        FilterHost &host = *run.hosts[i];
        if (StartThread("a file's stream", [&run, &host, i] {
                StreamFile(run.plan, i, run.supply, run.answers, run.report, host, false);
            }, &t, &error)) {
            others.push_back(std::move(t));
            continue;
        }
        // The file is reported as failed, as the others go on.
        FileWork w;
        w.input = run.plan.o.inputs[i];
        w.output = run.plan.outputs[i];
        w.error = error;
        ReportFile(run.report, w);
    }
    StreamFile(run.plan, 0, run.supply, run.answers, run.report, *run.hosts[0], true);
    for (std::thread &t : others)
        t.join();
}

// Lets the hosts that are still up go: all are asked at once, then each is
// waited for.
void EndHosts(ApplyRun &run) {
    for (std::unique_ptr<FilterHost> &h : run.hosts)
        if (h->ready)
            SendRecord(&h->process, "quit", "");
    for (std::unique_ptr<FilterHost> &h : run.hosts)
        if (h->ready)
            EndHost(&h->process, kStopGraceMs);
}

// The record is written after the images, so its failure fails a run
// whose outputs are already there: the message says both.
std::string RecordFailure(const RunPlan &plan, int done, const std::string &reason) {
    const std::string written =
        plan.batch ? std::to_string(done) + (done == 1 ? " output was" : " outputs were")
                   : Shown(plan.o.output) + " was";
    return written + " written, but the record " + Shown(plan.o.record) + " was not: " + reason;
}

int ExitCode(const ApplyRun &run, bool recordWritten) {
    if (gStopRequested)
        return 3;
    if (!recordWritten)
        return 1;
    if (!run.plan.batch)
        return run.report.failed ? run.report.exitCode : 0;
    return run.report.failed ? 1 : 0;
}

// The run's folder of pixel files goes once everything of the run has.
struct RunFolderGuard {
    ~RunFolderGuard() { CloseRunFolder(); }
};

}  // namespace

int RunApply(const std::vector<std::string> &args, const char *argv0) {
    RunFolderGuard folder;
    ApplyRun run;
    run.report.timings.start = Now();
    int code = 0;
    if (!ReadRun(args, run.plan, &code))
        return code;
    const RunPlan &plan = run.plan;
    const RunShape shape = ChooseRunShape(plan, UsableCpus(), std::thread::hardware_concurrency());
    const WorkerCounts &n = shape.n;
    std::string error, warning;
    // Hosts that open no window start first (or are taken from a keeper):
    // while Wine starts, the image library starts, the run is checked and
    // the first images are decoded.  A run that the
    // checks refuse ends its hosts unused, and says what the checks found
    // even when no host could start.  A run with the dialog starts its host
    // once the checks have passed, the display among them: a host started
    // without one could leave Wine's shown desktop without a display for
    // the programs after it.
    const bool dialog = plan.showsDialog;
    std::string hostError;
    const auto StartHosts = [&] {
        for (int i = 0; i < n.hosts && hostError.empty(); ++i) {
            run.hosts.emplace_back(new FilterHost());
            StartRunHost(plan.o, *run.hosts.back(), n.hostThreads, dialog, &hostError);
        }
    };
    if (!dialog)
        StartHosts();
    if (!StartImageLibrary(argv0, &error))
        return Fail(error);
    // The library's own pool, for the savers that use it, fits the CPUs
    // this run may use (and a streamed run's few).
    vips_concurrency_set(n.libraryThreads);
    if (!PlanRun(run, &code))
        return code;
    if (dialog)
        StartHosts();
    if (!hostError.empty())
        return Fail(hostError);
    // A single file's buffers go back to the system when freed.  glibc's
    // default keeps raising the size below which it serves allocations
    // from its arenas, and keeps what they free: the stages' buffers, freed
    // and made again strip after strip on a dozen threads, then held half
    // an image (measured on a 6000 x 4000 JPEG: 1.17 of the image in the
    // front end, 0.65 with this, in the same time).  So do a small batch's
    // streamed files'; a larger batch keeps them for its next files.
    if (shape.path == kStreamOne || shape.path == kStreamEach)
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
    run.report.batch = plan.batch;
    run.report.files = plan.o.inputs.size();
    run.report.bar.enabled = !plan.o.quiet && isatty(2);
    run.liveHosts = n.hosts;
    // Only the dialog's answer sets the settings of the files after the
    // first: a script's items over the last settings give every file the
    // same block, so no file waits for another (one that hangs would hold
    // up the batch).
    run.answers.othersMayStart = !plan.showsDialog;
    // Enough idle pixel files that most files find one of their size among
    // them; on the 200-photo batch measured, keeping half as many made it
    // 5 % slower and saved 7 % of its memory (about 1.1 GB at its peak).
    run.supply.pool.keep = (size_t)(2 * n.coders);
    AssignOutputs(run.plan);
    switch (shape.path) {
    case kStreamOne:
        StreamFile(run.plan, 0, run.supply, run.answers, run.report, *run.hosts[0], true);
        break;
    case kStreamEach:
        StreamEach(run);
        break;
    case kWholeWithDialog:
    case kBatchStages:
        if (!RunStages(run, n, &error, &warning))
            return Fail(error);
        break;
    }
    if (!warning.empty())
        Say(warning);
    bool recordWritten = true;
    if (!gStopRequested) {
        warning.clear();
        recordWritten = WriteRunFiles(plan, run.answers, run.report.done, &error, &warning);
        if (!recordWritten)
            Say(RecordFailure(plan, run.report.done, error));
        if (!warning.empty())
            Say(warning);
    }
    EndHosts(run);
    // The next command finds a host like this run's ready (KeptHost.h):
    // one that opens no window, and only after a host of this run started.
    // A run whose host was kept leaves none: its keeper holds the next.
    if (!dialog && !gStopRequested && KeepingHosts() && !run.hosts.empty() &&
        run.hosts[0]->helloAt > 0 && !run.hosts[0]->kept)
        LeaveKeptHost((int)run.hosts.size(), run.hosts[0]->args, run.hosts[0]->modules);
    ReportRun(run.report, gStopRequested);
    return ExitCode(run, recordWritten);
}
