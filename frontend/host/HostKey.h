// What makes two Windows hosts the same: a run takes over a kept host
// (KeptHost.h) only when it is the host the run would have started itself.
//
// A host is what its command line, its environment, the files it loads and
// the limits it runs under make it, and each of them is in the key:
//  - the command line (every host works in "/": the run's working folder
//    cannot reach it);
//  - the whole environment (every variable reaches the host: Wine passes
//    them all on to the Windows program and its filter module);
//  - the files it loads once, at its start, as they are on disk: the Wine
//    program, the host program's folder (the host and the libraries beside
//    it), the filter modules, and the Wine prefix (its folder's identity
//    and its update stamp: a prefix deleted or made again is another);
//  - the limits it inherits: the CPU set, the nice value and scheduling
//    policy, the I/O priority, the cgroup, every resource limit and the
//    umask.
// A file replaced, rewritten or renamed over gets another stamp (its change
// time cannot be set back), so a run never takes a host that holds the old
// one.
#pragma once

#include <string>
#include <vector>

// The key of a host started with `hostArgs` by this process, loading the
// filter modules at `modules` (a folder or a module file).  Two processes
// get the same key only when a host either started would be the same.
std::string HostKey(const std::vector<std::string> &hostArgs, const std::string &modules);

