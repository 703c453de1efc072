// KvNetworkThread.h — the network thread: looks host names up (NetResolve blocks for as long as
// the system's resolver takes) so that the frame loop never waits for a name.
//
// The main thread queues a lookup for a socket handle and takes the results in the per-frame
// step.  The thread's record is shared by both threads and freed by whichever lets go last, so
// the library can end while a lookup still hangs: the thread then finishes alone.  For that
// reason the record comes from the process heap, not from tracked memory.
#pragma once

#include "KvSocket.h"

namespace Kelvra {

struct NetResolver;

constexpr int kMaxHostNameLength = 255;
// Addresses a lookup gives at most; a connection tries them in order.
constexpr int kMaxConnectAddresses = 8;
// Lookups queued or finished and not yet taken, at most.
constexpr int kMaxPendingLookups = 32;

struct NetLookupResult {
    int handle;
    int count;  // addresses found; 0 when the lookup failed
    int error;  // the system's code when it failed
    char host[kMaxHostNameLength + 1];
    NetAddress addresses[kMaxConnectAddresses];
};

// Starts the thread.  Null (logged) when it cannot.
NetResolver* StartNetResolver();
// Queues a lookup of host (at most kMaxHostNameLength bytes) for the handle.  0, or -1 when
// kMaxPendingLookups are pending.
int QueueNetLookup(NetResolver* resolver, int handle, const char* host, int port);
// Takes the oldest finished lookup: 1 when there was one, else 0.
int TakeNetLookup(NetResolver* resolver, NetLookupResult* out);
// Asks the thread to stop and waits for it at most waitMs, in 1 ms sleeps.  1 when it ended; 0
// when it is still inside a lookup and goes on alone (it frees the record itself).  The pointer
// is gone either way.
int StopNetResolver(NetResolver* resolver, int waitMs);

}  // namespace Kelvra
