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
        SetOutcome(w, FailedOrStopped(e.error));
    }
    std::string error;
    if (w.error.empty() && !CommitOutput(plan, report, &e.file, &error)) {
        SetOutcome(w, Failed(error));
    }
    if (!w.error.empty())
        DropFile(&e.file);
}

// A streamed file and the threads that work on it: its decoder, the
// decoder's destination writer and its encoder, started here and joined in
// one place (Join, which the destructor runs too), on every path.  Whatever
// ends the file early, a failure or a stop, goes to the row supply first
// (FailRows), on which every wait of the decoder and the encoder ends; the
// writer ends once the decoder, its only client, has; and the row supply's
// own worker ends with the supply (EndRowSupply).
struct StreamedFile {
    FileWork w;
    StreamEncoder e;
    DestWriter writer;
    std::thread writerThread, decoder, encoder;

    ~StreamedFile() {
        if (decoder.joinable() || encoder.joinable())
            FailRows(&w.rows, w.error.empty() ? std::string("stopped") : w.error);
        Join();
    }

    // The decoder, on the file's shared files (and its writer beside it);
    // false with w.error set.
    bool StartDecoder(const RunPlan &plan, Span *span) {
        std::string why;
        writer.rows = &w.rows;
        // Without the writer's thread the decoder writes both files itself.
        writer.running = StartThread("a writer", [this] { RunDestWriter(&writer); },
                                     &writerThread, &why);
        return StartStreamedDecode(plan, span, w, &writer, &decoder);
    }

    // The encoder, taking the destination's rows as they are finished and
    // giving them back behind it; false with the reason.
    bool StartEncoder(const RunPlan &plan, RunReport &report, Span *span, std::string *error) {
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
        return StartThread("an encoder", [this, &plan, &report, span] {
            Encode(plan, report, span, w, e);
        }, &encoder, error);
    }

    // Waits for every thread of the file.  A file that failed says so to
    // the row supply first, so that none of them waits for the others.
    void Join() {
        if (!w.error.empty())
            FailRows(&w.rows, w.error);
        if (encoder.joinable())
            encoder.join();
        if (decoder.joinable())
            decoder.join();
        if (writerThread.joinable()) {
            EndDestWriter(&writer);
            writerThread.join();
        }
        EndRowSupply(&w.rows);
    }
};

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
    // overwrite each other's.  (Declared before the file, whose decoder
    // and encoder write into it until they are joined.)
    Timings own;
    Timings &times = plan.batch ? own : report.timings;
    StreamedFile f;
    FileWork &w = f.w;
    w.streamed = true;
    std::string hostError;
    if (!ReadyFile(plan, i, supply, w) || !f.StartDecoder(plan, &times.decode)) {
        f.Join();
        ReportFile(report, w);
        return;
    }
    // Wine has been starting since the run began; the greeting is taken
    // while the first rows are decoded.
    if (!AwaitHello(h, Say, &hostError)) {
        h.ready = false;
        SetOutcome(w, FailedOrStopped(hostError));
        f.Join();
        ReportFile(report, w);
        return;
    }
    if (first) {
        report.timings.hostHello = h.helloAt;
        report.timings.hostKept = h.kept;
        report.timings.hostReplaced = h.keptReplaced;
    }
    std::string error;
    if (!f.StartEncoder(plan, report, &times.encode, &error)) {
        w.error = error;
        f.Join();
        ReportFile(report, w);
        return;
    }
    if (!first)
        AwaitOthersMayStart(answers);
    if (gStopRequested) {
        SetOutcome(w, Stopped());
    } else {
        FilterFile(plan, answers, report, h, w, &hostError);
    }
    f.Join();
    Conclude(plan, report, w, f.e);
    ReportFile(report, w);
}
