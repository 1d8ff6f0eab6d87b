// `serve [--threads N] [FOLDER-OR-MODULE]`: the host's side of the native front end.  The
// front end starts the host with pipes as its standard input and output and
// talks records (Records.h, Job.h) over them.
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
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/Commands.h"
#include "host/PluginLib.h"
#include "Records.h"
#include "run/Interrupt.h"
#include "serve/ServeJob.h"
#include "waver/WaverFilter.h"
#include "win32/Paths.h"
#include "win32/Text.h"

namespace {

// How long the end of the input may take to end the process before it is
// ended by force (a run that does not reach its next band, an open dialog).
const DWORD kEndWaitMs = 900;

// Records to the front end, each written whole whichever thread sends it.
struct AnswerStream {
    HANDLE handle;
    std::mutex lock;
};

void SendRecord(void *context, const std::string &key, const std::string &value) {
    AnswerStream *stream = (AnswerStream *)context;
    const std::string bytes = FormatRecord(key, value);
    std::lock_guard<std::mutex> hold(stream->lock);
    // A front end that is gone makes the write fail; the reader learns of
    // it from the end of its input.
    for (size_t sent = 0; sent < bytes.size();) {
        DWORD n = 0;
        if (!WriteFile(stream->handle, bytes.data() + sent, (DWORD)(bytes.size() - sent), &n,
                       nullptr) || n == 0)
            return;
        sent += n;
    }
}

// A job as the reader hands it over: checked, or refused with the reason.
struct Item {
    Job job;
    std::string error;
};

// What the two threads share, under `lock` (the answers under their own).
// It lives until the process ends, as the reader may still be waiting for
// input when the main thread is done.
struct Inbox {
    AnswerStream answers;
    std::mutex lock;
    std::condition_variable ready;   // an item, quit or the end arrived
    std::deque<Item> items;          // jobs in the order of their "run"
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

void HandOver(Inbox *inbox, Item item) {
    std::lock_guard<std::mutex> hold(inbox->lock);
    inbox->items.push_back(std::move(item));
    ++inbox->handedOver;
    inbox->ready.notify_one();
}

// Stops every job handed over so far, the running one at once.
void Abort(Inbox *inbox) {
    std::lock_guard<std::mutex> hold(inbox->lock);
    inbox->abortedThrough = inbox->handedOver;
    InterruptRun();
    inbox->rowsCame.notify_all();
}

// The running job's wait for the rows it asked for.  Rows that do not
// match the request put the front end out of step: the job stops.
bool AwaitRows(void *context, int32_t top, int32_t bottom) {
    Inbox *inbox = (Inbox *)context;
    std::unique_lock<std::mutex> hold(inbox->lock);
    inbox->rowsCame.wait(hold, [&] {
        return inbox->ended || inbox->abortedThrough >= inbox->started || !inbox->rows.empty();
    });
    std::string rows;
    rows.swap(inbox->rows);
    return !inbox->ended && inbox->abortedThrough < inbox->started && rows == FormatRows(top, bottom);
}

// The front end is gone (or out of step): the running job is interrupted
// and the queued ones dropped.  If the main thread has not left its job
// within kEndWaitMs, the process ends here.
void EndServing(Inbox *inbox, int code) {
    {
        std::lock_guard<std::mutex> hold(inbox->lock);
        inbox->ended = true;
        inbox->endCode = code == 0 && inbox->running ? 3 : code;
        InterruptRun();
        inbox->ready.notify_one();
        inbox->rowsCame.notify_all();
    }
    if (WaitForSingleObject(inbox->mainDone, kEndWaitMs) != WAIT_OBJECT_0)
        TerminateProcess(GetCurrentProcess(), (UINT)inbox->endCode);
}

// The job being received: its records so far, or the reason it is refused
// (its remaining records are then passed over until its "run").
struct Incoming {
    Job job;
    std::string error;
    bool quit = false;  // "quit" came: no more jobs
};

void TakeRecord(const Record &r, Incoming *in, Inbox *inbox) {
    if (r.key == "abort") {
        Abort(inbox);
        return;
    }
    if (r.key == "rows") {
        std::lock_guard<std::mutex> hold(inbox->lock);
        inbox->rows = r.value;
        inbox->rowsCame.notify_all();
        return;
    }
    if (r.key == "quit") {
        std::lock_guard<std::mutex> hold(inbox->lock);
        inbox->quit = in->quit = true;
        inbox->ready.notify_one();
        return;
    }
    if (in->quit)
        return;
    bool complete = false;
    std::string error;
    if (in->error.empty() && !AddJobRecord(r, &in->job, &complete, &error) && !complete)
        in->error = error;
    if (r.key == "run" && (complete || !in->error.empty())) {
        HandOver(inbox, Item{in->job, in->error.empty() ? error : in->error});
        *in = Incoming();
    }
}

void ReadRecords(std::shared_ptr<Inbox> inbox) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string buffer;
    size_t at = 0;
    Incoming incoming;
    for (;;) {
        Record record;
        size_t used = 0;
        std::string error;
        const RecordParse parse =
            ParseRecord(buffer.data() + at, buffer.size() - at, &record, &used, &error);
        if (parse == kRecordComplete) {
            at += used;
            TakeRecord(record, &incoming, inbox.get());
            continue;
        }
        if (parse == kRecordMalformed) {
            SendRecord(&inbox->answers, "fatal", "the front end's records are out of step: " + error);
            EndServing(inbox.get(), 1);
            return;
        }
        buffer.erase(0, at);
        at = 0;
        char chunk[65536];
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr) || got == 0) {
            EndServing(inbox.get(), 0);
            return;
        }
        buffer.append(chunk, got);
    }
}

