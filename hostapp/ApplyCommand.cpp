// `apply IN OUT [options]`: runs the filter on a PNG file.  The output is
// written only when the run succeeded, through a temporary file renamed over
// OUT; the input is only read.
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "Commands.h"
#include "FileIo.h"
#include "FilterRun.h"
#include "Paths.h"
#include "ResultText.h"
#include "RunSettings.h"
#include "Script.h"
#include "SettingsFile.h"
#include "Text.h"
#include "host/HostTypes.h"

namespace {

struct ApplyOptions {
    std::string input, output;
    std::string script, points, edge, record, select, mask;
    std::string plugin;
    bool quiet = false;
    bool dialog = false;
};

const char kApplyUsage[] =
    "usage: waver apply IN.png OUT.png [--script FILE | --points \"V,T V,T ...\"] "
    "[--edge wrap|repeat]\n"
    "                   [--record FILE] [--select X,Y,W,H] [--mask FILE.png] "
    "[--plugin FOLDER-OR-MODULE] [--dialog] [--quiet]\n";

bool ParseOptions(const std::vector<std::string> &args, ApplyOptions *o, std::string *error) {
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::string *target = nullptr;
        if (a == "--script") target = &o->script;
        else if (a == "--points") target = &o->points;
        else if (a == "--edge") target = &o->edge;
        else if (a == "--record") target = &o->record;
        else if (a == "--select") target = &o->select;
        else if (a == "--mask") target = &o->mask;
        else if (a == "--plugin") target = &o->plugin;
        else if (a == "--quiet") { o->quiet = true; continue; }
        else if (a == "--dialog") { o->dialog = true; continue; }
        else if (a.rfind("--", 0) == 0) { *error = "unknown option " + a; return false; }
        else { files.push_back(a); continue; }
        if (i + 1 >= args.size()) {
            *error = a + " needs a value";
            return false;
        }
        *target = args[++i];
    }
    if (files.size() != 2) {
        *error = "apply needs an input and an output file";
        return false;
    }
    o->input = files[0];
    o->output = files[1];
    if (!o->script.empty() && (!o->points.empty() || !o->edge.empty())) {
        *error = "--script cannot be combined with --points or --edge";
        return false;
    }
    return true;
}

bool ParseSelection(const std::string &text, Rect16 *r, std::string *error) {
    long x, y, w, h;
    char tail;
    if (sscanf(text.c_str(), "%ld,%ld,%ld,%ld%c", &x, &y, &w, &h, &tail) != 4 || x < 0 || y < 0 ||
        w < 1 || h < 1 || x + w > 32767 || y + h > 32767) {
        *error = "--select wants X,Y,W,H: a rectangle's left, top, width and height in pixels, "
                 "not \"" + text + "\"";
        return false;
    }
    *r = Rect16{(int16_t)y, (int16_t)x, (int16_t)(y + h), (int16_t)(x + w)};
    return true;
}

// A progress bar on the terminal, redrawn when the percentage changes.
struct ProgressBar {
    int percent = -1;
    bool drawn = false;
    int32_t total = 0;  // rows of the area, as the filter reports them
};

void DrawProgress(void *context, int32_t done, int32_t total) {
    ProgressBar *bar = (ProgressBar *)context;
    if (total <= 0)
        return;
    bar->total = total;
    const int percent = (int)((int64_t)std::min(done + 1, total) * 100 / total);
    if (percent == bar->percent)
        return;
    bar->percent = percent;
    bar->drawn = true;
    char line[80];
    const int filled = percent * 40 / 100;
    snprintf(line, sizeof line, "\r[%.*s%*s] %3d%%", filled,
             "########################################", 40 - filled, "", percent);
    fputs(line, stderr);
    fflush(stderr);
}

int16_t AbortAfterBandsFromEnvironment() {
    const char *v = getenv("WAVER_ABORT_AFTER_BANDS");
    return v && *v ? (int16_t)atoi(v) : (int16_t)-1;
}

// The settings this run plays back: a script, inline points, or none (the
// filter then uses the settings block of the last run).
bool LoadPlayback(const ApplyOptions &o, uint32_t event, bool *have, Script *script,
                  std::string *error) {
    *have = false;
    if (!o.script.empty()) {
        if (!LoadScriptFile(o.script, script, error))
            return false;
        if (script->event != event) {
            *error = o.script + ": the script is for the event '" + FourCCText(script->event) +
                     "', but the filter's event is '" + FourCCText(event) + "'";
            return false;
        }
        *have = true;
    } else if (!o.points.empty() || !o.edge.empty()) {
        if (!ScriptFromPoints(o.points, o.edge, event, script, error))
            return false;
        *have = true;
    }
    return true;
}

int Fail(std::ostream &err, const std::string &message, int code = 1) {
    err << "waver: " << message << "\n";
    return code;
}

// Checks the files named before anything is read: a run must not end in an
// output that cannot be written, or in one that replaces the input.
bool CheckFiles(const ApplyOptions &o, std::string *error) {
    for (const std::string *path : {&o.output, &o.record})
        if (!path->empty() && !ParentFolderExists(*path)) {
            *error = *path + ": its folder does not exist";
            return false;
        }
    if (SameFile(o.input, o.output)) {
        *error = "the output would replace the input " + o.input + "; name another file";
        return false;
    }
    return true;
}

