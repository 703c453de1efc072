// KvSocketWin.cpp — the socket block (KvSocket.h) over Winsock.
//
// ws2_32 is bound at run time (KvSystemBinding); every socket is registered with WSAAsyncSelect
// to post message 0x0505 to the network window, a message-only window of the main thread, whose
// procedure hands it to the network layer.  A failing Winsock call is logged as its line and,
// one tab deeper, the WSA error code (LogSocketError).

#include <stdio.h>
#include <string.h>

#include "KvSystemBinding.h"

#include "../KvLog.h"
#include "../KvNetwork.h"
#include "../KvSocket.h"

namespace Kelvra {

namespace {

// The class is registered by NetWindowCreate and unregistered by NetWindowDestroy. If it is
// already registered, creation still goes ahead.
constexpr char kWindowClass[] = "KelvraNetworkWindow";
// Marks the end of the queue while a closed socket's notifications are taken out of it.
constexpr LPARAM kPurgeMark = 0x7FFF0000;

// One network window is tracked at a time. A second NetWindowCreate overwrites both the handle and
// the callbacks.
struct NetWindowState {
    HWND window;
    NetWindowCalls calls;
    ATOM windowClass;
};
NetWindowState g_NetWindow;
// Set only after WSAStartup succeeds, so that NetSystemEnd calls WSACleanup only for a successful
// start. The flag is cleared before the cleanup, which makes a second end do nothing.
int g_WinsockStarted;

// The notify callback's return value becomes the message result. WM_CLOSE destroys the window, and
// WM_DESTROY forgets the handle before calling destroyed, so the callback never sees a dead handle
// as current. Other windows of this class skip that step.
LRESULT CALLBACK NetWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kSocketNotifyMessage:
            if (g_NetWindow.calls.notify != nullptr) {
                return static_cast<LRESULT>(g_NetWindow.calls.notify(wParam, lParam));
            }
            return 0;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            if (window == g_NetWindow.window) {
                g_NetWindow.window = nullptr;
                if (g_NetWindow.calls.destroyed != nullptr) g_NetWindow.calls.destroyed();
            }
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

// The output is zeroed first, so unused bytes and the IPv4 scope read as 0. Any family other than
// AF_INET6 is read as IPv4. The port is copied as stored in the sockaddr, with no byte-order
// change.
void ToNetAddress(const sockaddr* from, NetAddress* out) {
    memset(out, 0, sizeof(*out));
    if (from->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(from);
        out->ipv6 = 1;
        memcpy(out->bytes, &a->sin6_addr, 16);
        out->port = a->sin6_port;
        out->scope = a->sin6_scope_id;
    } else {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(from);
        memcpy(out->bytes, &a->sin_addr, 4);
        out->port = a->sin_port;
    }
}

// Returns the address length that connect and bind expect. That is sizeof(sockaddr_in6), 28 bytes,
// for IPv6, and sizeof(sockaddr_in), 16 bytes, for IPv4.
int FromNetAddress(const NetAddress* from, sockaddr_storage* out) {
    memset(out, 0, sizeof(*out));
    if (from->ipv6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, from->bytes, 16);
        a->sin6_port = from->port;
        a->sin6_scope_id = from->scope;
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    memcpy(&a->sin_addr, from->bytes, 4);
    a->sin_port = from->port;
    return static_cast<int>(sizeof(sockaddr_in));
}

// TCP_NODELAY sends small writes at once instead of holding them to be combined. The result is
// ignored, so the socket works either way.
void NoDelay(SOCKET s) {
    const BOOL on = TRUE;
    g_System.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

}  // namespace

// ---------------------------------------------------------------- the socket system

int NetSystemStart() {
    const SystemEntryPoints& w = g_System;
    // Every Winsock entry point used later is checked here, because the socket functions below
    // call them without null checks. Nothing else may run unless this returned 0.
    if (w.WSAStartup == nullptr || w.WSACleanup == nullptr || w.WSAGetLastError == nullptr ||
        w.WSAAsyncSelect == nullptr || w.socket == nullptr || w.connect == nullptr ||
        w.bind == nullptr || w.listen == nullptr || w.accept == nullptr || w.recv == nullptr ||
        w.send == nullptr || w.closesocket == nullptr || w.setsockopt == nullptr ||
        w.getsockname == nullptr || w.ioctlsocket == nullptr || w.htons == nullptr) {
        LogWrite("ws2_32.dll とその関数が見つからないのでネットワーク機能を使えません\n");
        return -1;
    }
    WSADATA data;
    const int result = w.WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) return LogSocketError("Winsock の初期化に失敗しました\n", result);
    g_WinsockStarted = 1;
    return 0;
}

void NetSystemEnd() {
    if (!g_WinsockStarted) return;
    g_WinsockStarted = 0;
    if (g_System.WSACleanup != nullptr) g_System.WSACleanup();
}

// Returns 0 when WSAGetLastError was never bound.
int NetLastError() { return g_System.WSAGetLastError != nullptr ? g_System.WSAGetLastError() : 0; }

// ---------------------------------------------------------------- the network window

void* NetWindowCreate(const NetWindowCalls* calls) {
    // HWND_MESSAGE makes a window that has no visible part and receives no broadcast messages. Its
    // queue belongs to the thread that calls this, which must also call NetWindowDispatch.
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = NetWindowProcedure;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    g_NetWindow.windowClass = RegisterClassA(&wc);
    // An existing class is accepted, and windowClass then stays 0. A class registration left by an
    // earlier start therefore does not stop a new window.
    if (g_NetWindow.windowClass == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        LogWriteFormat("ネットワーク用ウインドウクラスの登録に失敗しました(エラー %lu)", GetLastError());
        return nullptr;
    }
    // The callbacks are stored before the window exists, so the procedure can use them for
    // anything posted from then on.
    g_NetWindow.calls = *calls;
    g_NetWindow.window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         instance, nullptr);
    if (g_NetWindow.window == nullptr) {
        LogWriteFormat("ネットワーク用ウインドウの作成に失敗しました(エラー %lu)", GetLastError());
        UnregisterClassA(kWindowClass, instance);
        g_NetWindow.windowClass = 0;
        return nullptr;
    }
    return g_NetWindow.window;
}

