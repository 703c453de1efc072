// KvThread.h — TracedLock and LibThread: the lock and the worker thread every unit uses.
//
// A TracedLock is a recursive critical section that remembers where and by which thread it was
// last taken, so a hang can be read off in a debugger.  A LibThread starts suspended and runs its
// entry only after ResumeLibThread.
#pragma once

#include <stdint.h>

#include "KvBase.h"
#include "KvPlatform.h"

namespace Kelvra {

struct TracedLock {
    PlatformLock section;
    char file[256];   // last acquirer's source file, cut to 255 characters; diagnostic only
    int line;
    uint32_t threadId;
};

int InitTracedLock(TracedLock* lock);
int AcquireTracedLock(TracedLock* lock, const char* file, int line);
int ReleaseTracedLock(TracedLock* lock);
int DeleteTracedLock(TracedLock* lock);

#define KV_LOCK(lock) ::Kelvra::AcquireTracedLock((lock), ::Kelvra::UnitName(__FILE__), __LINE__)
#define KV_UNLOCK(lock) ::Kelvra::ReleaseTracedLock(lock)

struct LibThread;
typedef void (*LibThreadEntry)(LibThread* thread, int argument);

struct LibThread {
    LibThreadEntry entry;
    int argument;
    void* handle;
    uint32_t id;
};

// Creates the thread suspended; it calls entry(thread, argument) once resumed and then ends.
// 0, or -1 when the thread cannot be created.  The LibThread must outlive the thread.
int StartLibThread(LibThread* thread, LibThreadEntry entry, int argument);
// 1 when the thread had been suspended, else 0.
int ResumeLibThread(LibThread* thread);
// level: 0 lowest, 1 below normal, 2 normal, 3 highest; other levels change nothing.
void SetLibThreadPriority(LibThread* thread, int level);
void CloseLibThread(LibThread* thread);
int LibThreadHasHandle(const LibThread* thread);
uint32_t LibThreadId(const LibThread* thread);
void SuspendCurrentLibThread();

}  // namespace Kelvra
