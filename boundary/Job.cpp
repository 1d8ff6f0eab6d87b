/*
 * Carries a filter run between two processes as text records and reads the answers that come back.
 * FormatJob writes a job out. On the receiving side AddJobRecord takes one record at a time:
 * Receive refuses unknown and repeated keys, TakeField checks and stores the value, and "run" has
 * CheckJob test what depends on several records, which may arrive in any order. The functions
 * after that serve the client's early checks and the short values of progress, rows, need,
 * finished, done and failed. Numbers are checked as 64-bit integers before they are narrowed into
 * 32-bit fields.
 */
#include "Job.h"

#include "TextRules.h"

namespace {

// A path of a mapping file: printable, without NUL or control characters,
// not too long.  The host opens it, so nothing else may ride along.
bool ValidPath(const std::string &path) {
    if (path.empty() || path.size() > kMaxMappingPath)
        return false;
    // The char must be unsigned: where plain char is signed, the bytes of a non-ASCII name (0x80
    // and up) would be negative, fall below 0x20 and be refused.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// TakeField returns the result as the record's validity too, so "0" is refused rather than read as
// off. A switch that is off is simply not sent.
bool Switch(const std::string &value) { return value == "1"; }

// 1 to kMaxJobIdChars of 0-9 and a-f: a word of its own in an answer.
bool ValidJobId(const std::string &id) {
    if (id.empty() || id.size() > kMaxJobIdChars)
        return false;
    // Capitals are refused. As no space can occur in an id, the first space after it in an answer
    // is where it ends.
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The answer's value after the job's id and a space; false when it does
// not begin with them.
bool TakeJobId(const std::string &value, const std::string &id, std::string *rest) {
    // A job without an id gets its answers unprefixed, so the whole value is passed on.
    if (id.empty()) {
        *rest = value;
        return true;
    }
    // The length test comes first, so that value[id.size()] exists when it is read. With the id
    // "a1", "a1 5" leaves "5", while "a1" and "a12 5" are refused.
    if (value.size() <= id.size() || value.compare(0, id.size(), id) != 0 || value[id.size()] != ' ')
        return false;
    *rest = value.substr(id.size() + 1);
    return true;
}

// The keys of a job, in the order of their bits in Job::received.
const char *const kJobKeys[] = {"image",  "source",        "dest",     "mask",   "select",
                                "script", "script-name",   "points",   "edge",   "settings",
                                "settings-name", "dialog", "record", "progress",
                                "abort-after-bands", "rows-on-request", "id"};

// Marks the record's key as received; false for an unknown or repeated key.
bool Receive(const Record &record, Job *job, std::string *error) {
    // The index of the key is its bit, so the table may grow to 32 keys before the mask must
    // widen. A key added here also needs its own branch in TakeField, or its value is read as a
    // band count.
    for (size_t i = 0; i < sizeof kJobKeys / sizeof kJobKeys[0]; ++i) {
        if (record.key != kJobKeys[i])
            continue;
        // "source" has index 1 and so bit value 2; a second "source" finds that bit set.
        if (job->received & (1u << i)) {
            *error = "the job names \"" + record.key + "\" twice";
            return false;
        }
        job->received |= 1u << i;
        return true;
    }
    *error = "the job has an unknown record \"" + record.key + "\"";
    return false;
}

bool TakeImage(const std::string &v, Job *job) {
    int64_t n[3];
    // The bounds are tested on the 64-bit numbers, so the casts below cannot cut a large one down
    // to one that looks valid.
    if (!ParseIntegers(v, n, 3) || n[0] < 1 || n[0] > kMaxSide || n[1] < 1 || n[1] > kMaxSide ||
        n[2] < 1 || n[2] > 4)
        return false;
    job->width = (int32_t)n[0];
    job->height = (int32_t)n[1];
    job->channels = (int32_t)n[2];
    return true;
}

bool TakeSelection(const std::string &v, Job *job) {
    int64_t n[4];
    // Only the general limits can be tested here, as the image record may not have come yet.
    // CheckJob compares the rectangle with the image.
    if (!ParseIntegers(v, n, 4) || !RectangleFitsLimits(n[0], n[1], n[2], n[3]))
        return false;
    job->hasSelection = true;
    job->selectX = (int32_t)n[0];
    job->selectY = (int32_t)n[1];
    job->selectWidth = (int32_t)n[2];
    job->selectHeight = (int32_t)n[3];
    return true;
}

// The points: the whole curve, by the rules a user's curve follows.
bool TakePoints(const std::string &v, Job *job) {
    CurveSettings parsed;
    std::string ignored;
    // An empty text is refused here because ParseCurveSettings takes it to mean that no points
    // were given, and succeeds.
    if (v.empty() || !ParseCurveSettings(v, "", &parsed, &ignored, kJobRecordNames))
        return false;
    // Only the curve is copied. ParseCurveSettings resets the whole of its result, so parsing
    // straight into job->curve would lose an edge record taken earlier.
    job->curve.curve = parsed.curve;
    return true;
}

// Sets the field of one record (its key is known and new); false when the
// value is not valid for it.
bool TakeField(const Record &r, Job *job) {
    const std::string &k = r.key, &v = r.value;
    std::string ignored;  // the record's own message says which is not valid
    if (k == "image") return TakeImage(v, job);
    // The paths and the id are stored before they are tested, so a job for which this returned
    // false may hold a refused value and must not be run.
    if (k == "source") return ValidPath(job->source = v);
    if (k == "dest") return ValidPath(job->dest = v);
    if (k == "mask") return ValidPath(job->mask = v);
    if (k == "select") return TakeSelection(v, job);
    if (k == "script") return job->hasScript = true, job->script = v, true;
    if (k == "script-name") return job->scriptName = v, true;
    if (k == "points") return TakePoints(v, job);
    // The flag is the result of the parse, so it is set exactly when the edge is valid.
    if (k == "edge") return job->curve.hasEdge = ParseEdgeText(v, &job->curve.edge, &ignored);
    if (k == "settings") return job->hasSettings = true, job->settings = v, true;
    if (k == "settings-name") return job->settingsName = v, true;
    if (k == "dialog") return job->dialog = Switch(v);
    if (k == "record") return job->record = Switch(v);
    if (k == "progress") return job->progress = Switch(v);
    if (k == "rows-on-request") return job->rowsOnRequest = Switch(v);
    if (k == "id") return ValidJobId(job->id = v);
    // Whatever key is left ends up here, which is why Receive must have refused unknown keys
    // first. 0 is a valid count; the default of -1 means the record was not sent.
    int64_t n = 0;  // abort-after-bands
    if (!ParseIntegers(v, &n, 1) || n < 0 || n > 1000000)
        return false;
    job->abortAfterBands = (int32_t)n;
    return true;
}

}  // namespace

// Stores the numbers as they are; the caller checks them, for instance with CheckImageSize.
void SetJobImage(int32_t width, int32_t height, int32_t channels, Job *job) {
    job->width = width;
    job->height = height;
    job->channels = channels;
}

// Setting the flag is what makes FormatJob write the selection and CheckJob test it.
void SetJobSelection(int32_t x, int32_t y, int32_t width, int32_t height, Job *job) {
    job->hasSelection = true;
    job->selectX = x;
    job->selectY = y;
    job->selectWidth = width;
    job->selectHeight = height;
}

// Optional parts are left out when not set, because the receiver's defaults stand for absence and
// it refuses an empty mask or id. `received` belongs to the receiving side and is not written.
std::string FormatJob(const Job &job) {
    std::string s = FormatRecord("image", std::to_string(job.width) + " " +
                                              std::to_string(job.height) + " " +
                                              std::to_string(job.channels));
    if (!job.id.empty())
        s += FormatRecord("id", job.id);
    s += FormatRecord("source", job.source);
    s += FormatRecord("dest", job.dest);
    if (!job.mask.empty())
        s += FormatRecord("mask", job.mask);
    if (job.hasSelection)
        s += FormatRecord("select", std::to_string(job.selectX) + " " + std::to_string(job.selectY) +
                                        " " + std::to_string(job.selectWidth) + " " +
                                        std::to_string(job.selectHeight));
    if (job.hasScript) {
        s += FormatRecord("script", job.script);
        s += FormatRecord("script-name", job.scriptName);
    }
    if (job.curve.curve.hasPoints)
        s += FormatRecord("points", FormatPointsText(job.curve.curve.points));
    if (job.curve.hasEdge)
        s += FormatRecord("edge", EdgeText(job.curve.edge));
    if (job.hasSettings) {
        s += FormatRecord("settings", job.settings);
        s += FormatRecord("settings-name", job.settingsName);
    }
    if (job.dialog)
        s += FormatRecord("dialog", "1");
    if (job.record)
        s += FormatRecord("record", "1");
    if (job.progress)
        s += FormatRecord("progress", "1");
    if (job.abortAfterBands >= 0)
        s += FormatRecord("abort-after-bands", std::to_string(job.abortAfterBands));
    if (job.rowsOnRequest)
        s += FormatRecord("rows-on-request", "1");
    return s + FormatRecord("run", "");
}

bool AddJobRecord(const Record &record, Job *job, bool *complete, std::string *error) {
    *complete = false;
    error->clear();
    // "run" is handled before Receive, whose table does not list it.
    if (record.key == "run") {
        if (!record.value.empty()) {
            *error = "the job's \"run\" record is not empty";
            return false;
        }
        *complete = true;
        // *complete is already true even if this check fails, so the caller must look at the
        // return value before it starts the run.
        return CheckJob(*job, error);
    }
    if (!Receive(record, job, error))
        return false;
    if (!TakeField(record, job)) {
        *error = "the job's \"" + record.key + "\" record is not valid";
        return false;
    }
    return true;
}

bool CheckJob(const Job &job, std::string *error) {
    // The fields start at 0 and TakeImage accepts nothing below 1, so a value below 1 means that
    // no image record came.
    if (job.width < 1 || job.height < 1 || job.channels < 1) {
        *error = "the job names no image";
        return false;
    }
    if (job.source.empty() || job.dest.empty()) {
        *error = "the job names no source or destination file";
        return false;
    }
    if (job.hasSelection && !RectangleWithin(job.selectX, job.selectY, job.selectWidth,
                                             job.selectHeight, job.width, job.height)) {
        *error = "the job's selection reaches outside the image";
        return false;
    }
    return true;
}

// The message starts with "is" so that the caller can put a name before it: a width of 32768 gives
// "is 32768 x 10 pixels; ...". *error is left alone on success.
bool CheckImageSize(int64_t width, int64_t height, std::string *error) {
    if (width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide)
        return true;
    *error = "is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
             std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide) + " can be filtered";
    return false;
}

bool ParseSelection(const std::string &text, int32_t rect[4], std::string *error) {
    int64_t n[4] = {};
    size_t start = 0;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        // The fourth number runs to the end of the text, so anything extra is parsed with it
        // instead of being dropped. For "10,20,300,200" the pieces end at 2, 5, 9 and 13.
        const size_t comma = i < 3 ? text.find(',', start) : text.size();
        // The test for a missing comma must come first: it keeps substr from running with a
        // meaningless length, and ends the loop before the wrapped-around start is used.
        ok = comma != std::string::npos && ParseIntegers(text.substr(start, comma - start), &n[i], 1);
        start = comma + 1;
    }
    if (!ok || !RectangleFitsLimits(n[0], n[1], n[2], n[3])) {
        *error = "--select wants X,Y,W,H: a rectangle's left, top, width and height in pixels, "
                 "whole numbers with X + W and Y + H at most " + std::to_string(kMaxSide) +
                 " and W, H at least 1, not \"" + ShownText(text) + "\"";
        return false;
    }
    // rect is written only once all four numbers have passed.
    for (int i = 0; i < 4; ++i)
        rect[i] = (int32_t)n[i];
    return true;
}