// Hands the last program run's settings to the session.
void RestoreLastSettings(HostSession *session, bool havePlayback, const std::string &path,
                         std::ostream &err) {
    std::vector<uint8_t> saved;
    std::string error;
    if (LoadSettingsFile(path, &saved, &error) == kSettingsLoaded)
        SetSessionSettings(session, saved.data());
    else if (!error.empty())
        err << "waver: " << error << "\n";
    else if (!havePlayback)
        err << "waver: no earlier settings (" << path << "); using the filter's defaults\n";
}

// Writes the output image, keeps the settings for the next program run and
// writes the recorded script.
int WriteResults(const ApplyOptions &o, const Image &result, const std::vector<uint8_t> &settings,
                 const Descriptor &recorded, uint32_t event, std::ostream &err) {
    std::vector<uint8_t> png;
    std::string error;
    if (!EncodePng(result, &png))
        return Fail(err, "cannot encode the output image");
    if (!WriteFileReplacing(o.output, png, &error))
        return Fail(err, error);
    if (!settings.empty() && !SaveSettingsFile(SettingsFilePath(), settings, &error))
        err << "waver: the settings could not be kept for the next run: " << error << "\n";
    if (o.record.empty())
        return 0;
    if (recorded.items.empty())
        return Fail(err, "the filter recorded no settings; " + o.record + " was not written");
    Script script;
    script.event = event;
    script.items = recorded;
    const std::string text = FormatScript(script);
    if (!WriteFileReplacing(o.record, std::vector<uint8_t>(text.begin(), text.end()), &error))
        return Fail(err, error);
    return 0;
}

}  // namespace

int RunApplyCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Ctrl-C from here on stops the run at its next band (or before its
    // first): the output is then not written.
    InstallInterruptHandler();
    ApplyOptions o;
    std::string error;
    if (!ParseOptions(args, &o, &error))
        return Fail(err, error + "\n" + kApplyUsage, 2);
    RunRequest request;
    if (!o.select.empty() && !ParseSelection(o.select, &request.selection, &error))
        return Fail(err, error, 2);
    request.hasSelection = !o.select.empty();
    if (!CheckFiles(o, &error))
        return Fail(err, error);

    Image source, mask;
    std::string modulePath;
    if (!LoadPng(o.input, &source, &error) ||
        (!o.mask.empty() && !LoadMask(o.mask, source.width, source.height, &mask, &error)) ||
        !FindFilterModule(o.plugin.empty() ? DefaultPluginFolder() : o.plugin, &modulePath, &error))
        return Fail(err, error);
    HostSession session;
    if (!BeginSession(modulePath, &session, &error))
        return Fail(err, modulePath + ": " + error);
    const uint32_t event = session.module.info.hasEvent ? session.module.info.eventCode : 0;
    Script playback;
    bool havePlayback = false;
    if (!LoadPlayback(o, event, &havePlayback, &playback, &error)) {
        EndSession(&session);
        return Fail(err, error);
    }
    RestoreLastSettings(&session, havePlayback, SettingsFilePath(), err);
    // The curve the run will use, checked as the filter will check it (on
    // the proxy's grid when the dialog comes first), so that a refusal says
    // which rule it breaks and whose fault it is.
    std::vector<uint8_t> kept;
    GetSessionSettings(session, &kept);
    const bool dialogFirst = o.dialog || (havePlayback && playback.showDialog);
    const int32_t checkedRows = dialogFirst ? 0
                                : !o.select.empty() ? RectHeight(request.selection)
                                                    : source.height;
    RunSettingsCause cause;
    if (!ExplainRunSettings(kept.empty() ? nullptr : kept.data(), havePlayback ? &playback.items : nullptr,
                            checkedRows, &error, &cause)) {
        EndSession(&session);
        return Fail(err, RefusedSettingsMessage(error, cause, SettingsFilePath(),
                                                o.script.empty() ? "--points" : o.script));
    }

    request.source = &source;
    request.mask = o.mask.empty() ? nullptr : &mask;
    request.playback = havePlayback ? &playback.items : nullptr;
    request.showDialog = o.dialog || (havePlayback && playback.showDialog);
    Descriptor recorded;
    request.record = o.record.empty() ? nullptr : &recorded;
    request.abortAfterBands = AbortAfterBandsFromEnvironment();
    ProgressBar bar;
    if (!o.quiet && _isatty(_fileno(stderr))) {
        request.progress = DrawProgress;
        request.progressContext = &bar;
    }
    Image result;
    RunResult outcome;
    const bool ok = RunFilter(&session, request, &result, &outcome);
    // The filter reports the rows of its first thread only; a finished run
    // is shown as complete.
    if (ok && bar.drawn)
        DrawProgress(&bar, bar.total, bar.total);
    if (bar.drawn)
        fputs("\n", stderr);
    std::vector<uint8_t> settings;
    GetSessionSettings(session, &settings);
    EndSession(&session);
    if (!ok)
        return Fail(err, outcome.message + "; " + o.output + " was not written",
                    outcome.code == kResultStop ? 3 : 1);
    const int written = WriteResults(o, result, settings, recorded, event, err);
    if (written == 0)
        out << "wrote " << o.output << " (" << result.width << " x " << result.height << ", "
            << outcome.bands << (outcome.bands == 1 ? " band)\n" : " bands)\n");
    return written;
}
