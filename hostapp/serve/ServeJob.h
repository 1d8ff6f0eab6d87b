// One job of `serve`: the front end's files opened and mapped, the run's
// settings gathered from the job's records, the filter run on the mappings,
// and every step answered as records.
#pragma once

#include <string>

#include "Job.h"
#include "run/FilterRun.h"
#include "serve/FilterRules.h"

// Where a job's answers go.  `send` is called from the job's thread and,
// for progress, from one of the filter's workers; each record must go out
// whole.
struct Answers {
    void (*send)(void *context, const std::string &key, const std::string &value);
    void *context;
    // With rows-on-request: waits for the front end's "rows TOP BOTTOM";
    // false when the job is to stop instead (an abort, the end of input).
    bool (*awaitRows)(void *context, int32_t top, int32_t bottom);
    void *rowsContext;

    void Send(const std::string &key, const std::string &value) const { send(context, key, value); }
};

// Runs one job that has passed CheckJob and answers it: "opened" once its
// files are mapped, notes, progress, the recorded script, then "settings"
// and "done", or "failed" at the first failure.  Returns the exit code the
// final answer carries: 0 done, 1 failed, 3 stopped or cancelled.
// The filter's part of the job comes from `rules`.
int ServeJob(HostSession *session, const FilterRules &rules, const Job &job,
             const Answers &answers);
