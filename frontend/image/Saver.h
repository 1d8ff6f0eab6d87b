// One save by the library on a thread of its own, which a stop ends within
// the bound a codec call allows (Saver.cpp says how).
#pragma once

#include <atomic>
#include <string>

#include "image/ImageIo.h"

// Saves `image` to `target` as `suffix` with `options` (taken); false with
// the reason, "stopped" after a stop.
bool Save(const vips::VImage &image, const vips::VTarget &target, const std::string &suffix,
          vips::VOption *options, const std::atomic<bool> &stop, const ProgressFn &progress,
          std::string *error);
