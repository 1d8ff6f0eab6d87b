// The conversation with a Windows host, as every native client holds it
// (the front end, the GIMP plug-ins): starting a host or taking a kept one,
// its greeting, the common fields of a job, and the answer loop, which
// reads one record at a time and hands it to the client's handler for it.
//
//   client                              host
//     StartFilterHost ───── spawn ───▶  waverhost serve
//     AwaitHello      ◀──── hello ────
//     SendJob         ───── job ─────▶
//     AwaitAnswer     ◀──── opened, progress, note, need/finished ...
//                   (rows ─▶ for each need)
//                     ◀──── settings, record, done | failed | fatal
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "Job.h"
#include "host/HostProcess.h"
#include "host/SharedImage.h"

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
// How long a host gets to take a job (its first answer, which comes once
// it holds the job's files, within milliseconds), and a kept host to greet
// once taken.  One silent for longer, and not stopped, has lost its Wine
// (the prefix's server ended under it): a kept one is ended and replaced by
// one of the client's own, which gets the job; the client's own one fails
// the job.
const int kSilentHostMs = 5000;

// A Windows host and what its client knows of it.
struct FilterHost {
    HostProcess process;
    bool ready = false;             // it greeted, and has not gone since
    double helloAt = 0;             // when its greeting was read (Now())
    std::vector<std::string> args;  // what it was started with (waverhost's arguments)
    std::string modules;            // the filter modules it loads: a folder or a module
    bool kept = false;              // taken over from a keeper (KeptHost.h)
    bool keptReplaced = false;      // a kept host went before it greeted or took its job, or was
                                    // silent: this one replaced it
    ~FilterHost() { EndHost(&process, 0); }
};

// How a host is started.
struct HostStart {
    bool windows = false;  // the run may open the settings dialog
    int threads = 0;       // > 0: the filter's threads; 0: the host's own choice
    std::string modules;   // a module or a folder of them; empty: the installed ones
    bool mayAdopt = true;  // a windowless host may be one a keeper holds ready
};

// Wine's settings when the caller has not made them: the build's prefix,
// and none of Wine's own diagnostics on the terminal.  `force`: the
// prefix is set even when the environment names another (the GIMP
// plug-ins, whose environment is GIMP's).
void DefaultWineSettings(bool force);

// Starts a host (or takes a kept one); false with the reason.  A host that
// opens no window works on a desktop of its own and never waits for Wine's
// shown desktop to start.
bool StartFilterHost(const HostStart &start, FilterHost &h, std::string *error);

// Waits for the host's "hello"; false with the reason when it does not
// come.  A kept host that went before it greeted, or that stays silent
// for kSilentHostMs, is replaced by one of the client's own.  Ends on a stop request (base/Stop.h) with its reason.
// `note` tells the user of a host that is stopped meanwhile.
bool AwaitHello(FilterHost &h, const std::function<void(const std::string &)> &note,
                std::string *error);

// The fields of a job that come from its shared pixel files and the last
// run's settings file; false with the reason when a file's name cannot be
// handed to the host.  `mask` may be null.
bool SetJobFiles(const SharedImage &source, const SharedImage &dest, const SharedImage *mask,
                 Job *job, std::string *error);
void SetJobLastSettings(const std::string &path, bool present, const std::vector<uint8_t> &bytes,
                        Job *job);

// What the host answered for one job.
struct HostAnswer {
    bool answered = false;    // the host answered (done or failed)
    bool done = false;        // ... and the filter ran: dest holds the result
    int exitCode = 1;         // when not done: 1 failed, 3 stopped or cancelled
    std::string message;      // why, when not done
    std::string clientError;  // why the client's own side (its handlers) failed the job
    std::string settings, record;
    long long bands = 0;
};

// The client's part in the answer loop.  Each handler may be empty.  A
// handler that returns false fails the job with *why (in clientError): the
// host is asked to stop.
struct AnswerHandlers {
    std::function<void()> opened;                             // the host holds the files
    std::function<void(int64_t done, int64_t total)> progress;
    std::function<void(const std::string &line)> note;         // a line for the user
    // With rows on request: rows TOP..BOTTOM are wanted (and some of them
    // will be written whole, RowsNeeded) / rows above ROW are final.
    std::function<bool(const RowsNeeded &rows, std::string *why)> need;
    std::function<bool(int32_t row, std::string *why)> finished;
    // Polled between records: a failure of the client's own (a decoder's).
    std::function<std::string()> failure;
};

// Sends the job; false when the host does not take it.
bool SendJob(FilterHost &h, const Job &job);

// Waits for the host's answer to `job`, handing each record to its
// handler, asking the host to stop on a stop request or a handler's
// failure and leaving it when it does not stop soon after.  A host that
// does not take the job within kSilentHostMs is ended: a kept one is
// replaced and the job sent again, the client's own fails the job.
void AwaitAnswer(FilterHost &h, const Job &job, const AnswerHandlers &handlers, HostAnswer *a);

// Why a host ended without an answer, from its exit status (-1: unknown).
std::string HostEndReason(int exitCode);
