// Where Waver's parts are, and where each user's own files go.
//
// A program runs either from an installed tree or from the build tree.
// Installed, it finds the tree from its own location (/proc/self/exe):
// each program is installed in one of a few folders relative to the
// prefix (bin/, lib/waver/, the GIMP plug-in folders), so /usr/bin/waver
// and /usr/lib/gimp/2.0/plug-ins/waver/waver both find /usr/lib/waver.
// Anywhere else (the build tree, or a copy of the clone's GIMP plug-in)
// it uses the build tree it was built in.
//
// Each user's state follows the XDG base directories: the Wine prefix in
// $XDG_DATA_HOME/waver (default ~/.local/share/waver), the last settings in
// $XDG_CONFIG_HOME/waver (default ~/.config/waver).  A variable counts only
// when it holds an absolute path (the XDG rule: a relative one is invalid).
// The build tree keeps its own prefix and settings in build/.
#pragma once

#include <string>

struct PartPlaces {
    bool installed = false;
    std::string host;     // waverhost.exe (PLUGIN.dll beside it)
    std::string modules;  // the folder of the filter modules
    std::string keeper;   // waver-keeper
};

// The parts of the running program's tree; found once.
const PartPlaces &Parts();

// The tree a program in `programFolder` belongs to, by the install
// folders `installDirs` (relative to the prefix, ':'-separated); false
// when the folder is none of them.  *lib is the prefix's lib/waver.
bool InstalledTreeOf(const std::string &programFolder, const std::string &installDirs,
                     std::string *lib);

// A base folder from the environment variable `variable` when it holds an
// absolute path, else HOME (or the password file's home) and `underHome`.
std::string XdgBase(const char *variable, const char *underHome);

// The Wine prefix Waver runs its host in: installed,
// $XDG_DATA_HOME/waver/wineprefix; from the build tree, build/wineprefix.
std::string OwnWinePrefix();

// Notes the WINEPREFIX the user had set before Waver chose its own (once,
// before the first change): an installed Waver takes over the last
// settings kept in that prefix, where Waver kept them before.
void RememberUserWinePrefix();

// Installed, the last settings' file in $XDG_CONFIG_HOME/waver; from the
// build tree, empty (the settings stay in the prefix's application data).
std::string OwnSettingsFile();

// Where the last settings were kept before OwnSettingsFile: the
// application data of the prefix the user had set (RememberUserWinePrefix)
// or else of Waver's own prefix.
std::string FormerSettingsFile(const std::string &user);

// Makes `folder` and the folders above it as far as they are missing
// (each made mode 0700), then checks that `folder` is a folder of this
// user's that nobody else may write in; false with the reason.
bool MakeStateFolder(const std::string &folder, std::string *error);
