// KvMemory.cpp — tracked memory.
//
// Live blocks form a doubly linked list from the newest (the head) along the "older" links to a
// static list-end header.  Whenever a header's links change, its guard copies are rewritten at
// once, and so are those of every neighbour whose links changed, so that a check of any block
// compares like with like.

#include "KvMemory.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "KvLog.h"

namespace Kelvra {

namespace {

struct AllocatorState {
    AllocHeader* head;     // newest live block; null before the first allocation
    uint16_t nextSerial;
    uint32_t totalSize;
    int liveCount;
    AllocTraceSettings trace;
};

AllocatorState g_Alloc;

// The list end needs room for its trailer too: the guard copies of an older neighbour are
// rewritten like any block's.
alignas(16) unsigned char g_ListEndStorage[kAllocOverheadBytes];
AllocHeader* const g_ListEnd = reinterpret_cast<AllocHeader*>(g_ListEndStorage);

// Requests are kept well below the 32-bit size field so size + overhead never wraps.
constexpr size_t kMaxRequest = 0xFFFFFFFFu - 4096u;

TracedLock* AllocatorLock() {
    // Made on first use, which can come from any thread; a function-local static is made once,
    // in place (a critical section must not be copied after it is made).
    static TracedLock lock;
    static const bool ready = (InitTracedLock(&lock), true);
    (void)ready;
    return &lock;
}

unsigned char* DataOf(AllocHeader* h) { return reinterpret_cast<unsigned char*>(h) + kAllocHeaderBytes; }
const unsigned char* DataOf(const AllocHeader* h) {
    return reinterpret_cast<const unsigned char*>(h) + kAllocHeaderBytes;
}
AllocHeader* HeaderOf(void* data) {
    return reinterpret_cast<AllocHeader*>(static_cast<unsigned char*>(data) - kAllocHeaderBytes);
}
unsigned char* Guard2Of(AllocHeader* h) { return DataOf(h) + h->info.size; }

void WriteGuards(AllocHeader* h) {
    if (h == nullptr) return;
    memcpy(h->guard1, &h->info, kAllocGuardBytes);
    memcpy(Guard2Of(h), &h->info, kAllocGuardBytes);
}

void StoreName(AllocHeader* h, const char* file) {
    memset(h->info.name, 0xA5, sizeof(h->info.name));
    if (file == nullptr) {
        h->info.name[0] = '\0';
        return;
    }
    size_t n = strlen(file);
    const char* from = n > 15 ? file + (n - 15) : file;
    size_t copy = n > 15 ? 15 : n;
    memcpy(h->info.name, from, copy);
    h->info.name[copy] = '\0';
}

void TraceOperation(const char* what, AllocHeader* h, uint32_t size) {
    const AllocTraceSettings& t = g_Alloc.trace;
    if (t.traceSize < 0 || static_cast<int64_t>(size) == t.traceSize || t.traceAll == 1) {
        LogWriteRaw(what);
        LogAllocation(h, 1);
    }
    if (t.totalsAfterEach == 1) LogAllocTotals();
}

// "HEAD  BASE:" and its kin: bytes as lower-case hex, four to a group, a wider gap every 16.
void LogGuardBytes(const char* label, const unsigned char* bytes) {
    char line[512];
    size_t at = static_cast<size_t>(snprintf(line, sizeof(line), "%s", label));
    for (size_t i = 0; i < kAllocGuardBytes; ++i) {
        const char* gap = i == 0 ? "" : (i % 16 == 0 ? "    " : (i % 4 == 0 ? "  " : " "));
        at += static_cast<size_t>(snprintf(line + at, sizeof(line) - at, "%s%02x", gap, bytes[i]));
    }
    LogWriteFormat("%s", line);
}

}  // namespace

AllocTraceSettings* AllocTrace() { return &g_Alloc.trace; }

void* LibAlloc(size_t size, const char* file, int line) {
    if (size > kMaxRequest) return nullptr;
    TracedLock* lock = AllocatorLock();
    KV_LOCK(lock);

    auto* h = static_cast<AllocHeader*>(PlatformHeapAlloc(size + kAllocOverheadBytes));
    if (h == nullptr) {
        DumpAllocations();
        CheckAllocations();
        KV_UNLOCK(lock);
        return nullptr;
    }
    memset(&h->info, 0, sizeof(h->info));
    StoreName(h, file);
    h->info.line = static_cast<uint16_t>(line);
    h->info.serial = g_Alloc.nextSerial++;
    h->info.size = static_cast<uint32_t>(size);

    if (g_Alloc.head == nullptr) g_Alloc.head = g_ListEnd;
    AllocHeader* older = g_Alloc.head;
    older->info.newer = h;
    h->info.older = older;
    h->info.newer = nullptr;
    g_Alloc.head = h;

    WriteGuards(h);
    WriteGuards(older);

    g_Alloc.totalSize += static_cast<uint32_t>(size);
    g_Alloc.liveCount += 1;

    TraceOperation("mem alloc  ", h, h->info.size);
    if (g_Alloc.trace.checkAll == 1) CheckAllocations();

    KV_UNLOCK(lock);
    return DataOf(h);
}

void* LibAllocZeroed(size_t size, const char* file, int line) {
    void* p = LibAlloc(size, file, line);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void* LibRealloc(void* pointer, size_t size, const char* file, int line) {
    if (size > kMaxRequest) return nullptr;
    TracedLock* lock = AllocatorLock();
    KV_LOCK(lock);
    if (pointer == nullptr) {
        void* p = LibAlloc(size, file, line);
        KV_UNLOCK(lock);
        return p;
    }

    // The block is relinked through its header and resized by the size it records, so a
    // damaged header must stop here, exactly as at a free.
    AllocHeader* old = HeaderOf(pointer);
    if (g_Alloc.trace.checkAll == 1) {
        CheckAllocations();
    } else {
        CheckAllocation(old);
    }
    const uint32_t oldSize = old->info.size;
    AllocHeader* h = old;
    if (size != oldSize) {
        h = static_cast<AllocHeader*>(PlatformHeapRealloc(old, size + kAllocOverheadBytes));
        if (h == nullptr) {
            DumpAllocations();
            KV_UNLOCK(lock);
            return nullptr;
        }
        // The old trailer now lies inside the data; grown data reads as zero, all of it.
        if (size > oldSize) memset(DataOf(h) + oldSize, 0, size - oldSize);
    }

    StoreName(h, file);
    h->info.line = static_cast<uint16_t>(line);
    h->info.serial = g_Alloc.nextSerial++;

    AllocHeader* older = h->info.older;
    AllocHeader* newer = h->info.newer;
    older->info.newer = h;
    if (newer != nullptr) newer->info.older = h;
    if (g_Alloc.head == old) g_Alloc.head = h;

    g_Alloc.totalSize -= oldSize;
    h->info.size = static_cast<uint32_t>(size);
    g_Alloc.totalSize += h->info.size;

    WriteGuards(h);
    WriteGuards(older);
    WriteGuards(newer);

    TraceOperation("mem realloc  ", h, h->info.size);
    KV_UNLOCK(lock);
    return DataOf(h);
}

int LibFree(void* pointer) {
    if (pointer == nullptr) return 0;
    TracedLock* lock = AllocatorLock();
    KV_LOCK(lock);

    AllocHeader* h = HeaderOf(pointer);
    g_Alloc.totalSize -= h->info.size;
    g_Alloc.liveCount -= 1;

    if (g_Alloc.trace.checkAll == 1) {
        CheckAllocations();
    } else {
        CheckAllocation(h);
    }

    AllocHeader* older = h->info.older;
    AllocHeader* newer = h->info.newer;
    older->info.newer = newer;
    if (newer != nullptr) newer->info.older = older;
    if (g_Alloc.head == h) g_Alloc.head = older;
    WriteGuards(older);
    WriteGuards(newer);

    TraceOperation("mem free  ", h, h->info.size);

    PlatformHeapFree(h);
    KV_UNLOCK(lock);
    return 0;
}

int CheckAllocation(AllocHeader* header) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&header->info);
    const unsigned char* guard2 = Guard2Of(header);
    if (memcmp(base, header->guard1, kAllocGuardBytes) == 0 &&
        memcmp(base, guard2, kAllocGuardBytes) == 0) {
        return 0;
    }

