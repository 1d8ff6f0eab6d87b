#include "serve/Intake.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "Records.h"
#include "run/Interrupt.h"
#include "win32/Text.h"
#include "win32/Thread.h"

namespace {

// How long the end of the input may take to end the process before it is
// ended by force (a run that does not reach its next band, an open dialog).
const DWORD kEndWaitMs = 900;

void QueueJob(Inbox *inbox, QueuedJob job) {
    std::lock_guard<std::mutex> hold(inbox->lock);
    inbox->queued.push_back(std::move(job));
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
        QueueJob(inbox, QueuedJob{in->job, in->error.empty() ? error : in->error});
        *in = Incoming();
    }
}

void ReadRecords(void *context) {
    const std::shared_ptr<Inbox> inbox = std::move(*(std::shared_ptr<Inbox> *)context);
    delete (std::shared_ptr<Inbox> *)context;
    HANDLE input = inbox->input;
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

}  // namespace

void SendRecord(void *context, const std::string &key, const std::string &value) {
    AnswerStream *stream = (AnswerStream *)context;
    const std::string bytes = FormatRecord(key, value);
    std::lock_guard<std::mutex> hold(stream->lock);
    for (size_t sent = 0; sent < bytes.size();) {
        DWORD n = 0;
        if (!WriteFile(stream->handle, bytes.data() + sent, (DWORD)(bytes.size() - sent), &n,
                       nullptr) || n == 0)
            return;
        sent += n;
    }
}

bool TakeStandardStreams(HANDLE *input, HANDLE *output, std::string *error) {
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, input, 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, output, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        *error = "cannot take the pipes to the front end: " + SystemErrorText(GetLastError());
        return false;
    }
    fflush(stdout);
    const int nul = _open("NUL", _O_RDONLY | _O_BINARY);
    if (nul >= 0) {
        _dup2(nul, 0);
        _close(nul);
    }
    _dup2(2, 1);
    SetStdHandle(STD_INPUT_HANDLE, (HANDLE)_get_osfhandle(0));
    SetStdHandle(STD_OUTPUT_HANDLE, (HANDLE)_get_osfhandle(1));
    return true;
}

bool StartIntake(const std::shared_ptr<Inbox> &inbox, std::string *error) {
    inbox->mainDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!inbox->mainDone) {
        *error = "cannot create the reader's event: " + SystemErrorText(GetLastError());
        return false;
    }
    // The reader's own share of the inbox, which it takes over.
    std::shared_ptr<Inbox> *share = new std::shared_ptr<Inbox>(inbox);
    if (StartDetachedThread(ReadRecords, share, error))
        return true;
    delete share;
    return false;
}

bool NextJob(Inbox *inbox, QueuedJob *job) {
    std::unique_lock<std::mutex> hold(inbox->lock);
    inbox->running = false;
    inbox->ready.wait(hold, [&] { return inbox->ended || inbox->quit || !inbox->queued.empty(); });
    if (inbox->ended || inbox->queued.empty())
        return false;
    *job = std::move(inbox->queued.front());
    inbox->queued.pop_front();
    inbox->running = true;
    if (inbox->abortedThrough > inbox->started++)
        InterruptRun();
    else
        ClearInterrupt();
    return true;
}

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

int FinishServing(Inbox *inbox) {
    // The event stays open: the reader may still wait on it.
    SetEvent(inbox->mainDone);
    std::lock_guard<std::mutex> hold(inbox->lock);
    return inbox->endCode;
}
