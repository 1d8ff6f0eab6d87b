// What a run tells the user: messages, each file's outcome, a batch's
// progress line and summary, and the timings the benchmark reads.  The
// stages call these; nothing below them prints.
#pragma once

#include <string>

#include "apply/ApplyRun.h"

// "waver: MESSAGE" on standard error.
void Say(const std::string &message);

// A batch's progress line on the terminal: files done, and the file being
// filtered.  The caller holds report.printLock.
void ShowBatchProgress(RunReport &report, const std::string &current);

// A file's outcome: "wrote OUT (...)" or why it was not written; counts it.
void ReportFile(RunReport &report, const FileWork &w);

// The end of the run: the timings when asked for, and a batch's summary.
void ReportRun(RunReport &report, bool stopped);
