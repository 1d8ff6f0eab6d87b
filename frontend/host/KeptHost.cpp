#include "host/KeptHost.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/Clock.h"
#include "host/HostKey.h"
#include "host/KeeperSocket.h"
#include "files/Places.h"

// As long as Wine's server stays after its last program (HostProcess.cpp):
// a command that follows within it finds Wine warm either way.
const int kKeepSeconds = 10;

namespace {

// A key longer than this (an environment of that size) keeps no host.
const size_t kMostKeyBytes = 64u << 10;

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
    int conn = -1, toHost = -1, fromHost = -1;
    pid_t pid = -1;
    if (!TakeHostFromKeeper(key, &conn, &pid, &toHost, &fromHost))
        return false;
    *host = HostProcess();
    host->pid = pid;
    host->toHost = toHost;
    host->fromHost = fromHost;
    host->keeper = conn;
    return true;
}

void LeaveKeptHost(int hosts, const std::vector<std::string> &hostArgs,
                   const std::string &modules) {
    // Without a private folder for its socket no keeper could be reached.
    std::string folder;
    if (!KeeperFolder(&folder))
        return;
    std::vector<std::string> args = {Parts().keeper, "--hosts", std::to_string(hosts),
                                     "--modules", AbsoluteFromHere(modules)};
    args.insert(args.end(), hostArgs.begin(), hostArgs.end());
    ChildSpec keeper;
    keeper.argv = args;
    keeper.streams[0] = keeper.streams[1] = keeper.streams[2] = kDevNull;
    // Nothing of the run (its output's lock, a caller's pipes) stays open
    // in the keeper.
    keeper.closeOthers = true;
    // Nor its working folder, which the keeper would keep busy while it
    // lives (a removable drive could not be unmounted).
    keeper.folder = "/";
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
    KeeperName name;
    KeeperListener listening;
    // No private folder for the name, or another keeper holds such a host.
    if (!KeeperNameFor(key, &name) || !ListenAsKeeper(name, &listening))
        return 0;
    int listener = listening.fd;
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
            // Nobody came in time: no more takers, and the spares end (one
            // whose Wine no longer answers, and so does not end with its
            // input, is killed).  The name is free again for the next run's
            // keeper.
            StopListening(&listening);
            listener = -1;
            for (Held &h : held)
                if (h.run < 0)
                    EndSilentHost(&h.host, 2000);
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
        if (!free || !OfferHost(conn, key, free->host.pid, free->host.toHost, free->host.fromHost)) {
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
    StopListening(&listening);
    for (Held &h : held) {
        if (h.run < 0)
            EndSilentHost(&h.host, 2000);
        else
            close(h.run);
    }
    return 0;
}
