// KvPlatformHost.cpp — the platform interface (KvPlatform.h) over POSIX, for native builds of the
// portable units (sanitizer tests and fuzzers).  Not part of the Windows library.
//
// Paths keep the library's Windows form: backslashes are turned into slashes at the boundary.
// Code pages go through iconv; wchar_t is 32 bits here.

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "KvPlatformHost.h"

#include "../KvPlatform.h"
#include "../KvString.h"

namespace Kelvra {

// ---------------------------------------------------------------- locks

static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformLock::storage), "PlatformLock too small");

// The lock's opaque storage holds the pthread mutex in place, and the static_assert above checks
// that it fits, so no allocation is needed.
static pthread_mutex_t* Mutex(PlatformLock* lock) {
    return reinterpret_cast<pthread_mutex_t*>(lock->storage);
}

// The mutex is recursive, so a thread can enter a lock it already holds, as with a Windows
// critical section. The attribute object is needed only during the init and is destroyed right
// after.
void PlatformLockInit(PlatformLock* lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(Mutex(lock), &attr);
    pthread_mutexattr_destroy(&attr);
}
void PlatformLockEnter(PlatformLock* lock) { pthread_mutex_lock(Mutex(lock)); }
void PlatformLockLeave(PlatformLock* lock) { pthread_mutex_unlock(Mutex(lock)); }
void PlatformLockDelete(PlatformLock* lock) { pthread_mutex_destroy(Mutex(lock)); }

// ---------------------------------------------------------------- events

namespace {
// A Windows-style event. signalled is guarded by mutex, and cond wakes waiters when it is set.
// manualReset decides whether a successful wait consumes the signal.
struct HostEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int manualReset;
    int signalled;
};

// The record behind a thread handle. suspendCount, finished and detached are guarded by mutex.
// cond is broadcast on resume and on finish, so it wakes both the suspended thread itself and
// callers of PlatformThreadWait.
struct HostThread {
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int suspendCount;
    int finished;
    int detached;  // closed while running: the thread frees its own record
    PlatformThreadEntry entry;
    void* argument;
    uint32_t id;
};

// Set only on threads started through HostThreadMain; it stays null on every other thread, and
// PlatformThreadSuspendSelf checks that.
thread_local HostThread* t_Self = nullptr;
uint32_t NextThreadId() {
    // One shared counter serves every id. The add happens before the read, so the first id handed
    // out is 2. Relaxed ordering is enough because only distinct values matter.
    static uint32_t next = 1;
    return __atomic_add_fetch(&next, 1, __ATOMIC_RELAXED);
}
// Each thread gets its own id from the counter. HostThreadMain then overwrites it with the id
// already returned to the creator, so both sides agree.
thread_local uint32_t t_Id = NextThreadId();

timespec Deadline(int timeoutMs) {
    // Builds the absolute CLOCK_REALTIME deadline that pthread_cond_timedwait expects by default.
    // For example, at 5.9 s with a 250 ms timeout the nanoseconds reach 1.15e9, carry once, and
    // give 6.15 s. Since timeoutMs % 1000 stays below 1000 ms, one carry is always enough.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}
}  // namespace

// Returns null only if the allocation fails. The caller owns the event and frees it with
// PlatformEventClose.
void* PlatformEventCreate(int manualReset, int initiallySignalled) {
    auto* e = new (std::nothrow) HostEvent;
    if (e == nullptr) return nullptr;
    pthread_mutex_init(&e->mutex, nullptr);
    pthread_cond_init(&e->cond, nullptr);
    e->manualReset = manualReset;
    e->signalled = initiallySignalled;
    return e;
}

