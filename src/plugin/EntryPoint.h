// The entry point's logic, apart from the Windows calls: creating PluginData in
// the host's slot, the selector dispatch and the result hand-back.
#pragma once

#include "plugin/PluginData.h"

// Shows the About box for the About record; supplied by the module (or a test).
typedef void (*AboutBoxProc)(const AboutRecord *record);

// One call of the entry point: selector, the host's block (an AboutRecord with
// kSelAbout), the host's data slot and result.
void RunEntryPoint(int16_t selector, void *block, intptr_t *dataSlot, int16_t *result,
                   AboutBoxProc showAbout);