// Points and an edge may be given together, and giving nothing at all is accepted too.
bool CheckSettingsSources(bool hasScript, bool hasPoints, bool hasEdge,
                          const SettingsSourceNames &names, std::string *error) {
    if (!hasScript || (!hasPoints && !hasEdge))
        return true;
    *error = std::string(names.script) + " cannot be combined with " + names.points + " or " +
             names.edge;
    return false;
}

// Each factor is widened before multiplying: 32767 x 32767 x 4 is 4294705156, more than int32_t
// holds. Negative sizes would turn into huge ones, so the job must have been checked.
uint64_t ImageBytes(const Job &job) {
    return (uint64_t)job.width * (uint64_t)job.height * (uint64_t)job.channels;
}

uint64_t MaskBytes(const Job &job) { return (uint64_t)job.width * (uint64_t)job.height; }

// A total of 0 is accepted and DONE is not compared with it, so a caller working out a fraction
// must allow for both.
bool ParseProgress(const std::string &value, int64_t *done, int64_t *total) {
    int64_t n[2];
    if (!ParseIntegers(value, n, 2) || n[0] < 0 || n[1] < 0 || n[1] > kMaxSide)
        return false;
    *done = n[0];
    *total = n[1];
    return true;
}

// BOTTOM is exclusive. With a height of 100, "0 100" is the whole image, while "40 40" (empty) and
// "90 101" are refused.
bool ParseRows(const std::string &value, int32_t height, int32_t *top, int32_t *bottom) {
    int64_t n[2];
    if (!ParseIntegers(value, n, 2) || n[0] < 0 || n[0] >= n[1] || n[1] > height)
        return false;
    *top = (int32_t)n[0];
    *bottom = (int32_t)n[1];
    return true;
}

