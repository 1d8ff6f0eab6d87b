// Whether a run opens the settings dialog, and whether it can: the dialog
// waits for the user, so it needs the user's own display, and a run
// without one is refused before anything starts (exit 2).
#pragma once

#include <stdint.h>

#include <vector>

// True when the script's text asks for the dialog ("showDialog": true),
// as its JSON reads, however it is spelt (lines, spaces, escapes).  A
// script that is not valid JSON asks for nothing here: the host refuses
// it with the reason.
bool ScriptShowsDialog(const std::vector<uint8_t> &script);

// True when DISPLAY names a display this process can reach: for a local
// one (":N"), its X server's socket takes a connection.
bool DisplayReachable();
