// A single file through decoding, filtering and encoding at once.
//
// The decoder writes rows into the shared source as the library produces
// them; the host's requests for rows wait until they are there; the host
// says which destination rows the filter has finished with, and the
// encoder takes them as soon as they are, giving their pages back behind
// it.  So the command takes about as long as its slowest stage, and the
// shared files hold only the rows between the encoder and the decoder.
//
// Any stage that fails ends the others (through the row supply, on which
// every wait ends): the host is asked to stop, the encoder's file is
// dropped, and the first stage's reason is the file's.
#include "apply/FileJob.h"
#include "apply/Report.h"
#include "apply/Stages.h"
#include "base/Threads.h"
#include "base/Stop.h"

namespace {

// The encoder's side of the stream, on a thread of its own.
struct StreamEncoder {
    RowFeed feed;
    PendingFile file;
    std::string error;
    bool ok = false;
};

void Encode(const RunPlan &plan, RunReport &report, Span *span, FileWork &w, StreamEncoder &e) {
    e.ok = Timed(span, [&] { return EncodePending(plan, report, w, &e.feed, &e.file, &e.error); });
    if (!e.ok)
        FailRows(&w.rows, e.error);
}

// The file's outcome once every stage has ended: the filter's reason
// first, then the encoder's.
void Conclude(const RunPlan &plan, RunReport &report, FileWork &w, StreamEncoder &e) {
    if (w.error.empty() && !e.ok) {
        w.error = gStopRequested ? std::string(StopReason()) : e.error;
        w.exitCode = gStopRequested ? 3 : 1;
    }
    std::string error;
    if (w.error.empty() && !CommitOutput(plan, report, &e.file, &error)) {
        w.error = error;
        w.exitCode = 1;
    }
    if (!w.error.empty())
        DropFile(&e.file);
}

// Lets the files after the first be filtered, once the first is (or has
// failed): where its answer sets their settings, they wait for it.
struct OpenToOthersAtEnd {
    BatchAnswers &answers;
    bool first;
    ~OpenToOthersAtEnd() {
        if (first)
            OpenToOthers(answers);
    }
};

}  // namespace

void StreamFile(const RunPlan &plan, size_t i, DecodeSupply &supply, BatchAnswers &answers,
                RunReport &report, FilterHost &h, bool first) {
    OpenToOthersAtEnd opener{answers, first};
    // A batch's files run at once and report no steps: theirs would
    // overwrite each other's.  (Declared before the file's work, whose
    // decoder writes into it until the work ends.)
    Timings own;
    Timings &times = plan.batch ? own : report.timings;
    FileWork w;
    w.streamed = true;
    std::string hostError;
    if (!ReadyFile(plan, i, supply, w) || !StartStreamedDecode(plan, &times.decode, w)) {
        ReportFile(report, w);
        return;
    }
    // Wine has been starting since the run began; the greeting is taken
    // while the first rows are decoded.
    if (!AwaitHello(h, Say, &hostError)) {
        h.ready = false;
        w.error = gStopRequested ? std::string(StopReason()) : hostError;
        w.exitCode = gStopRequested ? 3 : 1;
        FailRows(&w.rows, w.error);
        ReportFile(report, w);
        return;
    }
    if (first) {
        report.timings.hostHello = h.helloAt;
        report.timings.hostKept = h.kept;
        report.timings.hostReplaced = h.keptReplaced;
    }
    StreamEncoder e;
    RowSupply *rows = &w.rows;
    e.feed.awaitRows = [rows](int end, std::string *why) {
        return AwaitFinishedRows(rows, end, why);
    };
    // The output's bytes start on their way to disk as the rows go.
    PendingFile *file = &e.file;
    e.feed.doneWithRows = [rows, file](int end) {
        GiveBackRows(rows, end);
        WriteBackAhead(file);
    };
    std::thread encoder;
    std::string error;
    if (!StartThread("an encoder", [&] { Encode(plan, report, &times.encode, w, e); }, &encoder,
                     &error)) {
        w.error = error;
        FailRows(&w.rows, error);
        ReportFile(report, w);
        return;
    }
    if (!first)
        AwaitOthersMayStart(answers);
    if (gStopRequested) {
        w.error = StopReason();
        w.exitCode = 3;
    } else {
        FilterFile(plan, answers, report, h, w, &hostError);
    }
    if (!w.error.empty())
        FailRows(&w.rows, w.error);
    encoder.join();
    w.decoder.join();
    Conclude(plan, report, w, e);
    ReportFile(report, w);
}