    // Copies, because the damaged header may point anywhere.
    alignas(16) unsigned char copy1[kAllocHeaderBytes] = {};
    alignas(16) unsigned char copy2[kAllocHeaderBytes] = {};
    memcpy(copy1, header->guard1, kAllocGuardBytes);
    memcpy(copy2, guard2, kAllocGuardBytes);

    LogWrite("以下のメモリ確保情報が破損しました、強制終了します\n");
    LogGuardBytes("HEAD  BASE:", base);
    LogGuardBytes("HEAD TEMP1:", header->guard1);
    LogGuardBytes("HEAD TEMP2:", guard2);
    LogAllocation(header, 1);
    LogAllocation(reinterpret_cast<AllocHeader*>(copy1), 0);
    LogAllocation(reinterpret_cast<AllocHeader*>(copy2), 0);
    PlatformTerminateProcess(-1);
}

int CheckAllocations() {
    TracedLock* lock = AllocatorLock();
    KV_LOCK(lock);
    for (AllocHeader* h = g_Alloc.head; h != nullptr && h != g_ListEnd; h = h->info.older) {
        CheckAllocation(h);
    }
    KV_UNLOCK(lock);
    return 0;
}

void LogAllocation(const AllocHeader* header, int withData) {
    char line[512];
    char name[16];
    memcpy(name, header->info.name, sizeof(name));
    name[15] = '\0';  // a damaged header may have lost its terminator
    int at = snprintf(line, sizeof(line),
                      "\tsize:%10u(%10.3fkb)  file:%-26s  line:%-5d  ID:%-5d  addr:%08" PRIxPTR,
                      header->info.size, header->info.size / 1024.0, name, header->info.line,
                      header->info.serial, reinterpret_cast<uintptr_t>(DataOf(header)));
    if (at < 0) return;
    size_t pos = static_cast<size_t>(at);
    if (withData) {
        const unsigned char* data = DataOf(header);
        uint32_t n = header->info.size < 16 ? header->info.size : 16;
        pos += static_cast<size_t>(snprintf(line + pos, sizeof(line) - pos, "  data:<"));
        for (uint32_t i = 0; i < n; ++i) {
            line[pos++] = (data[i] < 0x20 || data[i] >= 0x80) ? '.' : static_cast<char>(data[i]);
        }
        pos += static_cast<size_t>(snprintf(line + pos, sizeof(line) - pos, "> ["));
        for (uint32_t i = 0; i < n; ++i) {
            pos += static_cast<size_t>(snprintf(line + pos, sizeof(line) - pos, "%02x ", data[i]));
        }
        // The last character written (the space after the last byte, or the "[") becomes "]".
        snprintf(line + pos - 1, sizeof(line) - (pos - 1), "]\n");
    } else {
        snprintf(line + pos, sizeof(line) - pos, "\n");
    }
    LogWriteRaw(line);
}

void LogAllocTotals() {
    LogWriteFormat("\tTotal size:%d(%.3fkb)  Alloc num:%d", static_cast<int>(g_Alloc.totalSize),
                   g_Alloc.totalSize / 1024.0, g_Alloc.liveCount);
}

void DumpAllocations() {
    TracedLock* lock = AllocatorLock();
    KV_LOCK(lock);
    LogWriteRaw("\n");
    LogWriteRaw("Alloc memory dump\n");
    for (AllocHeader* h = g_Alloc.head; h != nullptr && h != g_ListEnd; h = h->info.older) {
        LogAllocation(h, 1);
    }
    LogAllocTotals();
    LogWriteRaw("\n");
    KV_UNLOCK(lock);
}

int AllocLiveCount() { return g_Alloc.liveCount; }
uint32_t AllocTotalSize() { return g_Alloc.totalSize; }

}  // namespace Kelvra
