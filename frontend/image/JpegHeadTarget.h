// A target for the library's JPEG saver that writes straight to a
// descriptor, but holds back the file's head (the start-of-image marker
// and the application and comment segments after it, where EXIF, XMP,
// IPTC and the ICC profile sit) until the first table arrives, and lets a
// function replace it.  So metadata the library cannot write whole goes
// into the stream as it is encoded, instead of a second pass rewriting the
// finished file.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/ImageIo.h"

// Replaces the head in place; false with the reason, which fails the save.
using JpegHeadFn = std::function<bool(std::vector<uint8_t> *head, std::string *error)>;

// What became of the head, read once the save has ended.
struct JpegHeadOutcome {
    bool rewritten = false;  // the head was found and handed to the function
    std::string error;       // the function's or the descriptor's reason, or ""
};

// A target writing to `fd` from its current offset; `outcome` is filled in
// as the save goes, and kept alive by the target as long as it lives.
vips::VTarget JpegHeadTarget(int fd, JpegHeadFn rewrite,
                             const std::shared_ptr<JpegHeadOutcome> &outcome);

// The length of a JPEG's head in `bytes`: from the start-of-image marker up
// to the first marker that is neither an application segment nor a comment.
// 0 while `bytes` ends before that marker; -1 when they are no JPEG's head.
long JpegHeadLength(const uint8_t *bytes, size_t size);
