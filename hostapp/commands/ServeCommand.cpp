// `serve [--threads N] [FOLDER-OR-MODULE]`: the host's side of the native front end.  The
// front end starts the host with pipes as its standard input and output and
// talks records (Records.h, Job.h) over them; serve/Intake.h says how the
// records reach the jobs.
#include <windows.h>

#include <memory>

#include "commands/Commands.h"
#include "host/PluginLib.h"
#include "Records.h"
#include "run/Interrupt.h"
#include "serve/Intake.h"
#include "serve/ServeJob.h"
#include "waver/WaverFilter.h"
#include "waver/WaverServe.h"
#include "win32/HostWindow.h"
#include "win32/Paths.h"
#include "win32/Text.h"
#include "win32/Thread.h"
#include "win32/WineSession.h"

namespace {

// The filter asks for the dialog base units in each run's first phase,
// dialog or not.  The first call in a process measures the system font,
// which starts the font system: 26-35 ms measured under Wine.  This thread
// makes that call while the module loads and the first job arrives; the
// filter's call then finds the answer kept.
void MeasureSystemFont(void *) {
    // On the shown desktop the call would start Wine's desktop process.
    if (JoinUnseenDesktop())
        GetDialogBaseUnits();
}

std::string HelloText(const HostSession &session) {
    const PropertyList &info = session.module.info;
    char event[16];
    wsprintfA(event, "%08X", (unsigned)(info.hasEvent ? info.eventCode : 0));
    return std::string(event) + " " + GbkToUtf8(info.name);
}

// Reads the arguments and loads the module; false with the message and exit
// code of the fatal answer when there is none to serve.
bool Start(const std::vector<std::string> &args, HostSession *session, std::string *error,
           int *code) {
    const char usage[] = "usage: waverhost serve [--threads N] [--no-windows] [FOLDER-OR-MODULE]";
    std::string path;
    *code = 2;
    std::vector<std::string> rest = args;
    bool windowless = false;
    while (!rest.empty() && rest[0].rfind("--", 0) == 0) {
        if (rest[0] == "--threads" && rest.size() >= 2) {
            // How many threads the filter's pools get: a front end that runs
            // several hosts at once shares the processors out among them.
            int64_t threads = 0;
            if (!ParseIntegers(rest[1], &threads, 1) || threads < 1 || threads > 16) {
                *error = "--threads takes a number from 1 to 16, not " + rest[1];
                return false;
            }
            PISetThreadCount((int32_t)threads);
            rest.erase(rest.begin(), rest.begin() + 2);
        } else if (rest[0] == "--no-windows") {
            // The jobs open no window: the host works on a desktop no one
            // sees, and never waits for the shown one to start.
            windowless = true;
            rest.erase(rest.begin());
        } else {
            *error = usage;
            return false;
        }
    }
    if (rest.size() > 1) {
        *error = usage;
        return false;
    }
    // First: another host of a batch may be waiting at its start.
    if (windowless)
        ReleaseBootWaiters();
    // On this thread, which runs the jobs, before the module loads.  A
    // thread started later opens the shown desktop unless it joins this
    // one.  Without it the jobs run as they would on the shown desktop,
    // only later.
    windowless = windowless && UseUnseenDesktop();
    // On the shown desktop the call would start Wine's desktop process for
    // a run that may never open a window; there the filter makes it.  A
    // thread that cannot start only leaves the call to the filter.
    std::string ignored;
    if (windowless)
        StartDetachedThread(MeasureSystemFont, nullptr, &ignored);
    *code = 1;
    if (!FindFilterModule(rest.empty() ? DefaultPluginFolder() : rest[0], &path, error) ||
        !BeginSession(path, WaverTraits(), session, error))
        return false;
    session->windowless = windowless;
    return true;
}

}  // namespace

int RunServeCommand(const std::vector<std::string> &args, std::ostream &) {
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    HostSession session;
    std::string error;
    int code = 0;
    if (!TakeStandardStreams(&inbox->input, &inbox->answers.handle, &error)) {
        inbox->answers.handle = GetStdHandle(STD_OUTPUT_HANDLE);
        SendRecord(&inbox->answers, "fatal", error);
        return 1;
    }
    if (!Start(args, &session, &error, &code)) {
        SendRecord(&inbox->answers, "fatal", error);
        return code;
    }
    SendRecord(&inbox->answers, "hello", HelloText(session));
    InstallInterruptHandler();
    if (!StartIntake(inbox, &error)) {
        SendRecord(&inbox->answers, "fatal", error);
        EndSession(&session);
        return 1;
    }
    const Answers sink = {SendRecord, &inbox->answers, AwaitRows, inbox.get()};
    QueuedJob queued;
    while (NextJob(inbox.get(), &queued)) {
        if (queued.error.empty())
            ServeJob(&session, WaverServeRules(), queued.job, sink);
        else
            sink.Send("failed", (queued.job.id.empty() ? "" : queued.job.id + " ") + "1 " +
                                    queued.error);
    }
    EndSession(&session);
    return FinishServing(inbox.get());
}
