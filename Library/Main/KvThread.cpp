// KvThread.cpp — TracedLock and LibThread over the platform's lock and thread.

#include "KvThread.h"

#include <string.h>

namespace Kelvra {

int InitTracedLock(TracedLock* lock) {
    PlatformLockInit(&lock->section);
    lock->file[0] = '\0';
    lock->line = 0;
    lock->threadId = 0;
    return 0;
}

int AcquireTracedLock(TracedLock* lock, const char* file, int line) {
    PlatformLockEnter(&lock->section);
    if (file != nullptr) {
        size_t n = strlen(file);
        if (n > sizeof(lock->file) - 1) n = sizeof(lock->file) - 1;
        memcpy(lock->file, file, n);
        lock->file[n] = '\0';
    } else {
        lock->file[0] = '\0';
    }
    lock->line = line;
    lock->threadId = PlatformCurrentThreadId();
    return 0;
}

int ReleaseTracedLock(TracedLock* lock) {
    PlatformLockLeave(&lock->section);
    return 0;
}

int DeleteTracedLock(TracedLock* lock) {
    PlatformLockDelete(&lock->section);
    return 0;
}

// ---------------------------------------------------------------- LibThread

static void LibThreadMain(void* p) {
    LibThread* thread = static_cast<LibThread*>(p);
    thread->entry(thread, thread->argument);
}

int StartLibThread(LibThread* thread, LibThreadEntry entry, int argument) {
    thread->entry = entry;
    thread->argument = argument;
    thread->id = 0;
    // Created suspended by the system rather than suspending itself on its first instruction:
    // a resume that came before the self-suspension would otherwise be lost and the thread would
    // sleep for ever.
    thread->handle = PlatformThreadCreateSuspended(LibThreadMain, thread, &thread->id);
    return thread->handle == nullptr ? -1 : 0;
}

int ResumeLibThread(LibThread* thread) {
    if (thread->handle == nullptr) return 0;
    return PlatformThreadResume(thread->handle) > 0 ? 1 : 0;
}

void SetLibThreadPriority(LibThread* thread, int level) {
    if (thread->handle == nullptr || level < 0 || level > 3) return;
    PlatformThreadSetPriority(thread->handle, level);
}

void CloseLibThread(LibThread* thread) {
    if (thread->handle != nullptr) PlatformThreadClose(thread->handle);
    thread->handle = nullptr;
}

int LibThreadHasHandle(const LibThread* thread) { return thread->handle != nullptr ? 1 : 0; }

uint32_t LibThreadId(const LibThread* thread) { return thread->id; }

void SuspendCurrentLibThread() { PlatformThreadSuspendSelf(); }

}  // namespace Kelvra
