/*
 * Encodes filtered images into pending files and commits each only after its encoding succeeds, so
 * a failed or stopped encoding is never committed. The stage takes files from its queue until none
 * is left and reports each one, even those that arrive with an error. EncodePending hands its open
 * PendingFile to CommitOutput, so the two must run in that order.
 */
#include "apply/Report.h"
#include "apply/Stages.h"
#include "base/Stop.h"
#include "files/Files.h"

bool EncodePending(const RunPlan &plan, RunReport &report, FileWork &w, const RowFeed *feed,
                   PendingFile *file, std::string *error) {
    if (!BeginFile(w.output, file, error))
        return false;
    ProgressBar *bar = &report.bar;
    const ProgressFn progress = [bar](double f) { ShowProgress(bar, kStageEncode, f); };
    EncodeOptions how;
    how.suffix = w.suffix;
    how.quality = plan.o.quality;
    how.compression = plan.o.compression;
    const std::string note = OutputNote(w.image, w.suffix);
    if (!note.empty())
        w.notes.push_back(note);
    how.fd = file->fd;
    how.stop = &gStopRequested;
    // A streamed file's bar follows its filter, which the encoder follows.
    if (!plan.batch && !feed)
        how.progress = progress;
    how.feed = feed;
    // A stop discards the file even if the encoder finished, and its reason replaces any encoder
    // error.
    if (!EncodeTo(w.dest.pixels, w.image, how, error) || gStopRequested) {
        DropFile(file);
        if (gStopRequested)
            *error = StopReason();
        else
            *error = Shown(w.output) + ": cannot write: " + *error;
        return false;
    }
    return true;
}

bool CommitOutput(const RunPlan &plan, RunReport &report, PendingFile *file, std::string *error) {
    Span renaming;
    if (!Timed(&renaming, [&] { return CommitFile(file, error); }))
        return false;
    if (!plan.batch)
        report.timings.rename = renaming;
    // Batch and fed encodings got no progress callback, so this call alone marks their encoding
    // complete.
    ShowProgress(&report.bar, kStageEncode, 1.0);
    return true;
}

void EncodeStage(const RunPlan &plan, RunReport &report, FileQueue &in) {
    while (std::unique_ptr<FileWork> w = in.Take()) {
        std::string error;
        PendingFile file;
        Span encoding;
        // An earlier error skips both steps and keeps its outcome; a failed encoding skips the
        // commit.
        if (w->error.empty() &&
            (!Timed(&encoding,
                    [&] { return EncodePending(plan, report, *w, nullptr, &file, &error); }) ||
             !CommitOutput(plan, report, &file, &error))) {
            SetOutcome(*w, FailedOrStopped(error));
        }
        if (!plan.batch)
            report.timings.encode = encoding;
        ReportFile(report, *w);
        in.Done();
    }
}
