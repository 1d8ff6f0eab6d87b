// The settings dialog's template and control ids (the resource script holds
// the template itself).
#pragma once

#include <windows.h>

enum {
    kSettingsDialog = 16001,   // dialog template
    kGridControl = 110,        // the curve grid, a static the dialog paints on
    kEdgeGroupBox = 100,
    kWrapButton = 101,         // edgeMode 0
    kRepeatButton = 102,       // edgeMode 1
    kOkButton = IDOK,          // 1
    kCancelButton = IDCANCEL,  // 2; reads Reset while Alt is held
    kDefaultsButton = 111,
    kFullListAlert = 16009,    // string: no more points can be inserted
    kCancelText = 19001,       // string: the Cancel button's text
    kResetText = 19002,        // string: its text while Alt is held
};
