#include "serve/ServeJob.h"

#include <windows.h>

#include <algorithm>

#include "win32/Text.h"

namespace {

// The job's files as mappings.  Each file's handle is closed once its
// mapping exists (the mapping keeps the file open), so the front end may
// remove the names as soon as the job is "opened".
struct JobFiles {
    MappedImage source, dest, mask;  // mask.mapping null without a mask
};

// Which file a handle is open on, to tell the job's files apart.
struct FileIdentity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileIdentity &o) const {
        return volume == o.volume && high == o.high && low == o.low;
    }
};

// Opens one of the job's files and maps it whole (no view yet).  Messages
// name the file by its role, never by the path, which is the front end's.
// `expected`: the file's bytes (ImageBytes or MaskBytes of the job).
bool MapJobFile(const std::string &path, const char *role, int32_t channels, uint64_t expected,
                bool writable, const Job &job, MappedImage *image, FileIdentity *identity,
                std::string *error) {
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(),
                              writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = std::string("cannot open the ") + role + " file: " + SystemErrorText(GetLastError());
        return false;
    }
    LARGE_INTEGER size = {};
    BY_HANDLE_FILE_INFORMATION info = {};
    bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    if (!ok) {
        *error = std::string("the ") + role + " file is not a plain file";
    } else if (!GetFileSizeEx(file, &size) || (uint64_t)size.QuadPart != expected) {
        *error = std::string("the ") + role + " file holds " + std::to_string(size.QuadPart) +
                 " bytes, not the " + std::to_string(expected) + " of " +
                 std::to_string(job.width) + " x " + std::to_string(job.height) + " x " +
                 std::to_string(channels);
        ok = false;
    }
    HANDLE mapping = nullptr;
    if (ok) {
        mapping = CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0,
                                     0, nullptr);
        if (!mapping)
            *error = std::string("cannot map the ") + role + " file: " +
                     SystemErrorText(GetLastError());
    }
    CloseHandle(file);
    if (!mapping)
        return false;
    *image = MappedImage{job.width, job.height, channels, mapping, writable};
    *identity = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

void CloseJobFiles(JobFiles *files) {
    for (MappedImage *image : {&files->source, &files->dest, &files->mask})
        if (image->mapping)
            CloseHandle(image->mapping);
    *files = JobFiles();
}

// Maps the source, the destination and the mask; false (with nothing left
// open) when a file is missing, of the wrong size, or the destination is
// also an input.
bool OpenJobFiles(const Job &job, JobFiles *files, std::string *error) {
    *files = JobFiles();
    FileIdentity source, dest, mask;
    const uint64_t bytes = ImageBytes(job);
    bool ok = MapJobFile(job.source, "source", job.channels, bytes, false, job, &files->source,
                         &source, error) &&
              MapJobFile(job.dest, "destination", job.channels, bytes, true, job, &files->dest,
                         &dest, error) &&
              (job.mask.empty() || MapJobFile(job.mask, "mask", 1, MaskBytes(job), false, job,
                                              &files->mask, &mask, error));
    if (ok && (dest == source || (!job.mask.empty() && dest == mask))) {
        *error = "the destination file is also an input of the job";
        ok = false;
    }
    if (!ok)
        CloseJobFiles(files);
    return ok;
}

// The answer that ends a job, sent once the job's files are closed, so that
// the front end finds them free.
struct FinalAnswer {
    std::string key, value;
    int code;  // the exit code it carries
};

// A job with an id gets its final answer with the id in front, so that the
// front end can tell it from anything else that reads like one.
std::string JobIdPrefix(const Job &job) { return job.id.empty() ? "" : job.id + " "; }

FinalAnswer Failed(const Job &job, int code, const std::string &message) {
    return FinalAnswer{"failed", JobIdPrefix(job) + std::to_string(code) + " " + message, code};
}

// Hands the last run's settings to the session, or none, so that the filter
// makes its defaults; a settings file that is not the filter's is named in a
// note.
void RestoreLastSettings(HostSession *session, const FilterRules &rules, const Job &job,
                         bool havePlayback, const Answers &answers) {
    if (job.hasSettings) {
        std::vector<uint8_t> block;
        std::string note;
        if (rules.readSettingsFile(job, &block, &note)) {
            SetSessionSettings(session, block.data());
            return;
        }
        answers.Send("note", note);
    } else if (!havePlayback) {
        answers.Send("note", "no earlier settings" +
                                 (job.settingsName.empty() ? "" : " (" + job.settingsName + ")") +
                                 "; using the filter's defaults");
    }
    SetSessionSettings(session, nullptr);
}

// Progress as "DONE TOTAL" rows, sent when the percentage changes.
struct ProgressAnswers {
    const Answers *answers;
    int percent = -1;
    int32_t total = 0;
};

