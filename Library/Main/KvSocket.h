// KvSocket.h — the socket block: the few system services the network layer (KvNetwork) uses.
//
// TCP sockets, the network window that receives their notifications, and name lookup.
// Windows/KvSocketWin.cpp supplies the block over Winsock (ws2_32 bound at run time, sockets
// registered with WSAAsyncSelect to a message-only window of the thread that made it);
// Host/KvSocketHost.cpp over POSIX sockets, where the notifications are made by polling the
// sockets and posted the way Winsock posts them (a read notification again only after a recv,
// a write notification after a send that would have blocked, one close notification).
//
// No Windows types: a socket is a uintptr_t, errors are Winsock's codes (the host maps errno to
// them).  Everything but NetResolve belongs to the thread that made the network window.
#pragma once

#include <stdint.h>

namespace Kelvra {

typedef uintptr_t NetSocket;
constexpr NetSocket kNoSocket = ~static_cast<NetSocket>(0);  // INVALID_SOCKET

// The notification: wParam the socket, lParam the event in the low 16 bits and the error code in
// the high 16 bits.
constexpr unsigned kSocketNotifyMessage = 0x0505;
enum NetEvent {
    NetEventRead = 1,      // FD_READ
    NetEventWrite = 2,     // FD_WRITE
    NetEventAccept = 8,    // FD_ACCEPT
    NetEventConnect = 16,  // FD_CONNECT
    NetEventClose = 32,    // FD_CLOSE
};

// Winsock error codes the layer tells apart.
constexpr int kNetErrorWouldBlock = 10035;      // WSAEWOULDBLOCK
constexpr int kNetErrorConnectRefused = 10061;  // WSAECONNREFUSED
constexpr int kNetErrorConnectReset = 10054;    // WSAECONNRESET

// An address as the socket address holds it.
struct NetAddress {
    int ipv6;                 // 0: IPv4 in bytes[0..3]
    unsigned char bytes[16];
    uint16_t port;            // network byte order
    uint32_t scope;           // IPv6 scope id
};
// The port in the host's order, and back.
int NetPortOf(const NetAddress* address);
void NetSetPort(NetAddress* address, int port);

// ---------------------------------------------------------------- the socket system
// WSAStartup (version 2.2).  0; -1 (logged) when ws2_32 or a function the layer needs is
// missing, or the start fails.
int NetSystemStart();
// WSACleanup after a successful NetSystemStart.
void NetSystemEnd();
// The calling thread's last socket error (WSAGetLastError).
int NetLastError();

// ---------------------------------------------------------------- the network window
// What the network window does with its messages: kSocketNotifyMessage goes to notify (its
// result is the message's result); WM_CLOSE destroys the window, which then calls destroyed.
struct NetWindowCalls {
    intptr_t (*notify)(uintptr_t wParam, intptr_t lParam);
    void (*destroyed)();
};
// Makes the window on the calling thread.  Null (logged) on failure.
void* NetWindowCreate(const NetWindowCalls* calls);
// Takes the window's waiting messages one by one and dispatches them, at most maxMessages.
// Returns how many were dispatched.
int NetWindowDispatch(void* window, int maxMessages);
// Posts a notification as the system would (tests, and the main window's forwarding).
int NetWindowPost(void* window, uintptr_t wParam, intptr_t lParam);
// Posts WM_CLOSE; the window ends when it is dispatched.
void NetWindowPostClose(void* window);
// Destroys the window if it still exists and forgets it and its class.
void NetWindowDestroy(void* window);

// ---------------------------------------------------------------- sockets
// A TCP socket of the family, or kNoSocket.  Small writes are not held back (TCP_NODELAY): a
// header and its payload leave as two sends, which the delayed acknowledgement of the peer would
// otherwise hold up by up to 200 ms.  Accepted sockets are set the same way.
NetSocket NetOpen(int ipv6);
// Registers the events (NetEvent bits) to be posted to the window; the socket becomes
// non-blocking.  0, or -1.
int NetSelect(NetSocket socket, void* window, long events);
// Starts connecting a registered socket: 0 when connected or under way (the window is told),
// -1 on an error.
int NetConnect(NetSocket socket, const NetAddress* to);
// Binds to every address of the socket's family at the port (0: one the system picks) and
// listens.  An IPv6 socket also takes IPv4 connections where the system allows it.  0, or -1.
int NetListen(NetSocket socket, int ipv6, int port);
// The next waiting connection; kNoSocket when none (or on an error).  *peer receives its address.
NetSocket NetAcceptOne(NetSocket listener, NetAddress* peer);
// recv: the bytes received (0: the peer has closed), or -1 (NetLastError says why).
int NetRecv(NetSocket socket, void* buffer, int length, int peek);
// send: the bytes that went (possibly fewer), or -1.
int NetSend(NetSocket socket, const void* data, int length);
// Bytes waiting to be received, or -1.
int NetAvailable(NetSocket socket);
// The socket's own address (the port a listener got).  0, or -1.
int NetLocalAddress(NetSocket socket, NetAddress* out);
// Stops the socket's notifications, drops those of it still waiting in the window's queue (so a
// later socket with the same number never receives them) and closes it.
void NetCloseSocket(NetSocket socket, void* window);

// ---------------------------------------------------------------- name lookup
// Resolves a host name or a numeric address to at most maxOut TCP addresses, in the system's
// order of preference.  Blocks: the network thread calls it, never the frame loop.  The count
// found, or -1 with *error set.  Callable from any thread, also while the layer ends.
int NetResolve(const char* host, int port, NetAddress* out, int maxOut, int* error);

}  // namespace Kelvra
