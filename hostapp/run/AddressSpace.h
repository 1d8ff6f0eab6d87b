// Whether a run with the settings dialog can map what the filter will ask
// for once the dialog is accepted, known before the dialog opens.
#pragma once

#include <string>

#include "run/RunState.h"

// With the dialog, the filter asks for its whole area of source at once as
// soon as the user accepts.  Whether that can be mapped is known before the
// dialog opens, so the user is told then, not after the editing.  False
// with a message giving the largest square image that would fit.
bool WholeAreaFits(const RunState &run, std::string *error);
