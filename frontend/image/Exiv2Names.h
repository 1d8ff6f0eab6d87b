// exiv2 0.27 (Debian 12) and 0.28 (Debian 13) name the image pointer, the
// error and the integer reading differently; the code uses these names.
#ifndef WAVER_FRONTEND_IMAGE_EXIV2NAMES_H
#define WAVER_FRONTEND_IMAGE_EXIV2NAMES_H

#include <stdint.h>

#include <exiv2/exiv2.hpp>

#if EXIV2_TEST_VERSION(0, 28, 0)
using ExivImagePtr = Exiv2::Image::UniquePtr;
using ExivError = Exiv2::Error;
inline int64_t ExivInteger(const Exiv2::Metadatum &m) { return m.toInt64(); }
#else
using ExivImagePtr = Exiv2::Image::AutoPtr;
using ExivError = Exiv2::AnyError;
inline int64_t ExivInteger(const Exiv2::Metadatum &m) { return m.toLong(); }
#endif

#endif
