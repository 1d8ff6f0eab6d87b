// `serve` as the front end drives it: the host program as a separate
// process with pipes for its standard streams, jobs on real files, and the
// answers read back as records.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "host/HostTypes.h"
#include "Job.h"
#include "Records.h"
#include "TestSupport.h"
#include "waver/Script.h"
#include "SettingsFile.h"
#include "waver/WaverFilter.h"
#include "win32/Text.h"

namespace {

// The curve and edge a user's texts give, as a job carries them.
CurveSettings Curve(const std::string &points, const std::string &edge = "") {
    CurveSettings curve;
    std::string error;
    EXPECT_TRUE(ParseCurveSettings(points, edge, &curve, &error)) << error;
    return curve;
}



// The serve command running in a process of its own, with `options`
// before the module.  Ended with the object if it is still running.
class Serve {
public:
    explicit Serve(const std::wstring &options = L"") {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE inRead, outWrite;
        CreatePipe(&inRead, &input_, &inherit, 0);
        CreatePipe(&output_, &outWrite, &inherit, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr);
        std::wstring line = L"\"" + Utf8ToWide(HostProgramPath()) + L"\" serve " + options +
                            L"\"" + Utf8ToWide(BuiltModulePath()) + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = outWrite;
        si.hStdError = nul;
        PROCESS_INFORMATION pi = {};
        if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
            id_ = pi.dwProcessId;
        } else {
            ADD_FAILURE() << "cannot start " << HostProgramPath();
        }
        CloseHandle(inRead);
        CloseHandle(outWrite);
        CloseHandle(nul);
    }
    ~Serve() {
        CloseInput();
        if (process_ && Wait(60000) == -1)
            ADD_FAILURE() << "serve did not end";
        if (process_)
            CloseHandle(process_);
        CloseHandle(output_);
    }

    void Send(const std::string &bytes) {
        DWORD n = 0;
        ASSERT_TRUE(input_ && WriteFile(input_, bytes.data(), (DWORD)bytes.size(), &n, nullptr) &&
                    n == bytes.size());
    }
    // The end of the host's input, as when the front end dies.
    void CloseInput() {
        if (input_)
            CloseHandle(input_);
        input_ = nullptr;
    }

    // The next answer; false at the end of the output (or after a minute).
    bool Next(Record *record) {
        for (int waited = 0; waited < 60000;) {
            size_t used = 0;
            std::string error;
            const RecordParse parse = ParseRecord(buffer_.data(), buffer_.size(), record, &used, &error);
            if (parse == kRecordComplete) {
                buffer_.erase(0, used);
                return true;
            }
            if (parse == kRecordMalformed) {
                ADD_FAILURE() << "the host's answers are malformed: " << error;
                return false;
            }
            DWORD available = 0;
            if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr))
                return false;  // the host has ended and its output is read
            if (available == 0) {
                Sleep(2);
                waited += 2;
                continue;
            }
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (!ReadFile(output_, &chunk[0], available, &got, nullptr))
                return false;
            buffer_.append(chunk, 0, got);
        }
        ADD_FAILURE() << "no answer from serve within a minute";
        return false;
    }

    // The answers up to the one that ends a job (or the serving).
    std::vector<Record> UntilFinal() {
        std::vector<Record> answers;
        Record r;
        while (Next(&r)) {
            answers.push_back(r);
            if (r.key == "done" || r.key == "failed" || r.key == "fatal")
                break;
        }
        return answers;
    }

    // The exit code, or -1 (and the process ended) when it runs on past ms.
    int Wait(DWORD ms) {
        if (WaitForSingleObject(process_, ms) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 124);
            WaitForSingleObject(process_, INFINITE);
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return (int)code;
    }

    // The host's settings dialog once it is up, or null after `ms`.
    HWND WaitForDialog(int ms) { return WaitForProcessDialog(id_, ms); }

private:
    HANDLE input_ = nullptr, output_ = nullptr, process_ = nullptr;
    DWORD id_ = 0;
    std::string buffer_;
};

std::string Text(const Image &image) { return std::string(image.pixels.begin(), image.pixels.end()); }

