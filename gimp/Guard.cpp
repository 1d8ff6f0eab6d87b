#include "Guard.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "host/HostProcess.h"
#include "host/SharedImage.h"

extern char **environ;

const char kGuardSwitch[] = "--waver-remove-shared-after";

bool StartGuard(Guard *guard) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const std::vector<std::string> args = {"waver-guard", kGuardSwitch, SharedFolder(),
                                           std::to_string(getpid())};
    std::vector<char *> argv = ArgvOf(args);
    // It holds its pipe only: not GIMP's, nor the host's, whose ends must
    // close with the plug-in.  A process group of its own keeps a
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

int GuardMain(const std::string &folder, const std::string &pid) {
    // Nothing is written to the pipe: it ends when the plug-in does.
    for (;;) {
        char byte;
        const ssize_t n = read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    const std::string prefix = std::string(kSharedPrefix) + pid + "-";
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    const uid_t me = getuid();
    while (struct dirent *entry = readdir(dir)) {
        if (std::string(entry->d_name).compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me)
            unlink(path.c_str());
    }
    closedir(dir);
    return 0;
}
