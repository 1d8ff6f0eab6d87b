/*
 * Turns a ChildSpec into posix_spawn's file actions and attributes, starts the child with them,
 * and frees both whether or not the spawn worked. The child carries out the file actions in the
 * order they were added: its standard streams, then the closing of the rest, then the change of
 * folder. A started child is the caller's to reap, for which WaitChild serves.
 */
#include "base/Spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

std::vector<char *> ArgvOf(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // By reference: the pointers of a copy would dangle after each turn of the loop.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int SpawnChild(const ChildSpec &spec, pid_t *pid) {
    if (spec.argv.empty())
        return EINVAL;
    std::vector<char *> argv = ArgvOf(spec.argv);
    std::vector<char *> envp;
    if (spec.env)
        envp = ArgvOf(*spec.env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        if (spec.streams[fd] == kDevNull)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (spec.streams[fd] == kGiven)
            posix_spawn_file_actions_adddup2(&actions, spec.fds[fd], fd);
    }
    // Added after the dup2 actions, as a kGiven descriptor of 3 or above must still be open when
    // it is copied.
    if (spec.closeOthers)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The folder changes before the exec, so a relative argv[0] with a '/' is resolved from the
    // new folder.
    if (!spec.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.group == ChildSpec::kOwnGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 stands for the child's own pid: it leads a new group, which a terminal's Ctrl-C
        // to this process's group does not reach.
        posix_spawnattr_setpgroup(&attr, 0);
    } else if (spec.group == ChildSpec::kOwnSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);
    char **env = spec.env ? envp.data() : environ;
    const bool onPath = spec.argv[0].find('/') == std::string::npos;
    const int spawned = onPath ? posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), env)
                               : posix_spawn(pid, argv[0], &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        *pid = -1;
    return spawned;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}
