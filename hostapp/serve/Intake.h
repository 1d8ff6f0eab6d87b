// The intake of `serve`: the front end's records read from the standard
// input on a thread of their own, gathered into jobs and handed to the
// thread that runs them, with "abort" and "rows" passed on to the running
// job at once.
//
// Two threads:
//   reader  reads the records, gathers jobs and hands each one over when its
//           "run" arrives; "abort" interrupts the run at once; after "quit"
//           it passes job records over but still watches for "abort" and the
//           end.  The end of the input (the front end is gone) or a stream
//           out of step interrupts the run and ends the process within a
//           second, by force if the run does not end by then.
//   main    runs the jobs in order, one at a time (the filter and its dialog
//           run on this thread), and answers each of them.  When it is done
//           the process ends, which stops a reader still waiting for input.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Job.h"

// Records to the front end, each written whole whichever thread sends it.
struct AnswerStream {
    HANDLE handle;
    std::mutex lock;
};

// Sends one record on the AnswerStream `context`; a front end that is gone
// makes the write fail, which the reader learns of from the end of its input.
void SendRecord(void *context, const std::string &key, const std::string &value);

// A job as the reader hands it over: checked, or refused with the reason.
struct QueuedJob {
    Job job;
    std::string error;
};

// What the two threads share, under `lock` (the answers under their own).
// It lives until the process ends, as the reader may still be waiting for
// input when the main thread is done.
struct Inbox {
    AnswerStream answers;
    HANDLE input = nullptr;          // the front end's records
    std::mutex lock;
    std::condition_variable ready;   // a job, quit or the end arrived
    std::deque<QueuedJob> queued;    // jobs in the order of their "run"
    bool quit = false;               // serve what is queued, then end
    bool ended = false;              // the input ended or broke: end now
    int endCode = 0;                 // the exit code once ended
    uint64_t handedOver = 0;         // jobs queued so far
    uint64_t started = 0;            // jobs taken by the main thread so far
    uint64_t abortedThrough = 0;     // "abort" stops the jobs up to this number
    bool running = false;            // the main thread is in a job
    HANDLE mainDone = nullptr;       // set when the main thread has left its jobs
    std::string rows;                // the last "rows" record's value, until taken
    std::condition_variable rowsCame;  // rows, an abort or the end arrived
};

// Takes the two pipes to the front end for the records alone, before any
// module is loaded: private duplicates of the standard input and output
// come back, and the process's standard handles and the C runtime's
// descriptors 0 and 1 are pointed elsewhere (input at NUL, output at the
// error stream), so that what a module prints never reaches the front end
// as an answer, and a module cannot read its records.  False with the
// reason when the handles cannot be duplicated.
bool TakeStandardStreams(HANDLE *input, HANDLE *output, std::string *error);

// Starts the reader on the inbox's input; false with the reason when its
// thread cannot start.  The inbox's answers must be set up before.
bool StartIntake(const std::shared_ptr<Inbox> &inbox, std::string *error);

// Takes the next job, or returns false when serving is over.  A job that
// an "abort" has reached before it started starts interrupted.
bool NextJob(Inbox *inbox, QueuedJob *job);

// The running job's wait for the rows it asked for (the Inbox is
// `context`).  Rows that do not match the request put the front end out of
// step: the job stops.
bool AwaitRows(void *context, int32_t top, int32_t bottom);

// The main thread has left its jobs; returns the exit code serving ends with.
int FinishServing(Inbox *inbox);
