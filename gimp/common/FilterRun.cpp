#include "FilterRun.h"

#include "DialogWindow.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Guard.h"
#include "Job.h"
#include "base/Clock.h"
#include "files/Files.h"
#include "files/LastSettings.h"
#include "host/HostClient.h"
#include "host/SharedImage.h"

namespace {

// With WAVER_TIMINGS set, each step's time on the error output, as the
// front end gives its own.
void Timing(const char *step, double *since) {
    const double now = Now();
    if (getenv("WAVER_TIMINGS"))
        fprintf(stderr, "waver-gimp timing %s: %.3f\n", step, now - *since);
    *since = now;
}

// The files and processes of one run, released whatever way it ends.
struct PlugInRun {
    SharedImage source, dest, mask;
    Guard guard;
    FilterHost host;
    DialogWatch dialogWatch;  // while the dialog may open
    bool folderMade = false;  // the run's own folder for its shared files
    ~PlugInRun() {
        StopDialogWatch(&dialogWatch);
        // The host ends by itself once its input closes; the plug-in does
        // not wait for Wine to take it down.
        SendRecord(&host.process, "quit", "");
        EndHost(&host.process, 0);
        ReleaseSharedImage(&source);
        ReleaseSharedImage(&dest);
        ReleaseSharedImage(&mask);
        if (folderMade)
            CloseRunFolder();
        EndGuard(&guard);
    }
};

void UnlinkAll(PlugInRun *run) {
    UnlinkSharedImage(&run->source);
    UnlinkSharedImage(&run->dest);
    UnlinkSharedImage(&run->mask);
}

void ReleaseFiles(PlugInRun *run) {
    ReleaseSharedImage(&run->source);
    ReleaseSharedImage(&run->dest);
    ReleaseSharedImage(&run->mask);
}

bool ShareDrawable(const DrawableArea &area, const DrawableAccess &access, PlugInRun *run,
                   std::string *message) {
    ReleaseFiles(run);
    const uint64_t bytes = (uint64_t)area.width * area.height * area.channels;
    if (!CreateSharedImage(bytes, "source", &run->source, message) ||
        !CreateSharedImage(bytes, "dest", &run->dest, message))
        return false;
    if (area.area == kMask) {
        if (!CreateSharedImage(area.mask.size(), "mask", &run->mask, message))
            return false;
        memcpy(run->mask.pixels, area.mask.data(), area.mask.size());
    }
    access.read(run->source.pixels);
    memcpy(run->dest.pixels, run->source.pixels, bytes);
    return true;
}

Job MakeJob(const DrawableArea &area, const FilterRequest &request, const LastSettings &last) {
    Job job;
    SetJobImage(area.width, area.height, area.channels, &job);
    if (area.area == kRectangle)
        SetJobSelection(area.x, area.y, area.w, area.h, &job);
    job.curve = request.curve;
    job.dialog = request.dialog;
    SetJobLastSettings(last.path, last.present, last.bytes, &job);
    job.progress = true;
    job.id = RandomText();
    return job;
}

// GIMP's progress bar moves in steps of a hundredth: each update is a call
// into GIMP.
AnswerHandlers HandlersFor(const DrawableAccess &access, PlugInRun *run, double *shown) {
    AnswerHandlers on;
    on.opened = [run] { UnlinkAll(run); };
    on.progress = [&access, shown](int64_t done, int64_t total) {
        const double fraction = (double)done / (double)total;
        if (fraction >= *shown + 0.01 || (done == total && fraction > *shown)) {
            access.progress(fraction);
            *shown = fraction;
        }
    };
    on.note = [&access](const std::string &line) { access.message(line); };
    return on;
}

}  // namespace

bool IsRectangle(const DrawableArea &area, const std::vector<uint8_t> &levels) {
    for (int32_t row = 0; row < area.height; ++row) {
        const uint8_t *line = levels.data() + (size_t)row * area.width;
        const bool inRows = row >= area.y && row < area.y + area.h;
        for (int32_t col = 0; col < area.width; ++col) {
            const bool inside = inRows && col >= area.x && col < area.x + area.w;
            if (line[col] != (inside ? 255 : 0))
                return false;
        }
    }
    return true;
}

bool CheckDrawableSize(const DrawableArea &area, std::string *error) {
    if (CheckImageSize(area.width, area.height, error))
        return true;
    *error = "the layer " + *error;
    return false;
}

void PlugInWineSettings() {
    // A host that has gone must not take the plug-in with it when it is
    // written to.
    signal(SIGPIPE, SIG_IGN);
    DefaultWineSettings(true);
}

