// KvSocketHost.cpp — the socket block (KvSocket.h) over POSIX sockets, for the native tests and
// fuzzers.  Not part of the Windows library.
//
// There is no window system: the network window is a queue of messages, and the notifications
// Winsock would post are made by polling the registered sockets whenever the queue runs dry.
// They follow Winsock's rules: a read notification is posted again only after a recv on the
// socket (a peek included), an accept notification only after an accept, a write notification
// when the socket is first connected and then only after a send that would have blocked, and
// one close notification, posted as soon as the peer's end is seen even while data is still
// waiting (the layer must read that data itself).  Errors are Winsock's codes.

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include "KvSocketHost.h"

namespace Kelvra {

namespace {

// The close request travels in the same queue as the notifications, so it is handled only after
// everything posted before it.
constexpr unsigned kCloseMessage = 0x0010;  // WM_CLOSE

struct QueuedMessage {
    unsigned message;
    uintptr_t wParam;
    intptr_t lParam;
};

// alive drops to 0 once the close message is dispatched. After that nothing more is posted or
// dispatched, but the object lives on until NetWindowDestroy.
struct HostNetWindow {
    NetWindowCalls calls;
    std::deque<QueuedMessage> queue;
    int alive;
};

// Per-socket state, keyed by fd. Each posted flag holds back a repeat of its notification until
// the call that clears it.
struct Registration {
    void* window;
    long events;
    int connecting;    // a connect is under way: the next ready state is its result
    int readPosted;    // cleared by a recv
    int acceptPosted;  // cleared by an accept
    int writeWanted;   // a send would have blocked (or the socket was just connected)
    int closePosted;
};

// Entries must be erased before a closed fd number is reused by a new socket. Unlike
// g_ResolveFunction, this map has no lock or atomic.
std::map<int, Registration> g_Registered;
std::atomic<HostResolveFunction> g_ResolveFunction{nullptr};
// Per thread. It is set only by failing calls and never cleared.
thread_local int t_LastError;
int g_Started;

// An errno value with no mapping becomes 10000 plus errno.
int ToWinsockError(int e) {
    switch (e) {
        case EAGAIN: return kNetErrorWouldBlock;
        case EINPROGRESS: return 10036;
        case EINTR: return 10004;
        case EBADF:
        case ENOTSOCK: return 10038;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return kNetErrorConnectReset;
        case ENOBUFS: return 10055;
        case ENOTCONN: return 10057;
        case EPIPE: return 10058;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return kNetErrorConnectRefused;
        case EHOSTUNREACH: return 10065;
        default: return 10000 + e;
    }
}

// Always returns -1, so callers can return Fail() directly.
int Fail() {
    t_LastError = ToWinsockError(errno);
    return -1;
}

// lParam packs the event into the low 16 bits and the error into the high 16 bits, and wParam is
// the fd.
void Post(HostNetWindow* w, int fd, int event, int error) {
    w->queue.push_back({kSocketNotifyMessage, static_cast<uintptr_t>(fd),
                        static_cast<intptr_t>(event | (error << 16))});
}

// Reading SO_ERROR also clears the socket's pending error.
int SocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Polls the window's sockets and queues what Winsock would have posted by now.
void Generate(HostNetWindow* w) {
    std::vector<pollfd> polled;
    for (auto& entry : g_Registered) {
        // Only this window's sockets are polled. POLLRDHUP reports the peer's shutdown even while
        // unread data remains.
        if (entry.second.window == w) polled.push_back({entry.first, POLLIN | POLLOUT | POLLRDHUP, 0});
    }
    // A timeout of 0 means poll never blocks the dispatcher.
    if (polled.empty() || poll(polled.data(), polled.size(), 0) <= 0) return;
    for (const pollfd& p : polled) {
        auto found = g_Registered.find(p.fd);
        if (found == g_Registered.end() || p.revents == 0) continue;
        Registration& r = found->second;
        // A listener reports only accepts; nothing else is checked for it.
        if (r.events & NetEventAccept) {
            if ((p.revents & POLLIN) && !r.acceptPosted) {
                r.acceptPosted = 1;
                Post(w, p.fd, NetEventAccept, 0);
            }
            continue;
        }
        // While a connect is under way, POLLOUT or an error ends it, and SO_ERROR tells which of
        // the two happened.
        if (r.connecting) {
            if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            r.connecting = 0;
            const int error = SocketError(p.fd);
            if (r.events & NetEventConnect) Post(w, p.fd, NetEventConnect, error ? ToWinsockError(error) : 0);
            if (error) {
                r.closePosted = 1;  // a failed connect is told once, by its connect notification
            } else {
                // A successful connect arms the first write notification. It is posted on a later
                // pass, since this one ends here.
                r.writeWanted = 1;
            }
            continue;
        }
        int waiting = 0;
        // FIONREAD is used rather than POLLIN, so an end of stream with no data posts a close and
        // no read.
        ioctl(p.fd, FIONREAD, &waiting);
        if ((r.events & NetEventRead) && waiting > 0 && !r.readPosted) {
            r.readPosted = 1;
            Post(w, p.fd, NetEventRead, 0);
        }
        if ((r.events & NetEventWrite) && r.writeWanted && (p.revents & POLLOUT)) {
            r.writeWanted = 0;
            Post(w, p.fd, NetEventWrite, 0);
        }
        // The close can be posted while data is still waiting, ahead of the reads that would drain
        // it.
        if ((r.events & NetEventClose) && !r.closePosted && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            r.closePosted = 1;
            const int error = SocketError(p.fd);
            Post(w, p.fd, NetEventClose, error ? ToWinsockError(error) : 0);
        }
    }
}

// Port and scope stay in network order, as the sockaddr holds them. Other families leave out all
// zeros.
void ToNetAddress(const sockaddr* from, NetAddress* out) {
    memset(out, 0, sizeof(*out));
    if (from->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(from);
        out->ipv6 = 1;
        memcpy(out->bytes, &a->sin6_addr, 16);
        out->port = a->sin6_port;
        out->scope = a->sin6_scope_id;
    } else if (from->sa_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(from);
        memcpy(out->bytes, &a->sin_addr, 4);
        out->port = a->sin_port;
    }
}

// Returns the length that bind and connect need for the family.
socklen_t FromNetAddress(const NetAddress* from, sockaddr_storage* out) {
    memset(out, 0, sizeof(*out));
    if (from->ipv6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, from->bytes, 16);
        a->sin6_port = from->port;
        a->sin6_scope_id = from->scope;
        return sizeof(sockaddr_in6);
    }
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    memcpy(&a->sin_addr, from->bytes, 4);
    a->sin_port = from->port;
    return sizeof(sockaddr_in);
}

void NoDelay(int fd) {
    // Nagle's delay is turned off on every opened and accepted socket.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));  // fails harmlessly off TCP
}

}  // namespace

