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

bool StartGuard(const std::string &sharedFolder, Guard *guard) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // It holds its pipe only: not GIMP's, nor the host's, whose ends must
    // close with the plug-in, nor the run folder's lock.  A process group
    // of its own keeps a terminal's Ctrl-C, meant for GIMP, from it.
    ChildSpec guardian;
    guardian.argv = {"/proc/self/exe", kGuardSwitch, sharedFolder};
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

void TellGuard(Guard *guard, const std::string &runFolder) {
    const std::string line = runFolder + "\n";
    if (guard->pipe >= 0 && write(guard->pipe, line.data(), line.size()) != (ssize_t)line.size())
        return;
}

int GuardMain(const std::string &sharedFolder) {
    // The run's folder comes as a line; the pipe ends when the plug-in does.
    std::string told;
    for (;;) {
        char bytes[4096];
        const ssize_t n = read(0, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        if (n > 0)
            told.append(bytes, (size_t)n);
    }
    const size_t end = told.find('\n');
    const std::string runFolder = end == std::string::npos ? std::string() : told.substr(0, end);
    // Gone already when the plug-in removed it; else the plug-in has died,
    // and its lock goes as the system finishes closing its files: the
    // guard waits for that (a living plug-in closes the pipe only once
    // its folder is gone).
    const int fd = runFolder.empty() ? -1
                                     : open(runFolder.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int locked;
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked == 0)
            RemoveFolder(fd, runFolder);
        close(fd);
    }
    RemoveStaleRunFolders(sharedFolder);
    return 0;
}
