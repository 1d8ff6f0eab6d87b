// The user's files as the front end reads and writes them: identity checks
// between a run's inputs and outputs, bounded reads, and outputs that appear
// complete or not at all.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// What identifies a file whatever its spelling (links, "..", other names).
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileId IdentifyFile(const std::string &path);
bool SameFile(const FileId &a, const FileId &b);

// The absolute form of a path whose last part may not exist yet: the folder
// resolved through its links, then the name.  Two outputs that do not exist
// yet are the same file when these are equal.
std::string AbsoluteTarget(const std::string &path);

// A path or name as messages show it: control characters and bytes that
// are not UTF-8 escaped (a name may hold anything but '/' and NUL).
std::string Shown(const std::string &path);
// "a folder", "a pipe (FIFO)", "a character device", ... for a file's mode.
const char *KindOf(mode_t mode);

// Reads a whole regular file of at most `limit` bytes; `what` names it in
// messages ("the script", "the settings file").
bool ReadSmallFile(const std::string &path, size_t limit, const char *what,
                   std::vector<uint8_t> *bytes, std::string *error);

// Checks, before any work, that a file can be written at `path`: its folder
// exists and takes new files, and the path is not a folder itself.  An
// existing device or FIFO (a terminal, /dev/null, a pipe) is written into
// as it is; other kinds of files (sockets, block devices) are refused.
bool IsStreamTarget(const std::string &path);
bool CheckWritableTarget(const std::string &path, std::string *error);

// An output being written: a new file in the destination's folder, created
// exclusively under an unpredictable name that marks it as ours
// (".waver-PID-RANDOM.NAME.tmp"), never through a link, readable only by its
// owner until it is complete, and locked (flock) while it is being written,
// which is what tells a later run that it is not a killed run's.  A target
// that is a device or a FIFO is written in place instead and never
// replaced.
struct PendingFile {
    std::string target;    // the file the user named
    // The file replaced: the target, or where a symbolic link at the target
    // leads (the link stays, its file gets the new contents), beside which
    // the temporary file is made.
    std::string path;
    std::string temp;      // the temporary file, empty once committed or dropped
    int fd = -1;
    bool inPlace = false;  // writing into the target itself (a device, a FIFO)
    uint64_t writtenBack = 0;  // bytes whose writing to disk WriteBackAhead has started
};

// 16 hexadecimal digits from the system's randomness.
std::string RandomText();

// A new temporary name for an output at `target`, in its folder.
std::string TemporaryName(const std::string &target);

bool BeginFile(const std::string &target, PendingFile *file, std::string *error);
// The length of the longest name BeginFile gives a temporary file of target.
size_t LongestTemporaryName(const std::string &target);
// Flushes the file to disk, gives it the mode of the file it replaces (but
// no more than `mode` and the execute bits allow; a new file gets `mode`
// with the user's umask applied), and renames it over that file in one step.
bool CommitFile(PendingFile *file, std::string *error, mode_t mode = 0666);
// While a file is being written: once it has grown by a few megabytes
// since the last call that did so, starts writing the new bytes to disk
// without waiting for them, so that CommitFile's flush finds little left
// to wait for (for a 72 MB file on this machine's disk, 5 ms instead of
// 37 ms, for about 8 ms of these calls).  Nothing for a target written in
// place.
void WriteBackAhead(PendingFile *file);
// Removes the temporary file (safe to call in any state).
void DropFile(PendingFile *file);
// Writes the bytes as a whole new file through BeginFile and CommitFile.
bool WriteWholeFile(const std::string &target, const std::vector<uint8_t> &bytes,
                    std::string *error, mode_t mode = 0666);

// True when the entry `name` of the open folder is a killed run's: ours, a
// regular file (or a folder), untouched for a minute, and with a lock that
// nobody holds.  Process ids decide nothing: runs in other containers that
// share the folder see each other's ids as dead.
bool IsStaleEntry(int folderFd, const std::string &name, bool folder);

// Removes what runs that were killed left behind in the folder: temporary
// files of ours whose names start with `prefix` and end in ".tmp", and that
// are stale as
// IsStaleEntry says.  Returns how many.
int RemoveStaleTemporaries(const std::string &folder, const std::string &prefix);

// "write: No space left on device": the system's reason for errno, never
// "Success" (an unknown failure says so).
std::string SystemReason(int error);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string &path);
std::string NameOf(const std::string &path);
