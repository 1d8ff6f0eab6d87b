/*
 * Error messages, notes, the progress line and timings go to standard error; the "wrote" lines and
 * a batch's summary go to standard output, so a script can read them apart. ReportFile takes
 * printLock, clears the progress display, counts the file, prints its outcome and redraws the
 * line. ReportRun reads the counts without that lock, so the threads that report files must have
 * ended first.
 */
#include "apply/Report.h"

#include <stdio.h>
#include <stdlib.h>

#include "files/Files.h"

namespace {

void PrintSpan(const char *step, const Span &span, double start) {
    // Both times count from the run's start: a step from 12.5 to 12.9 in a run begun at 12.0
    // prints 0.5000 0.9000.
    if (span.end > 0)
        fprintf(stderr, "timing %s: %.4f %.4f\n", step, span.start - start, span.end - start);
}

void PrintTimings(const Timings &t) {
    // Only the variable's presence counts: WAVER_TIMINGS=0 prints them too.
    if (!getenv("WAVER_TIMINGS"))
        return;
    if (t.hostHello > 0)
        fprintf(stderr, "timing host_hello: %.4f\n", t.hostHello - t.start);
    if (t.hostKept)
        fprintf(stderr, "timing host_kept: %.4f\n", t.hostHello - t.start);
    if (t.hostReplaced)
        fprintf(stderr, "timing host_kept_replaced: %.4f\n", t.hostHello - t.start);
    PrintSpan("decode", t.decode, t.start);
    PrintSpan("filter", t.filter, t.start);
    PrintSpan("encode", t.encode, t.start);
    PrintSpan("rename", t.rename, t.start);
    PrintSpan("host_exit", t.hostExit, t.start);
    fprintf(stderr, "timing total: %.4f\n", Now() - t.start);
}

}  // namespace

void Say(const std::string &message) { fprintf(stderr, "waver: %s\n", message.c_str()); }

void ShowBatchProgress(RunReport &report, const std::string &current) {
    if (!report.batch || !report.bar.enabled)
        return;
    // Without a newline, the next call overwrites this line, and the erase removes the rest of a
    // longer name. Failed files count too: 3 written and 1 failed of 10 show [4/10].
    fprintf(stderr, "\r\033[K[%d/%zu] %s", report.done + report.failed, report.files,
            Shown(current).c_str());
    fflush(stderr);
}

void ReportFile(RunReport &report, const FileWork &w) {
    std::lock_guard<std::mutex> hold(report.printLock);
    EndProgress(&report.bar);
    if (report.batch && report.bar.enabled)
        fputs("\r\033[K", stderr);
    // Each file overwrites this, so ExitCode uses it only for a single file's run.
    report.exitCode = w.exitCode;
    if (!w.error.empty()) {
        ++report.failed;
        // An output refused as another input's may well be written for it.
        Say(w.outputIsAnother ? w.error : w.error + "; " + Shown(w.output) + " was not written");
    } else {
        ++report.done;
        // What the decoder and the encoder had to say, once the file is
        // written: a file that fails says only why.
        for (const std::string &note : w.notes)
            Say(w.input + ": " + note);
        const int channels = WrittenChannels(w.image, w.suffix);
        printf("wrote %s (%d x %d, %d %s)\n", Shown(w.output).c_str(), w.image.width,
               w.image.height, channels, channels == 1 ? "channel" : "channels");
        fflush(stdout);
    }
    ShowBatchProgress(report, "");
}

void ReportRun(RunReport &report, bool stopped) {
    PrintTimings(report.timings);
    if (!report.batch)
        return;
    if (report.bar.enabled)
        fputs("\r\033[K", stderr);
    printf("%d of %zu files filtered, %d failed%s\n", report.done, report.files, report.failed,
           stopped ? "; stopped" : "");
}
