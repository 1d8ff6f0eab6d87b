#include "host/HostClient.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "Limits.h"
#include "base/Clock.h"
#include "base/Stop.h"
#include "files/Files.h"
#include "files/Places.h"
#include "host/KeptHost.h"
#include "host/PixelRoom.h"
#include "host/WindowsPath.h"
#include "host/WineReady.h"

void DefaultWineSettings(bool force) {
    // An installed Waver runs in the user's own prefix, whatever prefix the
    // user's other Windows programs use.
    RememberUserWinePrefix();
    setenv("WINEPREFIX", OwnWinePrefix().c_str(), force || Parts().installed ? 1 : 0);
    setenv("WINEDEBUG", "-all", 0);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 0);
    // Paths are bytes here, and the host takes its arguments and file names
    // in Wine's code page for the locale: in a locale that is not UTF-8
    // (LANG=C) a name that is not ASCII would reach Wine garbled, so the
    // host then runs in C.UTF-8 (WindowsPath hands over only UTF-8 names).
    const char *set = setlocale(LC_CTYPE, "");
    const char *codeset = set ? nl_langinfo(CODESET) : "";
    if (strcmp(codeset, "UTF-8") != 0)
        setenv("LC_ALL", "C.UTF-8", 1);
    setlocale(LC_CTYPE, "C");
}

bool StartFilterHost(const HostStart &start, FilterHost &h, std::string *error) {
    std::vector<std::string> args = {"serve"};
    if (!start.windows)
        args.push_back("--no-windows");
    if (start.threads > 0) {
        args.push_back("--threads");
        args.push_back(std::to_string(start.threads));
    }
    const std::string modules = start.modules.empty() ? Parts().modules : start.modules;
    const std::string where = WindowsPath(modules);
    if (where.empty()) {
        *error = Shown(modules) + ": " +
                 (IdentifyFile(modules).exists ? "its name cannot be handed to the Windows host"
                                               : "does not exist");
        return false;
    }
    args.push_back(where);
    h.args = args;
    h.modules = modules;
    if (!start.windows && start.mayAdopt && AdoptKeptHost(args, h.modules, &h.process)) {
        h.kept = true;
        return true;
    }
    return ReadyForHost(error) && StartHost(args, &h.process, error);
}

namespace {

// What keeps Wine from using its prefix, which it writes to as it starts
// (its registry, its session's files): empty when nothing is seen.
std::string WinePrefixProblem() {
    const std::string prefix = WinePrefixInUse();
    struct statvfs room;
    if (prefix.empty() || statvfs(prefix.c_str(), &room) != 0)
        return std::string();
    if ((room.f_flag & ST_RDONLY) || access(prefix.c_str(), W_OK) != 0)
        return "the Wine prefix " + Shown(prefix) + " cannot be written to (" +
               ((room.f_flag & ST_RDONLY) ? std::string("a read-only file system")
                                          : SystemReason(errno)) + ")";
    // Wine rewrites its registry files, a few megabytes, as it starts.
    if ((uint64_t)room.f_bavail * room.f_frsize < (4u << 20))
        return "the Wine prefix " + Shown(prefix) + " is on a file system that is full (" +
               SizeText((uint64_t)room.f_bavail * room.f_frsize) + " free)";
    return std::string();
}

// Why a host went without its greeting.  Wine that cannot be run at all
// (exit code 126 or 127 from the system, or a Wine that ends at once with
// a code of its own) points at the set-up; a host that ended later, while
// it loaded the module, does not.
std::string WhyNoHello(FilterHost &h) {
    const int code = EndHost(&h.process, 1000);
    const char *tmp = getenv("TMPDIR");
    if (tmp && *tmp && access(tmp, W_OK | X_OK) != 0)
        return "the Windows host did not start: TMPDIR (" + Shown(tmp) +
               ") is not a folder this user can write in";
    if (code == 126 || code == 127)
        return "the Windows host did not start: Wine cannot be run (is Wine set up? "
               "scripts/setup prepares it)";
    const std::string prefix = WinePrefixProblem();
    if (!prefix.empty())
        return "the Windows host did not start: " + prefix;
    return "the Windows host ended before it was ready" +
           (code >= 0 ? " (exit code " + std::to_string(code) + ")" : std::string()) +
           ": the filter module may have ended it while it loaded";
}

// Says once, after the host has been silent for kStoppedNoteMs, why: its
// process is stopped, or, for a host that shows no window (whose silence no
// dialog explains), it does not answer.  The client waits on for it.
// `bounded`: a silence that the client ends itself at kSilentHostMs (a
// job not taken yet), which only a stopped process explains.
void NoteIfStopped(const FilterHost &h, int silentMs, bool bounded, bool *told,
                   const AnswerHandlers &on) {
    if (silentMs < kStoppedNoteMs || *told)
        return;
    const bool stopped = HostStopped(h.process);
    const bool windowless =
        std::find(h.args.begin(), h.args.end(), "--no-windows") != h.args.end();
    if (!stopped && (!windowless || bounded))
        return;
    *told = true;
    const std::string pid = std::to_string(h.process.pid);
    if (on.note && stopped)
        on.note("the Windows host does not answer: its process is stopped (SIGSTOP?); the run "
                "goes on once it is continued (kill -CONT " + pid + "), Ctrl-C ends it");
    else if (on.note)
        on.note("the Windows host (process " + pid + ") has not answered for " +
                std::to_string(silentMs / 1000) + " s: the filter module may hang; the run "
                "waits on, Ctrl-C ends it");
}

// A host that has not answered for kSilentHostMs while its process runs.
bool LostItsWine(const FilterHost &h, int silentMs) {
    return silentMs >= kSilentHostMs && !HostStopped(h.process);
}

bool AwaitGreeting(FilterHost &h, const AnswerHandlers &on, std::string *error) {
    int silentMs = 0;
    bool toldStopped = false;
    for (;;) {
        if (gStopRequested) {
            *error = StopReason();
            return false;
        }
        // A kept host has had its time to start before it was taken.
        if (h.kept && LostItsWine(h, silentMs)) {
            *error = "the kept Windows host does not greet";
            return false;
        }
        NoteIfStopped(h, silentMs, h.kept, &toldStopped, on);
        Record r;
        const HostRead got = ReadHostRecord(&h.process, 50, &r, error);
        silentMs += 50;
        if (got == kHostTimeout)
            continue;
        if (got == kHostRecord && r.key == "hello") {
            h.helloAt = Now();
            return h.ready = true;
        }
        if (got == kHostRecord && r.key == "fatal")
            *error = r.value;
        else if (got == kHostRecord)
            *error = "the Windows host did not greet: it sent " + Shown(r.key);
        else if (got != kHostGarbled)
            *error = WhyNoHello(h);
        return false;
    }
}

}  // namespace

