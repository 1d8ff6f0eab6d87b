#include "cli/Progress.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Where each stage starts on the bar and how much of it it takes: about
// their shares of a PNG run's time.
// A streamed file's bar follows its filter, up to the last rows' encoding.
const double kStageStart[] = {0.0, 0.3, 0.4, 0.0};
const double kStageShare[] = {0.3, 0.1, 0.6, 0.97};

// The bar's width in '#'s: it and its percentage must fit the terminal's
// line, or every redraw wraps onto a new line.
int BarWidth() {
    struct winsize size = {};
    if (ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 40;
    const int room = (int)size.ws_col - 8;  // "[" "] 100%" and a column spare
    return room < 40 ? (room > 0 ? room : 0) : 40;
}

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
    const int width = BarWidth();
    const int filled = percent * width / 100;
    if (width > 0)
        fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                width - filled, "", percent);
    else
        fprintf(stderr, "\r%3d%%", percent);
    fflush(stderr);
}

void EndProgress(ProgressBar *bar) {
    std::lock_guard<std::mutex> hold(bar->lock);
    if (bar->drawn)
        fputs("\n", stderr);
    bar->drawn = false;
}
