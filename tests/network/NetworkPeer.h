// NetworkPeer.h — the other end of the library's connections in the network tests: plain
// blocking sockets (Winsock on Windows, POSIX natively), no library code, and the framed message
// stream both ends check byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace NetTest {

typedef intptr_t PeerSocket;
constexpr PeerSocket kNoPeer = -1;

// Winsock's start on Windows; nothing natively.  Call once before the others.
void PeerStartup();

// Connects to address:port ("127.0.0.1", "::1").  kNoPeer on failure.
PeerSocket PeerConnect(const char* address, int port);
// Listens on the loopback address (IPv4, or IPv6 with ipv6 1) at a port the system picks.
PeerSocket PeerListen(int ipv6, int* port);
// Waits at most timeoutMs for a connection.  kNoPeer when none came.
PeerSocket PeerAccept(PeerSocket listener, int timeoutMs);
// Sends all bytes.  0, or -1.
int PeerSend(PeerSocket s, const void* data, size_t size);
// Receives exactly size bytes, waiting at most timeoutMs for each piece.  0; -1 on an error or
// time-out; 1 when the connection ended first.
int PeerRecv(PeerSocket s, void* buffer, size_t size, int timeoutMs);
// Receives whatever comes until the peer closes or timeoutMs passes without data.  Returns the
// bytes, and in *closed whether the connection ended.
std::vector<unsigned char> PeerRecvUntilClosed(PeerSocket s, int timeoutMs, bool* closed);
// Lowers the socket's receive buffer (before connecting) so a slow reader fills up soon.
void PeerSmallReceiveBuffer(PeerSocket s);
void PeerClose(PeerSocket s);
void PeerSleep(int milliseconds);

// ---------------------------------------------------------------- the test stream
// A small deterministic generator (xorshift), so both ends know every message.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    // 0 .. limit - 1
    uint32_t Below(uint32_t limit) { return limit == 0 ? 0 : Next() % limit; }
};

constexpr uint32_t kMiB = 1024 * 1024;

// The size of message index of a stream: index 0 is empty and index 1 is 1 MiB; the others are
// mostly small, some up to 64 KiB and a few up to 1 MiB.
uint32_t MessageSize(uint32_t stream, int index);
// The bytes of message index of a stream.
void FillMessage(uint32_t stream, int index, unsigned char* out, size_t size);
// Appends the 4-byte little-endian length and the message.
void AppendFramed(std::vector<unsigned char>* out, const unsigned char* data, uint32_t size);
// The position of the first byte of data that differs from message index; -1 when all agree.
long FirstDifference(uint32_t stream, int index, const unsigned char* data, size_t size);

// Sends the framed messages first..first+count-1 of a stream in random pieces (some of 1 to 3
// bytes; now and then a short pause so pieces arrive apart).  Every 500th message (250, 750, ...)
// starts with 2 bytes of its header alone, after which halfHeader (when given) is called with
// the message's index, so the test can let the other end find the header in two parts.  0, or
// -1.
int PeerSendStream(PeerSocket s, uint32_t stream, int first, int count, uint64_t splitSeed,
                   const std::function<void(int)>& halfHeader = nullptr);
// Receives count framed messages and checks each against the stream.  "" when all arrived
// whole and equal, else what went wrong.
std::string PeerCheckStream(PeerSocket s, uint32_t stream, int count, int timeoutMs);

}  // namespace NetTest
