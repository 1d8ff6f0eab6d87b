#include "Guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "base/Spawn.h"
#include "host/SharedImage.h"

const char kGuardSwitch[] = "--waver-remove-shared-after";

bool StartGuard(const std::string &runFolder, Guard *guard) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // It holds its pipe only: not GIMP's, nor the host's, whose ends must
    // close with the plug-in, nor the run folder's lock.  A process group
    // of its own keeps a terminal's Ctrl-C, meant for GIMP, from it.
    ChildSpec guardian;
    guardian.argv = {"/proc/self/exe", kGuardSwitch, runFolder};
    guardian.streams[0] = kGiven;
    guardian.fds[0] = ends[0];
    guardian.closeOthers = true;
    guardian.group = ChildSpec::kOwnGroup;
    pid_t pid = -1;
    const int spawned = SpawnChild(guardian, &pid);
    close(ends[0]);
    if (spawned != 0) {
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
        WaitChild(guard->pid);
    *guard = Guard();
}

int GuardMain(const std::string &runFolder) {
    // Nothing is written to the pipe: it ends when the plug-in does.
    for (;;) {
        char byte;
        const ssize_t n = read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    // Gone already when the plug-in closed it; held when the plug-in lives
    // on, which it does not once its end of the pipe has closed.
    const int fd = open(runFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        RemoveFolder(fd, runFolder);
    close(fd);
    return 0;
}
