// NetworkPeer.cpp — the tests' plain-socket peer and the framed test stream.

#include "NetworkPeer.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// Winsock's address-length parameters are int while POSIX uses socklen_t, so SockLen gives the
// shared code below one type for both builds.
typedef int SockLen;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
typedef socklen_t SockLen;
#endif

namespace NetTest {

namespace {

#ifdef _WIN32
// CloseRaw and Raw turn the intptr_t PeerSocket back into the platform's handle type: a SOCKET
// closed with closesocket on Windows, an int descriptor closed with close natively.
void CloseRaw(PeerSocket s) { closesocket(static_cast<SOCKET>(s)); }
SOCKET Raw(PeerSocket s) { return static_cast<SOCKET>(s); }
#else
void CloseRaw(PeerSocket s) { close(static_cast<int>(s)); }
int Raw(PeerSocket s) { return static_cast<int>(s); }
#endif

// 1 when the socket is readable within timeoutMs.
int WaitReadable(PeerSocket s, int timeoutMs) {
#ifdef _WIN32
    // Winsock ignores select's first argument. The timeout is split into seconds and microseconds,
    // so 1500 ms becomes 1 s and 500000 us. A time-out and an error both give 0.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Raw(s), &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    // poll takes milliseconds directly. A time-out returns 0 and an error returns -1, and both end
    // as 0 here, the same as not readable.
    pollfd p{Raw(s), POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
#endif
}

// Turning off Nagle's algorithm sends each small piece at once, so the 1- to 3-byte pieces of
// PeerSendStream reach the other end apart instead of merged. The setsockopt result is not
// checked.
void NoDelay(PeerSocket s) {
    int on = 1;
    setsockopt(Raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

}  // namespace

// The static flag limits WSAStartup to one call per process, however many tests call this.
void PeerStartup() {
#ifdef _WIN32
    static bool started = false;
    if (!started) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        started = true;
    }
#endif
}

PeerSocket PeerConnect(const char* address, int port) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    SockLen length;
    // A colon in the text selects IPv6. inet_pton accepts only numeric addresses, so a host name
    // such as "localhost" gives kNoPeer.
    const bool ipv6 = strchr(address, ':') != nullptr;
    if (ipv6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return kNoPeer;
        length = sizeof(*a);
    } else {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return kNoPeer;
        length = sizeof(*a);
    }
    // The socket is created only after the address parsed, so a bad address leaves nothing to
    // close. A failed connect closes the socket before kNoPeer is returned.
    const PeerSocket s = static_cast<PeerSocket>(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoPeer) return kNoPeer;
    if (connect(Raw(s), reinterpret_cast<sockaddr*>(&ss), length) != 0) {
        CloseRaw(s);
        return kNoPeer;
    }
    NoDelay(s);
    return s;
}

PeerSocket PeerListen(int ipv6, int* port) {
    // The zeroed address leaves port 0, so bind lets the system pick a free loopback port, which
    // getsockname reads back into *port. Up to 16 connections may wait to be accepted.
    const PeerSocket s = static_cast<PeerSocket>(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoPeer) return kNoPeer;
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    SockLen length;
    if (ipv6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof(*a);
    } else {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*a);
    }
    if (bind(Raw(s), reinterpret_cast<sockaddr*>(&ss), length) != 0 || listen(Raw(s), 16) != 0) {
        CloseRaw(s);
        return kNoPeer;
    }
    SockLen got = sizeof(ss);
    getsockname(Raw(s), reinterpret_cast<sockaddr*>(&ss), &got);
    *port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return s;
}

PeerSocket PeerAccept(PeerSocket listener, int timeoutMs) {
    // accept runs only after the listener reported readable, so it does not block past timeoutMs.
    // The accepted socket gets TCP_NODELAY like a connected one.
    if (!WaitReadable(listener, timeoutMs)) return kNoPeer;
    const PeerSocket s = static_cast<PeerSocket>(accept(Raw(listener), nullptr, nullptr));
    if (s != kNoPeer) NoDelay(s);
    return s;
}

int PeerSend(PeerSocket s, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Each call is capped at 1 GiB so the count fits the int that send takes and returns. The
        // loop repeats because send may move fewer bytes than asked.
        const int piece = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
#ifdef _WIN32
        const int n = send(Raw(s), p, piece, 0);
#else
        // MSG_NOSIGNAL makes a send to a connection the other end closed fail with an error
        // instead of raising SIGPIPE, so PeerSend returns -1 and the test process keeps running.
        const int n = static_cast<int>(send(Raw(s), p, static_cast<size_t>(piece), MSG_NOSIGNAL));
#endif
        if (n <= 0) return -1;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int PeerRecv(PeerSocket s, void* buffer, size_t size, int timeoutMs) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        // The limit applies to each wait, not to the whole call, so a peer sending a byte just
        // inside every timeoutMs keeps the call going indefinitely.
        if (!WaitReadable(s, timeoutMs)) return -1;
        const int piece = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
        const int n = static_cast<int>(recv(Raw(s), p, piece, 0));
        // recv returns 0 when the other end closed in an orderly way. Bytes already stored stay in
        // the buffer.
        if (n == 0) return 1;
        if (n < 0) return -1;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

std::vector<unsigned char> PeerRecvUntilClosed(PeerSocket s, int timeoutMs, bool* closed) {
    std::vector<unsigned char> bytes;
    *closed = false;
    char buffer[65536];
    // A time-out ends the loop with *closed still false. Any recv result of 0 or below, an error
    // as well as an orderly close, counts as closed.
    while (WaitReadable(s, timeoutMs)) {
        const int n = static_cast<int>(recv(Raw(s), buffer, sizeof(buffer), 0));
        if (n <= 0) {
            *closed = true;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

void PeerSmallReceiveBuffer(PeerSocket s) {
    // 4096 is only requested; the system may adjust the value it actually uses.
    int size = 4096;
    setsockopt(Raw(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
}

void PeerClose(PeerSocket s) {
    if (s != kNoPeer) CloseRaw(s);
}

void PeerSleep(int milliseconds) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(milliseconds));
#else
    // Milliseconds are split into seconds and nanoseconds, so 1500 becomes 1 s and 500000000 ns.
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
#endif
}

// ---------------------------------------------------------------- the test stream

uint32_t MessageSize(uint32_t stream, int index) {
    // Fixing indexes 0 and 1 makes every stream start with an empty message and a 1 MiB one,
    // whatever the stream number.
    if (index == 0) return 0;
    if (index == 1) return kMiB;
    // The seed puts the stream in the high 32 bits and the index in the low 32. Each (stream,
    // index) pair therefore has its own sequence, and both ends compute the same size without
    // sharing state.
    Random r(static_cast<uint64_t>(stream) << 32 | static_cast<uint32_t>(index));
    // The bucket shares are 0..4 (5%) empty, 5..44 (40%) 1..64 bytes, 45..79 (35%) 1..4096, 80..97
    // (18%) 1..65536 and 98..99 (2%) 1..kMiB. No size exceeds kMiB.
    const uint32_t kind = r.Below(100);
    if (kind < 5) return 0;
    if (kind < 45) return r.Below(64) + 1;
    if (kind < 80) return r.Below(4096) + 1;
    if (kind < 98) return r.Below(65536) + 1;
    return r.Below(kMiB) + 1;
}

void FillMessage(uint32_t stream, int index, unsigned char* out, size_t size) {
    // The seed formula differs from MessageSize's, so contents do not follow the size sequence.
    // Whole 4-byte values are copied in host byte order, which both ends share on one machine.
    Random r(static_cast<uint64_t>(stream) * 7919u + static_cast<uint32_t>(index) + 0x1234);
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const uint32_t v = r.Next();
        memcpy(out + i, &v, 4);
    }
    // The 1 to 3 tail bytes are the low bytes of one more value; for size 6, bytes 4 and 5 are its
    // lowest two. This Next also runs when size is a multiple of 4, and then nothing is written.
    const uint32_t v = r.Next();
    for (int k = 0; i < size; ++i, ++k) out[i] = static_cast<unsigned char>(v >> (8 * k));
}

void AppendFramed(std::vector<unsigned char>* out, const unsigned char* data, uint32_t size) {
    // The length goes least significant byte first, so 5 becomes 05 00 00 00. This matches the
    // decoding in PeerCheckStream.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(size >> (8 * i)));
    out->insert(out->end(), data, data + size);
}

long FirstDifference(uint32_t stream, int index, const unsigned char* data, size_t size) {
    // Only content is compared, over the size given, so callers check the length separately.
    std::vector<unsigned char> expected(size);
    FillMessage(stream, index, expected.data(), size);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != expected[i]) return static_cast<long>(i);
    }
    return -1;
}

int PeerSendStream(PeerSocket s, uint32_t stream, int first, int count, uint64_t splitSeed,
                   const std::function<void(int)>& halfHeader) {
    // Splitting has its own generator, so a different seed cuts the same stream differently
    // without changing its bytes.
    Random split(splitSeed);
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> message;
    for (int i = first; i < first + count; ++i) {
        const uint32_t size = MessageSize(stream, i);
        message.resize(size);
        FillMessage(stream, i, message.data(), size);
        bytes.clear();
        AppendFramed(&bytes, message.data(), size);
        size_t at = 0;
        // Absolute indexes with i % 500 == 250 (250, 750, ...) send only the first two header
        // bytes. The callback may then block, holding back the rest of the frame.
        if (i % 500 == 250) {
            if (PeerSend(s, bytes.data(), 2) != 0) return -1;
            at = 2;
            if (halfHeader) halfHeader(i);
        }
        while (at < bytes.size()) {
            // The piece shares are 25% of 1..3 bytes, 35% of 1..512 and 40% of 1..256 KiB, each
            // cut to what is left of the frame. An empty message is its 4-byte header alone, still
            // split.
            const uint32_t kind = split.Below(100);
            size_t piece = kind < 25 ? split.Below(3) + 1 : kind < 60 ? split.Below(512) + 1
                                                                     : split.Below(256 * 1024) + 1;
            if (piece > bytes.size() - at) piece = bytes.size() - at;
            if (PeerSend(s, bytes.data() + at, piece) != 0) return -1;
            at += piece;
            if (split.Below(400) == 0) PeerSleep(1);  // pieces arrive apart now and then
        }
    }
    return 0;
}

std::string PeerCheckStream(PeerSocket s, uint32_t stream, int count, int timeoutMs) {
    std::vector<unsigned char> message;
    for (int i = 0; i < count; ++i) {
        unsigned char header[4];
        if (PeerRecv(s, header, 4, timeoutMs) != 0) return "no header for message " + std::to_string(i);
        // This decodes the little-endian length that AppendFramed writes.
        const uint32_t size = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                              static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
        // The length is compared before the resize, so a wrong header is reported instead of
        // allocating what it claims. The first bad message ends the whole check.
        if (size != MessageSize(stream, i)) {
            return "message " + std::to_string(i) + " has " + std::to_string(size) + " bytes, not " +
                   std::to_string(MessageSize(stream, i));
        }
        message.resize(size);
        // An empty message has no payload, so only its header is consumed.
        if (size > 0 && PeerRecv(s, message.data(), size, timeoutMs) != 0) {
            return "message " + std::to_string(i) + " ended early";
        }
        const long at = FirstDifference(stream, i, message.data(), size);
        if (at >= 0) return "message " + std::to_string(i) + " differs at byte " + std::to_string(at);
    }
    return "";
}

}  // namespace NetTest
