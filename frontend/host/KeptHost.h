// A Windows host kept ready for the next command.
//
// Wine takes 0.12 to 0.2 s to start a host and load the filter module,
// which a run of a photo or of a small image spends mostly waiting.  So a
// run that opened no window leaves a keeper behind as it ends: a small
// program of its own (`waver-keeper --hosts N --modules PATH HOST-ARGUMENTS...`, without
// the image library, in a session of its own) that starts hosts like the
// run's, as many as the run had, and holds their pipes.  The next run whose host would be started the same way, with
// the same Wine settings, takes that host over instead of starting one:
// the keeper hands it the pipes through a local socket, and stays the
// host's parent so that it can tell the run how the host ended.  It then
// starts the next host at once, so that commands run one after another
// each find one that has had the last command's time to start.  A keeper
// whose host nobody takes within kKeepSeconds closes the host's input
// (the host then ends by itself) and ends once the hosts it handed over
// have ended, so nothing is left running after that.  WAVER_KEEP_HOST=0
// turns keeping off.
//
// The keeper's socket is a file in a folder only this user can reach, and
// each side checks the other's credentials; a run waits on a keeper at
// most a short while, and no longer than a stop request
// (KeeperSocket.h).  The keeper holds only hosts the run would have
// started itself: the same command line, environment, files, Wine prefix
// and limits (HostKey.h).
#pragma once

#include <string>
#include <vector>

#include "host/HostProcess.h"

// Seconds a keeper waits for a run to take its host.
extern const int kKeepSeconds;

// False when WAVER_KEEP_HOST is "0".
bool KeepingHosts();

// Takes over the host a keeper holds for a host started with `hostArgs`
// under this process's Wine settings, loading the filter modules at
// `modules` (the folder or module file, as this process names it), when
// one waits; false (leaving `host` as it was) when none does or it cannot
// be taken.
bool AdoptKeptHost(const std::vector<std::string> &hostArgs, const std::string &modules,
                   HostProcess *host);

// Leaves a keeper of `hosts` such hosts (a batch's run takes as many as it
// filters with); returns at once, without waiting for anything.
void LeaveKeptHost(int hosts, const std::vector<std::string> &hostArgs,
                   const std::string &modules);

// The keeper's own run, holding `spares` hosts ready; its exit code.
int RunKeeper(int spares, const std::string &modules, const std::vector<std::string> &hostArgs);
