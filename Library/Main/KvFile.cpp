// KvFile.cpp — file access: the stream table and StreamOps.

#include "KvFile.h"

#include <string.h>

#include "KvMemory.h"

namespace Kelvra {

// ---------------------------------------------------------------- MemoryStreamOps

namespace {

MemoryStream* AsMemory(uintptr_t data) { return reinterpret_cast<MemoryStream*>(data); }

int64_t MemoryTell(uintptr_t data) { return AsMemory(data)->position; }

int MemorySeek(uintptr_t data, int64_t offset, int origin) {
    MemoryStream* m = AsMemory(data);
    int64_t base = origin == 0 ? 0 : origin == 1 ? m->position : origin == 2 ? m->size : -1;
    if (base < 0) return -1;
    int64_t target = base + offset;
    if (target < 0) target = 0;
    if (target > m->size) target = m->size;
    m->position = static_cast<uint32_t>(target);
    m->eof = 0;
    return 0;
}

size_t MemoryRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t data) {
    MemoryStream* m = AsMemory(data);
    if (blockSize == 0 || blockCount == 0) return 0;
    const size_t left = m->size - m->position;
    size_t blocks = blockCount;
    if (blocks > left / blockSize) {
        blocks = left / blockSize;
        m->eof = 1;
    }
    const size_t bytes = blocks * blockSize;
    memcpy(destination, static_cast<const unsigned char*>(m->data) + m->position, bytes);
    m->position += static_cast<uint32_t>(bytes);
    return blocks;
}

int MemoryEof(uintptr_t data) {
    MemoryStream* m = AsMemory(data);
    return (m->eof || m->position >= m->size) ? -1 : 0;
}

int MemoryIdleCheck(uintptr_t) { return 1; }

int MemoryClose(uintptr_t data) {
    LibFree(AsMemory(data));
    return 0;
}

}  // namespace

StreamOps MemoryStreamOps = {MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck,
                             MemoryClose};

MemoryStream* OpenMemoryStream(const void* data, uint32_t size) {
    auto* m = static_cast<MemoryStream*>(KV_ALLOC_ZEROED(sizeof(MemoryStream)));
    if (m == nullptr) return nullptr;
    m->data = data;
    m->size = size;
    return m;
}

}  // namespace Kelvra