// Empty when the bytes are the same, else where they first differ (images
// are too large to print).
std::string Difference(const std::string &got, const std::string &expected) {
    if (got == expected)
        return "";
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return "the bytes differ from byte " + std::to_string(at) + " on (" +
           std::to_string(got.size()) + " bytes, " + std::to_string(expected.size()) + " expected)";
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The fields of a settings block that are in use: the edge mode, the point
// count and the two indices, then the values and times of the points.  The
// filter leaves the entries past its points as the memory held them.
std::string UsedSettings(const std::string &block) {
    if (block.size() != 408)
        return "a block of " + std::to_string(block.size()) + " bytes";
    const size_t points = (uint8_t)block[2];
    return block.substr(0, 8) + block.substr(8, 4 * points) + block.substr(208, 4 * points);
}

const Record *Find(const std::vector<Record> &answers, const std::string &key) {
    for (const Record &r : answers)
        if (r.key == key)
            return &r;
    return nullptr;
}

// The final answer's key and value, for messages.
std::string Final(const std::vector<Record> &answers) {
    return answers.empty() ? "(nothing)" : answers.back().key + " " + answers.back().value;
}

// A job's files in a folder of the test: the source, a destination that
// holds a copy of it (the front end writes it so), and a mask.
struct JobFolder {
    TempFolder folder;
    Job job;

    JobFolder(const Image &source, const Image *mask) {
        EXPECT_TRUE(WriteBytes(folder.File("source"), source.pixels));
        EXPECT_TRUE(WriteBytes(folder.File("dest"), source.pixels));
        job.width = source.width;
        job.height = source.height;
        job.channels = source.channels;
        job.source = folder.File("source");
        job.dest = folder.File("dest");
        if (mask) {
            EXPECT_TRUE(WriteBytes(folder.File("mask"), mask->pixels));
            job.mask = folder.File("mask");
        }
    }
    // Starts the next job over from a fresh copy of the source.
    void Reset(const Image &source) { EXPECT_TRUE(WriteBytes(job.dest, source.pixels)); }
    std::string Result() const {
        const std::vector<uint8_t> bytes = ReadBytes(job.dest);
        return std::string(bytes.begin(), bytes.end());
    }
};

Image Gradient(int32_t width, int32_t height) {
    Image mask;
    mask.width = width;
    mask.height = height;
    mask.channels = 1;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            mask.pixels.push_back((uint8_t)(x * 255 / (width - 1)));
    return mask;
}

// A job through serve filters its files as the same run does in-process;
// the recorded script, the settings block and the band count agree with
// it; the block handed back as the last settings repeats the run; and a
// settings file that is not ours gets a note and the filter's defaults.
TEST(Serve, JobOnFilesMatchesAnInProcessRun) {
    const Image source = MakeImage(97, 250, 3, 11), mask = Gradient(97, 250);
    Script script;
    std::string error;
    ASSERT_TRUE(ScriptFromPoints("0,1 12,64 -7,128", "repeat", FourCC("Wvr "), &script, &error));
    HostSession session;
    ASSERT_TRUE(BeginSession(BuiltModulePath(), WaverTraits(), &session, &error)) << error;
    RunRequest request;
    request.hasSelection = true;
    request.selection = Rect16{10, 5, 210, 85};
    request.playback = &script.items;
    Descriptor recorded;
    request.record = &recorded;
    Image expected;
    RunResult reference;
    ASSERT_TRUE(RunOnImages(&session, request, source, &mask, &expected, &reference))
        << reference.message;
    std::vector<uint8_t> block;
    ASSERT_TRUE(GetSessionSettings(session, &block));
    EndSession(&session);
    ASSERT_NE(Difference(Text(expected), Text(source)), "");

    JobFolder files(source, &mask);
    Job job = files.job;
    job.hasSelection = true;
    job.selectX = 5;
    job.selectY = 10;
    job.selectWidth = 80;
    job.selectHeight = 200;
    job.curve = Curve("0,1 12,64 -7,128", "repeat");
    job.record = job.progress = true;
    // On fewer threads than the in-process run, as a batch's hosts run.
    Serve serve(L"--threads 2 ");
    Record hello;
    ASSERT_TRUE(serve.Next(&hello));
    EXPECT_EQ(hello.key, "hello");
    EXPECT_EQ(hello.value, "57767220 摆动");
    serve.Send(FormatJob(job));
    Record opened;
    ASSERT_TRUE(serve.Next(&opened));
    EXPECT_EQ(opened.key, "opened");
    // The host holds its files now: the source and mask names may go.
    EXPECT_TRUE(DeleteFileW(Utf8ToWide(job.source).c_str()));
    EXPECT_TRUE(DeleteFileW(Utf8ToWide(job.mask).c_str()));
    const std::vector<Record> answers = serve.UntilFinal();
    ASSERT_EQ(answers.back().key, "done") << Final(answers);
    EXPECT_EQ(answers.back().value, std::to_string(reference.bands));
    EXPECT_EQ(Difference(files.Result(), Text(expected)), "");
    int64_t last = 0, done = 0, total = 0;
    for (const Record &r : answers)
        if (r.key == "progress") {
            ASSERT_TRUE(ParseProgress(r.value, &done, &total)) << r.value;
            EXPECT_GT(done, last);
            EXPECT_EQ(total, 200);
            last = done;
        }
    EXPECT_EQ(last, 200);
    const Record *settings = Find(answers, "settings"), *record = Find(answers, "record");
    ASSERT_TRUE(settings && record);
    EXPECT_EQ(UsedSettings(settings->value), UsedSettings(std::string(block.begin(), block.end())));
    Script replayed;
    ASSERT_TRUE(ParseScript(record->value, "record", &replayed, &error)) << error;
    Script saved;
    saved.event = FourCC("Wvr ");
    saved.items = recorded;
    EXPECT_EQ(record->value, FormatScript(saved));
    EXPECT_EQ(Find(answers, "note"), nullptr);

    // The next job with the handed-back block as its last settings.
    WriteBytes(job.source, source.pixels);
    WriteBytes(job.mask, mask.pixels);
    files.Reset(source);
    Job repeat = files.job;
    repeat.hasSelection = true;
    repeat.selectX = job.selectX;
    repeat.selectY = job.selectY;
    repeat.selectWidth = job.selectWidth;
    repeat.selectHeight = job.selectHeight;
    std::vector<uint8_t> file;
    ASSERT_TRUE(FormatSettingsFile(Bytes(settings->value), &file, &error)) << error;
    repeat.hasSettings = true;
    repeat.settings = std::string(file.begin(), file.end());
    repeat.settingsName = "LastSettings.bin";
    serve.Send(FormatJob(repeat));
    std::vector<Record> again = serve.UntilFinal();
    ASSERT_EQ(again.back().key, "done") << Final(again);
    EXPECT_EQ(Find(again, "note"), nullptr);
    EXPECT_EQ(Difference(files.Result(), Text(expected)), "");

    // A damaged file: named in a note, and the default curve moves nothing.
    files.Reset(source);
    repeat.settings = "WVRS\x09";
    serve.Send(FormatJob(repeat));
    again = serve.UntilFinal();
    ASSERT_EQ(again.back().key, "done") << Final(again);
    const Record *note = Find(again, "note");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->value, "LastSettings.bin: not a settings file of this version; it is ignored");
    EXPECT_EQ(Difference(files.Result(), Text(source)), "");
    serve.Send(FormatRecord("quit", ""));
    EXPECT_EQ(serve.Wait(60000), 0);
}

