// The conversation with a Windows host: starting it, its greeting, the job
// for one file and the records of its answer (boundary/Records.h).
#pragma once

#include <string>

#include "Job.h"
#include "apply/ApplyRun.h"

// How long the host gets to stop after being asked, before it is left to
// end by itself.
const int kStopGraceMs = 300;
// How long a stopped run then waits for the host to be gone (it ends by
// itself within a second of losing its input): a settings dialog it shows
// goes with it, before the command returns.
const int kStopExitMs = 700;
// How long a host that does not answer must be stopped before the user is
// told.
const int kStoppedNoteMs = 3000;

// What the host answered for one job.
struct Answer {
    bool answered = false;    // the host answered (done or failed)
    std::string supplyError;  // why rows the host asked for could not be given
    bool done = false;
    int exitCode = 1;
    std::string message, settings, record;
    long long bands = 0;
};

// Starts a host; `threads` > 0 sets how many threads its filter runs on.
// `windows`: the run may open the settings dialog.  A host that opens no
// window works on a desktop of its own and never waits for Wine's shown
// desktop to start.
bool StartFilterHost(const ApplyOptions &o, FilterHost &h, int threads, bool windows,
                     std::string *error);

// Says once, after the host has been silent for kStoppedNoteMs, that it is
// stopped, when it is: the run waits on for it.
void NoteIfStopped(const FilterHost &h, int silentMs, bool *told, ProgressBar *bar);

// Waits for the host's "hello"; false with the reason when it does not come.
bool AwaitHello(FilterHost &h, std::string *error);

// The job for one file.  The caller holds answers.lock; `progress`: the
// host reports the filter's progress.
Job MakeJob(const RunPlan &plan, const BatchAnswers &answers, bool progress, const FileWork &w);

// Waits for the host's answer to a job, supplying the rows it asks for,
// asking it to stop on a signal and leaving it when it does not stop soon
// after.
void AwaitAnswer(FilterHost &h, FileWork &w, ProgressBar *bar, Answer *a);
