#include "plugin/Phases.h"

// The phases are not wired yet: selectors 1 to 5 do nothing and report
// success.  The lifecycle work replaces this dispatch.
void RunPhase(PluginData *data, int16_t selector) {
    (void)data;
    (void)selector;
}
