#include "apply/HostTalk.h"

#include <stdlib.h>
#include <unistd.h>

#include "apply/Report.h"
#include "cli/Interrupt.h"
#include "host/KeptHost.h"
#include "Limits.h"
#include "files/Files.h"

namespace {

// Takes one record of the host's answer; true when the answer is complete.
bool TakeAnswer(FileWork &w, ProgressBar *bar, const Record &r, Answer *a) {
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
            ShowProgress(bar, w.streamed ? kStageWhole : kStageFilter,
                         (double)done / (double)total);
    } else if (r.key == "note") {
        EndProgress(bar);
        Say(r.value);
    } else if (r.key == "settings") {
        a->settings = r.value;
    } else if (r.key == "record") {
        a->record = r.value;
    } else if (r.key == "done") {
        // Only the answer to the job sent counts: anything else that reads
        // like one is not the host's.
        int64_t bands = 0;
        if (!ParseDone(r.value, w.jobId, &bands))
            return false;
        a->answered = a->done = true;
        a->bands = bands;
        return true;
    } else if (r.key == "failed") {
        if (!ParseFailed(r.value, &a->exitCode, &a->message, w.jobId))
            return false;
        a->answered = true;
        return true;
    } else if (r.key == "fatal") {
        a->exitCode = 1;
        a->message = r.value;
        return true;
    }
    return false;
}

// Why a host went without its greeting.  Wine that cannot be run at all
// (exit code 126 or 127 from the system, or a Wine that ends at once with
// a code of its own) points at the set-up; a host that ended later, while
// it loaded the module, does not.
std::string WhyNoHello(FilterHost &h) {
    const int code = EndHost(&h.process, 1000);
    const char *tmp = getenv("TMPDIR");
    if (tmp && *tmp && access(tmp, W_OK | X_OK) != 0)
        return "the Windows host did not start: TMPDIR (" + Shown(tmp) +
               ") is not a folder this user can write in";
    if (code == 126 || code == 127)
        return "the Windows host did not start: Wine cannot be run (is Wine set up? "
               "scripts/setup prepares it)";
    return "the Windows host ended before it was ready" +
           (code >= 0 ? " (exit code " + std::to_string(code) + ")" : std::string()) +
           ": the filter module may have ended it while it loaded";
}

}  // namespace

void NoteIfStopped(const FilterHost &h, int silentMs, bool *told, ProgressBar *bar) {
    if (silentMs < kStoppedNoteMs || *told || !HostStopped(h.process))
        return;
    *told = true;
    if (bar)
        EndProgress(bar);
    Say("the Windows host does not answer: its process is stopped (SIGSTOP?); the run goes on "
        "once it is continued (kill -CONT " + std::to_string(h.process.pid) + "), Ctrl-C ends it");
}

Job MakeJob(const RunPlan &plan, const BatchAnswers &answers, bool progress, const FileWork &w) {
    const ApplyOptions &o = plan.o;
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
    job.settingsName = Shown(plan.settings.path);
    if (answers.useAccepted) {
        // The dialog's accepted settings, as they are: nothing played back.
        job.hasSettings = true;
        job.settings = SettingsFileOf(answers.acceptedSettings);
    } else {
        if (!o.script.empty()) {
            job.hasScript = true;
            job.script.assign(plan.script.begin(), plan.script.end());
            job.scriptName = Shown(o.script);
        }
        job.points = o.points;
        job.edge = o.edge;
        job.dialog = o.dialog;
        if (plan.settings.present) {
            job.hasSettings = true;
            job.settings.assign(plan.settings.bytes.begin(), plan.settings.bytes.end());
        }
    }
    job.record = !o.record.empty();
    job.progress = progress;
    job.rowsOnRequest = w.rowsOnRequest;
    job.id = w.jobId;
    const char *abortAfter = getenv("WAVER_ABORT_AFTER_BANDS");
    int64_t n = -1;
    if (abortAfter && ParseIntegers(abortAfter, &n, 1) && n >= 0 && n <= 1000000)
        job.abortAfterBands = (int32_t)n;
    return job;
}