// Takes the next item, or returns false when serving is over.  A job that
// an "abort" has reached before it started starts interrupted.
bool NextItem(Inbox *inbox, Item *item) {
    std::unique_lock<std::mutex> hold(inbox->lock);
    inbox->running = false;
    inbox->ready.wait(hold, [&] { return inbox->ended || inbox->quit || !inbox->items.empty(); });
    if (inbox->ended || inbox->items.empty())
        return false;
    *item = std::move(inbox->items.front());
    inbox->items.pop_front();
    inbox->running = true;
    if (inbox->abortedThrough > inbox->started++)
        InterruptRun();
    else
        ClearInterrupt();
    return true;
}

std::string HelloText(const HostSession &session) {
    const PropertyList &info = session.module.info;
    char event[16];
    wsprintfA(event, "%08X", (unsigned)(info.hasEvent ? info.eventCode : 0));
    return std::string(event) + " " + GbkToUtf8(info.name);
}

// Loads the module and says hello; false (with the fatal answer sent) when
// there is none to serve.
bool Start(const std::vector<std::string> &args, HostSession *session, AnswerStream *answers,
           int *code) {
    std::string path, error;
    *code = 2;
    std::vector<std::string> rest = args;
    if (rest.size() >= 2 && rest[0] == "--threads") {
        // How many threads the filter's pools get: a front end that runs
        // several hosts at once shares the processors out among them.
        int64_t threads = 0;
        if (!ParseIntegers(rest[1], &threads, 1) || threads < 1 || threads > 16) {
            SendRecord(answers, "fatal", "--threads takes a number from 1 to 16, not " + rest[1]);
            return false;
        }
        PISetThreadCount((int32_t)threads);
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (rest.size() > 1 || (!rest.empty() && rest[0].rfind("--", 0) == 0)) {
        SendRecord(answers, "fatal", "usage: waverhost serve [--threads N] [FOLDER-OR-MODULE]");
        return false;
    }
    *code = 1;
    if (!FindFilterModule(rest.empty() ? DefaultPluginFolder() : rest[0], &path, &error) ||
        !BeginSession(path, WaverTraits(), session, &error)) {
        SendRecord(answers, "fatal", error);
        return false;
    }
    SendRecord(answers, "hello", HelloText(*session));
    return true;
}

}  // namespace

int RunServeCommand(const std::vector<std::string> &args, std::ostream &) {
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    inbox->answers.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    HostSession session;
    int code = 0;
    if (!Start(args, &session, &inbox->answers, &code))
        return code;
    InstallInterruptHandler();
    inbox->mainDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread(ReadRecords, inbox).detach();
    const Answers sink = {SendRecord, &inbox->answers, AwaitRows, inbox.get()};
    Item item;
    while (NextItem(inbox.get(), &item)) {
        if (item.error.empty())
            ServeJob(&session, item.job, sink);
        else
            sink.Send("failed", "1 " + item.error);
    }
    EndSession(&session);
    // The event stays open: the reader may still wait on it.
    SetEvent(inbox->mainDone);
    std::lock_guard<std::mutex> hold(inbox->lock);
    return inbox->endCode;
}
