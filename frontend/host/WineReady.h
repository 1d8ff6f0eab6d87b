// What the Windows host needs before it starts, each missing piece with a
// message of its own: the host program, Wine, Wine's 32-bit part, and, for
// an installed Waver, the user's own Wine prefix with the dialog fonts,
// which is made on first use (and made again when it is incomplete or
// from another Wine version), with a line on the error stream saying so.
#pragma once

#include <string>

// The prefix's stamp: the Wine it was made with (its setup file's change
// time, as Wine itself tells versions apart) and the fonts imported.
extern const char kPrefixStamp[];

// False with a one-line reason when the host cannot start.
bool ReadyForHost(std::string *error);

// Makes the prefix in `prefix` (its parent folder must exist) for the Wine
// whose setup file is `wineInf`; false with the reason.
bool MakeWinePrefix(const std::string &prefix, const std::string &wineInf, std::string *error);
