/*
 * Runs one image through a filter in a separate host process: pixels pass through shared files,
 * requests and answers as records. RunApply checks arguments and paths, starts the host, and opens
 * and decodes the inputs while it comes up; then it waits for the greeting, sends the job and
 * collects the reply in a HostAnswer. The output is encoded from the destination pixels once a
 * well-formed done record has come. RunState owns the host, the shared images and the unfinished
 * output, so early returns need no cleanup of their own. gStopRequested is polled along the way,
 * and a stop ends the run with code 3.
 */
#include "Apply.h"

#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Files.h"
#include "HostProcess.h"
#include "ImageIo.h"
#include "Interrupt.h"
#include "Job.h"
#include "Options.h"
#include "Progress.h"
#include "SharedImage.h"

namespace {

// Scripts are small texts; a larger file is not one (and would only cost
// memory in both processes).
const size_t kMaxScriptFileBytes = 1u << 20;
// The settings file is exactly this long; anything else is not ours.
const size_t kSettingsFileBytes = 416;
// How long the host gets to stop after being asked, and to exit at the end.
const int kStopGraceMs = 500;

int Fail(const std::string &message, int code = 1) {
    fprintf(stderr, "waver: %s\n", message.c_str());
    return code;
}

// Tells whether the name ends in the suffix. ASCII capitals are lowered in the name's copy but not
// in the suffix, which must therefore be given in lower case: A.4KF matches .4kf.
bool Lowercase(std::string s, const char *suffix) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The module files a plug-in path names (the file, or the folder's *.4kf),
// as inputs of the run that no output may replace.
std::vector<std::string> ModuleFiles(const std::string &where) {
    std::vector<std::string> files;
    struct stat st;
    // A path that cannot be examined gives an empty list and no error, since there is no file to
    // protect.
    if (stat(where.c_str(), &st) != 0)
        return files;
    if (!S_ISDIR(st.st_mode))
        return {where};
    if (DIR *dir = opendir(where.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (Lowercase(e->d_name, ".4kf"))
                files.push_back(where + "/" + e->d_name);
        closedir(dir);
    }
    return files;
}

struct NamedFile {
    std::string role;  // "the input", "the mask", ...
    std::string path;
};

// No output of a run may be any of its inputs or another of its outputs,
// whatever the spelling.
bool CheckCollisions(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs,
                     std::string *error) {
    // Each output is compared with the inputs and with the outputs before it, so a pair of outputs
    // is tested once.
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FileId out = IdentifyFile(outputs[i].path);
        for (const NamedFile &in : inputs) {
            if (SameFile(out, IdentifyFile(in.path))) {
                *error = outputs[i].role + " " + outputs[i].path + " would replace " + in.role +
                         " " + in.path + "; name another file";
                return false;
            }
        }
        for (size_t j = 0; j < i; ++j) {
            // The second test is for outputs that do not exist yet: they have no file identity to
            // compare, but two spellings of one place give the same absolute target.
            if (SameFile(out, IdentifyFile(outputs[j].path)) ||
                AbsoluteTarget(outputs[i].path) == AbsoluteTarget(outputs[j].path)) {
                *error = outputs[i].role + " " + outputs[i].path + " and " + outputs[j].role + " " +
                         outputs[j].path + " are the same file; name another";
                return false;
            }
        }
    }
    return true;
}

// USER wins when it is set and not empty; otherwise the account of the real user id is looked up,
// and the word user stands in when there is no entry. The result becomes a folder name in the
// default settings path.
std::string UserName() {
    const char *user = getenv("USER");
    if (user && *user)
        return user;
    const struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "user";
}

// The settings the run starts from.  A file that is not a settings file of
// ours is neither read nor replaced.
struct LastSettings {
    std::string path;
    bool usable = true;   // may be read and replaced
    bool present = false; // holds settings (the host checks them)
    std::vector<uint8_t> bytes;
};

// Ends in one of three states. A missing file leaves usable true and present false, so that one
// can be created later; a foreign file, or one named in `others`, clears usable, which also keeps
// SaveLastSettings away from it; an accepted file sets present and keeps its bytes.
void LoadLastSettings(LastSettings *s, const std::vector<NamedFile> &others) {
    s->path = SettingsFilePath();
    for (const NamedFile &f : others) {
        if (SameFile(IdentifyFile(s->path), IdentifyFile(f.path)) ||
            AbsoluteTarget(s->path) == AbsoluteTarget(f.path)) {
            fprintf(stderr, "waver: the settings file %s is %s of this run; the last settings are "
                            "neither read nor kept\n", s->path.c_str(), f.role.c_str());
            s->usable = false;
            return;
        }
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
    // below even when it leads to a settings file.
    if (lstat(s->path.c_str(), &st) != 0)
        return;  // none yet: the host says so
    std::string error;
    // The size is tested before reading, and just the mark after it: a file with another version
    // number still counts as present and is passed on.
    if (!S_ISREG(st.st_mode) || (size_t)st.st_size != kSettingsFileBytes ||
        !ReadSmallFile(s->path, kSettingsFileBytes, "the settings file", &s->bytes, &error) ||
        s->bytes.size() < 4 || memcmp(s->bytes.data(), "WVRS", 4) != 0) {
        fprintf(stderr, "waver: %s is not a settings file of this program; it is neither read nor "
                        "replaced (set WAVER_SETTINGS_FILE to use another file)\n", s->path.c_str());
        s->usable = false;
        s->bytes.clear();
        return;
    }
    s->present = true;
}

// Returns true without writing when the path is off limits or the block is not 408 bytes, for
// instance empty because the host sent no settings. False means that the write itself failed.
bool SaveLastSettings(const LastSettings &s, const std::string &block, std::string *error) {
    if (!s.usable || block.size() != 408)
        return true;
    // The folders above the file, as far as they are missing.
    for (size_t i = 1; i < s.path.size(); ++i)
        if (s.path[i] == '/')
            mkdir(s.path.substr(0, i).c_str(), 0777);
    std::vector<uint8_t> bytes(kSettingsFileBytes);
    // Version 1 and size 408 as little-endian 16-bit values: 408 is 0x198, so its bytes are 98 01.
    // These 8 bytes and the block's 408 fill the 416 exactly.
    const uint8_t header[8] = {'W', 'V', 'R', 'S', 1, 0, 408 & 0xff, 408 >> 8};
    memcpy(bytes.data(), header, sizeof header);
    memcpy(bytes.data() + sizeof header, block.data(), block.size());
    return WriteWholeFile(s.path, bytes, error);
}

// Everything the run holds that must go whatever happens.
struct RunState {
    HostProcess host;
    SharedImage source, dest, mask;
    PendingFile output;
    ProgressBar bar;
    // The failing returns of RunApply rely on this. A host that still has a pid is killed, not
    // asked to quit, because nobody will read its answer; one that was never started is skipped.
    ~RunState() {
        DropFile(&output);
        ReleaseSharedImage(&source);
        ReleaseSharedImage(&dest);
        ReleaseSharedImage(&mask);
        if (host.pid > 0) {
            KillHost(&host);
            EndHost(&host, 0);
        }
    }
};

// What the host answered for the job.
struct HostAnswer {
    bool done = false;
    int exitCode = 1;
    std::string message;
    std::string settings, record;
    long long bands = 0;
};

// Takes away the names but not the mappings: EncodeOutput still reads the destination pixels
// afterwards. A run can come here twice, at the opened record and after the answer.
void RemoveSharedNames(RunState &run) {
    UnlinkSharedImage(&run.source);
    UnlinkSharedImage(&run.dest);
    UnlinkSharedImage(&run.mask);
}

// Takes one record of the host's answer; true when the answer is complete.
bool TakeAnswer(RunState &run, const Record &r, HostAnswer *a) {
    // The host has the files open by now and needs their names no more. With the names gone, even
    // a killed run leaves no shared files behind.
    if (r.key == "opened") {
        RemoveSharedNames(run);
    } else if (r.key == "progress") {
        int64_t done = 0, total = 0;
        if (ParseProgress(r.value, &done, &total) && total > 0)
            ShowProgress(&run.bar, kStageFilter, (double)done / (double)total);
    } else if (r.key == "note") {
        EndProgress(&run.bar);
        fprintf(stderr, "waver: %s\n", r.value.c_str());
    } else if (r.key == "settings") {
        a->settings = r.value;
    } else if (r.key == "record") {
        a->record = r.value;
    } else if (r.key == "done") {
        // A done record counts as success with exactly one number that is not negative. Otherwise
        // the wait still ends, but as a failure with the default exit code 1.
        int64_t bands = 0;
        a->done = ParseIntegers(r.value, &bands, 1) && bands >= 0;
        a->bands = bands;
        if (!a->done)
            a->message = "the Windows host sent a garbled answer";
        return true;
    } else if (r.key == "failed" || r.key == "fatal") {
        // A failed record carries an exit code and a message. A fatal record is plain text, and a
        // failed one that does not parse is treated the same: its whole value becomes the message,
        // with code 1.
        if (r.key == "fatal" || !ParseFailed(r.value, &a->exitCode, &a->message)) {
            a->exitCode = 1;
            a->message = r.value;
        }
        return true;
    }
    return false;
}

// Waits for the host's answer to the job, asking it to stop on a signal.
void AwaitAnswer(RunState &run, HostAnswer *a) {
    bool asked = false;
    long long waitedAfterAsking = 0;
    for (;;) {
        // The flag is looked at before each read, and a read is given 100 ms, so a signal is
        // noticed soon even when the host is silent. `asked` keeps abort from being sent twice.
        if (gStopRequested && !asked) {
            SendRecord(&run.host, "abort", "");
            asked = true;
        }
        Record r;
        std::string error;
        const HostRead got = ReadHostRecord(&run.host, 100, &r, &error);
        if (got == kHostRecord) {
            if (TakeAnswer(run, r, a))
                return;
            continue;
        }
        if (got == kHostTimeout) {
            // Quiet reads alone count towards the grace: at 100 ms each, the fifth after asking
            // reaches 500 and gives up. Records that still arrive are handled as usual, so a host
            // that answers in time is heard.
            if (asked && (waitedAfterAsking += 100) >= kStopGraceMs) {
                a->exitCode = 3;
                a->message = "stopped at the user's request";
                return;
            }
            continue;
        }
        // Neither a record nor a timeout: the stream is garbled or has ended, so waiting longer
        // would bring no answer.
        a->exitCode = gStopRequested ? 3 : 1;
        a->message = gStopRequested ? "stopped at the user's request"
                     : got == kHostGarbled ? "the Windows host sent a garbled answer (" + error + ")"
                                           : "the Windows host ended unexpectedly";
        return;
    }
}

// Starts the host and waits for its greeting.
bool StartFilterHost(RunState &run, const ApplyOptions &o, std::string *error) {
    std::vector<std::string> args = {"serve"};
    if (!o.plugin.empty()) {
        // An empty result means the path has no Windows form to hand over; whether the file exists
        // decides which reason the user is given.
        const std::string where = WindowsPath(o.plugin);
        if (where.empty()) {
            *error = "--plugin " + o.plugin + ": " +
                     (IdentifyFile(o.plugin).exists ? "its name cannot be handed to the Windows host"
                                                    : "does not exist");
            return false;
        }
        args.push_back(where);
    }
    return StartHost(args, &run.host, error);
}

// Sets no overall time limit, because a first start may be slow: it waits until a record comes,
// the stream breaks or the user stops the run. A first record other than hello is a failure. After
// garbled input the error stays as ReadHostRecord set it.
bool AwaitHello(RunState &run, std::string *error) {
    for (;;) {
        if (gStopRequested) {
            *error = "stopped at the user's request";
            return false;
        }
        Record r;
        const HostRead got = ReadHostRecord(&run.host, 100, &r, error);
        if (got == kHostTimeout)
            continue;
        if (got == kHostRecord && r.key == "hello")
            return true;
        if (got == kHostRecord && r.key == "fatal")
            *error = r.value;
        else if (got != kHostGarbled)
            *error = "the Windows host did not start (is Wine set up? scripts/setup prepares it)";
        return false;
    }
}

struct Inputs {
    InputImage image, mask;
    std::vector<uint8_t> script;
};

// Opens and checks the inputs before DecodeShared makes any shared file, so that a bad size or
// selection is reported early.
bool ReadInputs(const ApplyOptions &o, Inputs *in, std::string *error) {
    if (!OpenImage(o.input, "", &in->image, error))
        return false;
    if (!o.mask.empty()) {
        InputImage raw;
        if (!OpenImage(o.mask, "the mask", &raw, error) || !MaskLevels(raw, &in->mask, error))
            return false;
        // The mask's shared file is later sized from the image, one byte per pixel, so a mask of
        // other dimensions would not match it.
        if (raw.width != in->image.width || raw.height != in->image.height) {
            *error = "the mask " + o.mask + " is " + std::to_string(raw.width) + " x " +
                     std::to_string(raw.height) + " pixels but the image is " +
                     std::to_string(in->image.width) + " x " + std::to_string(in->image.height);
            return false;
        }
    }
    if (in->image.width > kMaxSide || in->image.height > kMaxSide) {
        *error = o.input + ": is " + std::to_string(in->image.width) + " x " +
                 std::to_string(in->image.height) + " pixels; at most " +
                 std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide) + " can be filtered";
        return false;
    }
    // The right and bottom edges are exclusive: in an image 100 wide, x 80 with width 20 ends at
    // 100 and fits, while x 90 with width 20 ends at 110 and is refused.
    if (o.hasSelection && (o.selectX + o.selectWidth > in->image.width ||
                           o.selectY + o.selectHeight > in->image.height)) {
        *error = "the selection (x " + std::to_string(o.selectX) + ", y " +
                 std::to_string(o.selectY) + ", " + std::to_string(o.selectWidth) + " x " +
                 std::to_string(o.selectHeight) + ") reaches outside the " +
                 std::to_string(in->image.width) + " x " + std::to_string(in->image.height) +
                 " image";
        return false;
    }
    return o.script.empty() || ReadSmallFile(o.script, kMaxScriptFileBytes, "the script",
                                             &in->script, error);
}

// Decodes the image into the shared source and destination, and the mask.
bool DecodeShared(RunState &run, const ApplyOptions &o, const Inputs &in, std::string *error) {
    // One byte per channel, widened before the multiplication: 30000 x 30000 x 4 is 3.6 billion,
    // more than a 32-bit int holds.
    const uint64_t bytes = (uint64_t)in.image.width * in.image.height * in.image.bands;
    if (!CreateSharedImage(bytes, "source", &run.source, error) ||
        !CreateSharedImage(bytes, "dest", &run.dest, error))
        return false;
    ProgressBar *bar = &run.bar;
    const bool hasMask = !o.mask.empty();
    ProgressFn progress = [bar, hasMask](double f) {
        // With a mask, the image moves the bar to 80 % of this stage; the rest is left for the
        // mask, which is decoded without progress reports.
        ShowProgress(bar, kStageDecode, hasMask ? f * 0.8 : f);
    };
    std::string why;
    // The destination receives the same pixels as the source, so parts the filter does not write,
    // such as those outside a selection, keep the original image.
    if (!DecodeInto(in.image, run.source.pixels, run.dest.pixels, gStopRequested, progress, &why)) {
        *error = gStopRequested ? "stopped at the user's request" : why;
        return false;
    }
    if (!hasMask)
        return true;
    if (!CreateSharedImage((uint64_t)in.image.width * in.image.height, "mask", &run.mask, error))
        return false;
    if (!DecodeInto(in.mask, run.mask.pixels, nullptr, gStopRequested, nullptr, &why)) {
        *error = gStopRequested ? "stopped at the user's request" : why;
        return false;
    }
    return true;
}

// Needs the shared images' paths and the loaded settings, so DecodeShared and LoadLastSettings
// must have run before it.
Job MakeJob(const RunState &run, const ApplyOptions &o, const Inputs &in, const LastSettings &s) {
    Job job;
    job.width = in.image.width;
    job.height = in.image.height;
    job.channels = in.image.bands;
    job.source = WindowsPath(run.source.path);
    job.dest = WindowsPath(run.dest.path);
    if (!o.mask.empty())
        job.mask = WindowsPath(run.mask.path);
    job.hasSelection = o.hasSelection;
    job.selectX = o.selectX;
    job.selectY = o.selectY;
    job.selectWidth = o.selectWidth;
    job.selectHeight = o.selectHeight;
    if (!o.script.empty()) {
        job.hasScript = true;
        job.script.assign(in.script.begin(), in.script.end());
        job.scriptName = o.script;
    }
    job.points = o.points;
    job.edge = o.edge;
    job.settingsName = s.path;
    // The file's bytes go over whole, header included, because the host does the full check. The
    // name is sent even when there are no settings.
    if (s.present) {
        job.hasSettings = true;
        job.settings.assign(s.bytes.begin(), s.bytes.end());
    }
    job.dialog = o.dialog;
    job.record = !o.record.empty();
    job.progress = run.bar.enabled;
    const char *abortAfter = getenv("WAVER_ABORT_AFTER_BANDS");
    int64_t n = -1;
    // The variable takes effect when it is one whole number from 0 to 1000000, which also fits the
    // 32-bit field; otherwise the job keeps its default.
    if (abortAfter && ParseIntegers(abortAfter, &n, 1) && n >= 0 && n <= 1000000)
        job.abortAfterBands = (int32_t)n;
    return job;
}

// Encodes into a pending file that takes the output's name in CommitFile, so a failure or a stop
// before that leaves an older output untouched.
bool EncodeOutput(RunState &run, const ApplyOptions &o, const Inputs &in,
                  const std::string &suffix, std::string *error) {
    if (!BeginFile(o.output, &run.output, error))
        return false;
    ProgressBar *bar = &run.bar;
    std::string why;
    if (!EncodeTo(run.dest.pixels, in.image, suffix, o.quality, run.output.fd, gStopRequested,
                  [bar](double f) { ShowProgress(bar, kStageEncode, f); }, &why)) {
        DropFile(&run.output);
        *error = gStopRequested ? "stopped at the user's request"
                                : o.output + ": cannot write: " + why;
        return false;
    }
    // A signal may arrive just as the encoder finishes. This last look keeps a stopped run from
    // committing; once CommitFile has begun, a stop no longer holds the file back.
    if (gStopRequested) {
        DropFile(&run.output);
        *error = "stopped at the user's request";
        return false;
    }
    return CommitFile(&run.output, error);
}

// The checks that need no file read: options, formats, where outputs go,
// and that no output is an input.
bool CheckBeforeWork(const ApplyOptions &o, std::string *suffix, std::string *error) {
    bool lossy = false;
    if (!OutputFormat(o.output, suffix, &lossy, error))
        return false;
    // A negative quality passes for lossless formats too; it stands for a run without the option.
    if (o.quality >= 0 && !lossy) {
        *error = "--quality applies to lossy formats (JPEG, WebP, HEIF, AVIF), not to " + o.output;
        return false;
    }
    if (!CheckWritableTarget(o.output, error) ||
        (!o.record.empty() && !CheckWritableTarget(o.record, error)))
        return false;
    std::vector<NamedFile> inputs = {{"the input", o.input}};
    if (!o.mask.empty()) inputs.push_back({"the mask", o.mask});
    if (!o.script.empty()) inputs.push_back({"the script", o.script});
    for (const std::string &m : ModuleFiles(o.plugin.empty() ? WAVER_PLUGIN_FOLDER : o.plugin))
        inputs.push_back({"the filter module", m});
    std::vector<NamedFile> outputs = {{"the output", o.output}};
    if (!o.record.empty()) outputs.push_back({"the record", o.record});
    return CheckCollisions(inputs, outputs, error);
}

int Stopped(const ApplyOptions &o) {
    return Fail(std::string(StopReason()) + "; " + o.output + " was not written", 3);
}

}  // namespace

// Either variable counts only when it is not empty. With WINEPREFIX set to /w and USER to u, the
// path is /w/drive_c/users/u/AppData/Roaming/Waver/LastSettings.bin.
std::string SettingsFilePath() {
    const char *chosen = getenv("WAVER_SETTINGS_FILE");
    if (chosen && *chosen)
        return chosen;
    const char *prefix = getenv("WINEPREFIX");
    const std::string base = prefix && *prefix ? prefix : WAVER_WINE_PREFIX;
    return base + "/drive_c/users/" + UserName() + "/AppData/Roaming/Waver/LastSettings.bin";
}

int RunApply(const std::vector<std::string> &args) {
    ApplyOptions o;
    std::string error, suffix;
    if (!ParseApplyOptions(args, &o, &error))
        return Fail(error + "\n" + kApplyUsage, 2);
    if (!CheckBeforeWork(o, &suffix, &error))
        return Fail(error);
    // Without a record the second entry falls back to the output's folder, which is then swept
    // twice. The sweeps come before this run makes temporary files of its own under the same
    // prefixes.
    for (const std::string &folder : {FolderOf(o.output), FolderOf(o.record.empty() ? o.output : o.record)})
        RemoveStaleTemporaries(folder, ".waver-");
    RemoveStaleTemporaries(SharedFolder(), kSharedPrefix);

    RunState run;
    run.bar.enabled = !o.quiet && isatty(2);
    // Wine and the host start while the image is decoded.
    if (!StartFilterHost(run, o, &error))
        return Fail(error);
    Inputs in;
    if (!ReadInputs(o, &in, &error))
        return Fail(error);
    if (!in.image.note.empty())
        fprintf(stderr, "waver: %s: %s\n", o.input.c_str(), in.image.note.c_str());
    // Despite its name this list holds inputs as well: the settings file may be neither read nor
    // replaced when it is one of these.
    std::vector<NamedFile> written = {{"the output", o.output}};
    if (!o.record.empty()) written.push_back({"the record", o.record});
    written.push_back({"the input", o.input});
    if (!o.mask.empty()) written.push_back({"the mask", o.mask});
    if (!o.script.empty()) written.push_back({"the script", o.script});
    LastSettings settings;
    LoadLastSettings(&settings, written);
    // A failed decode skips the wait for the greeting, and the host is then ended by RunState.
    if (!DecodeShared(run, o, in, &error) || !AwaitHello(run, &error)) {
        EndProgress(&run.bar);
        return gStopRequested ? Stopped(o) : Fail(error + "; " + o.output + " was not written");
    }
    const Job job = MakeJob(run, o, in, settings);
    HostAnswer answer;
    if (!SendBytes(&run.host, FormatJob(job))) {
        answer.message = "the Windows host ended unexpectedly";
    } else {
        AwaitAnswer(run, &answer);
    }
    // Covers a host that stopped or failed before it reported the files as opened.
    RemoveSharedNames(run);
    if (!answer.done) {
        EndProgress(&run.bar);
        if (gStopRequested)
            return Stopped(o);
        // The answer's own code is passed on, so that a cancelled dialog can end the run with 3
        // instead of 1.
        return Fail(answer.message + "; " + o.output + " was not written", answer.exitCode);
    }
    // Asked to quit before the encoding, the host can shut down meanwhile; the EndHost call at the
    // end then has less to wait for. The pixels stay mapped in this process.
    SendRecord(&run.host, "quit", "");
    if (!EncodeOutput(run, o, in, suffix, &error)) {
        EndProgress(&run.bar);
        return gStopRequested ? Stopped(o) : Fail(error);
    }
    ShowProgress(&run.bar, kStageEncode, 1.0);
    EndProgress(&run.bar);
    // The image is in place from here on. A record that is missing or cannot be written still ends
    // the run with code 1, whereas settings that cannot be kept merely give a warning.
    if (!o.record.empty()) {
        if (answer.record.empty())
            return Fail("the filter recorded no settings; " + o.record + " was not written");
        if (!WriteWholeFile(o.record, std::vector<uint8_t>(answer.record.begin(), answer.record.end()), &error))
            return Fail(error);
    }
    if (!SaveLastSettings(settings, answer.settings, &error))
        fprintf(stderr, "waver: the settings could not be kept for the next run: %s\n", error.c_str());
    printf("wrote %s (%d x %d, %lld %s)\n", o.output.c_str(), in.image.width, in.image.height,
           answer.bands, answer.bands == 1 ? "band" : "bands");
    EndHost(&run.host, kStopGraceMs);
    return 0;
}
