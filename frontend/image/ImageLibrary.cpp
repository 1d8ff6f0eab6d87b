#include "image/ImageIo.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <gmodule.h>

#include "TextRules.h"
#include "image/ImageParts.h"

namespace {

const size_t kReasonLimit = 200;  // characters of a reason, as one line shows them

// A reason from a decoder may hold any bytes: it is quoted as every
// message quotes outside text (a tab is a space in it), at most
// kReasonLimit bytes of it, without a closing full stop (the message goes
// on after it).
std::string CleanLine(std::string raw) {
    std::replace(raw.begin(), raw.end(), '\t', ' ');
    std::string out = ShownText(raw, kReasonLimit);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// The library names an input by the open file's own name, which the user
// never gave: say "the file" instead.
std::string WithoutDescriptorNames(std::string line) {
    static const std::string kOwn = "/proc/self/fd/";
    for (size_t at; (at = line.find(kOwn)) != std::string::npos;) {
        size_t end = at + kOwn.size();
        while (end < line.size() && line[end] >= '0' && line[end] <= '9')
            ++end;
        // In quotes, as the library gives names, or as ImageMagick does (`...').
        const bool quoted = at > 0 && end < line.size() &&
                            ((line[at - 1] == '"' && line[end] == '"') ||
                             (line[at - 1] == '`' && line[end] == '\''));
        line.replace(quoted ? at - 1 : at, end - at + (quoted ? 2 : 0), "the file");
    }
    return line;
}

// ImageMagick names the temporary copy it read ("/tmp/magick-XXXXXXXX"),
// which the user never gave, and where in its code it failed (" @
// error/png.c/ReadPNGImage/4351"): the first becomes "the file", the second
// goes.
std::string WithoutMagickNames(std::string line) {
    for (const char *place : {" @ error/", " @ warning/"}) {
        const size_t at = line.find(place);
        if (at == std::string::npos)
            continue;
        const size_t end = line.find(' ', at + 3);
        line.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    for (size_t at; (at = line.find("magick-")) != std::string::npos;) {
        size_t start = at, end = at + 7;
        while (start > 0 && line[start - 1] != ' ' && line[start - 1] != '`' && line[start - 1] != '\'' &&
               line[start - 1] != '"')
            --start;
        while (end < line.size() && line[end] != ' ' && line[end] != '\'' && line[end] != '"')
            ++end;
        const bool quoted = start > 0 && end < line.size() &&
                            (line[start - 1] == '`' || line[start - 1] == '\'' || line[start - 1] == '"');
        line.replace(quoted ? start - 1 : start, end - start + (quoted ? 2 : 0), "the file");
    }
    return line;
}

// Lines that say only that another line failed.
bool SaysNothing(const std::string &line) {
    return line.empty() || line.compare(0, 14, "error in tile ") == 0;
}

// Adds each line of `raw` that is not yet among the reasons: a decoder
// that fails on every strip, or warns on every row, says so once.
void AddReasons(const std::string &raw, std::vector<std::string> *reasons) {
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = raw.size();
        const std::string line =
            WithoutMagickNames(WithoutDescriptorNames(CleanLine(raw.substr(start, end - start))));
        if (!SaysNothing(line) && std::find(reasons->begin(), reasons->end(), line) == reasons->end())
            reasons->push_back(line);
        start = end + 1;
    }
}

// What the library said on one thread since that thread last asked.  Files
// decode and encode on threads of their own, several at once in a batch;
// the library's error buffer is one for the process, so a file read from
// it could get another file's reason, or none when the other had taken
// both.  Each error the library reports is recorded on the thread that
// reports it too (vips_verror below), and a thread's own reasons are taken
// first.
struct ThreadReasons {
    std::string errors;                  // lines, as the library's buffer holds them
    std::vector<std::string> warnings;   // the latest few, oldest first
};
thread_local ThreadReasons tReasons;

const size_t kKeptErrorBytes = 4096;
const size_t kKeptWarnings = 8;

// Whether the library's errors reach vips_verror below (they do unless the
// library binds its own calls to itself); checked once at the start.
bool gOwnErrors = false;

// The library's warnings do not go to the terminal: the last one is kept,
// since it often says more than the error that follows it ("not enough
// data" before "libpng read error").  Warnings reported on the library's
// own workers reach no file's thread: the last of those is kept for all.
std::mutex gWarningLock;
std::string gLastWarning;

void KeepWarning(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    const std::string text = message ? message : "";
    std::vector<std::string> &mine = tReasons.warnings;
    if (mine.size() == kKeptWarnings)
        mine.erase(mine.begin());
    mine.push_back(text);
    std::lock_guard<std::mutex> hold(gWarningLock);
    gLastWarning = text;
}

std::string TakeWarning() {
    std::lock_guard<std::mutex> hold(gWarningLock);
    std::string w;
    w.swap(gLastWarning);
    return w;
}

std::string Joined(const std::vector<std::string> &reasons) {
    std::string text;
    for (const std::string &r : reasons) {
        if (text.size() + r.size() + 2 > kReasonLimit) {
            text += text.empty() ? r.substr(0, kReasonLimit) : std::string("; ...");
            break;
        }
        text += (text.empty() ? "" : "; ") + r;
    }
    return text;
}

}  // namespace

// The library reports every error through this function (vips_error calls
// it): the one defined here records the line on the reporting thread, then
// hands it to the library's own, which fills the shared buffer as before.
extern "C" void vips_verror(const char *domain, const char *fmt, va_list ap) {
    static const auto library = (void (*)(const char *, const char *, va_list))dlsym(RTLD_NEXT, "vips_verror");
    va_list mine;
    va_copy(mine, ap);
    char line[1024];
    vsnprintf(line, sizeof line, fmt, mine);
    va_end(mine);
    std::string &errors = tReasons.errors;
    if (errors.size() < kKeptErrorBytes)
        errors += (domain ? std::string(domain) + ": " : std::string()) + line + "\n";
    if (library)
        library(domain, fmt, ap);
}

// libjxl's release builds print a trace of every failing check on stderr
// (up to 16 lines for one damaged file, "./lib/jxl/...: JXL_FAILURE: ..."),
// through vfprintf, which a fortified build calls as this function.  A
// damaged JPEG XL file gets one line as every other file does, the
// decoder's reason the library reports: the trace is dropped when the call
// comes from libjxl, and every other caller's output goes through as before.
extern "C" int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap) {
    static const auto libc = (int (*)(FILE *, int, const char *, va_list))dlsym(RTLD_NEXT, "__vfprintf_chk");
    Dl_info caller;
    if (stream == stderr && dladdr(__builtin_return_address(0), &caller) && caller.dli_fname) {
        const char *slash = strrchr(caller.dli_fname, '/');
        if (strncmp(slash ? slash + 1 : caller.dli_fname, "libjxl", 6) == 0)
            return 0;
    }
    return libc ? libc(stream, flag, format, ap) : -1;
}