struct RefusedJob {
    const char *what;
    std::string records;  // the job's records, "run" included
    const char *message;  // part of the "failed 1" answer
};

// A job that cannot be run gets "failed 1" with the reason, never a crash,
// and the host serves the next job as before.  No answer names a file by
// its path: the paths are the front end's, not the user's.
TEST(Serve, RefusedJobsAreAnsweredAndServingGoesOn) {
    const Image source = MakeImage(40, 30, 3, 5);
    const Image mask = Gradient(40, 30);
    JobFolder files(source, &mask);
    WriteBytes(files.folder.File("short"), std::vector<uint8_t>(100, 0));
    CreateDirectoryW(Utf8ToWide(files.folder.File("folder")).c_str(), nullptr);
    Job good = files.job;
    good.mask.clear();
    const std::string run = FormatRecord("run", "");
    auto with = [&](const Job &base, const std::string &extra) {
        std::string records = FormatJob(base);
        return records.substr(0, records.size() - run.size()) + extra + run;
    };
    Job wrongMask = files.job;
    wrongMask.mask = files.folder.File("short");
    Job shortSource = good, missing = good, folder = good, sameFile = good, outside = good;
    shortSource.source = files.folder.File("short");
    missing.source = files.folder.File("none");
    folder.source = files.folder.File("folder");
    sameFile.dest = good.source;
    Job both = good, script = good, other = good;
    both.curve = Curve("0,1 0,128");
    both.hasScript = script.hasScript = other.hasScript = true;
    both.script = script.script = "{\"event\":\"Wvr \",\"items\":{\"UndA\":\"Wrap\"}}";
    script.scriptName = "my.json";
    other.script = "{\"event\":\"Blur\",\"items\":{}}";
    other.scriptName = "other.json";
    const RefusedJob cases[] = {
        {"unknown key", with(good, FormatRecord("colour", "1")), "unknown record \"colour\""},
        {"repeated key", with(good, FormatRecord("image", "40 30 3")), "names \"image\" twice"},
        {"image out of range", FormatRecord("image", "40 30 5") + run, "\"image\" record is not valid"},
        {"empty edge", with(good, FormatRecord("edge", "")), "\"edge\" record is not valid"},
        {"selection outside", with(outside, FormatRecord("select", "30 0 20 10")),
         "selection reaches outside the image"},
        {"no image", run, "names no image"},
        {"a value on run", FormatRecord("run", "x"), "\"run\" record is not empty"},
        {"source of a wrong size", FormatJob(shortSource),
         "the source file holds 100 bytes, not the 3600 of 40 x 30 x 3"},
        {"mask of a wrong size", FormatJob(wrongMask), "the mask file holds 100 bytes, not the 1200"},
        {"missing source", FormatJob(missing), "cannot open the source file"},
        {"a folder as source", FormatJob(folder), "cannot open the source file"},
        {"destination is the source", FormatJob(sameFile), "the destination file is also an input"},
        // The points and the edge are read by the curve's rules as they come.
        {"bad points", with(good, FormatRecord("points", "0,1 0")), "\"points\" record is not valid"},
        {"falling rows", with(good, FormatRecord("points", "0,64 0,1")),
         "\"points\" record is not valid"},
        {"bad edge", with(good, FormatRecord("edge", "mirror")), "\"edge\" record is not valid"},
        {"script and points", FormatJob(both), "cannot be combined"},
        {"bad script", FormatJob(script), "my.json: "},
        {"script for another filter", FormatJob(other), "other.json: the script is for the event 'Blur'"},
    };
    Serve serve;
    Record hello;
    ASSERT_TRUE(serve.Next(&hello));
    for (const RefusedJob &c : cases) {
        SCOPED_TRACE(c.what);
        serve.Send(c.records);
        const std::vector<Record> answers = serve.UntilFinal();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().key, "failed");
        int code = 0;
        std::string message;
        EXPECT_TRUE(ParseFailed(answers.back().value, &code, &message)) << answers.back().value;
        EXPECT_EQ(code, 1);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(message.find(files.folder.Path()), std::string::npos) << message;
    }
    Job move = good;
    move.curve = Curve("0,1 9,128");
    serve.Send(FormatJob(move));
    const std::vector<Record> answers = serve.UntilFinal();
    EXPECT_EQ(answers.back().key, "done") << Final(answers);
    EXPECT_NE(Difference(files.Result(), Text(source)), "");
}

