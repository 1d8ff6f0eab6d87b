#include "host/HostProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/Clock.h"
#include "base/Spawn.h"
#include "files/Files.h"
#include "files/Places.h"

extern char **environ;

namespace {

// How long Wine's server stays after the last Windows program of a run has
// gone.  Left to itself it goes within about two seconds, and the next
// command pays Wine's whole start again (0.6 s and more); commands run one
// after another in a script or by hand find it still there.
const char kServerLingerSeconds[] = "10";

// Starts Wine's server, once per process, to stay kServerLingerSeconds
// after its last client; one that already runs is left as it is (the
// command then ends at once).  Not for another wine than the system's
// (WAVER_WINE), whose server this cannot know.
void KeepWineServerWarm() {
    static bool tried = false;
    const char *wine = getenv("WAVER_WINE");
    if (tried || (wine && *wine))
        return;
    tried = true;
    ChildSpec server;
    server.argv = {"wineserver", std::string("-p") + kServerLingerSeconds};
    server.streams[0] = server.streams[1] = server.streams[2] = kDevNull;
    pid_t pid = -1;
    // The server puts itself in the background: the command returns at once.
    if (SpawnChild(server, &pid) == 0)
        WaitChild(pid);
}

// The environment a host starts with.  Wine boots its session for the
// first program after its server starts: wineboot starts the session's
// services, device drivers, plug and play and RPC, and the program waits
// for it, 0.85 s of a cold run's 1.1 s here.  A host that opens no window
// uses none of that: it loads the module, maps the shared files and
// filters.  So its Wine is told not to start wineboot; the next program
// that shows a window boots the session as before.  Only for the system's
// Wine (not WAVER_WINE's, which this cannot know), in a prefix that needs
// no boot (PrefixNeedsNoBoot), and not when the user's own overrides name
// wineboot.
std::vector<std::string> HostEnvironment(bool windowless) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    const char *wine = getenv("WAVER_WINE");
    if (!windowless || (wine && *wine))
        return env;
    const std::string prefix = WinePrefixInUse();
    if (prefix.empty() || !PrefixNeedsNoBoot(prefix, SystemWineInf()))
        return env;
    const std::string name = "WINEDLLOVERRIDES=";
    for (std::string &e : env)
        if (e.compare(0, name.size(), name) == 0) {
            if (e.find("wineboot") == std::string::npos)
                e += (e.size() > name.size() ? ";" : "") + std::string("wineboot.exe=d");
            return env;
        }
    env.push_back(name + "wineboot.exe=d");
    return env;
}

}  // namespace

std::string WinePrefixInUse() {
    const char *set = getenv("WINEPREFIX");
    const char *home = getenv("HOME");
    return set && *set ? set : home && *home ? std::string(home) + "/.wine" : std::string();
}

std::string ProgramOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (!dir.empty() && dir[0] == '/' && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    }
    return "";
}

std::string SystemWineFolder() {
    const std::string wine = ProgramOnPath("wine");
    return wine.empty() ? wine : wine.substr(0, wine.rfind('/'));
}

std::string SystemWineInf() {
    const std::string folder = SystemWineFolder();
    return folder.empty() ? folder : folder + "/../share/wine/wine.inf";
}

bool PrefixNeedsNoBoot(const std::string &prefix, const std::string &wineInf) {
    struct stat registry, inf;
    if (stat((prefix + "/system.reg").c_str(), &registry) != 0 || !S_ISREG(registry.st_mode))
        return false;
    FILE *f = fopen((prefix + "/.update-timestamp").c_str(), "re");
    if (!f)
        return false;
    char stamp[64] = {};
    const bool read = fgets(stamp, sizeof stamp, f) != nullptr;
    fclose(f);
    if (!read)
        return false;
    // Wine's own check: "disable" turns updates off, otherwise the stamp is
    // the setup file's change time when the prefix was last updated.
    if (strncmp(stamp, "disable", 7) == 0)
        return true;
    char *end = nullptr;
    const long long seconds = strtoll(stamp, &end, 10);
    return end != stamp && !wineInf.empty() && stat(wineInf.c_str(), &inf) == 0 &&
           (long long)inf.st_mtime == seconds;
}

