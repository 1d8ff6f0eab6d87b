#include "cli/Progress.h"

#include <stdio.h>

namespace {

// Where each stage starts on the bar and how much of it it takes: about
// their shares of a PNG run's time.
const double kStageStart[] = {0.0, 0.3, 0.4};
const double kStageShare[] = {0.3, 0.1, 0.6};

}  // namespace

void ShowProgress(ProgressBar *bar, RunStage stage, double fraction) {
    if (!bar->enabled)
        return;
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int percent = (int)((kStageStart[stage] + kStageShare[stage] * fraction) * 100 + 0.5);
    std::lock_guard<std::mutex> hold(bar->lock);
    if (percent <= bar->percent)
        return;
    bar->percent = percent;
    bar->drawn = true;
    const int filled = percent * 40 / 100;
    fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
            40 - filled, "", percent);
    fflush(stderr);
}

void EndProgress(ProgressBar *bar) {
    std::lock_guard<std::mutex> hold(bar->lock);
    if (bar->drawn)
        fputs("\n", stderr);
    bar->drawn = false;
}
