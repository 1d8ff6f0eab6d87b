// Where a run finds a keeper (KeptHost.h), and their handshake.
//
// The rendezvous is a socket file in a folder only this user can reach:
// `waver/` in the user's runtime folder ($XDG_RUNTIME_DIR, which must be a
// folder of this user's that nobody else may enter), or, where the session
// has none, `waver-runtime-UID` in /tmp, made private by the first run.  A
// folder that is not this user's and private turns keeping off: a run then
// starts its own host.  Each side also checks the other's credentials
// (SO_PEERCRED) before it sends anything.
//
// A run never waits on a keeper for long: the connect is non-blocking and
// polled in slices, the whole rendezvous ends within kRendezvousMs (a
// stopped keeper, or one that does not answer, costs no more), and every
// slice ends early on a stop request (base/Stop.h).
//
// One keeper listens under a name at a time: it holds the name's lock file
// while it listens, so a keeper killed outright leaves a socket file that
// the next keeper replaces and the next run finds refused at once.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

// The longest a run waits for a keeper, from its connect to the host's
// pipes in hand.
extern const int kRendezvousMs;

// The private folder of this user's rendezvous, made when missing; false
// when there is none this user alone can reach.
bool KeeperFolder(std::string *folder);

// A keeper's name, for a key.
struct KeeperName {
    std::string socket;  // the socket file's path
    std::string lock;    // the lock file held while a keeper listens there
};
// False when there is no private folder for it (keeping is off then).
bool KeeperNameFor(const std::string &key, KeeperName *name);

// A keeper's listening socket: the name's lock taken, a stale socket file
// replaced.  False when another keeper listens there (or it cannot listen).
struct KeeperListener {
    int fd = -1;
    int lock = -1;
    KeeperName name;
};
bool ListenAsKeeper(const KeeperName &name, KeeperListener *listener);
// Stops listening: removes the socket and lock files, then frees the name.
void StopListening(KeeperListener *listener);

// The keeper's side of a run's request on `conn`: a run of this user that
// sends the same key gets the host's pid and its two pipes.
bool OfferHost(int conn, const std::string &key, pid_t pid, int toHost, int fromHost);

// The run's side: connects to the keeper named for `key` and takes its
// host (the keeper's socket in *conn, on which the host's exit status comes
// later); false, with nothing left open, when no keeper of this user
// answers within kRendezvousMs or a stop is requested.
bool TakeHostFromKeeper(const std::string &key, int *conn, pid_t *pid, int *toHost,
                        int *fromHost);

// Bytes on a socket, through EINTR; false once the peer has gone.
bool SendAll(int fd, const void *data, size_t bytes);
