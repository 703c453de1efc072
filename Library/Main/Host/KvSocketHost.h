// KvSocketHost.h — what the native tests can make the host's socket block do.
#pragma once

#include "../KvSocket.h"

namespace Kelvra {

// Answers name lookups in place of the system's resolver (so a test can fail or delay a lookup
// without asking any name server); called on the network thread with NetResolve's arguments.
// Null restores the system's resolver.
typedef int (*HostResolveFunction)(const char* host, int port, NetAddress* out, int maxOut, int* error);
void HostSetResolveFunction(HostResolveFunction function);

}  // namespace Kelvra
