// The settings a run will start from, checked before the filter runs, so
// that a curve the filter would refuse with its bare -50 is refused by the
// host with the rule it breaks and where the fault lies.
//
// The verdict is the filter's own: the played-back items are taken in by the
// filter's read callback (through this host's descriptor store and the
// library's descriptor functions), and the curve is judged by the filter's
// validation.  Host and filter therefore cannot disagree; only the reason is
// worded here.  Windows-free.
#pragma once

#include <stdint.h>

#include <string>

#include "run/DescriptorStore.h"

// Where the fault of a refused curve lies.
enum RunSettingsCause {
    kRunSettingsUsable,    // nothing is wrong
    kRunSettingsSaved,     // the settings kept from the last run are damaged
    kRunSettingsPlayback,  // the played-back items (a script, --points), alone or
                           // with the kept settings they leave in place
    kRunSettingsArea,      // the area is taller than the filter takes
};

// Checks the settings the run will use on an area of `height` rows (0 or
// less: the grid's rules alone, for a run that opens the dialog first, whose
// proxy is short):
//   block     the 408-byte settings block kept from the last run, laid out as
//             the filter's CurveParams; null when there is none (the filter
//             then creates its defaults);
//   playback  the items the run plays back, or null.
// True when the filter will compute the curve.  Otherwise false, with *why
// saying which rule the curve breaks (the point count, an index outside the
// list, a time outside the grid or not rising, ...) and *cause, when given,
// where the fault lies: the kept block, when it is unusable and the items
// do not replace its whole curve; else the items; or the area itself.
bool ExplainRunSettings(const uint8_t *block, const Descriptor *playback, int32_t height,
                        std::string *why, RunSettingsCause *cause = nullptr);

// The message for a refused run: for the kept settings it names their file
// and says that deleting it brings back the defaults; for the items it
// names their source (a script file, or "--points").
std::string RefusedSettingsMessage(const std::string &why, RunSettingsCause cause,
                                   const std::string &settingsFile,
                                   const std::string &playbackSource);
