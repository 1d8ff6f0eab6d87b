#include "Guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

namespace {

// The guard's whole life, after fork: only calls that are safe in the child
// of a process with threads.  It holds no other file (the host's pipes
// especially: the host must see its input end when the plug-in ends).
[[noreturn]] void Watch(int end, const std::vector<const char *> &names) {
    if (end != 3) {
        dup2(end, 3);
        close(end);
    }
    close_range(4, ~0u, 0);
    for (int fd = 0; fd < 3; ++fd)
        close(fd);
    char byte;
    while (read(3, &byte, 1) != 0) {
    }
    for (const char *name : names)
        unlink(name);
    _exit(0);
}

}  // namespace

bool StartGuard(const std::vector<std::string> &paths, Guard *guard) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    std::vector<const char *> names;
    for (const std::string &p : paths)
        names.push_back(p.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[1]);
        Watch(ends[0], names);
    }
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        return false;
    }
    guard->pid = pid;
    guard->pipe = ends[1];
    return true;
}

void EndGuard(Guard *guard) {
    if (guard->pipe >= 0)
        close(guard->pipe);
    if (guard->pid > 0)
        while (waitpid(guard->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    *guard = Guard();
}
