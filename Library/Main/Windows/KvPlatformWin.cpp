// KvPlatformWin.cpp — the platform interface (KvPlatform.h) over Win32.

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <new>

#include "../KvPlatform.h"
#include "KvSystemBinding.h"

namespace Kelvra {

// ---------------------------------------------------------------- locks

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatformLock::storage),
              "PlatformLock storage is too small for a critical section");

// A PlatformLock's storage holds a CRITICAL_SECTION in place, and the static_assert above checks
// that it fits. The lock must be initialised before its first enter and deleted after its last
// leave. A critical section can be entered again by the thread that already holds it, so it must
// be left once for each enter.
static CRITICAL_SECTION* Section(PlatformLock* lock) {
    return reinterpret_cast<CRITICAL_SECTION*>(lock->storage);
}

void PlatformLockInit(PlatformLock* lock) { InitializeCriticalSection(Section(lock)); }
void PlatformLockEnter(PlatformLock* lock) { EnterCriticalSection(Section(lock)); }
void PlatformLockLeave(PlatformLock* lock) { LeaveCriticalSection(Section(lock)); }
void PlatformLockDelete(PlatformLock* lock) { DeleteCriticalSection(Section(lock)); }

// ---------------------------------------------------------------- events

void* PlatformEventCreate(int manualReset, int initiallySignalled) {
    // manualReset keeps the event signalled until it is reset. Otherwise one released waiter
    // resets it. A null handle means creation failed.
    return CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE,
                        nullptr);
}
void PlatformEventSet(void* event) { SetEvent(event); }
void PlatformEventReset(void* event) { ResetEvent(event); }
// A negative timeout waits without limit. The result is 1 only for WAIT_OBJECT_0, so a timeout and
// a failed wait both give 0.
int PlatformEventWait(void* event, int timeoutMs) {
    DWORD r = WaitForSingleObject(event, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return r == WAIT_OBJECT_0 ? 1 : 0;
}
void PlatformEventClose(void* event) {
    if (event != nullptr) CloseHandle(event);
}

// ---------------------------------------------------------------- threads

namespace {
struct ThreadStart {
    PlatformThreadEntry entry;
    void* argument;
};

// The start record is copied to the stack before its heap block is freed, so the entry runs with
// no allocation left behind. Once CreateThread succeeds, the block belongs to this trampoline.
DWORD WINAPI ThreadTrampoline(LPVOID p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    HeapFree(GetProcessHeap(), 0, p);
    start.entry(start.argument);
    return 0;
}
}  // namespace

void* PlatformThreadCreateSuspended(PlatformThreadEntry entry, void* argument,
                                    uint32_t* threadId) {
    // The start record lives on the process heap, not in tracked memory: a thread that never
    // runs would otherwise show up as a leak of the library.
    auto* start = static_cast<ThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
    if (start == nullptr) return nullptr;
    start->entry = entry;
    start->argument = argument;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, ThreadTrampoline, start, CREATE_SUSPENDED, &id);
    if (h == nullptr) {
        HeapFree(GetProcessHeap(), 0, start);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    return h;
}

// ResumeThread returns the suspend count as it was before the call. So 1 means the thread now
// runs, and a larger number means it is still suspended. A failure becomes -1.
int PlatformThreadResume(void* thread) {
    DWORD previous = ResumeThread(thread);
    return previous == static_cast<DWORD>(-1) ? -1 : static_cast<int>(previous);
}

void PlatformThreadSuspendSelf() { SuspendThread(GetCurrentThread()); }

// Levels 0 to 4 map from lowest to time critical, so 2 gives normal priority. A level outside that
// range is ignored and leaves the priority unchanged.
void PlatformThreadSetPriority(void* thread, int level) {
    static const int kLevels[] = {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                                  THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_HIGHEST,
                                  THREAD_PRIORITY_TIME_CRITICAL};
    if (level < 0 || level > 4) return;
    SetThreadPriority(thread, kLevels[level]);
}

int PlatformThreadWait(void* thread, int timeoutMs) {
    DWORD r = WaitForSingleObject(thread, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return r == WAIT_OBJECT_0 ? 1 : 0;
}

void PlatformThreadClose(void* thread) {
    if (thread != nullptr) CloseHandle(thread);
}

uint32_t PlatformCurrentThreadId() { return GetCurrentThreadId(); }
// A negative duration becomes Sleep(0), which gives up only the rest of the current time slice.
void PlatformSleep(int milliseconds) { Sleep(milliseconds < 0 ? 0 : milliseconds); }

int PlatformLogicalProcessorCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

// ---------------------------------------------------------------- clocks

uint32_t PlatformTickMilliseconds(int* available) {
    // timeGetTime is bound at run time. When it is absent, *available is 0 and the tick is 0, so
    // callers must use another clock. The millisecond count is 32 bits and wraps around after
    // about 49.7 days.
    if (g_System.timeGetTime == nullptr) {
        if (available != nullptr) *available = 0;
        return 0;
    }
    if (available != nullptr) *available = 1;
    return g_System.timeGetTime();
}

uint64_t PlatformPerformanceCounter() {
    LARGE_INTEGER v;
    // A failed query returns 0 for the counter and the frequency alike. Callers must not divide by
    // a frequency of 0.
    if (!QueryPerformanceCounter(&v)) return 0;
    return static_cast<uint64_t>(v.QuadPart);
}

uint64_t PlatformPerformanceFrequency() {
    LARGE_INTEGER v;
    if (!QueryPerformanceFrequency(&v)) return 0;
    return static_cast<uint64_t>(v.QuadPart);
}

// Only the calendar fields are copied. The milliseconds and the day of the week from SYSTEMTIME
// are dropped.
void PlatformLocalTime(DateFields* out) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    out->year = t.wYear;
    out->month = t.wMonth;
    out->day = t.wDay;
    out->hour = t.wHour;
    out->minute = t.wMinute;
    out->second = t.wSecond;
}

// ---------------------------------------------------------------- process heap

void* PlatformHeapAlloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }
// HEAP_ZERO_MEMORY makes the bytes that a grown block gains read as zero. When the block cannot be
// moved or grown, the call returns null and the old block stays valid.
void* PlatformHeapRealloc(void* block, size_t size) {
    return HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, size);
}
void PlatformHeapFree(void* block) { HeapFree(GetProcessHeap(), 0, block); }

