// The Waver filter's part of a serve job: scripts and inline points played
// back, its settings file, its curve checked before the run, and the
// recorded settings written as a script.
#pragma once

#include "serve/FilterRules.h"

const FilterRules &WaverServeRules();
