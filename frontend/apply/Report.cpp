#include "apply/Report.h"

#include <stdio.h>
#include <stdlib.h>

#include "files/Files.h"

namespace {

void PrintTimings(const Timings &t) {
    if (!getenv("WAVER_TIMINGS"))
        return;
    fprintf(stderr, "timing host_start: %.4f\ntiming decode: %.4f\ntiming filter: %.4f\n"
                    "timing encode: %.4f\ntiming rename: %.4f\ntiming total: %.4f\n",
            t.hostUp, t.decode, t.filter, t.encode - t.rename, t.rename, Now() - t.start);
}

}  // namespace

void Say(const std::string &message) { fprintf(stderr, "waver: %s\n", message.c_str()); }

void ShowBatchProgress(RunReport &report, const std::string &current) {
    if (!report.batch || !report.bar.enabled)
        return;
    fprintf(stderr, "\r\033[K[%d/%zu] %s", report.done + report.failed, report.files,
            Shown(current).c_str());
    fflush(stderr);
}

void ReportFile(RunReport &report, const FileWork &w) {
    std::lock_guard<std::mutex> hold(report.printLock);
    EndProgress(&report.bar);
    if (report.batch && report.bar.enabled)
        fputs("\r\033[K", stderr);
    report.exitCode = w.exitCode;
    if (!w.error.empty()) {
        ++report.failed;
        Say(w.error + "; " + Shown(w.output) + " was not written");
    } else {
        ++report.done;
        printf("wrote %s (%d x %d, %d %s)\n", Shown(w.output).c_str(), w.image.width,
               w.image.height, w.image.bands, w.image.bands == 1 ? "channel" : "channels");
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
