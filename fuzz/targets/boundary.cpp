// The stream the Windows host reads from the front end, read as the host's
// reader reads it: records taken one by one from whatever bytes arrive, a
// job built from them until its "run".  Checked beyond the sanitizers:
//   - a record is taken only when complete, never past the bytes there are,
//     and a malformed one always says why;
//   - every record taken is written back by FormatRecord to the very bytes
//     it came from (one framing, no lenient second reading);
//   - a job accepted holds only what the host can map safely: sides of 1 to
//     32767, 1 to 4 channels, printable paths of bounded length, a selection
//     inside the image, the file sizes the host checks computed without
//     overflow;
//   - an accepted job crosses the boundary again unchanged (FormatJob, then
//     the same reading);
//   - the rows of "need" and "rows", and the row of "finished", lie inside
//     the image (the rows "need" says are written whole within the rows it
//     asks for) and have one spelling.
#include <string.h>

#include <string>

#include "../support/FuzzSupport.h"
#include "Job.h"
#include "Records.h"

namespace {

bool PathSafe(const std::string &path) {
    if (path.empty() || path.size() > kMaxMappingPath)
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

void CheckAccepted(const Job &job) {
    FUZZ_CHECK(job.width >= 1 && job.width <= kMaxSide && job.height >= 1 &&
                   job.height <= kMaxSide && job.channels >= 1 && job.channels <= 4,
               "a job with an image the filter cannot take");
    FUZZ_CHECK(PathSafe(job.source) && PathSafe(job.dest) && (job.mask.empty() || PathSafe(job.mask)),
               "a job with a path the host should not open");
    if (job.hasSelection)
        FUZZ_CHECK(job.selectX >= 0 && job.selectY >= 0 && job.selectWidth >= 1 &&
                       job.selectHeight >= 1 &&
                       (int64_t)job.selectX + job.selectWidth <= job.width &&
                       (int64_t)job.selectY + job.selectHeight <= job.height,
                   "a job with a selection outside its image");
    FUZZ_CHECK(ImageBytes(job) / job.channels / job.height == (uint64_t)job.width &&
                   MaskBytes(job) == (uint64_t)job.width * (uint64_t)job.height,
               "the file sizes of a job overflow");
    FUZZ_CHECK(job.abortAfterBands >= -1, "a negative band limit");
}

void RoundTrip(const Job &job) {
    const std::string sent = FormatJob(job);
    Job back;
    size_t at = 0;
    bool complete = false;
    std::string error;
    while (at < sent.size() && !complete) {
        Record r;
        size_t used = 0;
        FUZZ_CHECK(ParseRecord(sent.data() + at, sent.size() - at, &r, &used, &error) ==
                       kRecordComplete,
                   "a formatted job does not read back: " + error);
        at += used;
        FUZZ_CHECK(AddJobRecord(r, &back, &complete, &error), "a formatted job is refused: " + error);
    }
    FUZZ_CHECK(complete && at == sent.size(), "a formatted job does not end with its run");
    FUZZ_CHECK(FormatJob(back) == sent, "a job changes on its way across");
}

// Reads a whole stream; the jobs accepted are checked and sent round again.
void ReadStream(const char *data, size_t size, bool again) {
    size_t at = 0;
    Job job;
    while (at < size) {
        Record r;
        size_t used = 0;
        std::string error;
        const RecordParse p = ParseRecord(data + at, size - at, &r, &used, &error);
        if (p == kRecordIncomplete)
            return;
        if (p == kRecordMalformed) {
            FUZZ_CHECK(!error.empty(), "a malformed record without a reason");
            return;  // the host answers fatal: the stream is out of step
        }
        FUZZ_CHECK(used > 0 && used <= size - at, "a record taken past the bytes there are");
        FUZZ_CHECK(FormatRecord(r.key, r.value) == std::string(data + at, used),
                   "a record read differently from how it is written");
        at += used;
        if (r.key == "abort" || r.key == "quit")
            continue;
        bool complete = false;
        if (!AddJobRecord(r, &job, &complete, &error)) {
            FUZZ_CHECK(!error.empty() && IsPrintableUtf8(error), "a job refused without a reason");
            job = Job();  // the host answers failed and waits for the next job
            continue;
        }
        if (complete) {
            CheckAccepted(job);
            if (again)
                RoundTrip(job);
            job = Job();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    ReadStream((const char *)bytes, size, true);
    // The numbers the two processes send are read one way only: any text
    // ParseIntegers takes is the canonical decimal form of what it read.
    const std::string text((const char *)bytes, size < 64 ? size : 64);
    int64_t v = 0;
    if (ParseIntegers(text, &v, 1))
        FUZZ_CHECK(std::to_string(v) == text, "a number taken in a second spelling: " + text);
    // Rows asked for and handed over lie in the image, non-empty, and read
    // back as they were written.
    int32_t top = 0, bottom = 0;
    if (ParseRows(text, 1000, &top, &bottom))
        FUZZ_CHECK(top >= 0 && top < bottom && bottom <= 1000 && FormatRows(top, bottom) == text,
                   "rows outside the image, or in a second spelling: " + text);
    RowsNeeded need;
    if (ParseNeed(text, 1000, &need))
        FUZZ_CHECK(need.top >= 0 && need.top < need.bottom && need.bottom <= 1000 &&
                       (need.wholeTop == need.wholeBottom ||
                        (need.wholeTop >= need.top && need.wholeTop < need.wholeBottom &&
                         need.wholeBottom <= need.bottom)) &&
                       FormatNeed(need) == text,
                   "rows needed outside the image or the rows asked for, or in a second "
                   "spelling: " + text);
    int32_t row = -1;
    if (ParseFinished(text, 1000, &row))
        FUZZ_CHECK(row >= 0 && row <= 1000 && FormatFinished(row) == text,
                   "a finished row outside the image, or in a second spelling: " + text);
    return 0;
}