std::string FormatRows(int32_t top, int32_t bottom) {
    return std::to_string(top) + " " + std::to_string(bottom);
}

bool ParseNeed(const std::string &value, int32_t height, RowsNeeded *rows) {
    int64_t n[4];
    RowsNeeded r;
    // The four-number form is tried first; only then do n[2] and n[3] mean anything. "0 100 20 60"
    // asks for rows 0 to 99, of which 20 to 59 will be written whole. With "0 100" the whole range
    // stays 0, 0, meaning none.
    if (ParseIntegers(value, n, 4)) {
        if (n[2] < n[0] || n[2] >= n[3] || n[3] > n[1])
            return false;
        r.wholeTop = (int32_t)n[2];
        r.wholeBottom = (int32_t)n[3];
    } else if (!ParseIntegers(value, n, 2)) {
        return false;
    }
    // Checked for both forms. The result is built in a local, so a refused value leaves *rows
    // unchanged.
    if (n[0] < 0 || n[0] >= n[1] || n[1] > height)
        return false;
    r.top = (int32_t)n[0];
    r.bottom = (int32_t)n[1];
    *rows = r;
    return true;
}

std::string FormatNeed(const RowsNeeded &rows) {
    std::string text = FormatRows(rows.top, rows.bottom);
    // An empty range has to be left out, not written as "0 0", because ParseNeed refuses four
    // numbers whose inner range is empty.
    if (rows.wholeTop < rows.wholeBottom)
        text += " " + FormatRows(rows.wholeTop, rows.wholeBottom);
    return text;
}