std::string LibraryReason() {
    std::vector<std::string> reasons;
    ThreadReasons &mine = tReasons;
    if (gOwnErrors && !mine.errors.empty()) {
        AddReasons(mine.errors, &reasons);
        if (!mine.warnings.empty())
            AddReasons(mine.warnings.back(), &reasons);
        mine = ThreadReasons();
        TakeWarning();
        vips_error_clear();
        const std::string text = Joined(reasons);
        if (!text.empty())
            return text;
    }
    mine = ThreadReasons();
    // An error on one of the library's own workers, or a library that
    // keeps its errors to itself: the shared buffer, read and emptied in
    // one step (two files failing at the very same moment could swap their
    // reasons).
    static std::mutex readLock;
    std::lock_guard<std::mutex> hold(readLock);
    AddReasons(vips_error_buffer(), &reasons);
    vips_error_clear();
    AddReasons(TakeWarning(), &reasons);
    const std::string text = Joined(reasons);
    return text.empty() ? std::string("no reason given") : text;
}

void ForgetLibraryReasons() {
    tReasons = ThreadReasons();
    vips_error_clear();
}

std::vector<std::string> TakeLibraryWarnings() {
    std::vector<std::string> taken;
    taken.swap(tReasons.warnings);
    return taken;
}

namespace {

// Whether the library started without its modules, which are then loaded
// when a file first needs one (LoadLibraryModules).
bool gModulesLater = false;
std::once_flag gModulesLoaded, gSlideModuleLoaded;

// Registers the module's loaders and savers; the library keeps its modules
// for the process's life too.  A module opened before is not started again.
void LoadModule(const char *name) {
    gchar *path = g_build_filename(WAVER_VIPS_MODULE_DIR, name, nullptr);
    if (GModule *module = g_module_open(path, G_MODULE_BIND_LAZY))
        g_module_make_resident(module);
    g_free(path);
}

// Loads every module of the folder, as the library's start would have.
void LoadModules() {
    GDir *dir = g_dir_open(WAVER_VIPS_MODULE_DIR, 0, nullptr);
    if (!dir)
        return;
    while (const char *name = g_dir_read_name(dir)) {
        const size_t n = strlen(name);
        if (n >= 4 && strcmp(name + n - 3, ".so") == 0)
            LoadModule(name);
    }
    g_dir_close(dir);
}

}  // namespace

void LoadLibraryModules() {
    if (gModulesLater)
        std::call_once(gModulesLoaded, LoadModules);
}

void LoadSlideModule() {
    if (gModulesLater)
        std::call_once(gSlideModuleLoaded, [] { LoadModule("vips-openslide.so"); });
}

bool StartImageLibrary(const char *argv0, std::string *error) {
    // The library loads its modules from the folder beside its own, or
    // below $VIPSHOME: pointed at a folder without them, it starts without
    // them, and they are loaded from their folder when a file first needs
    // one.  Not when VIPSHOME is the user's own, or the modules are not
    // where this build found them.
    const bool later = !getenv("VIPSHOME") && g_file_test(WAVER_VIPS_MODULE_DIR, G_FILE_TEST_IS_DIR);
    if (later)
        setenv("VIPSHOME", "/nonexistent", 1);
    const bool failed = VIPS_INIT(argv0) != 0;
    if (later)
        unsetenv("VIPSHOME");
    if (failed) {
        *error = "cannot start the image library: " + LibraryReason();
        return false;
    }
    gModulesLater = later;
    // An error the library reports (a missing file's) must reach this
    // thread's own record; otherwise the shared buffer is all there is.
    vips_error_clear();
    tReasons = ThreadReasons();
    VipsImage *none = vips_image_new_from_file("/nonexistent/waver-start-check.png", nullptr);
    if (none)
        g_object_unref(none);
    gOwnErrors = !tReasons.errors.empty();
    tReasons = ThreadReasons();
    vips_error_clear();
    g_log_set_handler("VIPS", (GLogLevelFlags)(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      KeepWarning, nullptr);
    // Whole images pass through once; caching their operations only holds
    // memory.
    vips_cache_set_max(0);
    return true;
}

