// The run's own folder in the shared folder, where its pixel files are
// made (SharedImage.h says why it is private and locked), and the sweep of
// the folders that killed runs left.
#pragma once

#include <sys/stat.h>

#include <string>

// Whether a folder lets another user replace what is in it: one owned by
// another user (not root) does, and so does one that others may write in
// without the sticky bit.  Empty when it does not, else the reason.
std::string UnsafeBecause(const struct stat &st);

// The shared folder the run's folder is made in.
std::string SharedFolder();
// The prefix of the names of the runs' folders in it.
extern const char kSharedPrefix[];

// The run's folder for the shared folder of the moment, made on first use
// (one made for another shared folder stays as it is): its open handle
// and its path; false with the reason.
bool TakeRunFolder(int *fd, std::string *path, std::string *error);
// Makes the run's folder now, so that a shared folder that cannot be used
// is refused before any work; false with the reason.
bool PrepareRunFolder(std::string *error);
// Removes the run's folder and what is left in it (at the end of a run).
void CloseRunFolder();
// The run's folder, once made (empty before).
std::string RunFolderPath();
// Removes the files in an open folder (fd), then the folder at `path`.
void RemoveFolder(int fd, const std::string &path);
// Removes the folders (and the pixel files of older versions) that killed
// runs left in the shared folder.
void RemoveStaleRunFolders(const std::string &folder);
