// KvRingBuffer.h — ByteRing, the growable ring of bytes used where data arrives and leaves in
// pieces of unrelated sizes (sockets, soft-sound players).
//
// A plain structure: producers and consumers may move bytes with system calls straight into the
// free space or out of the held bytes and then adjust the positions and the count themselves.
// A producer calls ReserveByteRing for what it will add, writes at writePosition (at most
// size - writePosition bytes before the end of the buffer, the rest from offset 0), then advances
// writePosition modulo size and adds to count.  A position equal to size means 0; every operation
// here wraps both positions that way first.  Not thread-safe: its owner locks.
#pragma once

#include <stdint.h>

namespace Kelvra {

struct ByteRing {
    unsigned char* data;    // owned, from tracked memory; null while there is no buffer
    int32_t readPosition;   // offset of the oldest byte held
    int32_t writePosition;  // where the next byte goes: (readPosition + count) modulo size
    int32_t count;          // bytes held
    int32_t size;           // bytes allocated
};

// Turns a position equal to the size (a producer or consumer stopped at the end) into 0; a
// producer or consumer that moves bytes itself calls it before using the positions.
void WrapByteRing(ByteRing* ring);
// All fields 0; for a ring that owns no buffer.
void ClearByteRing(ByteRing* ring);
// Frees the buffer (when there is one) and clears the ring.
void FreeByteRing(ByteRing* ring);
// Makes sure n more bytes fit.  A ring that must grow gets n + count * 3 / 2 + 1000 bytes with the
// held bytes first, in order.  0; -1 (logged) when the new size cannot be had, the ring then
// unchanged with its bytes; -1 for a negative n.
int ReserveByteRing(ByteRing* ring, int32_t n);
// Copies length bytes from the read position to destination and, unless peek, consumes them.
// 0; -1 when fewer than length bytes are held (nothing is copied) or length is negative.
int ReadByteRing(ByteRing* ring, void* destination, int32_t length, int peek);

}  // namespace Kelvra