void SendProgress(void *context, int32_t done, int32_t total) {
    ProgressAnswers *p = (ProgressAnswers *)context;
    if (total <= 0)
        return;
    p->total = total;
    done = std::max<int32_t>(0, std::min(done + 1, total));
    const int percent = (int)((int64_t)done * 100 / total);
    if (percent == p->percent)
        return;
    p->percent = percent;
    p->answers->Send("progress", std::to_string(done) + " " + std::to_string(total));
}

FinalAnswer AnswerSuccess(const HostSession &session, const FilterRules &rules, const Job &job,
                          const RunResult &outcome, const Descriptor &recorded, uint32_t event,
                          const ProgressAnswers &progress, const Answers &answers) {
    if (job.record) {
        if (recorded.items.empty())
            return Failed(job, 1, "the filter recorded no settings");
        answers.Send("record", rules.formatRecording(event, recorded));
    }
    // The filter reports the rows of its first thread only; a finished run
    // is shown as complete.
    if (job.progress && progress.total > 0 && progress.percent < 100)
        answers.Send("progress", std::to_string(progress.total) + " " +
                                     std::to_string(progress.total));
    std::vector<uint8_t> block;
    if (GetSessionSettings(session, &block)) {
        rules.tidySettings(&block);
        answers.Send("settings", std::string(block.begin(), block.end()));
    }
    return FinalAnswer{"done", JobIdPrefix(job) + std::to_string(outcome.bands), 0};
}

// Asks the front end for rows and waits until they are in place.
bool AskForRows(void *context, int32_t top, int32_t bottom, int32_t wholeTop, int32_t wholeBottom) {
    const Answers *answers = (const Answers *)context;
    RowsNeeded rows;
    rows.top = top;
    rows.bottom = bottom;
    rows.wholeTop = wholeTop;
    rows.wholeBottom = wholeBottom;
    answers->Send("need", FormatNeed(rows));
    return answers->awaitRows(answers->rowsContext, top, bottom);
}

// Tells the front end that the rows above `row` are finished.  The run
// calls it between two Continue calls, once the last one's results are in
// the destination file.
void FinishRows(void *context, int32_t row) {
    const Answers *answers = (const Answers *)context;
    answers->Send("finished", FormatFinished(row));
}

FinalAnswer RunJob(HostSession *session, const FilterRules &rules, const Job &job,
                   const JobFiles &files, const Answers &answers) {
    const uint32_t event = session->module.info.hasEvent ? session->module.info.eventCode : 0;
    Playback playback;
    std::string error;
    if (!rules.loadPlayback(job, event, &playback, &error))
        return Failed(job, 1, error);
    RestoreLastSettings(session, rules, job, playback.have, answers);
    std::vector<uint8_t> kept;
    GetSessionSettings(*session, &kept);
    if (!rules.checkRunSettings(job, kept, playback, &error))
        return Failed(job, 1, error);

    RunRequest request;
    request.source = &files.source;
    request.dest = &files.dest;
    request.mask = files.mask.mapping ? &files.mask : nullptr;
    request.hasSelection = job.hasSelection;
    request.selection = Rect16{(int16_t)job.selectY, (int16_t)job.selectX,
                               (int16_t)(job.selectY + job.selectHeight),
                               (int16_t)(job.selectX + job.selectWidth)};
    request.playback = playback.have ? &playback.items : nullptr;
    request.showDialog = job.dialog || (playback.have && playback.showDialog);
    if (request.showDialog && session->windowless)
        return Failed(job, 1, "the settings dialog cannot open: this host was started to show "
                              "no window (--no-windows)");
    Descriptor recorded;
    request.record = job.record ? &recorded : nullptr;
    request.abortAfterBands = job.abortAfterBands;
    if (job.rowsOnRequest) {
        request.supplyRows = AskForRows;
        request.rowsFinished = FinishRows;
        request.supplyContext = (void *)&answers;
    }
    ProgressAnswers progress = {&answers};
    if (job.progress) {
        request.progress = SendProgress;
        request.progressContext = &progress;
    }
    RunResult outcome;
    if (!RunFilter(session, request, &outcome))
        return Failed(job, outcome.stopped ? 3 : 1, outcome.message);
    return AnswerSuccess(*session, rules, job, outcome, recorded, event, progress, answers);
}

}  // namespace

int ServeJob(HostSession *session, const FilterRules &rules, const Job &job,
             const Answers &answers) {
    std::string error;
    JobFiles files;
    FinalAnswer final = Failed(job, 1, "");
    // The intake hands over only jobs that passed CheckJob.
    if (!OpenJobFiles(job, &files, &error)) {
        final = Failed(job, 1, error);
    } else {
        answers.Send("opened", "");
        final = RunJob(session, rules, job, files, answers);
        CloseJobFiles(&files);
    }
    answers.Send(final.key, final.value);
    return final.code;
}
