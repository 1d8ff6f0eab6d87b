// The phases through which the host drives a run (selectors 1 to 5).
#pragma once

#include "plugin/PluginData.h"

// Runs the phase of a selector from kSelParameters to kSelFinish; reports
// through data->result.
void RunPhase(PluginData *data, int16_t selector);
