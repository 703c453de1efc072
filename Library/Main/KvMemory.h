// KvMemory.h — tracked memory: every heap block of the library, with a leak report.
//
// Each block carries a header (source unit, line, size, request serial, links to its neighbours)
// and two guard copies of that header, one in front of the data and one behind it.  A block
// whose header or guards were overwritten is reported in the log and stops the process at its
// next free or resize.  Blocks still alive at EndLibrary are listed under "Alloc memory dump".
//
// The header's guarded part holds two links, so its size follows the pointer size: 32 bytes on
// 32-bit Windows (header 64 bytes, trailer 32), 48 bytes on 64-bit (header 96, trailer 48).
// Thread-safe: one lock guards the list and the counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "KvThread.h"

namespace Kelvra {

struct AllocHeader;

struct alignas(16) AllocInfo {
    char name[16];        // last 15 characters of the source unit; 0xA5 after the terminator
    uint16_t serial;      // request number, wraps
    uint16_t line;
    uint32_t size;        // data size as requested
    AllocHeader* older;   // next older live block, or the list end
    AllocHeader* newer;   // next newer live block, or null
};

constexpr size_t kAllocGuardBytes = sizeof(AllocInfo);

struct AllocHeader {
    AllocInfo info;
    unsigned char guard1[kAllocGuardBytes];  // copy of info, checked at free
};

constexpr size_t kAllocHeaderBytes = sizeof(AllocHeader);
constexpr size_t kAllocOverheadBytes = kAllocHeaderBytes + kAllocGuardBytes;

// Data pointer, or null (also for sizes the header cannot record).  Contents not cleared.
void* LibAlloc(size_t size, const char* file, int line);
void* LibAllocZeroed(size_t size, const char* file, int line);
// Null pointer: as LibAlloc.  On failure returns null and the old block stays valid.  Checks the
// block first, as LibFree does.
void* LibRealloc(void* pointer, size_t size, const char* file, int line);
// Null does nothing.  Returns 0.
int LibFree(void* pointer);

// Writes "Alloc memory dump" and every live block, newest first, then the totals.
void DumpAllocations();
// Checks every live block (does not return when one is damaged).  Returns 0.
int CheckAllocations();
// 0 when intact; otherwise reports the block and ends the process at once.
int CheckAllocation(AllocHeader* header);
void LogAllocation(const AllocHeader* header, int withData);
void LogAllocTotals();

// Tracing settings; all 0 by default.  traceSize: a request of this size is traced (negative:
// every request).
struct AllocTraceSettings {
    int traceSize;
    int traceAll;
    int totalsAfterEach;
    int checkAll;
};
AllocTraceSettings* AllocTrace();

// Live block count and summed size, for tests and statistics.
int AllocLiveCount();
uint32_t AllocTotalSize();

}  // namespace Kelvra

#define KV_ALLOC(size) ::Kelvra::LibAlloc((size), ::Kelvra::UnitName(__FILE__), __LINE__)
#define KV_ALLOC_ZEROED(size) \
    ::Kelvra::LibAllocZeroed((size), ::Kelvra::UnitName(__FILE__), __LINE__)
#define KV_REALLOC(pointer, size) \
    ::Kelvra::LibRealloc((pointer), (size), ::Kelvra::UnitName(__FILE__), __LINE__)
#define KV_FREE(pointer) ::Kelvra::LibFree(pointer)