// With rows on request the host asks for the rows of each request before
// it hands them to the filter, waits for them, and filters as it does
// with every row in place, telling which rows are finished as it goes down;
// rows that are not the ones asked for stop the job.
TEST(Serve, RowsOnRequestAreAskedForBeforeTheFilterGetsThem) {
    const Image source = MakeImage(64, 300, 3, 7);
    JobFolder files(source, nullptr);
    Job job = files.job;
    job.hasSelection = true;
    job.selectX = 4;
    job.selectY = 20;
    job.selectWidth = 50;
    job.selectHeight = 250;
    job.curve = Curve("0,1 12,64 -7,128");
    Serve serve;
    Record r;
    ASSERT_TRUE(serve.Next(&r));
    serve.Send(FormatJob(job));
    std::vector<Record> answers = serve.UntilFinal();
    ASSERT_EQ(answers.back().key, "done") << Final(answers);
    const std::string expected = files.Result();

    files.Reset(source);
    job.rowsOnRequest = true;
    serve.Send(FormatJob(job));
    int32_t covered = job.selectY, needs = 0, finished = 0, finishedRecords = 0;
    bool justFinished = false;
    const size_t rowBytes = (size_t)job.width * job.channels;
    std::string final;
    while (serve.Next(&r)) {
        if (r.key == "finished") {
            // Rows finished are final in the file as the record arrives, and
            // each record is the top of the need that follows it.
            int32_t row = 0;
            ASSERT_TRUE(ParseFinished(r.value, job.height, &row)) << r.value;
            EXPECT_GT(row, finished);
            EXPECT_EQ(files.Result().substr(0, row * rowBytes), expected.substr(0, row * rowBytes))
                << "rows above " << row;
            finished = row;
            justFinished = true;
            ++finishedRecords;
        } else if (r.key == "need") {
            RowsNeeded rows;
            ASSERT_TRUE(ParseNeed(r.value, job.height, &rows)) << r.value;
            const int32_t top = rows.top, bottom = rows.bottom;
            EXPECT_GE(top, finished);
            if (justFinished) {
                EXPECT_EQ(top, finished) << r.value;
            }
            justFinished = false;
            // Band by band down the area, each asked for before it is used.
            EXPECT_LE(top, covered);
            EXPECT_GE(top, job.selectY);
            EXPECT_LE(bottom, job.selectY + job.selectHeight);
            covered = std::max(covered, bottom);
            ++needs;
            serve.Send(FormatRecord("rows", FormatRows(top, bottom)));
        } else if (r.key == "done" || r.key == "failed") {
            final = r.key + " " + r.value;
            break;
        }
    }
    EXPECT_EQ(final.substr(0, 4), "done") << final;
    EXPECT_GT(needs, 1);
    EXPECT_EQ(finishedRecords, needs);  // the first band lies below row 0 too
    EXPECT_FALSE(justFinished);
    EXPECT_EQ(covered, job.selectY + job.selectHeight);
    EXPECT_EQ(Difference(files.Result(), expected), "");

    // The wrong rows: the job stops, and serving goes on.
    serve.Send(FormatJob(job));
    while (serve.Next(&r) && r.key != "need") {
    }
    ASSERT_EQ(r.key, "need");
    serve.Send(FormatRecord("rows", "0 1"));
    answers = serve.UntilFinal();
    EXPECT_EQ(answers.back().key, "failed");
    EXPECT_EQ(answers.back().value.substr(0, 2), "3 ") << answers.back().value;
    job.rowsOnRequest = false;
    serve.Send(FormatJob(job));
    answers = serve.UntilFinal();
    EXPECT_EQ(answers.back().key, "done") << Final(answers);
}