// Start and end are only counted; no other function reads g_Started.
int NetSystemStart() {
    g_Started += 1;
    return 0;
}

void NetSystemEnd() {
    if (g_Started > 0) g_Started -= 1;
}

int NetLastError() { return t_LastError; }

// The callbacks are copied, so the caller's struct need not outlive the call. new throws if
// allocation fails.
void* NetWindowCreate(const NetWindowCalls* calls) {
    HostNetWindow* w = new HostNetWindow;
    w->calls = *calls;
    w->alive = 1;
    return w;
}

// Returns how many messages were handled, at most maxMessages. The queue is refilled by polling
// only when it is empty, so notifications already queued go out before new ones. The message is
// copied and popped before its callback runs, so the callback may post messages or close sockets.
// A close message stops dispatching and calls destroyed.
int NetWindowDispatch(void* window, int maxMessages) {
    HostNetWindow* w = static_cast<HostNetWindow*>(window);
    int n = 0;
    while (n < maxMessages && w->alive) {
        if (w->queue.empty()) Generate(w);
        if (w->queue.empty()) break;
        const QueuedMessage m = w->queue.front();
        w->queue.pop_front();
        ++n;
        if (m.message == kCloseMessage) {
            w->alive = 0;
            if (w->calls.destroyed != nullptr) w->calls.destroyed();
        } else if (w->calls.notify != nullptr) {
            w->calls.notify(m.wParam, m.lParam);
        }
    }
    return n;
}

// Queues a socket-notification message with the given words. It fails with -1 for null or once the
// window's close has been dispatched.
int NetWindowPost(void* window, uintptr_t wParam, intptr_t lParam) {
    HostNetWindow* w = static_cast<HostNetWindow*>(window);
    if (w == nullptr || !w->alive) return -1;
    w->queue.push_back({kSocketNotifyMessage, wParam, lParam});
    return 0;
}

void NetWindowPostClose(void* window) {
    HostNetWindow* w = static_cast<HostNetWindow*>(window);
    if (w != nullptr && w->alive) w->queue.push_back({kCloseMessage, 0, 0});
}

// Registrations naming this window are erased, so Generate never polls on behalf of a freed
// window. The sockets themselves stay open.
void NetWindowDestroy(void* window) {
    HostNetWindow* w = static_cast<HostNetWindow*>(window);
    if (w == nullptr) return;
    for (auto it = g_Registered.begin(); it != g_Registered.end();) {
        it = it->second.window == w ? g_Registered.erase(it) : std::next(it);
    }
    delete w;
}

// On failure it returns kNoSocket with the last error set.
NetSocket NetOpen(int ipv6) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Fail();
        return kNoSocket;
    }
    NoDelay(fd);
    return static_cast<NetSocket>(fd);
}

// The socket becomes non-blocking, and any earlier registration is replaced; only a connect
// already under way is kept. Every posted flag starts clear, so readiness that is still pending is
// reported again at the next poll.
int NetSelect(NetSocket socket, void* window, long events) {
    const int fd = static_cast<int>(socket);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail();
    Registration& r = g_Registered[fd];
    const int connecting = r.connecting;
    r = Registration{window, events, connecting, 0, 0, 0, 0};
    // A connected socket is told it can write as soon as it is registered.
    if ((events & NetEventWrite) && !connecting) r.writeWanted = 1;
    return 0;
}

