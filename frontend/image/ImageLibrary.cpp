#include "image/ImageIo.h"

#include <mutex>

#include "TextRules.h"
#include "image/ImageParts.h"

namespace {

// A reason from a decoder may hold any bytes: keep printable ASCII and
// well-formed UTF-8 sequences, show the rest as '?', and join lines.
std::string CleanText(const std::string &raw, size_t limit) {
    std::string out;
    const uint8_t *bytes = (const uint8_t *)raw.data();
    for (size_t i = 0; i < raw.size() && out.size() < limit;) {
        const unsigned char c = bytes[i];
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            ++i;
            continue;
        }
        const size_t n = Utf8SequenceLength(bytes + i, raw.size() - i);
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f))) {
            out += '?';
            ++i;
            continue;
        }
        out.append(raw, i, n);
        i += n;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? std::string("no reason given") : out;
}

// The library's warnings do not go to the terminal: the last one is kept,
// since it often says more than the error that follows it ("not enough
// data" before "libpng read error").
std::mutex gWarningLock;
std::string gLastWarning;

void KeepWarning(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    std::lock_guard<std::mutex> hold(gWarningLock);
    gLastWarning = message ? message : "";
}

std::string TakeWarning() {
    std::lock_guard<std::mutex> hold(gWarningLock);
    std::string w;
    w.swap(gLastWarning);
    return w;
}

}  // namespace

void OnEval(VipsImage *image, VipsProgress *p, void *data) {
    Watch *w = (Watch *)data;
    if (w->stop->load())
        vips_image_set_kill(image, TRUE);
    else if (*w->progress)
        (*w->progress)(p->percent / 100.0);
}

std::string LibraryReason() {
    // The library keeps one error buffer for the process.  Several files
    // decode and encode at once in a batch, so success and failure are
    // judged by the calls' own results, never by the buffer; the buffer
    // only gives the reason, and is read and emptied in one step.  (Two
    // files failing at the very same moment could swap their reasons.)
    static std::mutex readLock;
    std::lock_guard<std::mutex> hold(readLock);
    std::string text = CleanText(vips_error_buffer(), 300);
    vips_error_clear();
    const std::string warning = TakeWarning();
    if (!warning.empty() && text.find(warning) == std::string::npos)
        text += " (" + CleanText(warning, 200) + ")";
    return text;
}

bool StartImageLibrary(const char *argv0, std::string *error) {
    if (VIPS_INIT(argv0)) {
        *error = "cannot start the image library: " + LibraryReason();
        return false;
    }
    g_log_set_handler("VIPS", (GLogLevelFlags)(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      KeepWarning, nullptr);
    // Whole images pass through once; caching their operations only holds
    // memory.
    vips_cache_set_max(0);
    return true;
}