// A host started to show no window filters as any other (the options in
// either order), and refuses a job that would open the settings dialog, in
// words, and serves on.  An option it does not know ends it before it
// greets.
TEST(Serve, AHostWithoutWindowsFiltersAndRefusesTheDialog) {
    const Image source = MakeImage(60, 45, 3, 7);
    std::string expected;
    {
        JobFolder files(source, nullptr);
        files.job.curve = Curve("0,1 9,20 -9,44");
        Serve serve;
        Record hello;
        ASSERT_TRUE(serve.Next(&hello));
        serve.Send(FormatJob(files.job));
        ASSERT_EQ(serve.UntilFinal().back().key, "done");
        expected = files.Result();
        ASSERT_NE(Difference(expected, Text(source)), "");
    }
    for (const wchar_t *options : {L"--no-windows --threads 2 ", L"--threads 2 --no-windows "}) {
        SCOPED_TRACE(WideToUtf8(options));
        JobFolder files(source, nullptr);
        files.job.curve = Curve("0,1 9,20 -9,44");
        Serve serve(options);
        Record hello;
        ASSERT_TRUE(serve.Next(&hello));
        ASSERT_EQ(hello.key, "hello") << hello.value;
        Job dialog = files.job;
        dialog.dialog = true;
        serve.Send(FormatJob(dialog));
        std::vector<Record> answers = serve.UntilFinal();
        ASSERT_EQ(answers.back().key, "failed") << Final(answers);
        EXPECT_EQ(answers.back().value.substr(0, 2), "1 ") << answers.back().value;
        EXPECT_NE(answers.back().value.find("the settings dialog cannot open"), std::string::npos)
            << answers.back().value;
        EXPECT_EQ(Difference(files.Result(), Text(source)), "");
        serve.Send(FormatJob(files.job));
        answers = serve.UntilFinal();
        ASSERT_EQ(answers.back().key, "done") << Final(answers);
        EXPECT_EQ(Difference(files.Result(), expected), "");
        serve.Send(FormatRecord("quit", ""));
        EXPECT_EQ(serve.Wait(60000), 0);
    }
    Serve unknown(L"--no-window ");
    Record r;
    ASSERT_TRUE(unknown.Next(&r));
    EXPECT_EQ(r.key, "fatal");
    EXPECT_NE(r.value.find("usage: waverhost serve"), std::string::npos) << r.value;
    EXPECT_EQ(unknown.Wait(60000), 2);
}