namespace {

// One job on the run's host: the area's pixels shared, the filter run on
// them; false when the host takes no job.  The shared files' names are
// gone afterwards, their mappings stay until the next job or the end.
bool FilterOnce(const DrawableArea &area, const FilterRequest &request, const LastSettings &last,
                const DrawableAccess &access, PlugInRun *run, HostAnswer *a,
                std::string *message) {
    if (!ShareDrawable(area, access, run, message))
        return false;
    Job job = MakeJob(area, request, last);
    if (!SetJobFiles(run->source, run->dest, area.area == kMask ? &run->mask : nullptr, &job,
                     message))
        return false;
    if (request.dialog)
        StartDialogWatch(request.parentWindow, run->host.process.pid, &run->dialogWatch);
    if (!SendJob(run->host, job)) {
        *message = "the Windows host does not take its job";
        return false;
    }
    double shown = 0;
    AwaitAnswer(run->host, job, HandlersFor(access, run, &shown), a);
    StopDialogWatch(&run->dialogWatch);
    UnlinkAll(run);
    return true;
}

bool SameArea(const DrawableArea &a, const DrawableArea &b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           a.area == b.area && a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h &&
           a.mask == b.mask && a.gimpBlends == b.gimpBlends;
}

// GIMP stays usable behind the settings dialog, and GIMP's own filters
// read the layer when they run: a stroke painted or a selection drawn
// meanwhile counts.  So once the dialog is closed the drawable is planned
// again; if it or its area changed, the filter runs once more, without
// the dialog, with the settings the dialog gave.  False when the drawable
// is gone.
bool RefilterAfterDialog(const DrawableArea &sent, const std::string &settings,
                         const DrawableAccess &access, PlugInRun *run, HostAnswer *a,
                         bool *nothing, std::string *message) {
    DrawableArea now;
    if (!access.replan(&now, message))
        return false;
    *nothing = now.area == kNothing;
    if (*nothing)
        return true;
    if (SameArea(now, sent)) {
        std::vector<uint8_t> pixels((size_t)now.width * now.height * now.channels);
        access.read(pixels.data());
        if (memcmp(pixels.data(), run->source.pixels, pixels.size()) == 0)
            return true;
    }
    LastSettings given;
    const std::string file = SettingsFileOf(settings);
    given.present = !file.empty();
    given.bytes.assign(file.begin(), file.end());
    *a = HostAnswer();
    return FilterOnce(now, FilterRequest(), given, access, run, a, message);
}

}  // namespace

FilterStatus RunFilter(const DrawableArea &area, const FilterRequest &request,
                       const DrawableAccess &access, std::string *message) {
    double since = Now();
    RemoveStaleRunFolders(SharedFolder());
    LastSettings last;
    std::string note;
    LoadLastSettings(&last, {}, &note);
    if (!note.empty())
        access.message(note);
    PlugInRun run;
    // The guard first: a plug-in killed at any later moment leaves nothing.
    StartGuard(SharedFolder(), &run.guard);
    if (!PrepareRunFolder(message))
        return kFailed;
    run.folderMade = true;
    TellGuard(&run.guard, RunFolderPath());
    HostStart start;
    start.windows = request.dialog;
    // A plug-in's host is its own: a keeper's would carry the front end's
    // environment, not GIMP's.
    start.mayAdopt = false;
    if (!StartFilterHost(start, run.host, message) || !AwaitHello(run.host, access.message, message))
        return kFailed;
    Timing("host-start", &since);
    // The area is the caller's, which a new plan after the dialog replaces.
    const DrawableArea sent = area;
    HostAnswer a;
    if (!FilterOnce(sent, request, last, access, &run, &a, message))
        return kFailed;
    Timing("filter", &since);
    if (!a.done) {
        *message = a.message;
        return a.exitCode == 3 ? kCancelled : kFailed;
    }
    std::string why;
    if (!a.settings.empty() && !SaveLastSettings(last, a.settings, &why))
        access.message("the settings are not kept for the next run: " + why);
    if (request.dialog) {
        bool nothing = false;
        const std::string settings = a.settings;
        if (!RefilterAfterDialog(sent, settings, access, &run, &a, &nothing, message))
            return kFailed;
        if (nothing)
            return kFiltered;
        if (!a.done) {
            *message = a.message;
            return kFailed;
        }
    }
    access.write(run.dest.pixels);
    Timing("write", &since);
    return kFiltered;
}