bool ParseFinished(const std::string &value, int32_t height, int32_t *row) {
    int64_t n = 0;
    // The height itself is allowed: it says that every row is finished.
    if (!ParseIntegers(value, &n, 1) || n < 0 || n > height)
        return false;
    *row = (int32_t)n;
    return true;
}

std::string FormatFinished(int32_t row) { return std::to_string(row); }

// *bands is handed to the parser before its sign is tested, so it may be used only after a true
// result.
bool ParseDone(const std::string &answer, const std::string &id, int64_t *bands) {
    std::string value;
    return TakeJobId(answer, id, &value) && ParseIntegers(value, bands, 1) && *bands >= 0;
}

bool ParseFailed(const std::string &answer, int *exitCode, std::string *message,
                 const std::string &id) {
    std::string value;
    // The id must come off first, or it would be taken for the exit code.
    if (!TakeJobId(answer, id, &value))
        return false;
    // Only the first space splits, so the message keeps its own: "3 stopped by user" gives 3 and
    // "stopped by user". The space is required even before an empty message, and a code of 0 is
    // refused, so a failure cannot be reported as success.
    const size_t space = value.find(' ');
    int64_t code = 0;
    if (space == std::string::npos || !ParseIntegers(value.substr(0, space), &code, 1) ||
        (code != 1 && code != 3))
        return false;
    *exitCode = (int)code;
    *message = value.substr(space + 1);
    return true;
}
