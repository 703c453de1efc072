// KvRingBuffer.cpp — ByteRing: growing, reading and peeking.

#include "KvRingBuffer.h"

#include <string.h>

#include "KvLog.h"
#include "KvMemory.h"

namespace Kelvra {

namespace {

// Copies length held bytes starting at the read position, in the one or two pieces they form.
void CopyOut(const ByteRing* ring, unsigned char* destination, int32_t length) {
    const int32_t first = ring->size - ring->readPosition;
    if (length > first) {
        memcpy(destination, ring->data + ring->readPosition, static_cast<size_t>(first));
        memcpy(destination + first, ring->data, static_cast<size_t>(length - first));
    } else {
        memcpy(destination, ring->data + ring->readPosition, static_cast<size_t>(length));
    }
}

}  // namespace

void WrapByteRing(ByteRing* ring) {
    if (ring->size > 0) {
        if (ring->readPosition >= ring->size) ring->readPosition -= ring->size;
        if (ring->writePosition >= ring->size) ring->writePosition -= ring->size;
    } else {
        ring->readPosition = 0;
        ring->writePosition = 0;
    }
}

void ClearByteRing(ByteRing* ring) { memset(ring, 0, sizeof(*ring)); }

void FreeByteRing(ByteRing* ring) {
    if (ring->data != nullptr) KV_FREE(ring->data);
    ClearByteRing(ring);
}

int ReserveByteRing(ByteRing* ring, int32_t n) {
    if (n < 0) return -1;
    WrapByteRing(ring);
    if (static_cast<int64_t>(ring->size) >= static_cast<int64_t>(ring->count) + n) return 0;

    const int64_t wanted = static_cast<int64_t>(n) + static_cast<int64_t>(ring->count) * 3 / 2 + 1000;
    unsigned char* grown = nullptr;
    if (wanted <= INT32_MAX) grown = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(wanted)));
    if (grown == nullptr) {
        // The held bytes stay where they are: a failed growth must not lose what the ring holds.
        LogWriteFormat("リングバッファの再確保に失敗しました(確保しようとしたサイズ %lld byte)",
                       static_cast<long long>(wanted));
        return -1;
    }
    if (ring->count > 0) CopyOut(ring, grown, ring->count);
    if (ring->data != nullptr) KV_FREE(ring->data);
    ring->data = grown;
    ring->readPosition = 0;
    ring->writePosition = ring->count;
    ring->size = static_cast<int32_t>(wanted);
    return 0;
}

int ReadByteRing(ByteRing* ring, void* destination, int32_t length, int peek) {
    if (length < 0 || ring->count < length) return -1;
    WrapByteRing(ring);
    if (length == 0) return 0;
    CopyOut(ring, static_cast<unsigned char*>(destination), length);
    if (!peek) {
        // May leave the read position equal to the size; the next operation wraps it.
        ring->readPosition += length;
        if (ring->readPosition > ring->size) ring->readPosition -= ring->size;
        ring->count -= length;
    }
    return 0;
}

}  // namespace Kelvra
