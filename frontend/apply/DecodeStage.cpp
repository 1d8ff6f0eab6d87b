#include <malloc.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Job.h"
#include "apply/OutputPlan.h"
#include "apply/Report.h"
#include "apply/Stages.h"
#include "host/PixelRoom.h"
#include "base/Stop.h"
#include "base/Threads.h"
#include "files/Files.h"

namespace {

// An input must be a regular file: a folder or a device is said to be one
// (before its output's name is judged), and a FIFO is never waited on.
bool CheckInputKind(const std::string &input, std::string *error) {
    struct stat st;
    if (stat(input.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return true;  // a missing input gets the image reader's message
    *error = Shown(input) + ": is " + KindOf(st.st_mode) + ", not an image file";
    return false;
}

// The input and the mask opened, and checked against the limits and the
// selection before any pixel is decoded.
bool OpenInputs(const ApplyOptions &o, FileWork &w, std::string *error) {
    if (!OpenImage(w.input, "", &w.image, error))
        return false;
    const int32_t width = w.image.width, height = w.image.height;
    if (!CheckImageSize(width, height, error)) {
        *error = Shown(w.input) + ": " + *error;
        return false;
    }
    if (!o.mask.empty()) {
        InputImage raw;
        if (!OpenImage(o.mask, "the mask", &raw, error) || !MaskLevels(raw, &w.mask, error))
            return false;
        if (!w.mask.note.empty())
            w.image.note += (w.image.note.empty() ? "" : "; ") + w.mask.note;
        if (raw.width != width || raw.height != height) {
            *error = "the mask " + Shown(o.mask) + " is " + std::to_string(raw.width) + " x " +
                     std::to_string(raw.height) + " pixels but the image " + Shown(w.input) + " is " +
                     std::to_string(width) + " x " + std::to_string(height);
            return false;
        }
    }
    if (o.hasSelection &&
        !RectangleWithin(o.selectX, o.selectY, o.selectWidth, o.selectHeight, width, height)) {
        *error = "the selection (x " + std::to_string(o.selectX) + ", y " + std::to_string(o.selectY) +
                 ", " + std::to_string(o.selectWidth) + " x " + std::to_string(o.selectHeight) +
                 ") reaches outside the " + std::to_string(width) + " x " + std::to_string(height) +
                 " image " + Shown(w.input);
        w.commandFault = true;
        return false;
    }
    return true;
}

// Reserves the room the file's pixels will take in the shared folder at
// their peak (PeakPixelBytes: a batch's source and destination whole; a
// file whose rows go to the host as asked for, the rows its files hold at
// once), judged from its declared size before a byte of it is decoded.  A
// file that cannot fit even alone is refused; one that fits once other
// files in flight are done waits for them.
bool ReserveRoom(const ApplyOptions &o, bool wholeFiles, PixelBudget &budget, FileWork &w,
                 std::string *error) {
    PixelLayout layout;
    layout.width = w.image.width;
    layout.height = w.image.height;
    layout.bands = w.image.bands;
    layout.mask = !o.mask.empty();
    layout.wholeFiles = wholeFiles;
    layout.destWhole = !w.streamed || !EncoderGivesRowsBack(w.image, w.suffix, o.compression);
    layout.areaTop = o.hasSelection ? o.selectY : 0;
    layout.areaBottom = o.hasSelection ? o.selectY + o.selectHeight : w.image.height;
    const uint64_t need = PeakPixelBytes(layout);
    std::unique_lock<std::mutex> hold(budget.lock);
    if (!budget.measured) {
        bool inMemory = false;
        budget.capacity = RoomForPixels(&inMemory);
        budget.measured = true;
    }
    if (need > budget.capacity) {
        *error = Shown(w.input) + ": not enough room in the shared folder " +
                 Shown(SharedFolder()) + " for its " + std::to_string(w.image.width) + " x " +
                 std::to_string(w.image.height) + " pixels: they need " + SizeText(need) +
                 ", and it has room for " + SizeText(budget.capacity) + " with the memory free";
        return false;
    }
    while (budget.inFlight > 0 && budget.inFlight + need > budget.capacity && !gStopRequested)
        budget.freed.wait_for(hold, std::chrono::milliseconds(100));
    if (gStopRequested) {
        *error = StopReason();
        return false;
    }
    budget.inFlight += need;
    w.budget = &budget;
    w.reserved = need;
    return true;
}

// Decodes the image into the shared source, makes the destination, and
// decodes the mask.
bool DecodeShared(bool batch, bool hasMask, SharedPool *pool, ProgressBar *bar, FileWork &w,
                  std::string *error) {
    const uint64_t bytes = (uint64_t)w.image.width * w.image.height * w.image.bands;
    w.pool = batch ? pool : nullptr;
    if (!TakeSharedImage(w.pool, bytes, "source", &w.source, error))
        return false;
    const ProgressFn progress = [bar, hasMask](double f) {
        ShowProgress(bar, kStageDecode, hasMask ? f * 0.8 : f);
    };
    if (!DecodeInto(w.image, w.source.pixels, gStopRequested,
                    batch ? ProgressFn() : progress, error))
        return false;
    // The destination is made once the decoder has let go of its buffers
    // and of the file it read, so that the two never add up.
    DropPixels(&w.image);
    // What the decoder freed stays with the process unless handed back.  A
    // batch keeps it for the next file's decoder instead: handing it back
    // costs every thread of the process a flush of its address cache.
    if (!batch)
        malloc_trim(0);
    // It starts as a copy of the source, into which the host writes the
    // filtered area.  A batch keeps its files' pages from file to file, and
    // its filter stages, which have time to spare, make the copy
    // (FilterFile).  A single file's rows are copied as the filter asks
    // for them, and reserved as they are (RowSupply).
    if (batch ? !TakeSharedImage(w.pool, bytes, "dest", &w.dest, error)
                  : !CreateSharedImage(bytes, "dest", &w.dest, error, false))
        return false;
    if (!batch) {
        w.rowsOnRequest = true;
        BeginRowSupply(&w.rows, &w.source, &w.dest, (size_t)w.image.width * w.image.bands,
                       w.image.height, w.image.height);
        FileWork *work = &w;
        // Rows given back are decoded again from the file opened at the
        // start, never from whatever its name points at by then.
        w.rows.decodeAgain = [work](int32_t first, int32_t end, std::string *why) {
            InputImage again;
            const bool ok = ReopenImage(work->image, &again, why) &&
                            DecodeRows(again, work->source.pixels, first, end, gStopRequested,
                                       nullptr, why);
            return ok;
        };
    }
    if (!hasMask)
        return true;
    const bool ok =
        CreateSharedImage((uint64_t)w.image.width * w.image.height, "mask", &w.maskPixels, error) &&
        DecodeInto(w.mask, w.maskPixels.pixels, gStopRequested, nullptr, error);
    w.mask = InputImage();
    return ok;
}

}  // namespace

void RunDestWriter(DestWriter *writer) {
    std::unique_lock<std::mutex> hold(writer->lock);
    for (;;) {
        writer->changed.wait(hold, [&] { return writer->pending || writer->quit; });
        if (!writer->pending)
            return;
        hold.unlock();
        const int failed =
            WriteRows(writer->rows, *writer->file, writer->at, writer->data, writer->bytes);
        hold.lock();
        writer->result = failed;
        writer->pending = false;
        writer->changed.notify_all();
    }
}

void EndDestWriter(DestWriter *writer) {
    {
        std::lock_guard<std::mutex> hold(writer->lock);
        writer->quit = true;
    }
    writer->changed.notify_all();
}

namespace {

// Writes the bytes into `a` here and into `b` on the writer's thread (or
// here too without one); 0, or the errno of the first failure.
int WriteBoth(DestWriter *writer, const SharedImage &a, const SharedImage &b, uint64_t at,
              const uint8_t *data, size_t bytes) {
    if (!writer->running) {
        const int failed = WriteRows(writer->rows, a, at, data, bytes);
        return failed != 0 ? failed : WriteRows(writer->rows, b, at, data, bytes);
    }
    {
        std::lock_guard<std::mutex> hold(writer->lock);
        writer->file = &b;
        writer->at = at;
        writer->data = data;
        writer->bytes = bytes;
        writer->pending = true;
    }
    writer->changed.notify_all();
    const int failed = WriteRows(writer->rows, a, at, data, bytes);
    std::unique_lock<std::mutex> hold(writer->lock);
    writer->changed.wait(hold, [&] { return !writer->pending; });
    return failed != 0 ? failed : writer->result;
}


// The decoder of a streamed file, on a thread of its own: every row into
// the source file as the library produces it, each strip made known to the
// row supply, which the host's requests wait on.  It stops at a stop
// request or once the run has failed.
void DecodeStreamed(FileWork *w, Span *span, DestWriter *writer) {
    RowSupply *rows = &w->rows;
    const SharedImage *source = &w->source, *dest = &w->dest;
    const size_t rowBytes = (size_t)w->decoding.width * w->decoding.bands;
    const StripSink sink = [rows, source, dest, rowBytes, writer](int32_t top, int32_t n,
                                                                  const uint8_t *data,
                                                                  std::string *error) {
        bool destToo = false;
        if (!AwaitRoomToDecode(rows, top + n, &destToo, error))
            return false;
        // Into the source, and once the filter has begun the destination,
        // which starts as its copy (the filter cannot ask for the rows
        // before they are decoded, so it never finds them overwritten).
        const uint64_t at = (uint64_t)top * rowBytes;
        const size_t bytes = (size_t)n * rowBytes;
        const int failed = destToo ? WriteBoth(writer, *source, *dest, at, data, bytes)
                                   : WriteRows(rows, *source, at, data, bytes);
        if (failed != 0) {
            *error = "not enough room in the shared folder for the image's rows: " +
                     SystemReason(failed);
            return false;
        }
        RowsDecoded(rows, top + n, destToo);
        return true;
    };
    std::string error;
    if (!DecodeToSink(w->decoding, gStopRequested, sink, &error))
        DecodeFailed(rows, FailedOrStopped(error).message);
    // The decoder's buffers and the file it may have mapped go at once.
    w->decoding = InputImage();
    malloc_trim(0);
    span->end = Now();
}

// Makes a streamed file's shared files and starts its decoder.  The source
// takes its pages as rows are decoded, the destination as the filter asks
// for rows; the mask is decoded first, whole (the filter needs it from the
// first row on, and it is a third of the image at most).
bool BeginStreamedDecode(bool hasMask, FileWork &w, Span *span, DestWriter *writer,
                         std::thread *decoder, std::string *error) {
    const uint64_t bytes = (uint64_t)w.image.width * w.image.height * w.image.bands;
    if (!CreateSharedImage(bytes, "source", &w.source, error, false) ||
        !CreateSharedImage(bytes, "dest", &w.dest, error, false))
        return false;
    if (hasMask) {
        const bool ok = CreateSharedImage((uint64_t)w.image.width * w.image.height, "mask",
                                          &w.maskPixels, error) &&
                        DecodeInto(w.mask, w.maskPixels.pixels, gStopRequested, nullptr, error);
        w.mask = InputImage();
        if (!ok)
            return false;
    }
    w.streamed = w.rowsOnRequest = true;
    BeginRowSupply(&w.rows, &w.source, &w.dest, (size_t)w.image.width * w.image.bands,
                   w.image.height, 0);
    w.rows.stop = &gStopRequested;
    FileWork *work = &w;
    w.rows.decodeAgain = [work](int32_t first, int32_t end, std::string *why) {
        InputImage again;
        return ReopenImage(work->image, &again, why) &&
               DecodeRows(again, work->source.pixels, first, end, gStopRequested, nullptr, why);
    };
    // The decoder holds the pixels' image; the file's work keeps what the
    // encoder needs of it.
    w.decoding = w.image;
    DropPixels(&w.image);
    return StartThread("a decoder", [work, span, writer] { DecodeStreamed(work, span, writer); },
                       decoder, error);
}

}  // namespace

bool ReadyFile(const RunPlan &plan, size_t i, DecodeSupply &supply, FileWork &w) {
    w.input = plan.o.inputs[i];
    w.output = plan.outputs[i];
    std::string error;
    if (gStopRequested) {
        SetOutcome(w, Stopped());
    } else if (!plan.sharedOutput[i].empty()) {
        w.error = plan.sharedOutput[i];
        w.outputIsAnother = true;
    } else if (!CheckInputKind(w.input, &error)) {
        w.error = error;
    } else if (!CheckOutput(plan, w.output, &w.suffix, &error) ||
               !OpenInputs(plan.o, w, &error) ||
               !CheckOutputSize(w.suffix, w.image.width, w.image.height, w.output, &error) ||
               !ReserveRoom(plan.o, plan.batch && !w.streamed, supply.budget, w, &error)) {
        SetOutcome(w, gStopRequested ? Stopped()
                      : Outcome{w.commandFault && !plan.batch ? 2 : 1, error});
    }
    return w.error.empty();
}

bool StartStreamedDecode(const RunPlan &plan, Span *span, FileWork &w, DestWriter *writer,
                         std::thread *decoder) {
    std::string error;
    span->start = Now();
    if (BeginStreamedDecode(!plan.o.mask.empty(), w, span, writer, decoder, &error)) {
        if (!w.image.note.empty())
            w.notes.push_back(w.image.note);
        return true;
    }
    SetOutcome(w, FailedOrStopped(error));
    return false;
}

void DecodeStage(const RunPlan &plan, DecodeSupply &supply, RunReport &report, FileQueue &out) {
    for (;;) {
        const size_t i = supply.nextInput++;
        if (i >= plan.o.inputs.size()) {
            // Freeing the idle files' memory takes a while: it is done
            // while the last files are filtered and encoded.  So is the
            // memory the decoders' buffers left in the allocator, which a
            // batch keeps from file to file: left to the process's exit,
            // handing it back took 0.06-0.07 s after a 60-photo batch's
            // last file (measured: 0.10 s from exit to its end, 0.035 s
            // with this).
            if (plan.batch) {
                CloseSharedPool(&supply.pool);
                malloc_trim(0);
            }
            break;
        }
        // A batch stops after the files already under way; a single file
        // still says that it was not written.
        if (gStopRequested && plan.batch)
            break;
        std::unique_ptr<FileWork> w(new FileWork());
        std::string error;
        Span decoding;
        if (ReadyFile(plan, i, supply, *w) && !Timed(&decoding, [&] {
                return DecodeShared(plan.batch, !plan.o.mask.empty(), &supply.pool, &report.bar,
                                    *w, &error);
            })) {
            SetOutcome(*w, FailedOrStopped(error));
        } else if (w->error.empty() && !w->image.note.empty()) {
            w->notes.push_back(w->image.note);
        }
        if (!plan.batch)
            report.timings.decode = decoding;
        out.Put(std::move(w));
    }
    out.Close();
}
