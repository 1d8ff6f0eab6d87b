// The limits both processes enforce, so that the front end can refuse at
// once what the host would refuse only after the whole input is decoded.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The largest width and height the filter's 16-bit rectangles can address.
static const int32_t kMaxSide = 32767;
// The longest script file read.  Scripts are small texts; a larger file is
// not one, and would only cost memory in both processes.
static const size_t kMaxScriptBytes = (size_t)1 << 20;
// The host's exit code after a crash of its own or of the filter module:
// it ends at once instead of starting the system's crash debugger, which
// under Wine would wait for a person forever.
static const int kHostCrashExitCode = 70;
// The filter's settings block as it lays it out, in bytes.
static const size_t kSettingsBlockBytes = 408;
