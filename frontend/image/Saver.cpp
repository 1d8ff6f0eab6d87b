#include "image/Saver.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Threads.h"
#include "image/ImageParts.h"
#include "image/OutputFormats.h"

using vips::VImage;

namespace {

// One save by the library, on a thread of its own.  Savers that read their
// pixels through the library stop within a strip once the image is killed;
// some spend seconds in one call of their codec (libheif, libwebp, cgif)
// on a copy of their own, which nothing interrupts: a stopped save waits a
// moment for the saver to see the kill, and then leaves it to finish on
// its own.  Its thread holds the image, the target (a duplicate of the
// descriptor) and the job; progress goes through the job to this thread.
struct SaveJob {
    VImage image;
    vips::VTarget target{nullptr};
    std::string suffix;
    vips::VOption *options = nullptr;  // taken by the save
    std::mutex lock;
    std::condition_variable changed;
    bool done = false, ok = false;     // guarded by `lock`
    std::string reason;                // why the save failed, as its thread heard it; guarded by `lock`
    std::atomic<bool> kill{false};
    std::atomic<int> permille{-1};     // the save's progress

    static void OnEval(VipsImage *image, VipsProgress *p, void *data) {
        SaveJob *job = (SaveJob *)data;
        if (job->kill.load())
            vips_image_set_kill(image, TRUE);
        else
            job->permille = p->percent * 10;
    }

    static void Run(std::shared_ptr<SaveJob> job) {
        VipsImage *image = job->image.get_image();
        vips_image_set_progress(image, TRUE);
        const gulong id = g_signal_connect(image, "eval", G_CALLBACK(OnEval), job.get());
        bool ok = true;
        try {
            job->image.write_to_target(job->suffix.c_str(), job->target, job->options);
        } catch (const vips::VError &) {
            ok = false;
        }
        g_signal_handler_disconnect(image, id);
        const std::string reason = ok ? std::string() : LibraryReason();
        std::lock_guard<std::mutex> hold(job->lock);
        job->reason = reason;
        job->done = true;
        job->ok = ok;
        job->changed.notify_all();
    }
};

}  // namespace

bool Save(const VImage &image, const vips::VTarget &target, const std::string &suffix,
          vips::VOption *options, const std::atomic<bool> &stop, const ProgressFn &progress,
          std::string *error) {
    if (!CoreSaves(suffix))
        LoadLibraryModules();
    std::shared_ptr<SaveJob> job(new SaveJob());
    job->image = image;
    job->target = target;
    job->suffix = suffix;
    job->options = options;
    std::thread thread;
    if (!StartThread("an encoder", [job] { SaveJob::Run(job); }, &thread, error)) {
        delete options;
        return false;
    }
    std::unique_lock<std::mutex> hold(job->lock);
    auto killed = std::chrono::steady_clock::time_point::max();
    while (!job->changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return job->done; })) {
        if (stop.load() && !job->kill.exchange(true))
            killed = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - killed > kCodecCallGrace)
            break;
        const int permille = job->permille.load();
        if (progress && permille >= 0 && !job->kill.load()) {
            hold.unlock();
            progress(permille / 1000.0);
            hold.lock();
        }
    }
    const bool done = job->done, ok = job->ok;
    const std::string reason = job->reason;
    hold.unlock();
    if (done) {
        thread.join();
    } else {
        // The saver may still read the pixels it was given.
        NoteThreadLeftRunning();
        thread.detach();
    }
    if (stop.load()) {
        *error = "stopped";
        return false;
    }
    if (!ok)
        *error = reason.empty() ? LibraryReason() : reason;
    return ok;
}