// ---------------------------------------------------------------- files

// The ANSI file calls refuse a path of MAX_PATH characters or more, which a file beside a
// folder close to that limit reaches (the log in a start folder of 250 to 259 bytes).  Such a
// path goes to the wide calls in its "\\?\" form, which has no such limit.  False when the
// ANSI calls take the path as it is, or when it cannot be converted.
constexpr DWORD kLongPathUnits = 1024;  // the library's own paths stay near MAX_PATH
// Example: a 259-character path converts to 260 units with its terminator and stays on the ANSI
// calls. A 260-character path gives 261 units and takes the wide form. A path over 1023 characters
// does not fit the wide buffer, so MultiByteToWideChar returns 0 and the result is false.
static bool LongPathForm(const char* path, wchar_t (&out)[kLongPathUnits]) {
    wchar_t wide[kLongPathUnits];
    const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kLongPathUnits);
    if (units == 0 || units <= MAX_PATH) return false;  // units counts the terminator
    // A path that already carries the "\\?\" prefix is used unchanged. GetFullPathNameW is not
    // applied to it.
    if (wcsncmp(wide, L"\\\\?\\", 4) == 0) {
        memcpy(out, wide, static_cast<size_t>(units) * sizeof(wchar_t));
        return true;
    }
    wchar_t full[kLongPathUnits];
    // A relative path is made absolute against the current directory, because the "\\?\" form
    // accepts only full paths. An n of kLongPathUnits or more is the size that would be needed, so
    // the path does not fit.
    const DWORD n = GetFullPathNameW(wide, kLongPathUnits, full, nullptr);
    if (n == 0 || n >= kLongPathUnits) return false;
    // "\\server\share\..." becomes "\\?\UNC\server\share\...", "C:\..." becomes "\\?\C:\...".
    const bool unc = full[0] == L'\\' && full[1] == L'\\';
    const wchar_t* prefix = unc ? L"\\\\?\\UNC\\" : L"\\\\?\\";
    const wchar_t* rest = unc ? full + 2 : full;
    if (wcslen(prefix) + wcslen(rest) >= kLongPathUnits) return false;
    wcscpy(out, prefix);
    wcscat(out, rest);
    return true;
}

