#include "Guard.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "host/HostProcess.h"
#include "host/SharedImage.h"

extern char **environ;

const char kGuardSwitch[] = "--waver-remove-shared-after";

bool StartGuard(const std::string &runFolder, Guard *guard) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const std::vector<std::string> args = {"waver-guard", kGuardSwitch, runFolder};
    std::vector<char *> argv = ArgvOf(args);
    // It holds its pipe only: not GIMP's, nor the host's, whose ends must
    // close with the plug-in, nor the run folder's lock.  A process group of its own keeps a
    // terminal's Ctrl-C, meant for GIMP, from it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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
        while (waitpid(guard->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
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
