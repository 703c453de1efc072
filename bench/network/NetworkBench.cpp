// NetworkBench — framed-message throughput on the loopback address: the library's sockets against
// a bare Winsock program of the same shape, in one run, alternating.
//
// Both sides send and receive 64 KiB messages framed the same way (a 4-byte little-endian
// length, then the payload) with the same system calls: non-blocking sockets registered with
// WSAAsyncSelect to a message-only window, a message loop that dispatches the notifications,
// recv (a peek at the header, the header, the payload) and send (the header, the payload).  The
// bare program keeps one message buffer and no rings; the library goes through its handles,
// rings and message queue and its PumpMessages.  The far end is a thread
// with a plain blocking socket that receives (checking every header and the last byte of each
// payload) or sends.  Each figure is the median of the rounds; the ratio is library / bare.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Kelvra.h"

namespace {

constexpr int kMessageBytes = 64 * 1024;
constexpr int kMessages = 800;  // 50 MiB a run
constexpr int kRounds = 9;
constexpr UINT kNotify = WM_USER + 1;

double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool RecvAll(SOCKET s, char* p, int n) {
    while (n > 0) {
        const int got = recv(s, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= got;
    }
    return true;
}

bool SendAll(SOCKET s, const char* p, int n) {
    while (n > 0) {
        const int went = send(s, p, n, 0);
        if (went <= 0) return false;
        p += went;
        n -= went;
    }
    return true;
}

void NoDelay(SOCKET s) {
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

// The far end: accepts one connection and either takes kMessages messages or sends them.
struct FarEnd {
    SOCKET listener = INVALID_SOCKET;
    int port = 0;
    std::thread thread;
    std::atomic<int> received{0};
    std::atomic<int> failed{0};

    void Listen() {
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 4);
        int length = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    void Start(bool sink) {
        received = 0;
        failed = 0;
        thread = std::thread([this, sink] {
            SOCKET s = accept(listener, nullptr, nullptr);
            NoDelay(s);
            std::vector<char> message(kMessageBytes + 4);
            // A source waits for the other side's go (a framed message of one byte), so nothing
            // arrives before its clock starts.
            if (!sink && !RecvAll(s, message.data(), 5)) failed = 1;
            for (int i = 0; i < kMessages && !failed; ++i) {
                if (sink) {
                    int length = 0;
                    if (!RecvAll(s, reinterpret_cast<char*>(&length), 4) || length != kMessageBytes ||
                        !RecvAll(s, message.data(), length) ||
                        message[length - 1] != static_cast<char>(i)) {
                        failed = 1;
                        break;
                    }
                    received = i + 1;
                } else {
                    const int length = kMessageBytes;
                    memcpy(message.data(), &length, 4);
                    message[4 + length - 1] = static_cast<char>(i);
                    if (!SendAll(s, message.data(), length + 4)) {
                        failed = 1;
                        break;
                    }
                }
            }
            if (sink) {
                char ack = 1;
                send(s, &ack, 1, 0);
            }
            // Waits for the other side to close, so nothing is cut off.
            char ignored[256];
            while (recv(s, ignored, sizeof(ignored), 0) > 0) {
            }
            closesocket(s);
        });
    }
    void Join() { thread.join(); }
};

// ---------------------------------------------------------------- the library

double LibraryRun(FarEnd* remote, bool sending) {
    remote->Start(sending);
    const int h = ConnectSocket("127.0.0.1", remote->port);
    while (GetSocketState(h) == SOCKET_STATE_CONNECTING) PumpMessages();
    std::vector<unsigned char> message(kMessageBytes);
    const double t0 = Seconds();
    int sent = 0, taken = 0;
    if (sending) {
        while (remote->received < kMessages && !remote->failed) {
            while (sent < kMessages && GetSocketSendPending(h) < 16 * kMessageBytes) {
                message[kMessageBytes - 1] = static_cast<unsigned char>(sent);
                SendSocketMessage(h, message.data(), kMessageBytes);
                ++sent;
            }
            PumpMessages();
        }
    } else {
        SendSocketMessage(h, "g", 1);
        while (taken < kMessages) {
            PumpMessages();
            while (TakeSocketMessage(h, message.data(), kMessageBytes) == kMessageBytes) {
                if (message[kMessageBytes - 1] != static_cast<unsigned char>(taken)) remote->failed = 1;
                ++taken;
            }
            if (GetSocketState(h) != SOCKET_STATE_CONNECTED) break;
        }
    }
    const double seconds = Seconds() - t0;
    CloseSocketHandle(h);
    for (int i = 0; i < 10; ++i) PumpMessages();
    remote->Join();
    return remote->failed ? -1 : seconds;
}

// ---------------------------------------------------------------- the bare program

struct Bare {
    HWND window = nullptr;
    SOCKET s = INVALID_SOCKET;
    bool sending = false;
    bool connected = false;
    bool go = false;  // the clock runs
    // sending: the message being sent (header and payload) and how far it went
    std::vector<char> out;
    int outAt = 0, sent = 0;
    // receiving: header, then payload
    std::vector<char> in;
    int inAt = 0, inLength = -1, taken = 0;
    bool failed = false;

    void Send() {
        while (sent < kMessages) {
            if (outAt == 0) {
                const int length = kMessageBytes;
                memcpy(out.data(), &length, 4);
                out[4 + length - 1] = static_cast<char>(sent);
            }
            // The header and the payload go in separate sends, as the framing has them.
            const int end = outAt < 4 ? 4 : static_cast<int>(out.size());
            const int went = send(s, out.data() + outAt, end - outAt, 0);
            if (went == SOCKET_ERROR) return;  // FD_WRITE follows
            outAt += went;
            if (outAt == static_cast<int>(out.size())) {
                outAt = 0;
                ++sent;
            }
        }
    }
    void Receive() {
        for (;;) {
            if (inLength < 0) {
                char header[4];
                if (recv(s, header, 4, MSG_PEEK) < 4) return;
                recv(s, header, 4, 0);
                memcpy(&inLength, header, 4);
                inAt = 0;
            }
            const int got = recv(s, in.data() + inAt, inLength - inAt, 0);
            if (got <= 0) return;
            inAt += got;
            if (inAt < inLength) return;
            if (in[inLength - 1] != static_cast<char>(taken)) failed = true;
            ++taken;
            inLength = -1;
        }
    }
    static LRESULT CALLBACK Procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        Bare* b = reinterpret_cast<Bare*>(GetWindowLongPtrA(w, GWLP_USERDATA));
        if (m == kNotify && b != nullptr && static_cast<SOCKET>(wp) == b->s) {
            switch (WSAGETSELECTEVENT(lp)) {
                case FD_CONNECT: b->connected = WSAGETSELECTERROR(lp) == 0; break;
                case FD_WRITE: if (b->sending && b->go) b->Send(); break;
                case FD_READ: if (!b->sending) b->Receive(); break;
                default: break;
            }
            return 0;
        }
        return DefWindowProcA(w, m, wp, lp);
    }
};

double BareRun(FarEnd* remote, bool sending) {
    remote->Start(sending);
    Bare b;
    b.sending = sending;
    b.out.resize(kMessageBytes + 4);
    b.in.resize(kMessageBytes);
    b.window = CreateWindowExA(0, "KvBenchBare", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
    SetWindowLongPtrA(b.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&b));
    b.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    NoDelay(b.s);
    WSAAsyncSelect(b.s, b.window, kNotify, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(remote->port));
    connect(b.s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    MSG msg;
    while (!b.connected) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    const double t0 = Seconds();
    b.go = true;
    if (sending) {
        b.Send();
    } else {
        send(b.s, "\x01\0\0\0g", 5, 0);
    }
    while (sending ? remote->received < kMessages && !remote->failed : b.taken < kMessages) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    const double seconds = Seconds() - t0;
    closesocket(b.s);
    DestroyWindow(b.window);
    remote->Join();
    return remote->failed || b.failed ? -1 : seconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = Bare::Procedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "KvBenchBare";
    RegisterClassA(&wc);
    ChangeWindowMode(1);
    SetScreenMode(320, 240, 32, 0);
    if (InitLibrary() != 0) {
        printf("InitLibrary failed\n");
        return 1;
    }
    FarEnd remote;
    remote.Listen();

    const double mib = static_cast<double>(kMessages) * kMessageBytes / (1024.0 * 1024.0);
    std::vector<double> libSend, bareSend, libRecv, bareRecv;
    for (int round = 0; round < kRounds; ++round) {
        const double a = LibraryRun(&remote, true);
        const double b = BareRun(&remote, true);
        const double c = LibraryRun(&remote, false);
        const double d = BareRun(&remote, false);
        if (a <= 0 || b <= 0 || c <= 0 || d <= 0) {
            printf("round %d failed (%.3f %.3f %.3f %.3f)\n", round, a, b, c, d);
            EndLibrary();
            return 1;
        }
        libSend.push_back(mib / a);
        bareSend.push_back(mib / b);
        libRecv.push_back(mib / c);
        bareRecv.push_back(mib / d);
        printf("round %d: send library %.0f bare %.0f MiB/s, receive library %.0f bare %.0f MiB/s\n",
               round, mib / a, mib / b, mib / c, mib / d);
    }
    printf("\n64 KiB messages on the loopback address, %d x %.0f MiB per run, median of %d rounds\n",
           kRounds, mib, kRounds);
    printf("  %-8s %12s %12s %8s\n", "", "library", "bare", "ratio");
    printf("  %-8s %9.0f MiB/s %7.0f MiB/s %7.2f\n", "send", Median(libSend), Median(bareSend),
           Median(libSend) / Median(bareSend));
    printf("  %-8s %9.0f MiB/s %7.0f MiB/s %7.2f\n", "receive", Median(libRecv), Median(bareRecv),
           Median(libRecv) / Median(bareRecv));
    closesocket(remote.listener);
    EndLibrary();
    WSACleanup();
    return 0;
}