bool StartFilterHost(const ApplyOptions &o, FilterHost &h, int threads, bool windows,
                     std::string *error) {
    std::vector<std::string> args = {"serve"};
    if (!windows)
        args.push_back("--no-windows");
    if (threads > 0) {
        args.push_back("--threads");
        args.push_back(std::to_string(threads));
    }
    if (!o.plugin.empty()) {
        const std::string where = WindowsPath(o.plugin);
        if (where.empty()) {
            *error = "--plugin " + Shown(o.plugin) + ": " +
                     (IdentifyFile(o.plugin).exists
                          ? "its name cannot be handed to the Windows host"
                          : "does not exist");
            return false;
        }
        args.push_back(where);
    }
    h.args = args;
    h.modules = o.plugin.empty() ? WAVER_PLUGIN_FOLDER : o.plugin;
    // A host that opens no window may be one a keeper holds ready.
    if (!windows && AdoptKeptHost(args, h.modules, &h.process)) {
        h.kept = true;
        return true;
    }
    return StartHost(args, &h.process, error);
}

namespace {

bool AwaitGreeting(FilterHost &h, std::string *error) {
    int silentMs = 0;
    bool toldStopped = false;
    for (;;) {
        if (gStopRequested) {
            *error = StopReason();
            return false;
        }
        NoteIfStopped(h, silentMs, &toldStopped, nullptr);
        Record r;
        const HostRead got = ReadHostRecord(&h.process, 50, &r, error);
        silentMs += 50;
        if (got == kHostTimeout)
            continue;
        if (got == kHostRecord && r.key == "hello") {
            h.helloAt = Now();
            return h.ready = true;
        }
        if (got == kHostRecord && r.key == "fatal")
            *error = r.value;
        else if (got != kHostGarbled)
            *error = WhyNoHello(h);
        return false;
    }
}

}  // namespace

bool AwaitHello(FilterHost &h, std::string *error) {
    if (AwaitGreeting(h, error) || !h.kept || gStopRequested)
        return h.ready;
    // A kept host that went before its keeper saw it go: the run starts
    // one of its own instead.
    EndHost(&h.process, 0);
    h.kept = false;
    error->clear();
    return StartHost(h.args, &h.process, error) && AwaitGreeting(h, error);
}

void AwaitAnswer(FilterHost &h, FileWork &w, ProgressBar *bar, Answer *a) {
    int waitedAfterAsking = -1;
    bool exitSeen = false;
    int silentMs = 0;       // since the host's last record
    bool toldStopped = false;
    for (;;) {
        NoteIfStopped(h, silentMs, &toldStopped, bar);
        if (gStopRequested && waitedAfterAsking < 0) {
            SendRecord(&h.process, "abort", "");
            waitedAfterAsking = 0;
        }
        Record r;
        std::string error;
        const HostRead got = ReadHostRecord(&h.process, 50, &r, &error);
        silentMs = got == kHostTimeout ? silentMs + 50 : 0;
        if (got == kHostRecord)
            toldStopped = false;
        if (w.streamed && a->supplyError.empty() && waitedAfterAsking < 0) {
            // The decoder or the encoder failed: the host is asked to stop,
            // and the run fails with their reason.
            a->supplyError = RowsFailure(&w.rows);
            if (!a->supplyError.empty()) {
                SendRecord(&h.process, "abort", "");
                waitedAfterAsking = 0;
            }
        }
        if (got == kHostRecord && r.key == "finished" && w.rowsOnRequest) {
            // The filter is done with the rows above: on to the encoder.
            int32_t row = 0;
            if (!ParseFinished(r.value, w.image.height, &row))
                a->supplyError = "the Windows host sent a row it cannot have finished (" +
                                 r.value + ")";
            if (a->supplyError.empty() && FinishRows(&w.rows, row, &a->supplyError))
                continue;
            SendRecord(&h.process, "abort", "");
            waitedAfterAsking = 0;
            continue;
        }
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
            if (TakeAnswer(w, bar, r, a))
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
            a->message = h.process.exitCode == kHostCrashExitCode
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
            a->message = code == kHostCrashExitCode
                             ? std::string("the Windows host crashed")
                             : "the Windows host ended unexpectedly" +
                                   (code >= 0 ? " (exit code " + std::to_string(code) + ")"
                                              : std::string());
        }
        h.ready = false;
        return;
    }
}
