#include "image/JpegHeadTarget.h"

#include "image/PngChunks.h"

namespace {

// The target's state, owned by the target (freed with it): the saver's
// thread is the only one that writes to it while the save runs.
struct HeadWriter {
    int fd = -1;
    JpegHeadFn rewrite;
    std::shared_ptr<JpegHeadOutcome> outcome;
    bool passing = false;       // the head is out: bytes go straight on
    std::vector<uint8_t> held;  // the head so far, while it is not
};

// Writes all of it, or says why in the outcome.
bool Send(HeadWriter *w, const uint8_t *data, size_t size) {
    std::string why;
    if (pngwrite::WriteAll(w->fd, data, size, &why))
        return true;
    w->outcome->error = "cannot write the output: " + why;
    return false;
}

// Sends the held bytes on, the head first as the function makes it: `end`
// is where the head ends in them (-1: they hold no head, and go as they
// are).
bool Release(HeadWriter *w, long end) {
    w->passing = true;
    std::vector<uint8_t> head;
    if (end > 0) {
        head.assign(w->held.begin(), w->held.begin() + end);
        if (!w->rewrite(&head, &w->outcome->error))
            return false;
        w->outcome->rewritten = true;
    }
    const size_t from = end > 0 ? (size_t)end : 0;
    const bool ok = Send(w, head.data(), head.size()) &&
                    Send(w, w->held.data() + from, w->held.size() - from);
    w->held = std::vector<uint8_t>();
    return ok;
}

gint64 OnWrite(VipsTargetCustom *, const void *data, gint64 length, void *user) {
    HeadWriter *w = (HeadWriter *)user;
    const uint8_t *bytes = (const uint8_t *)data;
    if (w->passing) {
        return Send(w, bytes, (size_t)length) ? length : -1;
    }
    w->held.insert(w->held.end(), bytes, bytes + length);
    const long end = JpegHeadLength(w->held.data(), w->held.size());
    if (end != 0 && !Release(w, end))
        return -1;
    return length;
}

// A stream that ended inside its head (no JPEG the saver finished) still
// goes out as it came.
int OnEnd(VipsTargetCustom *, void *user) {
    HeadWriter *w = (HeadWriter *)user;
    if (!w->passing && !Release(w, -1))
        return -1;
    return 0;
}

void FreeWriter(void *user) { delete (HeadWriter *)user; }

}  // namespace

long JpegHeadLength(const uint8_t *bytes, size_t size) {
    if (size < 2)
        return 0;
    if (bytes[0] != 0xff || bytes[1] != 0xd8)
        return -1;
    size_t at = 2;
    for (;;) {
        if (at + 2 > size)
            return 0;
        if (bytes[at] != 0xff)
            return -1;
        const uint8_t marker = bytes[at + 1];
        if (!((marker >= 0xe0 && marker <= 0xef) || marker == 0xfe))
            return (long)at;
        if (at + 4 > size)
            return 0;
        at += 2 + ((size_t)bytes[at + 2] << 8 | bytes[at + 3]);
    }
}

vips::VTarget JpegHeadTarget(int fd, JpegHeadFn rewrite,
                             const std::shared_ptr<JpegHeadOutcome> &outcome) {
    VipsTargetCustom *custom = vips_target_custom_new();
    HeadWriter *w = new HeadWriter();
    w->fd = fd;
    w->rewrite = std::move(rewrite);
    w->outcome = outcome;
    g_object_set_data_full(G_OBJECT(custom), "waver-head-writer", w, FreeWriter);
    g_signal_connect(custom, "write", G_CALLBACK(OnWrite), w);
    g_signal_connect(custom, "end", G_CALLBACK(OnEnd), w);
    return vips::VTarget(VIPS_TARGET(custom));
}