void* PlatformFileOpen(const char* path, PlatformFileMode mode) {
    wchar_t longPath[kLongPathUnits];
    const bool wide = LongPathForm(path, longPath);
    auto open = [&](DWORD access, DWORD share, DWORD disposition) {
        return wide ? CreateFileW(longPath, access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                    : CreateFileA(path, access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE h = INVALID_HANDLE_VALUE;
    // ReadShared lets other handles go on reading and writing. The two write modes share nothing
    // while open. CREATE_ALWAYS cuts an existing file to zero length, while OPEN_ALWAYS keeps its
    // content and creates the file when it is missing.
    switch (mode) {
        case PlatformFileReadShared:
            h = open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
            break;
        case PlatformFileCreateNewOnly:
            h = open(GENERIC_WRITE, 0, CREATE_ALWAYS);
            break;
        case PlatformFileAppendAlways:
            h = open(GENERIC_WRITE, 0, OPEN_ALWAYS);
            // The pointer is moved to the end once, at open. Since the handle shares nothing,
            // later writes continue from there.
            if (h != INVALID_HANDLE_VALUE) SetFilePointer(h, 0, nullptr, FILE_END);
            break;
    }
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

int64_t PlatformFileWrite(void* file, const void* data, size_t size) {
    DWORD done = 0;
    // The result is the count of bytes actually transferred, which can be below size. A read
    // returns 0 at the end of the file, and -1 means the call failed.
    if (!WriteFile(file, data, static_cast<DWORD>(size), &done, nullptr)) return -1;
    return done;
}

int64_t PlatformFileRead(void* file, void* data, size_t size) {
    DWORD done = 0;
    if (!ReadFile(file, data, static_cast<DWORD>(size), &done, nullptr)) return -1;
    return done;
}

void PlatformFileClose(void* file) {
    if (file != nullptr) CloseHandle(file);
}

// The result is 0 when the file was deleted, or when its attributes can no longer be read
// afterwards. So a path that never existed also counts as deleted. The result is -1 only when the
// file is still there.
int PlatformFileDelete(const char* path) {
    wchar_t longPath[kLongPathUnits];
    if (LongPathForm(path, longPath)) {
        if (DeleteFileW(longPath)) return 0;
        return GetFileAttributesW(longPath) == INVALID_FILE_ATTRIBUTES ? 0 : -1;
    }
    if (DeleteFileA(path)) return 0;
    return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES ? 0 : -1;
}

int PlatformGetCurrentDirectory(char* out, size_t outSize) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(outSize), out);
    // On success, GetCurrentDirectoryA returns the length without the terminator. When the buffer
    // is too small, it returns the size needed with the terminator, which is at least outSize.
    // Example: a directory of 11 characters and an outSize of 10 give 12, and out is left empty.
    if (n == 0 || n >= outSize) {
        if (outSize > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

int PlatformSetCurrentDirectory(const char* path) {
    return SetCurrentDirectoryA(path) ? 0 : -1;
}

// ---------------------------------------------------------------- text

int PlatformWideToMulti(int codePage, const wchar_t* text, char* out, int outBytes) {
    // Because the length is -1, the terminator is converted and counted in n. With outBytes 0,
    // nothing is written and n is the size needed. A result of 0 means failure, including a buffer
    // that is too small, and the output is then left as an empty string.
    int n = WideCharToMultiByte(static_cast<UINT>(codePage), 0, text, -1, out, outBytes, nullptr,
                                nullptr);
    if (n == 0 && outBytes > 0) out[0] = '\0';
    return n;
}

int PlatformMultiToWide(int codePage, const char* text, wchar_t* out, int outUnits) {
    int n = MultiByteToWideChar(static_cast<UINT>(codePage), 0, text, -1, out, outUnits);
    if (n == 0 && outUnits > 0) out[0] = L'\0';
    return n;
}

int PlatformOemCodePage() { return static_cast<int>(GetOEMCP()); }

// ---------------------------------------------------------------- diagnostics and the process

void PlatformDebugOutput(const char* text) { OutputDebugStringA(text); }

// ExitProcess notifies the loaded modules of the process end. PlatformTerminateProcess below skips
// that notification.
void PlatformExitProcess(int exitCode) { ExitProcess(static_cast<UINT>(exitCode)); }

void PlatformTerminateProcess(int exitCode) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
    // TerminateProcess on the own process does not return; this keeps the compiler's promise.
    for (;;) Sleep(INFINITE);
}

}  // namespace Kelvra
