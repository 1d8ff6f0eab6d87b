#include <string.h>

#include "apply/FileJob.h"
#include "apply/Report.h"
#include "apply/Stages.h"
#include "base/Stop.h"
#include "files/Files.h"

void FilterFile(const RunPlan &plan, BatchAnswers &answers, RunReport &report, FilterHost &h,
                FileWork &w, std::string *hostError) {
    {
        std::lock_guard<std::mutex> hold(report.printLock);
        ShowBatchProgress(report, w.input);
    }
    HostAnswer a;
    w.jobId = RandomText();
    Job job;
    {
        std::lock_guard<std::mutex> hold(answers.lock);
        job = MakeJob(plan, answers, report.bar.enabled && !plan.batch, w);
    }
    std::string named;
    if (!SetJobFiles(w.source, w.dest, plan.o.mask.empty() ? nullptr : &w.maskPixels, &job,
                     &named)) {
        SetOutcome(w, Failed(named));
        return;
    }
    if (!w.rowsOnRequest)  // a batch's: the destination starts as a copy of the source
        memcpy(w.dest.pixels, w.source.pixels, (size_t)w.source.bytes);
    w.hostMayHold = true;
    if (!SendJob(h, job)) {
        a.message = "the Windows host ended unexpectedly";
    } else {
        Span filtering;
        // A host that has taken the job and falls silent is waited for
        // (after a note that names the file), however long: a filter module
        // may need minutes for a large image on a loaded machine, and no
        // bound tells a slow one from one that hangs.  A batch's other
        // hosts go on with its other files meanwhile; the user's stop ends
        // the wait.
        Timed(&filtering, [&] {
            AwaitFileAnswer(h, job, plan.batch, w, &report.bar, &a);
            return true;
        });
        if (!plan.batch) {
            report.timings.filter = filtering;
            report.timings.hostReplaced = h.keptReplaced;  // it may not have taken the job
        }
    }
    UnlinkFileNames(w);
    w.hostMayHold = !a.answered;
    // The destination rows the filter never asked for get the source's.
    if (a.done && w.rowsOnRequest && !FillRemainingRows(&w.rows, &a.clientError))
        a.done = false;
    // The files after it are told why the host is gone.
    if (!h.ready && !gStopRequested)
        *hostError = a.message;
    if (gStopRequested) {
        SetOutcome(w, Stopped());
    } else if (!a.clientError.empty()) {
        SetOutcome(w, Failed(a.clientError));
    } else if (!a.done) {
        SetOutcome(w, Outcome{a.exitCode, a.message});
    } else {
        w.bands = a.bands;
        std::lock_guard<std::mutex> hold(answers.lock);
        answers.keptSettings = a.settings;
        if (answers.record.empty())
            answers.record = a.record;
        // After the dialog was accepted on the first file, the others get
        // what the user chose.  (With a script too: its items over the
        // last settings give the same block for every file.)
        if (plan.batch && !answers.useAccepted && (plan.o.dialog || !plan.o.script.empty())) {
            answers.useAccepted = true;
            answers.acceptedSettings = a.settings;
        }
        answers.othersMayStart = true;
        answers.firstAnswered.notify_all();
    }
    if (a.done) {
        ReturnSharedImage(w.pool, &w.source);
        // A single file's host has nothing more to do (nor has a streamed
        // batch file's): it is let go before the encoding, and with it the
        // memory Wine holds.
        if (!plan.batch || w.streamed) {
            Span exiting;
            Timed(plan.batch ? &exiting : &report.timings.hostExit, [&] {
                SendRecord(&h.process, "quit", "");
                EndHost(&h.process, kStopExitMs);
                return true;
            });
            h.ready = false;
        }
    }
}

void OpenToOthers(BatchAnswers &answers) {
    std::lock_guard<std::mutex> hold(answers.lock);
    answers.othersMayStart = true;
    answers.firstAnswered.notify_all();
}

void AwaitOthersMayStart(BatchAnswers &answers) {
    std::unique_lock<std::mutex> hold(answers.lock);
    answers.firstAnswered.wait(hold, [&] { return answers.othersMayStart; });
}

namespace {

// Counts a stage out of the filtering, unless it is the last one left:
// that one reports the files as failing.
bool LeaveToOthers(std::atomic<int> &liveHosts) {
    int live = liveHosts.load();
    while (live > 1 && !liveHosts.compare_exchange_weak(live, live - 1)) {
    }
    return live > 1;
}

}  // namespace

void FilterStage(const RunPlan &plan, BatchAnswers &answers, RunReport &report,
                 std::atomic<int> &liveHosts, FileQueue &in, FileQueue &out, FilterHost &h,
                 bool first) {
    if (!first)
        AwaitOthersMayStart(answers);
    bool greeted = false;
    std::string hostError;
    while (std::unique_ptr<FileWork> w = in.Take()) {
        if (w->error.empty() && !gStopRequested && !greeted) {
            greeted = true;
            if (!AwaitHello(h, Say, &hostError)) {
                h.ready = false;
            } else if (first) {
                report.timings.hostHello = h.helloAt;
                report.timings.hostKept = h.kept;
                report.timings.hostReplaced = h.keptReplaced;
            }
        }
        if (w->error.empty() && gStopRequested) {
            SetOutcome(*w, Stopped());
        } else if (w->error.empty() && !h.ready && LeaveToOthers(liveHosts)) {
            // Another host takes the file, and the ones after it.
            if (first)
                OpenToOthers(answers);
            in.PutBack(std::move(w));
            break;
        } else if (w->error.empty() && !h.ready) {
            w->error = hostError.empty() ? "the Windows host ended unexpectedly" : hostError;
        } else if (w->error.empty()) {
            FilterFile(plan, answers, report, h, *w, &hostError);
        }
        out.Put(std::move(w));
        in.Done();
    }
    if (first)
        OpenToOthers(answers);
    out.Close();
}
