// KvFile.h — file access: the replaceable stream table, plain and archived files, and StreamOps,
// the six-operation reader over a stream or a block of memory that every decoder uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Kelvra {

// ---------------------------------------------------------------- StreamOps
// A reader is a StreamOps paired with a data handle (a stream handle of the current stream
// table, or a MemoryStream*).  Same arguments and results as the stream table's entries.
struct StreamOps {
    int64_t (*Tell)(uintptr_t data);
    // origin: 0 from the start, 1 from the current position, 2 from the end.  0, or -1.
    int (*Seek)(uintptr_t data, int64_t offset, int origin);
    // Returns the number of whole blocks read.
    size_t (*Read)(void* destination, size_t blockSize, size_t blockCount, uintptr_t data);
    // -1 when the end-of-file flag is set, else 0.
    int (*Eof)(uintptr_t data);
    // 1 when no asynchronous operation is pending.
    int (*IdleCheck)(uintptr_t data);
    int (*Close)(uintptr_t data);
};

// Calls the same-named entries of the current stream table.
extern StreamOps FileStreamOps;
// Works on a MemoryStream.
extern StreamOps MemoryStreamOps;

struct MemoryStream {
    const void* data;  // not owned
    uint32_t size;
    uint32_t position;
    int eof;
};

// A reader over a memory block (allocated with LibAlloc; position 0), or null when memory runs
// out.  Closed through MemoryStreamOps.Close.
MemoryStream* OpenMemoryStream(const void* data, uint32_t size);

}  // namespace Kelvra
