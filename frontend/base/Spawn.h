// Starting a child process: the one routine every native program of Waver
// starts its children through (the Windows host, a keeper, the GIMP
// plug-ins' guard, a host run on the terminal).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What a standard descriptor of the child is.
enum ChildStream {
    kInherit,  // this process's own
    kDevNull,  // /dev/null
    kGiven,    // the descriptor in ChildSpec::fds
};

struct ChildSpec {
    std::vector<std::string> argv;        // argv[0] is looked up on PATH unless it holds a '/'
    const std::vector<std::string> *env = nullptr;  // null: this process's environment
    ChildStream streams[3] = {kInherit, kInherit, kInherit};
    int fds[3] = {-1, -1, -1};            // for kGiven: the descriptor to put there
    bool closeOthers = false;             // close every descriptor from 3 up in the child
    enum { kSameGroup, kOwnGroup, kOwnSession } group = kSameGroup;
    std::string folder;                   // the child's working folder; empty: this one's
};

// The argument vector exec takes, pointing into `args` (which must outlive
// it), ended by a null.
std::vector<char *> ArgvOf(const std::vector<std::string> &args);

// Starts the child with no signal blocked and the stop signals and SIGPIPE
// at their defaults: the front end blocks the stop signals, to take them
// on a thread of its own, and ignores SIGPIPE, and a child must not inherit
// either.  Returns 0 with *pid set, or the error number.
int SpawnChild(const ChildSpec &spec, pid_t *pid);

// Waits for the child to exit (through EINTR); its wait status, or -1.
int WaitChild(pid_t pid);
