// `waver apply IN OUT [options]`: decodes IN, has the Windows host run the
// filter on it, and encodes the result to OUT.  OUT appears complete or not
// at all; no file of the run's inputs is ever written.
#pragma once

#include <string>
#include <vector>

// Returns the exit code: 0 done, 1 failed, 2 bad arguments, 3 stopped
// (Ctrl-C, a signal, or the settings dialog cancelled).
int RunApply(const std::vector<std::string> &args);

// Where the last run's settings are kept: the file WAVER_SETTINGS_FILE
// names, else the Wine prefix's %APPDATA%\Waver\LastSettings.bin, where the
// Windows host kept them before the front end did.
std::string SettingsFilePath();
