#include "host/KeptHost.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "files/Places.h"


// As long as Wine's server stays after its last program (HostProcess.cpp):
// a command that follows within it finds Wine warm either way.
const int kKeepSeconds = 10;

namespace {

// Either side waits this long for the other's part of the handshake.
const int kHandOverMs = 1000;
// A key longer than this (an environment of that size) keeps no host.
const size_t kMostKeyBytes = 64u << 10;

// A file's identity and its last change, or of a folder and each of its
// entries: a file replaced or rewritten since gets another stamp (its
// change time cannot be set back).
std::string Stamp(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return path + " missing\n";
    char line[160];
    snprintf(line, sizeof line, " %llu:%llu %lld %lld.%09ld %lld.%09ld\n",
             (unsigned long long)st.st_dev, (unsigned long long)st.st_ino, (long long)st.st_size,
             (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec,
             st.st_ctim.tv_nsec);
    std::string stamp = path + line;
    if (!S_ISDIR(st.st_mode))
        return stamp;
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        if (stat((path + "/" + name).c_str(), &st) == 0) {
            snprintf(line, sizeof line, " %llu %lld %lld.%09ld\n", (unsigned long long)st.st_ino,
                     (long long)st.st_size, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
            stamp += name + line;
        }
    return stamp;
}

// What decides how a host starts and what it does: its command line, the
// settings of Wine, of the display and of the locale that it inherits
// (PATH finds wine), and the host program and filter modules as they are
// on disk, which a host loads once at its start: a run after either was
// replaced does not take a host that holds the old one.  A run takes over
// only a host kept with the same.
std::string HostKey(const std::vector<std::string> &hostArgs, const std::string &modules) {
    static const char *const kSettings[] = {
        "PATH",       "WINEPREFIX",   "WINESERVER",  "WINELOADER", "WINEDEBUG",
        "WINEDLLOVERRIDES", "WINEDLLPATH", "WINEARCH", "DISPLAY",   "WAYLAND_DISPLAY",
        "XAUTHORITY", "HOME",         "LANG",        "LC_ALL",     "LC_CTYPE",
        "LC_MESSAGES", "TZ"};
    const std::vector<std::string> command = HostCommand(hostArgs);
    std::string key;
    for (const std::string &a : command) {
        key += a;
        key += '\0';
    }
    for (const char *name : kSettings) {
        const char *value = getenv(name);
        key += name;
        key += value ? "=" + std::string(value) : std::string(" unset");
        key += '\0';
    }
    key += Stamp(command[1]);
    key += Stamp(modules);
    return key;
}

uint64_t Fnv1a(const std::string &text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// The socket's name for a key, in the abstract namespace (a leading NUL):
// this user's, and the key's hash.  The whole key is compared in the
// handshake.
socklen_t KeeperAddress(const std::string &key, struct sockaddr_un *address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    char name[64];
    const int n = snprintf(name, sizeof name, "waver-kept-host-%u-%016llx", (unsigned)getuid(),
                           (unsigned long long)Fnv1a(key));
    memcpy(address->sun_path + 1, name, (size_t)n);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
}

// The process at the other end of the socket is this user's.
bool PeerIsThisUser(int fd) {
    struct ucred cred;
    socklen_t length = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

bool AwaitReadable(int fd, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        const long long left = deadline - NowMs();
        if (left < 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, (int)left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool SendAll(int fd, const void *data, size_t bytes) {
    const char *at = (const char *)data;
    while (bytes > 0) {
        const ssize_t n = send(fd, at, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        bytes -= (size_t)n;
    }
    return true;
}

bool ReadAll(int fd, void *data, size_t bytes, int timeoutMs) {
    char *at = (char *)data;
    while (bytes > 0) {
        if (!AwaitReadable(fd, timeoutMs))
            return false;
        const ssize_t n = recv(fd, at, bytes, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        bytes -= (size_t)n;
    }
    return true;
}

// What the keeper sends a run that takes a host: the host's pid as the
// data, its two pipes (input, output) beside it.
struct HandOverMessage {
    int32_t pid;
    int pipes[2] = {-1, -1};
    struct iovec data;
    char control[CMSG_SPACE(sizeof pipes)] = {};
    struct msghdr message = {};
    explicit HandOverMessage(int32_t pid) : pid(pid) {
        data = {&this->pid, sizeof this->pid};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    HandOverMessage(const HandOverMessage &) = delete;
};

// The keeper's side of a run's request: a run of this user with the same
// key gets the host's pid and its two pipes.
bool HandOver(int conn, const std::string &key, const HostProcess &host) {
    uint32_t length = 0;
    if (!PeerIsThisUser(conn) || !ReadAll(conn, &length, sizeof length, kHandOverMs) ||
        length != key.size())
        return false;
    std::string theirs(length, '\0');
    if (!ReadAll(conn, &theirs[0], length, kHandOverMs) || theirs != key)
        return false;
    HandOverMessage m(host.pid);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof m.pipes);
    m.pipes[0] = host.toHost;
    m.pipes[1] = host.fromHost;
    memcpy(CMSG_DATA(c), m.pipes, sizeof m.pipes);
    ssize_t sent;
    do {
        sent = sendmsg(conn, &m.message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == (ssize_t)sizeof m.pid;
}

}  // namespace

bool KeepingHosts() {
    const char *keep = getenv("WAVER_KEEP_HOST");
    return !(keep && strcmp(keep, "0") == 0);
}

bool AdoptKeptHost(const std::vector<std::string> &hostArgs, const std::string &modules,
                   HostProcess *host) {
    if (!KeepingHosts())
        return false;
    const std::string key = HostKey(hostArgs, modules);
    if (key.size() > kMostKeyBytes)
        return false;
    struct sockaddr_un address;
    const socklen_t length = KeeperAddress(key, &address);
    const int conn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn < 0)
        return false;
    const uint32_t keyBytes = (uint32_t)key.size();
    HandOverMessage m(-1);
    bool got = false;
    if (connect(conn, (struct sockaddr *)&address, length) == 0 && PeerIsThisUser(conn) &&
        SendAll(conn, &keyBytes, sizeof keyBytes) && SendAll(conn, key.data(), key.size()) &&
        AwaitReadable(conn, kHandOverMs)) {
        ssize_t n;
        do {
            n = recvmsg(conn, &m.message, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        struct cmsghdr *c = n == (ssize_t)sizeof m.pid ? CMSG_FIRSTHDR(&m.message) : nullptr;
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof m.pipes)) {
            memcpy(m.pipes, CMSG_DATA(c), sizeof m.pipes);
            got = m.pid > 0 && !(m.message.msg_flags & MSG_CTRUNC);
        }
    }
    if (!got) {
        for (int fd : m.pipes)
            if (fd >= 0)
                close(fd);
        close(conn);
        return false;
    }
    *host = HostProcess();
    host->pid = m.pid;
    host->toHost = m.pipes[0];
    host->fromHost = m.pipes[1];
    host->keeper = conn;
    return true;
}

void LeaveKeptHost(int hosts, const std::vector<std::string> &hostArgs,
                   const std::string &modules) {
    std::vector<std::string> args = {Parts().keeper, "--hosts", std::to_string(hosts),
                                     "--modules", modules};
    args.insert(args.end(), hostArgs.begin(), hostArgs.end());
    ChildSpec keeper;
    keeper.argv = args;
    keeper.streams[0] = keeper.streams[1] = keeper.streams[2] = kDevNull;
    // Nothing of the run (its output's lock, a caller's pipes) stays open
    // in the keeper.
    keeper.closeOthers = true;
    // A session of its own: the terminal's signals and its hangup are the
    // run's, not the keeper's.
    keeper.group = ChildSpec::kOwnSession;
    pid_t pid = -1;
    SpawnChild(keeper, &pid);
}

int RunKeeper(int spares, const std::string &modules, const std::vector<std::string> &hostArgs) {
    const std::string key = HostKey(hostArgs, modules);
    if (key.size() > kMostKeyBytes)
        return 1;
    struct sockaddr_un address;
    const socklen_t length = KeeperAddress(key, &address);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A name already taken: another keeper holds such a host.
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, length) != 0 ||
        listen(listener, 8) != 0)
        return 0;
    // The hosts held ready (spares), and the hosts runs took, each with the
    // run's socket, on which its exit status goes.  A pidfd per host says when
    // it has ended.
    struct Held {
        HostProcess host;
        int ended = -1;  // pidfd
        int run = -1;    // the taker's socket; -1 while it is a spare
    };
    std::vector<Held> held;
    int ready = 0;  // spares held
    long long deadline = NowMs() + kKeepSeconds * 1000LL;
    for (;;) {
        const long long now = NowMs();
        if (listener >= 0 && now >= deadline) {
            // Nobody came in time: no more takers, and the spares end.
            close(listener);
            listener = -1;
            for (Held &h : held)
                if (h.run < 0)
                    EndHost(&h.host, 2000);
        }
        // A single host taken is replaced at once: the next command, run
        // right after, finds one that has had this one's time to start.  A
        // batch's hosts are replaced as each taken one ends, so that five
        // Wine starts do not run beside the batch that took them.
        int taken = 0;
        for (const Held &h : held)
            taken += h.run >= 0;
        while (listener >= 0 && ready + (spares > 1 ? taken : 0) < spares) {
            Held h;
            std::string error;
            if (!StartHost(hostArgs, &h.host, &error)) {
                spares = ready;  // as many as could start
                break;
            }
            h.ended = (int)syscall(SYS_pidfd_open, h.host.pid, 0);
            held.push_back(h);
            ++ready;
        }
        // Done once nobody can take a host and every host taken has ended.
        std::vector<struct pollfd> p;
        if (listener >= 0)
            p.push_back({listener, POLLIN, 0});
        for (const Held &h : held) {
            if (h.host.pid <= 0)
                continue;
            // A spare's output is watched for its end only: its greeting
            // stays in the pipe for the run that takes it.
            p.push_back(h.ended >= 0 ? pollfd{h.ended, POLLIN, 0} : pollfd{h.host.fromHost, 0, 0});
        }
        if (p.empty())
            break;
        const int woke =
            poll(p.data(), p.size(), listener >= 0 ? (int)std::max(0ll, deadline - now) : 1000);
        if (woke < 0 && errno != EINTR)
            break;
        // Hosts that ended: a taker is told how; a spare that ended by
        // itself (or was ended) leaves nothing to keep, and keeping stops.
        for (size_t k = 0; k < held.size();) {
            Held &h = held[k];
            int status = 0;
            const pid_t done = h.host.pid > 0 ? waitpid(h.host.pid, &status, WNOHANG) : -1;
            if (done == 0 || (done < 0 && h.host.pid > 0 && errno == EINTR)) {
                ++k;
                continue;
            }
            const int32_t code = done != h.host.pid ? -1
                                 : WIFEXITED(status) ? WEXITSTATUS(status)
                                                     : 128 + WTERMSIG(status);
            if (h.run >= 0) {
                SendAll(h.run, &code, sizeof code);
                close(h.run);
            } else {
                --ready;
                deadline = NowMs();
                if (h.host.toHost >= 0)
                    close(h.host.toHost);
                if (h.host.fromHost >= 0)
                    close(h.host.fromHost);
            }
            if (h.ended >= 0)
                close(h.ended);
            held.erase(held.begin() + (long)k);
        }
        if (listener < 0 || woke <= 0 || !(p[0].revents & POLLIN))
            continue;
        const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        Held *free = nullptr;
        for (Held &h : held)
            if (h.run < 0)
                free = &h;
        if (!free || !HandOver(conn, key, free->host)) {
            close(conn);
            continue;
        }
        // The run has the host's pipes now; the keeper waits for the
        // host's end, and for the next run a while longer.
        close(free->host.toHost);
        close(free->host.fromHost);
        free->host.toHost = free->host.fromHost = -1;
        free->run = conn;
        --ready;
        deadline = NowMs() + kKeepSeconds * 1000LL;
    }
    if (listener >= 0)
        close(listener);
    for (Held &h : held) {
        if (h.run < 0)
            EndHost(&h.host, 2000);
        else
            close(h.run);
    }
    return 0;
}