// Filtering by the window leaves the thread's other messages queued. At most maxMessages are
// handled per call, so a flood of notifications cannot hold the caller. A maxMessages of 0 or less
// handles nothing.
int NetWindowDispatch(void* window, int maxMessages) {
    MSG msg;
    int n = 0;
    while (n < maxMessages && PeekMessageA(&msg, static_cast<HWND>(window), 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
        ++n;
    }
    return n;
}

// This posts the same message that Winsock posts, so the posted values reach calls.notify through
// the window procedure like a socket event.
int NetWindowPost(void* window, uintptr_t wParam, intptr_t lParam) {
    return PostMessageA(static_cast<HWND>(window), kSocketNotifyMessage, wParam, lParam) ? 0 : -1;
}

// The close is asynchronous. The window dies only when a later dispatch handles WM_CLOSE, and at
// that point the destroyed callback runs.
void NetWindowPostClose(void* window) { PostMessageA(static_cast<HWND>(window), WM_CLOSE, 0, 0); }

void NetWindowDestroy(void* window) {
    // IsWindow lets this follow a WM_CLOSE that already destroyed the window. A live window is
    // destroyed while the callbacks are still set, so destroyed still runs before they are
    // cleared.
    if (window != nullptr && IsWindow(static_cast<HWND>(window))) DestroyWindow(static_cast<HWND>(window));
    g_NetWindow.window = nullptr;
    memset(&g_NetWindow.calls, 0, sizeof(g_NetWindow.calls));
    UnregisterClassA(kWindowClass, GetModuleHandleA(nullptr));
    g_NetWindow.windowClass = 0;
}

// ---------------------------------------------------------------- sockets

NetSocket NetOpen(int ipv6) {
    const SOCKET s = g_System.socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    NoDelay(s);
    return static_cast<NetSocket>(s);
}

// WSAAsyncSelect also makes the socket non-blocking. An events value of 0 cancels its
// notifications.
int NetSelect(NetSocket socket, void* window, long events) {
    const int r = g_System.WSAAsyncSelect(static_cast<SOCKET>(socket), static_cast<HWND>(window),
                                          kSocketNotifyMessage, events);
    return r == 0 ? 0 : -1;
}

int NetConnect(NetSocket socket, const NetAddress* to) {
    sockaddr_storage address;
    const int length = FromNetAddress(to, &address);
    if (g_System.connect(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), length) == 0) {
        return 0;
    }
    // On a non-blocking socket, WSAEWOULDBLOCK means the connect is under way. The outcome arrives
    // later as an FD_CONNECT notification, so 0 means started or done.
    return g_System.WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int NetListen(NetSocket socket, int ipv6, int port) {
    const SOCKET s = static_cast<SOCKET>(socket);
    NetAddress any;
    memset(&any, 0, sizeof(any));
    any.ipv6 = ipv6 ? 1 : 0;
    NetSetPort(&any, port);
    if (ipv6) {
        // With IPV6_V6ONLY off, the IPv6 listener also accepts IPv4 clients as mapped addresses.
        // The result is ignored, so a system that refuses leaves the listener IPv6-only.
        const DWORD off = 0;
        g_System.setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
    }
    sockaddr_storage address;
    const int length = FromNetAddress(&any, &address);
    if (g_System.bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
    return g_System.listen(s, SOMAXCONN) == 0 ? 0 : -1;
}

NetSocket NetAcceptOne(NetSocket listener, NetAddress* peer) {
    sockaddr_storage address;
    int length = static_cast<int>(sizeof(address));
    // On a non-blocking listener with nothing pending, accept fails, and peer is left as it was.
    // An accepted socket takes over the listener's WSAAsyncSelect events.
    const SOCKET s = g_System.accept(static_cast<SOCKET>(listener),
                                     reinterpret_cast<sockaddr*>(&address), &length);
    if (s == INVALID_SOCKET) return kNoSocket;
    NoDelay(s);
    ToNetAddress(reinterpret_cast<sockaddr*>(&address), peer);
    return static_cast<NetSocket>(s);
}

int NetRecv(NetSocket socket, void* buffer, int length, int peek) {
    // A result of 0 means the peer closed the connection. With peek set, the data stays queued for
    // the next call.
    const int n = g_System.recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), length,
                                peek ? MSG_PEEK : 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int NetSend(NetSocket socket, const void* data, int length) {
    // Fewer bytes than length can be sent. -1 also covers WSAEWOULDBLOCK, which NetLastError tells
    // apart.
    const int n = g_System.send(static_cast<SOCKET>(socket), static_cast<const char*>(data), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int NetAvailable(NetSocket socket) {
    u_long n = 0;
    if (g_System.ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &n) != 0) return -1;
    // Clamped so that the count fits an int. For example, 0x80000000 pending bytes report
    // 0x7FFFFFFF.
    return n > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int>(n);
}

int NetLocalAddress(NetSocket socket, NetAddress* out) {
    sockaddr_storage address;
    int length = static_cast<int>(sizeof(address));
    if (g_System.getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address),
                             &length) != 0) {
        return -1;
    }
    ToNetAddress(reinterpret_cast<sockaddr*>(&address), out);
    return 0;
}

void NetCloseSocket(NetSocket socket, void* window) {
    const SOCKET s = static_cast<SOCKET>(socket);
    HWND hwnd = static_cast<HWND>(window);
    if (hwnd != nullptr && IsWindow(hwnd)) {
        // Zero events stop new notifications for the socket before the queue is cleaned. Otherwise
        // Winsock could add one behind the mark.
        g_System.WSAAsyncSelect(s, hwnd, 0, 0);
        // Socket numbers are reused at once: a notification of this socket still queued would
        // reach the next socket given the same number.  Everything queued is taken out once, up
        // to a mark posted behind it, and all but this socket's notifications go back.
        if (PostMessageA(hwnd, kSocketNotifyMessage, static_cast<WPARAM>(INVALID_SOCKET), kPurgeMark)) {
            MSG msg;
            while (PeekMessageA(&msg, hwnd, kSocketNotifyMessage, kSocketNotifyMessage, PM_REMOVE)) {
                // The mark was posted last, so reaching it means every message queued before the
                // close has been seen once.
                if (msg.wParam == static_cast<WPARAM>(INVALID_SOCKET) && msg.lParam == kPurgeMark) break;
                if (msg.wParam == static_cast<WPARAM>(s)) continue;
                // Other sockets' notifications are posted again in the order they were taken out,
                // so their order is kept.
                PostMessageA(hwnd, msg.message, msg.wParam, msg.lParam);
            }
        }
    }
    // The socket is closed only after its queued notifications are gone. Its number is not free
    // for reuse before then.
    g_System.closesocket(s);
}

// ---------------------------------------------------------------- name lookup

// The thread holds ws2_32 and Winsock for itself during a lookup, so the library may end (and
// release both) while a lookup still hangs.
int NetResolve(const char* host, int port, NetAddress* out, int maxOut, int* error) {
    *error = WSAHOST_NOT_FOUND;
    HMODULE module = LoadLibraryA("ws2_32.dll");
    if (module == nullptr) return -1;
    typedef int(WSAAPI * StartupFunction)(WORD, LPWSADATA);
    typedef int(WSAAPI * CleanupFunction)();
    typedef int(WSAAPI * LookupFunction)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
    typedef void(WSAAPI * FreeFunction)(PADDRINFOA);
    auto startup = reinterpret_cast<StartupFunction>(reinterpret_cast<void*>(GetProcAddress(module, "WSAStartup")));
    auto cleanup = reinterpret_cast<CleanupFunction>(reinterpret_cast<void*>(GetProcAddress(module, "WSACleanup")));
    auto lookup = reinterpret_cast<LookupFunction>(reinterpret_cast<void*>(GetProcAddress(module, "getaddrinfo")));
    auto release = reinterpret_cast<FreeFunction>(reinterpret_cast<void*>(GetProcAddress(module, "freeaddrinfo")));
    WSADATA data;
    if (startup == nullptr || cleanup == nullptr || lookup == nullptr || release == nullptr ||
        startup(MAKEWORD(2, 2), &data) != 0) {
        FreeLibrary(module);
        return -1;
    }
    ADDRINFOA hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[8];
    // The port is passed as a decimal service string, so 8080 becomes "8080". Eight bytes hold up
    // to seven digits and the terminator.
    snprintf(service, sizeof(service), "%d", port);
    ADDRINFOA* list = nullptr;
    const int result = lookup(host, service, &hints, &list);
    int count = 0;
    if (result == 0) {
        // AF_UNSPEC asks for both families. The results are kept in the order getaddrinfo gives
        // them, up to maxOut. A maxOut of 0 or less keeps none and returns -1.
        for (ADDRINFOA* a = list; a != nullptr && count < maxOut; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            ToNetAddress(a->ai_addr, &out[count++]);
        }
        release(list);
    } else {
        *error = result;
    }
    // The cleanup and FreeLibrary match this call's own startup and load, so the library's Winsock
    // state is not changed.
    cleanup();
    FreeLibrary(module);
    return count > 0 ? count : -1;
}

}  // namespace Kelvra
