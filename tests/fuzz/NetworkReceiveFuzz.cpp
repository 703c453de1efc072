// Fuzz target: the receive path of a framed socket (the notification handler, RecvSocket, the
// ring's growth and wrapping, the message queue) fed an arbitrary byte stream in arbitrary
// pieces through a real socket pair.
//
// Input: byte 0 picks the longest message allowed, bytes 1-2 seed the pieces and the moments the
// program takes its messages, the rest is the stream.  Every message the library hands over must
// be the next one a plain parser finds in the stream; a length above the maximum must end the
// connection in the error state with nothing after it delivered; nothing may stay allocated.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "Kelvra.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvNetwork.h"

using namespace Kelvra;

namespace {

struct Expected {
    std::vector<std::vector<unsigned char>> messages;  // whole messages in the stream
    bool violates = false;                              // a length above the maximum follows them
    size_t leftover = 0;                                // bytes after the last whole message
};

Expected Parse(const uint8_t* data, size_t size, uint32_t maximum) {
    Expected e;
    size_t at = 0;
    while (size - at >= 4) {
        const uint32_t length = static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
                                static_cast<uint32_t>(data[at + 2]) << 16 |
                                static_cast<uint32_t>(data[at + 3]) << 24;
        if (length > maximum) {
            e.violates = true;
            break;
        }
        if (size - at - 4 < length) break;
        e.messages.emplace_back(data + at + 4, data + at + 4 + length);
        at += 4 + length;
    }
    e.leftover = size - at;
    return e;
}

struct Pieces {
    uint32_t state;
    uint32_t Next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
};

int TakeAll(int handle, const Expected& e, size_t* taken) {
    std::vector<unsigned char> buffer;
    int size;
    while ((size = GetSocketMessageSize(handle)) >= 0) {
        buffer.resize(static_cast<size_t>(size) + 1);
        if (TakeSocketMessage(handle, buffer.data(), size) != size) abort();
        if (*taken >= e.messages.size()) abort();  // a message the stream does not hold
        const std::vector<unsigned char>& want = e.messages[*taken];
        if (want.size() != static_cast<size_t>(size) ||
            (size > 0 && memcmp(want.data(), buffer.data(), want.size()) != 0)) {
            abort();
        }
        *taken += 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ChangeWindowMode(1);
    if (InitLibrary() != 0 || StartNetwork() != 0) abort();
    SetLogFolder("");  // the failures the fuzzer provokes are not worth a growing log file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int kMaxima[] = {0, 1, 16, 100, 1000, 4096, 65536, 1 << 20};
    const int maximum = kMaxima[data[0] % 8] == 0 ? 1 : kMaxima[data[0] % 8];
    Pieces pieces{static_cast<uint32_t>(data[1]) << 8 | data[2]};
    const uint8_t* stream = data + 3;
    const size_t streamSize = size - 3;
    const Expected expected = Parse(stream, streamSize, static_cast<uint32_t>(maximum));

    const int liveBefore = AllocLiveCount();
    SetSocketMaxMessageLength(maximum);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) abort();
    const int handle = AdoptConnectedSocket(static_cast<NetSocket>(pair[0]), nullptr);
    if (handle == -1) abort();

    // A header not yet whole stays in the socket; everything else is read.
    const int keptInSocket = !expected.violates && expected.leftover < 4 ? static_cast<int>(expected.leftover) : 0;
    size_t at = 0, taken = 0;
    for (int round = 0; round < 100000; ++round) {
        if (at < streamSize) {
            size_t piece = pieces.Next() % 4 == 0 ? pieces.Next() % 4 + 1 : pieces.Next() % 4096 + 1;
            if (piece > streamSize - at) piece = streamSize - at;
            const ssize_t n = send(pair[1], stream + at, piece, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN) {
                at = streamSize;  // the library closed its end
            }
        }
        ProcessNetMessages(1);
        if (pieces.Next() % 3 == 0) TakeAll(handle, expected, &taken);
        if (GetSocketState(handle) != SOCKET_STATE_CONNECTED) break;
        if (at == streamSize && NetAvailable(static_cast<NetSocket>(pair[0])) == keptInSocket) break;
    }
    TakeAll(handle, expected, &taken);

    if (expected.violates) {
        if (GetSocketState(handle) != SOCKET_STATE_ERROR || taken != expected.messages.size()) abort();
    } else if (GetSocketState(handle) != SOCKET_STATE_CONNECTED || taken != expected.messages.size()) {
        abort();
    }
    CloseSocketHandle(handle);
    close(pair[1]);
    for (int i = 0; i < 3; ++i) ProcessNetMessages(1);
    while (TakeLostSocket() != -1) {
    }
    if (AllocLiveCount() != liveBefore) abort();
    return 0;
}
