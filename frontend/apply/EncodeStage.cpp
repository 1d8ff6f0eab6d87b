#include "apply/Report.h"
#include "apply/Stages.h"
#include "cli/Interrupt.h"
#include "files/Files.h"

namespace {

// Encodes the filtered pixels into a new file that replaces the output in
// one step once complete.
bool EncodeOutput(const RunPlan &plan, RunReport &report, FileWork &w, std::string *error) {
    PendingFile file;
    if (!BeginFile(w.output, &file, error))
        return false;
    ProgressBar *bar = &report.bar;
    const ProgressFn progress = [bar](double f) { ShowProgress(bar, kStageEncode, f); };
    EncodeOptions how;
    how.suffix = w.suffix;
    how.quality = plan.o.quality;
    how.compression = plan.o.compression;
    const std::string note = OutputNote(w.image, w.suffix);
    if (!note.empty())
        Say(w.input + ": " + note);
    how.fd = file.fd;
    how.stop = &gStopRequested;
    if (!plan.batch)
        how.progress = progress;
    if (!EncodeTo(w.dest.pixels, w.image, how, error) || gStopRequested) {
        DropFile(&file);
        if (gStopRequested)
            *error = StopReason();
        else
            *error = Shown(w.output) + ": cannot write: " + *error;
        return false;
    }
    const double committing = Now();
    if (!CommitFile(&file, error))
        return false;
    if (!plan.batch)
        report.timings.rename = Now() - committing;
    ShowProgress(&report.bar, kStageEncode, 1.0);
    return true;
}

}  // namespace

void EncodeStage(const RunPlan &plan, RunReport &report, FileQueue &in) {
    while (std::unique_ptr<FileWork> w = in.Take()) {
        std::string error;
        double seconds = 0;
        if (w->error.empty() &&
            !Timed(&seconds, [&] { return EncodeOutput(plan, report, *w, &error); })) {
            w->error = error;
            w->exitCode = gStopRequested ? 3 : 1;
        }
        if (!plan.batch)
            report.timings.encode = seconds;
        ReportFile(report, *w);
        in.Done();
    }
}