bool AwaitHello(FilterHost &h, const std::function<void(const std::string &)> &note,
                std::string *error) {
    AnswerHandlers on;
    on.note = note;
    if (AwaitGreeting(h, on, error) || !h.kept || gStopRequested)
        return h.ready;
    // A kept host that went before its keeper saw it go, or that is silent:
    // the client starts one of its own instead.
    EndSilentHost(&h.process, 300);
    h.kept = false;
    h.keptReplaced = true;
    error->clear();
    return StartHost(h.args, &h.process, error) && AwaitGreeting(h, on, error);
}

bool SetJobFiles(const SharedImage &source, const SharedImage &dest, const SharedImage *mask,
                 Job *job, std::string *error) {
    job->source = WindowsPath(source.path);
    job->dest = WindowsPath(dest.path);
    job->mask = mask ? WindowsPath(mask->path) : std::string();
    if (job->source.empty() || job->dest.empty() || (mask && job->mask.empty())) {
        *error = "the shared folder " + Shown(SharedFolder()) +
                 " cannot be named to the Windows host";
        return false;
    }
    return true;
}

void SetJobLastSettings(const std::string &path, bool present, const std::vector<uint8_t> &bytes,
                        Job *job) {
    job->settingsName = Shown(path);
    job->hasSettings = present;
    job->settings.assign(bytes.begin(), bytes.end());
}

bool SendJob(FilterHost &h, const Job &job) {
    if (SendBytes(&h.process, FormatJob(job)))
        return true;
    h.ready = false;
    return false;
}

std::string HostEndReason(int exitCode) {
    if (exitCode == kHostCrashExitCode)
        return "the Windows host crashed";
    return "the Windows host ended unexpectedly" +
           (exitCode >= 0 ? " (exit code " + std::to_string(exitCode) + ")" : std::string());
}

namespace {

// One answer in progress: the loop's state between records.
struct AnswerLoop {
    FilterHost &h;
    const Job &job;
    const AnswerHandlers &on;
    HostAnswer *a;
    int waitedAfterAsking = -1;  // ms since the host was asked to stop; -1: not asked
    bool exitSeen = false;       // the host's exit was seen: one more read, then it is gone
    int silentMs = 0;            // since the host's last record
    bool toldStopped = false;
    bool heard = false;          // the host has answered since the job was sent: it took it

    void AskToStop() {
        if (waitedAfterAsking >= 0)
            return;
        SendRecord(&h.process, "abort", "");
        waitedAfterAsking = 0;
    }
    // The client's own side failed the job: the host is asked to stop.
    void ClientFailed(const std::string &why) {
        if (a->clientError.empty())
            a->clientError = why;
        AskToStop();
    }
    void Ended(int exitCode, const std::string &message) {
        a->exitCode = exitCode;
        a->message = message;
        h.ready = false;
    }