std::string AbsoluteFromHere(const std::string &path) {
    if (path.empty() || path[0] == '/')
        return path;
    char here[4096];
    return getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

std::vector<std::string> HostCommand(const std::vector<std::string> &hostArgs) {
    const char *wine = getenv("WAVER_WINE");
    const char *program = getenv("WAVER_HOST_PROGRAM");
    // Hosts work in "/" (StartHost): a path given relative to the run's
    // folder is made absolute; a bare name of wine is looked up on PATH.
    const std::string wineName = wine && *wine ? wine : "wine";
    std::vector<std::string> command = {
        wineName.find('/') == std::string::npos ? wineName : AbsoluteFromHere(wineName),
        AbsoluteFromHere(program && *program ? program : Parts().host)};
    command.insert(command.end(), hostArgs.begin(), hostArgs.end());
    return command;
}

bool StartHost(const std::vector<std::string> &hostArgs, HostProcess *host, std::string *error) {
    *host = HostProcess();
    KeepWineServerWarm();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = "cannot make a pipe to the Windows host: " + SystemReason(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = "cannot make a pipe to the Windows host: " + SystemReason(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    const bool windowless =
        std::find(hostArgs.begin(), hostArgs.end(), "--no-windows") != hostArgs.end();
    const std::vector<std::string> environment = HostEnvironment(windowless);
    ChildSpec child;
    child.argv = HostCommand(hostArgs);
    child.env = &environment;
    child.streams[0] = child.streams[1] = kGiven;
    child.fds[0] = in[0];
    child.fds[1] = out[1];
    // The host speaks through its records only.  Its error stream would
    // carry Wine's own diagnostics, and would be held open by the services
    // Wine starts from a prefix's first program after the host has gone.
    child.streams[2] = kDevNull;
    child.group = ChildSpec::kOwnGroup;
    // Not in the run's working folder: a kept host outlives the run (and
    // would keep that folder busy), and every host works alike, so the
    // folder a run starts in cannot reach a host (HostKey.h).
    child.folder = "/";
    const int spawned = SpawnChild(child, &host->pid);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        *error = "cannot start the Windows host (" + child.argv[0] + "): " + SystemReason(spawned);
        close(in[1]);
        close(out[0]);
        host->pid = -1;
        return false;
    }
    host->toHost = in[1];
    host->fromHost = out[0];
    return true;
}

bool SendBytes(HostProcess *host, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(host->toHost, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

bool SendRecord(HostProcess *host, const std::string &key, const std::string &value) {
    return host->toHost >= 0 && SendBytes(host, FormatRecord(key, value));
}

HostRead ReadHostRecord(HostProcess *host, int timeoutMs, Record *record, std::string *error) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        size_t used = 0;
        switch (ParseRecord(host->buffer.data(), host->buffer.size(), record, &used, error)) {
        case kRecordComplete:
            host->buffer.erase(0, used);
            return kHostRecord;
        case kRecordMalformed:
            return kHostGarbled;
        case kRecordIncomplete:
            break;
        }
        if (host->ended)
            return kHostEnded;
        const long long left = deadline - NowMs();
        if (left <= 0)
            return kHostTimeout;
        struct pollfd p = {host->fromHost, POLLIN, 0};
        const int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno != EINTR)
            return kHostEnded;
        if (ready <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = read(host->fromHost, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            host->ended = true;
        else
            host->buffer.append(chunk, (size_t)n);
    }
}

bool HostStopped(const HostProcess &host) {
    if (host.pid <= 0)
        return false;
    FILE *f = fopen(("/proc/" + std::to_string(host.pid) + "/stat").c_str(), "re");
    if (!f)
        return false;
    char line[512] = {};
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // "PID (NAME) STATE ...": the name may hold anything, the state follows its last ')'.
    const char *close = read ? strrchr(line, ')') : nullptr;
    return close && (close[1] == ' ') && (close[2] == 'T' || close[2] == 't');
}

namespace {

// A kept host's exit status from its keeper, once sent, within
// `timeoutMs`; false while it has not come.  A keeper gone without a word
// leaves the status unknown (-1).
bool KeeperSaysExited(HostProcess *host, int timeoutMs) {
    struct pollfd p = {host->keeper, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return false;
    int32_t code = -1;
    ssize_t n;
    while ((n = recv(host->keeper, &code, sizeof code, MSG_WAITALL)) < 0 && errno == EINTR) {
    }
    host->exitCode = n == (ssize_t)sizeof code ? code : -1;
    close(host->keeper);
    host->keeper = -1;
    host->pid = -1;
    return true;
}

}  // namespace

bool HostExited(HostProcess *host) {
    if (host->keeper >= 0)
        return KeeperSaysExited(host, 0);
    if (host->pid <= 0)
        return host->exitCode >= 0;
    int status = 0;
    if (waitpid(host->pid, &status, WNOHANG) != host->pid)
        return false;
    host->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    host->pid = -1;
    return true;
}

namespace {

// Waits up to `ms` for a host started by this process to exit; true with
// its status in exitCode once it has.
bool ChildExited(HostProcess *host, int ms) {
    const long long deadline = NowMs() + ms;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(host->pid, &status, WNOHANG);
        if (done == host->pid) {
            host->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            host->pid = -1;
            return true;
        }
        if ((done < 0 && errno != EINTR) || NowMs() >= deadline)
            return false;
        usleep(5000);
    }
}

}  // namespace

int EndHost(HostProcess *host, int graceMs) {
    if (host->toHost >= 0)
        close(host->toHost);
    host->toHost = -1;
    if (host->fromHost >= 0)
        close(host->fromHost);
    host->fromHost = -1;
    if (host->keeper >= 0) {
        if (host->pid > 0)
            kill(-host->pid, SIGCONT);
        KeeperSaysExited(host, graceMs);
        if (host->keeper >= 0) {
            close(host->keeper);
            host->keeper = -1;
        }
        host->pid = -1;
        return host->exitCode;
    }
    if (host->pid > 0) {
        // A stopped host could not see its input end.
        kill(-host->pid, SIGCONT);
        ChildExited(host, graceMs);
        host->pid = -1;
    }
    return host->exitCode;
}

int EndSilentHost(HostProcess *host, int graceMs) {
    if (host->toHost >= 0)
        close(host->toHost);
    host->toHost = -1;
    const pid_t pid = host->pid;
    const bool gone = pid <= 0 || (host->keeper >= 0 ? KeeperSaysExited(host, graceMs)
                                                     : ChildExited(host, graceMs));
    // Killed while its keeper still waits for it (or before this process
    // reaps it), the number cannot belong to another process yet.
    if (!gone)
        kill(pid, SIGKILL);
    return EndHost(host, 1000);
}
