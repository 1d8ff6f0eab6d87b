#include "host/KeeperSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "base/Clock.h"
#include "base/Stop.h"

const int kRendezvousMs = 500;

namespace {

// The keeper waits this long for a run's part of the handshake.
const int kHandOverMs = 1000;
// A poll slice of the run's waits: a stop request is seen within it.
const int kSliceMs = 20;

// A folder of this user's that nobody else may enter, as `path` names it
// (not through a link).
bool IsPrivateFolder(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

uint64_t Fnv1a(const std::string &text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// The process at the other end of the socket is this user's.
bool PeerIsThisUser(int fd) {
    struct ucred cred;
    socklen_t length = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

// Waits until `fd` is ready for `events` or `deadline` (NowMs) passes; a
// run's wait (`stoppable`) ends on a stop request too.
bool AwaitReady(int fd, short events, long long deadline, bool stoppable) {
    for (;;) {
        if (stoppable && gStopRequested)
            return false;
        const long long left = deadline - NowMs();
        if (left < 0)
            return false;
        struct pollfd p = {fd, events, 0};
        const int ready = poll(&p, 1, stoppable ? (int)std::min<long long>(left, kSliceMs) : (int)left);
        if (ready > 0)
            return (p.revents & events) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool ReadAll(int fd, void *data, size_t bytes, long long deadline, bool stoppable) {
    char *at = (char *)data;
    while (bytes > 0) {
        if (!AwaitReady(fd, POLLIN, deadline, stoppable))
            return false;
        const ssize_t n = recv(fd, at, bytes, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        at += n;
        bytes -= (size_t)n;
    }
    return true;
}

bool AddressOf(const std::string &path, struct sockaddr_un *address, socklen_t *length) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// A non-blocking connect, retried in slices while the keeper's queue is
// full (a stopped keeper's fills up), until `deadline` or a stop request.
int ConnectBounded(const std::string &path, long long deadline) {
    struct sockaddr_un address;
    socklen_t length = 0;
    if (!AddressOf(path, &address, &length))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    for (;;) {
        if (connect(fd, (struct sockaddr *)&address, length) == 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno == EINPROGRESS && AwaitReady(fd, POLLOUT, deadline, true)) {
            int failure = 0;
            socklen_t size = sizeof failure;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0)
                return fd;
            break;
        }
        // A Unix socket's queue that is full refuses a non-blocking
        // connect with EAGAIN instead of waiting.
        if (errno != EAGAIN || gStopRequested || NowMs() + kSliceMs > deadline)
            break;
        usleep(kSliceMs * 1000);
    }
    close(fd);
    return -1;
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

// The run's half of the handshake on a connected socket.
bool AskForHost(int conn, const std::string &key, long long deadline, HandOverMessage *m) {
    const uint32_t keyBytes = (uint32_t)key.size();
    if (!PeerIsThisUser(conn) || !SendAll(conn, &keyBytes, sizeof keyBytes) ||
        !SendAll(conn, key.data(), key.size()) || !AwaitReady(conn, POLLIN, deadline, true))
        return false;
    ssize_t n;
    do {
        n = recvmsg(conn, &m->message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    struct cmsghdr *c = n == (ssize_t)sizeof m->pid ? CMSG_FIRSTHDR(&m->message) : nullptr;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof m->pipes))
        return false;
    memcpy(m->pipes, CMSG_DATA(c), sizeof m->pipes);
    return m->pid > 0 && !(m->message.msg_flags & MSG_CTRUNC);
}

}  // namespace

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

bool KeeperFolder(std::string *folder) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (runtime && *runtime) {
        // The session's runtime folder must be this user's alone; one that
        // is not is no place for a rendezvous, and no other is sought.
        if (runtime[0] != '/' || !IsPrivateFolder(runtime))
            return false;
        *folder = std::string(runtime) + "/waver";
    } else {
        // /tmp has the sticky bit: a folder made there stays this user's.
        *folder = "/tmp/waver-runtime-" + std::to_string((unsigned)geteuid());
    }
    if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateFolder(*folder);
}

bool KeeperNameFor(const std::string &key, KeeperName *name) {
    std::string folder;
    if (!KeeperFolder(&folder))
        return false;
    char hash[32];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)Fnv1a(key));
    name->socket = folder + "/kept-host-" + hash + ".sock";
    name->lock = folder + "/kept-host-" + hash + ".lock";
    struct sockaddr_un address;
    socklen_t length = 0;
    return AddressOf(name->socket, &address, &length);
}

bool ListenAsKeeper(const KeeperName &name, KeeperListener *listener) {
    *listener = KeeperListener();
    // The lock file that is still linked under its name when it is taken:
    // one removed meanwhile by the keeper before is no one's lock.
    int lock = -1;
    for (int attempt = 0; attempt < 4 && lock < 0; ++attempt) {
        lock = open(name.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0)
            return false;
        struct stat held, linked;
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            return false;
        }
        if (fstat(lock, &held) != 0 || stat(name.lock.c_str(), &linked) != 0 ||
            held.st_dev != linked.st_dev || held.st_ino != linked.st_ino) {
            close(lock);
            lock = -1;
        }
    }
    if (lock < 0)
        return false;
    struct sockaddr_un address;
    socklen_t length = 0;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With the lock held, a socket file there is a killed keeper's.
    unlink(name.socket.c_str());
    const mode_t mask = umask(077);
    const bool bound = fd >= 0 && AddressOf(name.socket, &address, &length) &&
                       bind(fd, (struct sockaddr *)&address, length) == 0;
    umask(mask);
    if (!bound || listen(fd, 8) != 0) {
        if (fd >= 0)
            close(fd);
        unlink(name.socket.c_str());
        unlink(name.lock.c_str());
        close(lock);
        return false;
    }
    listener->fd = fd;
    listener->lock = lock;
    listener->name = name;
    return true;
}

void StopListening(KeeperListener *listener) {
    if (listener->fd < 0)
        return;
    unlink(listener->name.socket.c_str());
    close(listener->fd);
    unlink(listener->name.lock.c_str());
    close(listener->lock);
    *listener = KeeperListener();
}

bool OfferHost(int conn, const std::string &key, pid_t pid, int toHost, int fromHost) {
    const long long deadline = NowMs() + kHandOverMs;
    uint32_t length = 0;
    if (!PeerIsThisUser(conn) || !ReadAll(conn, &length, sizeof length, deadline, false) ||
        length != key.size())
        return false;
    std::string theirs(length, '\0');
    if (!ReadAll(conn, &theirs[0], length, deadline, false) || theirs != key)
        return false;
    HandOverMessage m((int32_t)pid);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof m.pipes);
    m.pipes[0] = toHost;
    m.pipes[1] = fromHost;
    memcpy(CMSG_DATA(c), m.pipes, sizeof m.pipes);
    ssize_t sent;
    do {
        sent = sendmsg(conn, &m.message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == (ssize_t)sizeof m.pid;
}

bool TakeHostFromKeeper(const std::string &key, int *conn, pid_t *pid, int *toHost,
                        int *fromHost) {
    KeeperName name;
    if (!KeeperNameFor(key, &name))
        return false;
    const long long deadline = NowMs() + kRendezvousMs;
    const int fd = ConnectBounded(name.socket, deadline);
    if (fd < 0)
        return false;
    HandOverMessage m(-1);
    if (!AskForHost(fd, key, deadline, &m)) {
        for (int pipe : m.pipes)
            if (pipe >= 0)
                close(pipe);
        close(fd);
        return false;
    }
    // The socket carries the host's exit status later, read by blocking
    // waits with their own bounds.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *conn = fd;
    *pid = m.pid;
    *toHost = m.pipes[0];
    *fromHost = m.pipes[1];
    return true;
}