    // The handlers of the records; true when the answer is complete.
    bool OnNeed(const std::string &value) {
        RowsNeeded rows;
        std::string why;
        if (!on.need || !ParseNeed(value, job.height, &rows))
            ClientFailed("the Windows host asked for rows it cannot have (" + Shown(value) + ")");
        else if (a->clientError.empty() && !on.need(rows, &why))
            ClientFailed(why);
        else if (a->clientError.empty())
            SendRecord(&h.process, "rows", FormatRows(rows.top, rows.bottom));
        return false;
    }
    bool OnFinished(const std::string &value) {
        int32_t row = 0;
        std::string why;
        if (!on.finished || !ParseFinished(value, job.height, &row))
            ClientFailed("the Windows host sent a row it cannot have finished (" + Shown(value) +
                         ")");
        else if (a->clientError.empty() && !on.finished(row, &why))
            ClientFailed(why);
        return false;
    }
    bool OnProgress(const std::string &value) {
        int64_t done = 0, total = 0;
        if (on.progress && ParseProgress(value, &done, &total) && total > 0)
            on.progress(done, total);
        return false;
    }
    bool OnDone(const std::string &value) {
        // Only the answer to the job sent counts: anything else that reads
        // like one is not the host's.
        int64_t bands = 0;
        if (!ParseDone(value, job.id, &bands))
            return false;
        a->answered = a->done = true;
        a->bands = bands;
        return true;
    }
    bool OnFailed(const std::string &value) {
        if (!ParseFailed(value, &a->exitCode, &a->message, job.id))
            return false;
        a->answered = true;
        return true;
    }
    bool OnFatal(const std::string &value) {
        a->exitCode = 1;
        a->message = value;
        return true;
    }
    bool OnRecord(const Record &r) {
        if (r.key == "need") return OnNeed(r.value);
        if (r.key == "finished") return OnFinished(r.value);
        if (r.key == "progress") return OnProgress(r.value);
        if (r.key == "done") return OnDone(r.value);
        if (r.key == "failed") return OnFailed(r.value);
        if (r.key == "fatal") return OnFatal(r.value);
        if (r.key == "opened" && on.opened) on.opened();
        else if (r.key == "note" && on.note) on.note(r.value);
        else if (r.key == "settings") a->settings = r.value;
        else if (r.key == "record") a->record = r.value;
        return false;
    }

    // The job was not taken: a kept host is replaced by one of the
    // client's own, which gets the job; true when the wait is over.
    bool OnJobNotTaken() {
        const std::string pid = std::to_string(h.process.pid);
        EndSilentHost(&h.process, 300);
        h.ready = false;
        std::string why;
        if (h.kept) {
            h.kept = false;
            h.keptReplaced = true;
            AnswerHandlers greeting;
            greeting.note = on.note;
            if (StartHost(h.args, &h.process, &why) && AwaitGreeting(h, greeting, &why) &&
                SendJob(h, job)) {
                silentMs = 0;
                return false;
            }
            Ended(gStopRequested ? 3 : 1, why);
            return true;
        }
        Ended(1, "the Windows host (process " + pid + ") did not take the job within " +
                     std::to_string(kSilentHostMs / 1000) +
                     " s and was ended: its Wine does not answer (was Wine's server ended?)");
        return true;
    }

    // No record within the poll: true when the wait is over.
    bool OnSilence() {
        if (!exitSeen && HostExited(&h.process)) {
            exitSeen = true;  // one more read for what it sent before it went
            return false;
        }
        if (!heard && !exitSeen && waitedAfterAsking < 0 && LostItsWine(h, silentMs))
            return OnJobNotTaken();
        if (exitSeen) {
            // Gone without an answer.  Wine's services, when this host
            // started them, may still hold its output open.
            Ended(gStopRequested ? 3 : 1, HostEndReason(h.process.exitCode));
            return true;
        }
        if (waitedAfterAsking >= 0 && (waitedAfterAsking += 50) >= kStopGraceMs) {
            // It ends by itself once its input is closed.
            EndHost(&h.process, kStopExitMs);
            Ended(3, a->message);
            return true;
        }
        return false;
    }

    void Run() {
        for (;;) {
            NoteIfStopped(h, silentMs, !heard, &toldStopped, on);
            if (gStopRequested)
                AskToStop();
            if (on.failure && a->clientError.empty() && waitedAfterAsking < 0) {
                const std::string why = on.failure();
                if (!why.empty())
                    ClientFailed(why);
            }
            Record r;
            std::string error;
            const HostRead got = ReadHostRecord(&h.process, 50, &r, &error);
            silentMs = got == kHostTimeout ? silentMs + 50 : 0;
            if (got == kHostRecord) {
                toldStopped = false;
                heard = true;
                if (OnRecord(r))
                    return;
            } else if (got == kHostTimeout) {
                if (OnSilence())
                    return;
            } else if (got == kHostGarbled) {
                Ended(gStopRequested ? 3 : 1,
                      "the Windows host sent a garbled answer (" + error + ")");
                return;
            } else {
                // Its output ended: it has exited or is about to.
                Ended(gStopRequested ? 3 : 1, HostEndReason(EndHost(&h.process, 1000)));
                return;
            }
        }
    }
};

}  // namespace

void AwaitAnswer(FilterHost &h, const Job &job, const AnswerHandlers &handlers, HostAnswer *a) {
    AnswerLoop loop{h, job, handlers, a};
    loop.Run();
}