// --threads takes 1 to 16; anything else ends the host before it greets.
TEST(Serve, ThreadCountsOutOfRangeAreRefused) {
    for (const wchar_t *count : {L"0", L"17", L"two"}) {
        Serve serve(std::wstring(L"--threads ") + count + L" ");
        Record r;
        ASSERT_TRUE(serve.Next(&r));
        EXPECT_EQ(r.key, "fatal");
        EXPECT_NE(r.value.find("--threads takes a number from 1 to 16"), std::string::npos) << r.value;
        EXPECT_EQ(serve.Wait(60000), 2);
    }
}

// A stream out of step cannot be read on: the host answers "fatal" and
// ends with exit code 1, whatever came before.
TEST(Serve, StreamOutOfStepIsFatal) {
    const char *const streams[] = {
        "image x\n",                          // a length that is not a number
        "image 99999999999\n",                // a length beyond the largest record
        "image 3\nabcd\n",                    // a record that does not end where its length says
        "IMAGE 1\n1\n",                       // a key outside the key characters
        "run 0\n\nimage 9\n40 30 3",          // after a refused job, a length that runs into garbage
    };
    for (const char *stream : streams) {
        SCOPED_TRACE(stream);
        Serve serve;
        Record hello;
        ASSERT_TRUE(serve.Next(&hello));
        serve.Send(std::string(stream) + "\n\x01\x02 garbage\n");
        Record r;
        bool fatal = false;
        while (!fatal && serve.Next(&r))
            fatal = r.key == "fatal";
        EXPECT_TRUE(fatal);
        EXPECT_NE(r.value.find("out of step"), std::string::npos) << r.value;
        EXPECT_EQ(serve.Wait(60000), 1);
    }
}

// "abort" stops a job: sent with the job, before its run has started, the
// job ends "failed 3", and the next job runs as usual.  Sent while the
// settings dialog is up, it ends the run as soon as the dialog is left.
TEST(Serve, AbortStopsTheJobWithExitCode3) {
    const Image source = MakeImage(8, 20000, 1, 3);
    JobFolder files(source, nullptr);
    Job job = files.job;
    job.curve = Curve("0,1 20,128");
    Serve serve;
    Record hello;
    ASSERT_TRUE(serve.Next(&hello));
    serve.Send(FormatJob(job) + FormatRecord("abort", ""));
    std::vector<Record> answers = serve.UntilFinal();
    int code = 0;
    std::string message;
    ASSERT_TRUE(ParseFailed(answers.back().value, &code, &message)) << Final(answers);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(message, "stopped at the user's request (Ctrl-C)");

    serve.Send(FormatJob(job));
    answers = serve.UntilFinal();
    EXPECT_EQ(answers.back().key, "done") << Final(answers);

    files.Reset(source);
    job.dialog = true;
    serve.Send(FormatJob(job));
    HWND dialog = serve.WaitForDialog(30000);
    ASSERT_TRUE(dialog) << "the settings dialog did not come up";
    serve.Send(FormatRecord("abort", ""));
    // Whether the abort closes the dialog or the dialog is left with OK,
    // the run must not go on into its bands.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDOK));
    answers = serve.UntilFinal();
    ASSERT_TRUE(ParseFailed(answers.back().value, &code, &message)) << Final(answers);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(message, "stopped at the user's request (Ctrl-C)");
    EXPECT_EQ(Difference(files.Result(), Text(source)), "");
}

// The end of the input means the front end is gone: the host ends, also in
// the middle of a run that cannot end by itself (its dialog waits for a
// user), with exit code 3.
TEST(Serve, EndOfInputEndsTheHostDuringARun) {
    const Image source = MakeImage(200, 100, 3, 3);
    JobFolder files(source, nullptr);
    Job job = files.job;
    job.dialog = true;
    Serve serve;
    Record hello;
    ASSERT_TRUE(serve.Next(&hello));
    serve.Send(FormatJob(job));
    ASSERT_TRUE(serve.WaitForDialog(30000)) << "the settings dialog did not come up";
    serve.CloseInput();
    EXPECT_EQ(serve.Wait(30000), 3) << "the host did not end";
    EXPECT_EQ(serve.WaitForDialog(0), nullptr);
}

// With nothing running, the end of the input ends the host at once, with
// exit code 0.
TEST(Serve, EndOfInputBetweenJobsEndsTheHost) {
    Serve serve;
    Record hello;
    ASSERT_TRUE(serve.Next(&hello));
    serve.CloseInput();
    EXPECT_EQ(serve.Wait(30000), 0);
}

}  // namespace
