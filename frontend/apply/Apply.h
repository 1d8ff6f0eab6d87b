// `waver apply IN OUT [options]`: decodes IN, has the Windows host run the
// filter on it, and encodes the result to OUT.  OUT appears complete or not
// at all; no file of the run's inputs is ever written.
#pragma once

#include <string>
#include <vector>

// Returns the exit code: 0 done, 1 failed, 2 bad arguments, 3 stopped
// (Ctrl-C, a signal, or the settings dialog cancelled).  Starts the image
// library (argv0: the program's name, for it).
int RunApply(const std::vector<std::string> &args, const char *argv0);
