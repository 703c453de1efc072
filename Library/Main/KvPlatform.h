// KvPlatform.h — the non-portable system services of Kelvra.
//
// The units of Library/Main reach the operating system only through the functions declared here.
// Library/Main/Windows/KvPlatformWin.cpp supplies them over Win32; a host implementation can
// supply them for native builds (sanitizers, fuzzers).  Everything here is deliberately small:
// a lock, an event, a thread, the clocks, the process heap, a handful of file calls, code-page
// conversion and the debugger channel.  Nothing here logs; callers log their own failures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

// ---------------------------------------------------------------- locks
// Storage for a recursive, non-fair critical section, opaque to the portable units.
struct PlatformLock {
    alignas(8) unsigned char storage[64];
};
void PlatformLockInit(PlatformLock* lock);
void PlatformLockEnter(PlatformLock* lock);
void PlatformLockLeave(PlatformLock* lock);
void PlatformLockDelete(PlatformLock* lock);

// ---------------------------------------------------------------- events
// Manual-reset or auto-reset event.  Null on failure.
void* PlatformEventCreate(int manualReset, int initiallySignalled);
void PlatformEventSet(void* event);
void PlatformEventReset(void* event);
// Waits for the event; timeoutMs < 0 waits without time-out.  Returns 1 when signalled, 0 on
// time-out.
int PlatformEventWait(void* event, int timeoutMs);
void PlatformEventClose(void* event);

// ---------------------------------------------------------------- threads
typedef void (*PlatformThreadEntry)(void* argument);
// Creates a thread that stays suspended until PlatformThreadResume.  Returns its handle, or null;
// *threadId receives its id.
void* PlatformThreadCreateSuspended(PlatformThreadEntry entry, void* argument, uint32_t* threadId);
// Returns the suspend count the thread had before (0 when it was running), or -1 on failure.
int PlatformThreadResume(void* thread);
void PlatformThreadSuspendSelf();
// level: 0 lowest, 1 below normal, 2 normal, 3 highest, 4 time-critical.
void PlatformThreadSetPriority(void* thread, int level);
// Waits for the thread to end; timeoutMs < 0 waits without time-out.  1 when it ended.
int PlatformThreadWait(void* thread, int timeoutMs);
void PlatformThreadClose(void* thread);
uint32_t PlatformCurrentThreadId();
void PlatformSleep(int milliseconds);
int PlatformLogicalProcessorCount();

// ---------------------------------------------------------------- run-time binding
// Binds the system libraries the library calls by name (winmm, ole32, ws2_32, Imm32, comctl32,
// dwmapi, User32).  A missing library or function leaves its entry empty.  Both return 0.
int LoadSystemEntryPoints();
int ReleaseSystemEntryPoints();

// ---------------------------------------------------------------- clocks
// The multimedia millisecond clock (timeGetTime).  Returns 0 when it is not bound yet;
// *available (when given) tells whether it is.
uint32_t PlatformTickMilliseconds(int* available);
// The performance counter and its frequency; frequency 0 when there is none.
uint64_t PlatformPerformanceCounter();
uint64_t PlatformPerformanceFrequency();

// The six fields of a local date and time; the public KvDateTime, so no copying between them.
typedef KvDateTime DateFields;
void PlatformLocalTime(DateFields* out);

// ---------------------------------------------------------------- process heap
void* PlatformHeapAlloc(size_t size);
// Resizes a block; bytes past the old size are zeroed.  Null on failure (the block stays valid).
void* PlatformHeapRealloc(void* block, size_t size);
void PlatformHeapFree(void* block);

// ---------------------------------------------------------------- files
// Paths are byte strings in the active code page.
enum PlatformFileMode {
    PlatformFileReadShared = 0,     // read, others may read and write
    PlatformFileCreateNewOnly = 1,  // write, no sharing, always a new empty file
    PlatformFileAppendAlways = 2,   // write, no sharing, opened or created, positioned at the end
};
// Returns a file handle, or null.
void* PlatformFileOpen(const char* path, PlatformFileMode mode);
// Returns the bytes written or read, or -1.
int64_t PlatformFileWrite(void* file, const void* data, size_t size);
int64_t PlatformFileRead(void* file, void* data, size_t size);
void PlatformFileClose(void* file);
// 0 when the file is gone afterwards (deleted or never there), -1 otherwise.
int PlatformFileDelete(const char* path);
// Copies the current directory (no trailing separator unless it is a root) into out; returns 0
// or -1 when it does not fit.
int PlatformGetCurrentDirectory(char* out, size_t outSize);
int PlatformSetCurrentDirectory(const char* path);

// ---------------------------------------------------------------- files of the stream table
// Supplied by Windows/KvFileWin.cpp and Host/KvFileHost.cpp.  The data files the library reads
// are opened for reading with read sharing only.  Every handle works with PlatformFileRead,
// PlatformFileWrite and PlatformFileClose above.
void* PlatformDataFileOpen(const char* path);  // null when it does not open
int PlatformFileSize(void* file, uint64_t* size);  // 0, or -1
int PlatformFileSeek(void* file, uint64_t position);  // from the start; 0, or -1

// File times are 100-nanosecond units since 1601-01-01 UTC (the Win32 FILETIME).
struct PlatformFindData {
    char name[260];
    uint32_t attributes;  // 0x10: a folder
    uint64_t size;
    uint64_t creationTime;
    uint64_t lastWriteTime;
};
// Wildcard search ("*", "?") in one folder.  First: a find handle, or null when nothing matches.
void* PlatformFindFirst(const char* pattern, PlatformFindData* out);
int PlatformFindNext(void* find, PlatformFindData* out);  // 0, or -1 when there is no more
int PlatformFindClose(void* find);                         // 0, or -1
void PlatformFileTimeToLocal(uint64_t fileTime, DateFields* out);

// ---------------------------------------------------------------- text
// Whole zero-terminated strings, no conversion flags.  Return the number of units written
// including the terminator, or 0 on failure (out is then an empty string when outUnits > 0).
int PlatformWideToMulti(int codePage, const wchar_t* text, char* out, int outBytes);
int PlatformMultiToWide(int codePage, const char* text, wchar_t* out, int outUnits);
// The system's OEM code page (932 on a Japanese system).
int PlatformOemCodePage();

// ---------------------------------------------------------------- diagnostics and the process
void PlatformDebugOutput(const char* text);
// Ends the process with the exit code after normal run-time clean-up.
[[noreturn]] void PlatformExitProcess(int exitCode);
// Ends the process at once, without any clean-up (a detected heap corruption).
[[noreturn]] void PlatformTerminateProcess(int exitCode);

}  // namespace Kelvra
