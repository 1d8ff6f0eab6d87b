// One progress bar on the terminal's standard error over a whole run: the
// decoding, the filtering and the encoding each fill their share of it.
#pragma once

#include <mutex>

// kStageWhole: a streamed file, whose stages run at once.
enum RunStage { kStageDecode, kStageFilter, kStageEncode, kStageWhole };

struct ProgressBar {
    bool enabled = false;
    int percent = -1;
    bool drawn = false;
    std::mutex lock;  // decoding and encoding report from the library's threads
};

// `fraction` of the stage is done (0 to 1).
void ShowProgress(ProgressBar *bar, RunStage stage, double fraction);
// Ends the bar's line if one was drawn.
void EndProgress(ProgressBar *bar);
