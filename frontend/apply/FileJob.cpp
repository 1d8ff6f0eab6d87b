#include "apply/FileJob.h"

#include <stdlib.h>

#include "SettingsFile.h"
#include "apply/Report.h"
#include "files/Files.h"

bool StartRunHost(const ApplyOptions &o, FilterHost &h, int threads, bool windows,
                  std::string *error) {
    HostStart start;
    start.windows = windows;
    start.threads = threads;
    start.modules = o.plugin;
    if (StartFilterHost(start, h, error))
        return true;
    if (!o.plugin.empty() && error->rfind(Shown(o.plugin) + ": ", 0) == 0)
        *error = "--plugin " + *error;
    return false;
}

Job MakeJob(const RunPlan &plan, const BatchAnswers &answers, bool progress, const FileWork &w) {
    const ApplyOptions &o = plan.o;
    Job job;
    SetJobImage(w.image.width, w.image.height, w.image.bands, &job);
    if (o.hasSelection)
        SetJobSelection(o.selectX, o.selectY, o.selectWidth, o.selectHeight, &job);
    SetJobLastSettings(plan.settings.path, plan.settings.present, plan.settings.bytes, &job);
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
        job.curve = o.curve;
        job.dialog = o.dialog;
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

void UnlinkFileNames(FileWork &w) {
    if (!w.pool) {
        UnlinkSharedImage(&w.source);
        UnlinkSharedImage(&w.dest);
    }
    UnlinkSharedImage(&w.maskPixels);
}

void AwaitFileAnswer(FilterHost &h, const Job &job, bool batch, FileWork &w, ProgressBar *bar,
                     HostAnswer *a) {
    AnswerHandlers on;
    // Both processes hold the files now: their names can go.
    on.opened = [&w] { UnlinkFileNames(w); };
    on.progress = [&w, bar](int64_t done, int64_t total) {
        ShowProgress(bar, w.streamed ? kStageWhole : kStageFilter, (double)done / (double)total);
    };
    on.note = [bar, batch, &w](const std::string &line) {
        EndProgress(bar);
        Say(batch ? Shown(w.input) + ": " + line : line);
    };
    if (w.rowsOnRequest) {
        // The host waits for the rows; the filter is done with the rows
        // above a finished one: on to the encoder.
        on.need = [&w](const RowsNeeded &rows, std::string *why) {
            return SupplyRows(&w.rows, rows, why);
        };
        on.finished = [&w](int32_t row, std::string *why) {
            return FinishRows(&w.rows, row, why);
        };
    }
    if (w.streamed)
        // The decoder or the encoder failed: the host is asked to stop,
        // and the run fails with their reason.
        on.failure = [&w] { return RowsFailure(&w.rows); };
    AwaitAnswer(h, job, on, a);
}