// EINPROGRESS from a non-blocking socket counts as success, and the result arrives later as a
// connect notification. A socket that is not registered yet gets no connecting flag.
int NetConnect(NetSocket socket, const NetAddress* to) {
    const int fd = static_cast<int>(socket);
    sockaddr_storage address;
    const socklen_t length = FromNetAddress(to, &address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        return Fail();
    }
    // Even an immediate connection is told by its connect notification, as Winsock does.
    auto found = g_Registered.find(fd);
    if (found != g_Registered.end()) found->second.connecting = 1;
    return 0;
}

// Binds the any address on port. With ipv6 the socket is made dual-stack, so IPv4 clients connect
// too. Failures of the setsockopt calls are ignored.
int NetListen(NetSocket socket, int ipv6, int port) {
    const int fd = static_cast<int>(socket);
    const int on = 1, off = 0;
    // Tests listen again and again; a port left in TIME_WAIT must not refuse them.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    NetAddress any;
    memset(&any, 0, sizeof(any));
    any.ipv6 = ipv6 ? 1 : 0;
    NetSetPort(&any, port);
    sockaddr_storage address;
    const socklen_t length = FromNetAddress(&any, &address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return Fail();
    return listen(fd, SOMAXCONN) == 0 ? 0 : Fail();
}

NetSocket NetAcceptOne(NetSocket listener, NetAddress* peer) {
    const int fd = static_cast<int>(listener);
    auto found = g_Registered.find(fd);
    // The flag is cleared before the accept, so the next readiness posts again even when this
    // accept would block. The accepted socket is left unregistered.
    if (found != g_Registered.end()) found->second.acceptPosted = 0;
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    const int s = accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (s < 0) {
        Fail();
        return kNoSocket;
    }
    NoDelay(s);
    ToNetAddress(reinterpret_cast<sockaddr*>(&address), peer);
    return static_cast<NetSocket>(s);
}

// Any recv clears the read flag, whether it peeks or fails. The result is 0 at end of stream.
int NetRecv(NetSocket socket, void* buffer, int length, int peek) {
    const int fd = static_cast<int>(socket);
    auto found = g_Registered.find(fd);
    if (found != g_Registered.end()) found->second.readPosted = 0;
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), peek ? MSG_PEEK : 0);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int NetSend(NetSocket socket, const void* data, int length) {
    const int fd = static_cast<int>(socket);
    // MSG_NOSIGNAL turns a broken connection into an error result instead of a SIGPIPE.
    const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    // Only a send that would block arms the write notification; other errors do not.
    if (errno == EAGAIN) {
        auto found = g_Registered.find(fd);
        if (found != g_Registered.end()) found->second.writeWanted = 1;
    }
    return Fail();
}

int NetAvailable(NetSocket socket) {
    int n = 0;
    if (ioctl(static_cast<int>(socket), FIONREAD, &n) != 0) return Fail();
    return n;
}

int NetLocalAddress(NetSocket socket, NetAddress* out) {
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fail();
    }
    ToNetAddress(reinterpret_cast<sockaddr*>(&address), out);
    return 0;
}

// Unregisters the socket and drops its notifications still queued on window, so none of them names
// a closed or reused fd; then it closes the socket. window may be null.
void NetCloseSocket(NetSocket socket, void* window) {
    const int fd = static_cast<int>(socket);
    g_Registered.erase(fd);
    HostNetWindow* w = static_cast<HostNetWindow*>(window);
    if (w != nullptr) {
        for (auto it = w->queue.begin(); it != w->queue.end();) {
            it = (it->message == kSocketNotifyMessage && it->wParam == socket) ? w->queue.erase(it) : std::next(it);
        }
    }
    close(fd);
}

// A null function restores the real getaddrinfo lookup.
void HostSetResolveFunction(HostResolveFunction function) { g_ResolveFunction = function; }

// Returns the number of addresses written to out, or -1 with *error set. An installed test
// function answers every lookup. Only IPv4 and IPv6 entries are kept, at most maxOut of them.
int NetResolve(const char* host, int port, NetAddress* out, int maxOut, int* error) {
    const HostResolveFunction answer = g_ResolveFunction.load();
    if (answer != nullptr) return answer(host, port, out, maxOut, error);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[8];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo* list = nullptr;
    const int result = getaddrinfo(host, service, &hints, &list);
    if (result != 0) {
        *error = result == EAI_AGAIN ? 11002 : result == EAI_NONAME ? 11001 : 11003;
        return -1;
    }
    int count = 0;
    for (addrinfo* a = list; a != nullptr && count < maxOut; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        ToNetAddress(a->ai_addr, &out[count++]);
    }
    freeaddrinfo(list);
    // A lookup with no usable address fails with the same code as an unknown host.
    if (count == 0) *error = 11001;
    return count > 0 ? count : -1;
}

}  // namespace Kelvra
