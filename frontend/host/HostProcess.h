// The Windows host as a child process: started under Wine in a process
// group of its own (so the terminal's Ctrl-C reaches only the front end,
// which then asks the host to stop), spoken to through the records of
// boundary/Records.h on two pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Records.h"
#include "base/Clock.h"
#include "base/Spawn.h"

struct HostProcess {
    pid_t pid = -1;
    int toHost = -1;     // the host's standard input
    int fromHost = -1;   // the host's standard output
    std::string buffer;  // bytes read but not yet taken as records
    bool ended = false;  // the host closed its output
    int exitCode = -1;   // once HostExited has seen it exit
    // A host taken over from a keeper (KeptHost.h) is the keeper's child:
    // the keeper sends its exit status on this socket.
    int keeper = -1;
};

// True when the host process is stopped (SIGSTOP, or a debugger's stop):
// it cannot answer until it is continued.  An open dialog is not that.
bool HostStopped(const HostProcess &host);

// True once the host process has exited (its code in exitCode); records it
// sent before are still read from the pipe.
bool HostExited(HostProcess *host);

// `path` as seen from any working folder.
std::string AbsoluteFromHere(const std::string &path);

// The command line that starts the host: wine, the host program and its
// arguments.
std::vector<std::string> HostCommand(const std::vector<std::string> &hostArgs);

// The program of that name in an absolute folder on PATH, or empty.
std::string ProgramOnPath(const std::string &name);

// The Wine prefix a host started now would use: WINEPREFIX, else
// ~/.wine; empty when neither is known.
std::string WinePrefixInUse();

bool StartHost(const std::vector<std::string> &hostArgs, HostProcess *host, std::string *error);

// The folder of the `wine` that PATH finds (absolute entries only); empty
// when there is none.
std::string SystemWineFolder();
// Where that Wine keeps its setup file: in ../share/wine beside it; empty
// when PATH has no wine.
std::string SystemWineInf();

// True when a windowless host may skip the boot of Wine's session in
// `prefix`: wineboot has made it (system.reg) and it is up to date with the
// Wine whose setup file is `wineInf` (its .update-timestamp holds that
// file's change time, or "disable").  See StartHost.
bool PrefixNeedsNoBoot(const std::string &prefix, const std::string &wineInf);

bool SendRecord(HostProcess *host, const std::string &key, const std::string &value);
bool SendBytes(HostProcess *host, const std::string &bytes);

enum HostRead { kHostRecord, kHostTimeout, kHostEnded, kHostGarbled };
// Waits up to `timeoutMs` for the next record.
HostRead ReadHostRecord(HostProcess *host, int timeoutMs, Record *record, std::string *error);

// Closes the host's input, on which it ends by itself, and waits up to
// `graceMs` for it to exit.  Returns its exit status as a shell reports it,
// or -1 when it has not exited yet.
//
// The host is never killed: Wine starts its own background processes (its
// services) from the first program of a prefix, in that program's process
// group, and a program or service killed while Wine starts up leaves the
// next programs waiting for good.  A host that lost its input stops within
// a second on its own, whatever it was doing.
int EndHost(HostProcess *host, int graceMs);

// Ends a host that has stopped answering (one whose Wine lost its server
// neither reads nor writes): its input closes, and a host still there
// after `graceMs` is killed, itself only and not the process group, where
// Wine's services may run.  Returns its exit status as EndHost does.
int EndSilentHost(HostProcess *host, int graceMs);