// The broadcast wakes every waiter. For an auto-reset event, the first waiter to retake the mutex
// clears signalled; the others find it unset and keep waiting.
void PlatformEventSet(void* event) {
    auto* e = static_cast<HostEvent*>(event);
    pthread_mutex_lock(&e->mutex);
    e->signalled = 1;
    pthread_cond_broadcast(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

void PlatformEventReset(void* event) {
    auto* e = static_cast<HostEvent*>(event);
    pthread_mutex_lock(&e->mutex);
    e->signalled = 0;
    pthread_mutex_unlock(&e->mutex);
}

// Returns 1 if the event was signalled and 0 on timeout. A negative timeout waits without limit,
// and 0 only polls. The deadline is fixed once, so spurious wakeups inside the loop do not
// lengthen the wait. An auto-reset event is cleared here under the mutex, so each Set is taken by
// one waiter only.
int PlatformEventWait(void* event, int timeoutMs) {
    auto* e = static_cast<HostEvent*>(event);
    pthread_mutex_lock(&e->mutex);
    const timespec deadline = Deadline(timeoutMs < 0 ? 0 : timeoutMs);
    while (!e->signalled) {
        if (timeoutMs < 0) {
            pthread_cond_wait(&e->cond, &e->mutex);
        } else if (pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Read once more after a timeout, so a Set that raced the timeout is still reported as a
    // success.
    const int got = e->signalled;
    if (got && !e->manualReset) e->signalled = 0;
    pthread_mutex_unlock(&e->mutex);
    return got;
}

// Null is accepted and ignored. No thread may still be waiting on the event.
void PlatformEventClose(void* event) {
    auto* e = static_cast<HostEvent*>(event);
    if (e == nullptr) return;
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    delete e;
}

// ---------------------------------------------------------------- threads

static void WaitWhileSuspended(HostThread* t) {
    // Called only by the thread itself. It blocks until resumes bring suspendCount down to zero.
    pthread_mutex_lock(&t->mutex);
    while (t->suspendCount > 0) pthread_cond_wait(&t->cond, &t->mutex);
    pthread_mutex_unlock(&t->mutex);
}

// Every host thread waits here for its first resume before calling entry, so a thread created
// suspended runs no library code until PlatformThreadResume. detached is read under the same lock
// that sets finished. PlatformThreadClose therefore either sees finished and frees the record
// itself, or sets detached before this point and leaves the freeing to this function, never both.
static void* HostThreadMain(void* p) {
    auto* t = static_cast<HostThread*>(p);
    t_Self = t;
    t_Id = t->id;
    WaitWhileSuspended(t);
    t->entry(t->argument);
    pthread_mutex_lock(&t->mutex);
    t->finished = 1;
    const int detached = t->detached;
    pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(&t->mutex);
    if (detached) {
        pthread_cond_destroy(&t->cond);
        pthread_mutex_destroy(&t->mutex);
        delete t;
    }
    return nullptr;
}

// The pthread starts at once, but with suspendCount 1 it parks in WaitWhileSuspended until
// resumed. The id written to threadId is the one the thread reports from PlatformCurrentThreadId.
void* PlatformThreadCreateSuspended(PlatformThreadEntry entry, void* argument, uint32_t* threadId) {
    auto* t = new (std::nothrow) HostThread;
    if (t == nullptr) return nullptr;
    pthread_mutex_init(&t->mutex, nullptr);
    pthread_cond_init(&t->cond, nullptr);
    t->suspendCount = 1;
    t->finished = 0;
    t->detached = 0;
    t->entry = entry;
    t->argument = argument;
    t->id = NextThreadId();
    if (pthread_create(&t->thread, nullptr, HostThreadMain, t) != 0) {
        delete t;
        return nullptr;
    }
    if (threadId != nullptr) *threadId = t->id;
    return t;
}

// Returns the count before the call, as ResumeThread does. A count already at 0 stays 0. For a
// freshly created thread this returns 1, and the thread starts.
int PlatformThreadResume(void* thread) {
    auto* t = static_cast<HostThread*>(thread);
    pthread_mutex_lock(&t->mutex);
    const int previous = t->suspendCount;
    if (t->suspendCount > 0) t->suspendCount -= 1;
    pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(&t->mutex);
    return previous;
}

// A thread can only suspend itself this way; another thread brings it back with
// PlatformThreadResume.
void PlatformThreadSuspendSelf() {
    HostThread* t = t_Self;
    if (t == nullptr) return;  // the main thread is never suspended by the library
    pthread_mutex_lock(&t->mutex);
    t->suspendCount += 1;
    pthread_mutex_unlock(&t->mutex);
    WaitWhileSuspended(t);
}

void PlatformThreadSetPriority(void*, int) {}

// Returns 1 once the thread's entry has returned and 0 on timeout; a negative timeoutMs waits
// without limit. The handle must not have been closed yet.
int PlatformThreadWait(void* thread, int timeoutMs) {
    auto* t = static_cast<HostThread*>(thread);
    pthread_mutex_lock(&t->mutex);
    const timespec deadline = Deadline(timeoutMs < 0 ? 0 : timeoutMs);
    while (!t->finished) {
        if (timeoutMs < 0) {
            pthread_cond_wait(&t->cond, &t->mutex);
        } else if (pthread_cond_timedwait(&t->cond, &t->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    const int finished = t->finished;
    pthread_mutex_unlock(&t->mutex);
    return finished;
}

// The handle is no longer valid after this call. Null is ignored.
void PlatformThreadClose(void* thread) {
    auto* t = static_cast<HostThread*>(thread);
    if (t == nullptr) return;
    // A Windows handle can be closed while the thread runs on; here the record must outlive it,
    // and the thread frees it when it ends.
    pthread_mutex_lock(&t->mutex);
    const int finished = t->finished;
    const pthread_t posixThread = t->thread;  // t may be gone once the mutex is left
    if (!finished) t->detached = 1;
    pthread_mutex_unlock(&t->mutex);
    if (finished) {
        // The thread has already read detached as 0, so the join only waits for it to leave
        // HostThreadMain before the record is freed.
        pthread_join(t->thread, nullptr);
        pthread_cond_destroy(&t->cond);
        pthread_mutex_destroy(&t->mutex);
        delete t;
    } else {
        // Detaching lets the system reclaim the pthread when it ends, and HostThreadMain deletes
        // the record.
        pthread_detach(posixThread);
    }
}

uint32_t PlatformCurrentThreadId() { return t_Id; }

// Zero or a negative value yields the processor instead of sleeping. If a signal cuts nanosleep
// short, the rest of the interval is not slept.
void PlatformSleep(int milliseconds) {
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Falls back to 1 when sysconf cannot tell.
int PlatformLogicalProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// ---------------------------------------------------------------- run-time binding and clocks

namespace {
// Whether the millisecond clock is bound. LoadSystemEntryPoints copies it from g_TickClockPresent,
// so HostSetTickClockPresent takes effect at the next load.
std::atomic<int> g_Bound{0};
}

namespace {
std::atomic<uint32_t> g_TickOffset{0};
std::atomic<int> g_TickClockPresent{1};
std::atomic<int> g_CounterPresent{1};
std::atomic<int> g_TickFrozen{0};
std::atomic<uint32_t> g_FrozenAt{0};

// Monotonic milliseconds, truncated to 32 bits, so the reading wraps after about 49.7 days. The
// arithmetic is done in 64 bits, and only the final cast truncates.
uint32_t RawTickMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}
}  // namespace

// The freeze point is always taken from the running clock, even when unfreezing, where it goes
// unused.
void HostFreezeTickClock(int frozen) {
    g_FrozenAt = RawTickMilliseconds();
    g_TickFrozen = frozen ? 1 : 0;
}

void HostSetTickOffset(uint32_t milliseconds) { g_TickOffset = milliseconds; }
void HostSetTickClockPresent(int present) { g_TickClockPresent = present ? 1 : 0; }
void HostSetPerformanceCounterPresent(int present) { g_CounterPresent = present ? 1 : 0; }

// Always reports success. Only the tick clock's binding depends on the test setting.
int LoadSystemEntryPoints() {
    g_Bound = g_TickClockPresent.load();
    return 0;
}

int ReleaseSystemEntryPoints() {
    g_Bound = 0;
    return 0;
}

// available reports whether the clock is bound, and an unbound clock reads 0. The offset is added
// in uint32 arithmetic and wraps modulo 2^32. For example, offset 0xFFFFFFF0 plus a raw reading of
// 32 gives 16.
uint32_t PlatformTickMilliseconds(int* available) {
    if (available != nullptr) *available = g_Bound;
    if (!g_Bound) return 0;
    return (g_TickFrozen ? g_FrozenAt.load() : RawTickMilliseconds()) + g_TickOffset.load();
}

// Nanoseconds on the monotonic clock. It is still readable when the frequency reports 0.
uint64_t PlatformPerformanceCounter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A frequency of 0 tells callers there is no counter.
uint64_t PlatformPerformanceFrequency() { return g_CounterPresent ? 1000000000u : 0; }

void PlatformLocalTime(DateFields* out) {
    // Now as a Windows file time (100 ns units since 1601), read as any file's time is.
    constexpr uint64_t kEpochDifference = 11644473600ULL;
    // kEpochDifference is in seconds, and multiplying by 10^7 gives 100 ns units. Only whole
    // seconds come through; time() drops the fraction.
    const uint64_t now = static_cast<uint64_t>(time(nullptr)) + kEpochDifference;
    PlatformFileTimeToLocal(now * 10000000ULL, out);
}

// ---------------------------------------------------------------- process heap

void* PlatformHeapAlloc(size_t size) { return malloc(size == 0 ? 1 : size); }

// Unlike plain realloc, growth is zero-filled past the old block's usable size, which can exceed
// the size first asked for. A null block has usable size 0, so all of the new block is cleared. A
// size of 0 keeps a one-byte block, so success still returns a non-null pointer.
void* PlatformHeapRealloc(void* block, size_t size) {
    const size_t old = malloc_usable_size(block);
    void* p = realloc(block, size == 0 ? 1 : size);
    if (p != nullptr && size > old) memset(static_cast<char*>(p) + old, 0, size - old);
    return p;
}

void PlatformHeapFree(void* block) { free(block); }

// ---------------------------------------------------------------- files

namespace {
// Separators become slashes; the trail byte of a double-byte character (Shift-JIS has 0x5C
// there) is left alone.
std::string HostPath(const char* path) {
    std::string p(path);
    for (size_t i = 0; i < p.size(); ++i) {
        // A lead byte carries its trail byte past the check, so a 0x5C trail byte survives. A lead
        // byte in the last position is treated as an ordinary byte.
        if (IsLeadByte(static_cast<unsigned char>(p[i]), CurrentCharSetKind()) && i + 1 < p.size()) {
            ++i;
        } else if (p[i] == '\\') {
            p[i] = '/';
        }
    }
    return p;
}
}  // namespace

// Returns null on failure. ReadShared opens read-only, CreateNewOnly creates or truncates, and
// AppendAlways creates or appends. New files get mode 0644, and the descriptor is not inherited
// across exec.
void* PlatformFileOpen(const char* path, PlatformFileMode mode) {
    const std::string p = HostPath(path);
    int fd = -1;
    switch (mode) {
        case PlatformFileReadShared: fd = open(p.c_str(), O_RDONLY | O_CLOEXEC); break;
        case PlatformFileCreateNewOnly:
            fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        case PlatformFileAppendAlways:
            fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            break;
    }
    if (fd < 0) return nullptr;
    // Handles are never null: keep fd + 1.
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

// Undoes the +1 applied by PlatformFileOpen: handle 1 is fd 0.
static int Fd(void* file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

// One write call only. A short count is returned as it is and not retried; -1 means an error.
int64_t PlatformFileWrite(void* file, const void* data, size_t size) {
    ssize_t n = write(Fd(file), data, size);
    return n < 0 ? -1 : n;
}

// Returns 0 at end of file and -1 on error.
int64_t PlatformFileRead(void* file, void* data, size_t size) {
    ssize_t n = read(Fd(file), data, size);
    return n < 0 ? -1 : n;
}

void PlatformFileClose(void* file) {
    if (file != nullptr) close(Fd(file));
}

// A file that does not exist counts as deleted.
int PlatformFileDelete(const char* path) {
    const std::string p = HostPath(path);
    if (unlink(p.c_str()) == 0 || errno == ENOENT) return 0;
    return -1;
}

// On failure, including a buffer that is too small, out is left as an empty string when it has any
// room.
int PlatformGetCurrentDirectory(char* out, size_t outSize) {
    if (getcwd(out, outSize) == nullptr) {
        if (outSize > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

int PlatformSetCurrentDirectory(const char* path) {
    return chdir(HostPath(path).c_str()) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- text

namespace {
// Any code page not listed falls back to CP1252.
const char* CodePageName(int codePage) {
    switch (codePage) {
        case 932: return "CP932";
        case 949: return "CP949";
        case 950: return "CP950";
        case 936: return "CP936";
        case 65001: return "UTF-8";
        default: return "CP1252";
    }
}

// Returns the number of bytes written to out. It returns -1 if iconv cannot open the pair, meets
// an invalid sequence or runs out of room. A fresh descriptor per call carries no shift state from
// one call to the next.
int Convert(const char* from, const char* to, const char* in, size_t inBytes, char* out,
            size_t outBytes) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t left = inBytes, room = outBytes;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return -1;
    return static_cast<int>(outBytes - room);
}
}  // namespace

// The terminator is converted too, so the count includes it. For example, L"ab" to UTF-8 returns
// 3. On any failure out becomes empty and 0 is returned.
int PlatformWideToMulti(int codePage, const wchar_t* text, char* out, int outBytes) {
    const size_t units = wcslen(text) + 1;
    int n = Convert("WCHAR_T", CodePageName(codePage), reinterpret_cast<const char*>(text),
                    units * sizeof(wchar_t), out, outBytes > 0 ? static_cast<size_t>(outBytes) : 0);
    if (n <= 0) {
        if (outBytes > 0) out[0] = '\0';
        return 0;
    }
    return n;
}

// The result counts wchar_t units including the terminator, so "ab" gives 3. On failure out
// becomes empty and 0 is returned.
int PlatformMultiToWide(int codePage, const char* text, wchar_t* out, int outUnits) {
    const size_t bytes = strlen(text) + 1;
    int n = Convert(CodePageName(codePage), "WCHAR_T", text, bytes, reinterpret_cast<char*>(out),
                    outUnits > 0 ? static_cast<size_t>(outUnits) * sizeof(wchar_t) : 0);
    if (n <= 0) {
        if (outUnits > 0) out[0] = L'\0';
        return 0;
    }
    return n / static_cast<int>(sizeof(wchar_t));
}

int PlatformOemCodePage() { return 932; }

// ---------------------------------------------------------------- diagnostics and the process

void PlatformDebugOutput(const char*) {}

// exit runs atexit handlers and flushes stdio. _exit below skips both, and only the low 8 bits of
// the code reach the parent.
void PlatformExitProcess(int exitCode) { exit(exitCode); }

void PlatformTerminateProcess(int exitCode) { _exit(exitCode & 0xFF); }

}  // namespace Kelvra
