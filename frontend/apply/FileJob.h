// One file's job for a Windows host and the handlers of its answer: what
// the apply command adds to the host conversation (host/HostClient.h).
#pragma once

#include <string>

#include "Job.h"
#include "apply/ApplyRun.h"
#include "host/HostClient.h"

// Starts a host for the run: --plugin's module, or the installed ones.
bool StartRunHost(const ApplyOptions &o, FilterHost &h, int threads, bool windows,
                  std::string *error);

// The job for one file.  The caller holds answers.lock; `progress`: the
// host reports the filter's progress.
Job MakeJob(const RunPlan &plan, const BatchAnswers &answers, bool progress, const FileWork &w);

// Removes the names of the file's shared files, but for those kept for
// the next image.
void UnlinkFileNames(FileWork &w);

// Waits for the host's answer to the file's job, supplying the rows it
// asks for and showing its progress and notes on `bar`; a batch's notes
// name the file they are about.
void AwaitFileAnswer(FilterHost &h, const Job &job, bool batch, FileWork &w, ProgressBar *bar,
                     HostAnswer *a);
