// KvFilePlain.cpp — PlainStreamFunctions: the stream table's entries over the file system.
//
// A plain stream reads one file either directly on the caller's thread, or — when it is opened
// with the cache or the no-wait flag — through a FileAccessThread of its own.  The owner and the
// thread hand one command at a time over two manual-reset events: the owner writes the command
// fields only while "done" is signalled, resets it and signals "command"; the thread signals
// "done" when it has finished.  With the cache flag the idle thread fills a 128 KiB read-ahead
// cache behind the last position read, so sequential reads are served from memory.
//
// Reads move whole blocks; a trailing partial block is never read.  Seek does not clamp to the
// file size: the next read past the end returns 0 and sets the end-of-file flag.  The system
// calls come from KvPlatform.h (KvFileWin.cpp on Windows).

#include <string.h>

#include "KvFile.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvString.h"

namespace Kelvra {

namespace {

constexpr size_t kReadAheadBytes = 0x20000;
// Single system reads stay far below 4 GiB, which the Win32 read cannot express.
constexpr size_t kMaxSystemRead = 0x40000000;

enum FileCommand { CommandOpen = 0, CommandRead = 2, CommandSeek = 3, CommandClose = 4 };

struct PlainFileStream {
    void* file;  // direct mode
    int threadMode;
    int cacheFlag;
    int noWaitFlag;
    int eof;
    uint64_t position;
    uint64_t size;

    // Thread mode.
    uint32_t threadId;
    void* thread;
    void* threadFile;
    void* commandEvent;
    void* doneEvent;
    int command;
    volatile int threadEnded;
    int openFailed;
    char path[kMaxPath];
    unsigned char* readDestination;
    uint64_t readPosition;
    uint64_t readLength;
    uint64_t seekPosition;

    // ReadAheadCache (cache mode).
    unsigned char* cache;
    uint64_t cacheStart;
    uint64_t cacheValid;
};

PlainFileStream* AsPlain(uintptr_t stream) { return reinterpret_cast<PlainFileStream*>(stream); }

// Reads up to length bytes at the file's current pointer; the bytes read.
uint64_t ReadSystem(void* file, unsigned char* destination, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t left = length - done;
        const size_t chunk = left > kMaxSystemRead ? kMaxSystemRead : static_cast<size_t>(left);
        const int64_t n = PlatformFileRead(file, destination + done, chunk);
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return done;
}

void ReadAhead(PlainFileStream* s) {
    if (s->cacheValid >= kReadAheadBytes) return;
    if (PlatformFileSeek(s->threadFile, s->cacheStart + s->cacheValid) != 0) return;
    s->cacheValid += ReadSystem(s->threadFile, s->cache + s->cacheValid,
                                kReadAheadBytes - s->cacheValid);
}

void ExecuteRead(PlainFileStream* s) {
    unsigned char* destination = s->readDestination;
    uint64_t position = s->readPosition;
    uint64_t length = s->readLength;
    if (s->cache != nullptr && s->cacheStart == position && s->cacheValid > 0) {
        const uint64_t n = length < s->cacheValid ? length : s->cacheValid;
        memcpy(destination, s->cache, static_cast<size_t>(n));
        destination += n;
        position += n;
        length -= n;
        s->cacheStart += n;
        s->cacheValid -= n;
        memmove(s->cache, s->cache + n, static_cast<size_t>(s->cacheValid));
    }
    if (length > 0) {
        uint64_t got = 0;
        if (PlatformFileSeek(s->threadFile, position) == 0) {
            got = ReadSystem(s->threadFile, destination, length);
        }
        if (s->cache != nullptr) {
            s->cacheStart = position + got;
            s->cacheValid = 0;
        }
    }
}

// The FileAccessThread.  It ends after the close command, or at once when the open fails.
void FileAccessThread(void* argument) {
    auto* s = static_cast<PlainFileStream*>(argument);
    for (;;) {
        if (s->cache == nullptr) {
            PlatformEventWait(s->commandEvent, -1);
        } else if (!PlatformEventWait(s->commandEvent, 100)) {
            if (s->threadFile != nullptr) ReadAhead(s);
            continue;
        }
        PlatformEventReset(s->commandEvent);
        PlatformEventReset(s->doneEvent);
        switch (s->command) {
            case CommandOpen:
                s->threadFile = PlatformDataFileOpen(s->path);
                if (s->threadFile == nullptr) {
                    s->openFailed = 1;
                    s->threadEnded = 1;
                    PlatformEventSet(s->doneEvent);
                    return;
                }
                break;
            case CommandRead:
                ExecuteRead(s);
                break;
            case CommandSeek:
                PlatformFileSeek(s->threadFile, s->seekPosition);
                if (s->cache != nullptr) {
                    s->cacheStart = s->seekPosition;
                    s->cacheValid = 0;
                }
                break;
            case CommandClose:
                if (s->threadFile != nullptr) PlatformFileClose(s->threadFile);
                s->threadFile = nullptr;
                s->threadEnded = 1;
                PlatformEventSet(s->doneEvent);
                return;
            default:
                break;
        }
        PlatformEventSet(s->doneEvent);
    }
}

// Hands a command to the idle thread.  The fields were written while "done" was signalled.
void SendCommand(PlainFileStream* s, int command) {
    s->command = command;
    PlatformEventReset(s->doneEvent);
    PlatformEventSet(s->commandEvent);
}

void ReleaseThreadParts(PlainFileStream* s) {
    if (s->thread != nullptr) {
        PlatformThreadWait(s->thread, -1);
        PlatformThreadClose(s->thread);
    }
    PlatformEventClose(s->commandEvent);
    PlatformEventClose(s->doneEvent);
    KV_FREE(s->cache);
}

// ---------------------------------------------------------------- entries

uintptr_t PlainOpen(const char* path, int cacheFlag, int, int noWaitFlag) {
    if (path == nullptr || StrLength(path) >= kMaxPath) return 0;
    auto* s = static_cast<PlainFileStream*>(KV_ALLOC_ZEROED(sizeof(PlainFileStream)));
    if (s == nullptr) return 0;
    s->cacheFlag = cacheFlag;
    s->noWaitFlag = noWaitFlag;
    s->threadMode = (cacheFlag != 0 || noWaitFlag != 0) ? 1 : 0;

    void* file = PlatformDataFileOpen(path);
    if (file == nullptr || PlatformFileSize(file, &s->size) != 0) {
        if (file != nullptr) PlatformFileClose(file);
        KV_FREE(s);
        return 0;
    }
    if (!s->threadMode) {
        s->file = file;
        return reinterpret_cast<uintptr_t>(s);
    }
    // The worker opens the file for itself; this handle only told the size.
    PlatformFileClose(file);

    if (cacheFlag != 0) {
        s->cache = static_cast<unsigned char*>(KV_ALLOC(kReadAheadBytes));
        if (s->cache == nullptr) {
            KV_FREE(s);
            LogWrite("ファイル読み込みキャッシュ用メモリの確保に失敗しました\n");
            return 0;
        }
    }
    s->commandEvent = PlatformEventCreate(1, 0);
    s->doneEvent = PlatformEventCreate(1, 1);
    if (s->commandEvent != nullptr && s->doneEvent != nullptr) {
        s->thread = PlatformThreadCreateSuspended(FileAccessThread, s, &s->threadId);
    }
    if (s->thread == nullptr) {
        ReleaseThreadParts(s);
        KV_FREE(s);
        LogWrite("ファイルアクセス専用スレッドの作成に失敗しました\n");
        return 0;
    }
    PlatformThreadResume(s->thread);
    PlatformThreadSetPriority(s->thread, 0);

    StrCopyN(s->path, path, kMaxPath);
    SendCommand(s, CommandOpen);
    PlatformEventWait(s->doneEvent, -1);
    if (s->openFailed) {
        ReleaseThreadParts(s);
        KV_FREE(s);
        LogWrite("ファイルのオープンに失敗しました\n");
        return 0;
    }
    return reinterpret_cast<uintptr_t>(s);
}

int PlainClose(uintptr_t stream) {
    PlainFileStream* s = AsPlain(stream);
    if (s == nullptr) return -1;
    if (!s->threadMode) {
        PlatformFileClose(s->file);
        KV_FREE(s);
        return 0;
    }
    PlatformEventWait(s->doneEvent, -1);
    SendCommand(s, CommandClose);
    PlatformEventWait(s->doneEvent, -1);
    ReleaseThreadParts(s);
    KV_FREE(s);
    return 0;
}

int64_t PlainTell(uintptr_t stream) {
    PlainFileStream* s = AsPlain(stream);
    if (s == nullptr) return -1;
    return static_cast<int64_t>(s->position);
}

int PlainSeek(uintptr_t stream, int64_t offset, int origin) {
    PlainFileStream* s = AsPlain(stream);
    if (s == nullptr) return -1;
    int64_t target;
    switch (origin) {
        case 0: target = offset < 0 ? 0 : offset; break;
        case 1: target = static_cast<int64_t>(s->position) + offset; break;
        case 2: target = static_cast<int64_t>(s->size) + offset; break;
        default: target = 0; break;
    }
    // Before the start is refused in both modes, as the system refuses it in direct mode.
    if (target < 0) return -1;
    if (!s->threadMode) {
        if (PlatformFileSeek(s->file, static_cast<uint64_t>(target)) != 0) return -1;
    } else {
        PlatformEventWait(s->doneEvent, -1);
        s->seekPosition = static_cast<uint64_t>(target);
        SendCommand(s, CommandSeek);
    }
    s->position = static_cast<uint64_t>(target);
    s->eof = 0;
    return 0;
}

size_t PlainRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t stream) {
    PlainFileStream* s = AsPlain(stream);
    if (s == nullptr || blockSize == 0) return 0;
    if (s->position >= s->size) {
        s->eof = 1;
        return 0;
    }
    const uint64_t left = s->size - s->position;
    if (blockCount > left / blockSize) {
        blockCount = static_cast<size_t>(left / blockSize);
        if (blockCount == 0) {
            s->eof = 1;
            return 0;
        }
    }
    const uint64_t bytes = static_cast<uint64_t>(blockSize) * blockCount;
    size_t result;
    if (!s->threadMode) {
        const uint64_t got = ReadSystem(s->file, static_cast<unsigned char*>(destination), bytes);
        result = static_cast<size_t>(got / blockSize);
    } else {
        PlatformEventWait(s->doneEvent, -1);
        s->readDestination = static_cast<unsigned char*>(destination);
        s->readPosition = s->position;
        s->readLength = bytes;
        SendCommand(s, CommandRead);
        if (!s->noWaitFlag) PlatformEventWait(s->doneEvent, -1);
        result = blockCount;
    }
    s->position += bytes;
    return result;
}

int PlainEof(uintptr_t stream) {
    PlainFileStream* s = AsPlain(stream);
    if (s == nullptr) return -1;
    return s->eof ? -1 : 0;
}

int PlainIdleCheck(uintptr_t stream) {
    PlainFileStream* s = AsPlain(stream);
    if (s == nullptr) return 1;
    if (!s->threadMode) return 1;
    return PlatformEventWait(s->doneEvent, 0) ? 1 : 0;
}

int PlainChangeDir(const char* path) {
    if (path == nullptr) return 0;
    return PlatformSetCurrentDirectory(path) == 0 ? 1 : 0;
}

int PlainGetDir(char* buffer) {
    if (buffer == nullptr) return 0;
    if (PlatformGetCurrentDirectory(buffer, kMaxPath) != 0) return 0;
    return StrLength(buffer);
}

void FillFileInfo(const PlatformFindData& d, FileInfo* info) {
    if (info == nullptr) return;
    memset(info, 0, sizeof(*info));
    StrCopyN(info->name, d.name, sizeof(info->name));
    info->directory = (d.attributes & 0x10u) != 0 ? 1 : 0;
    info->size = d.size;
    FileTimeToDate(d.creationTime, &info->creationTime);
    FileTimeToDate(d.lastWriteTime, &info->lastWriteTime);
}

uintptr_t PlainFindFirst(const char* pattern, FileInfo* info) {
    if (pattern == nullptr) return kFindNone;
    PlatformFindData d;
    void* find = PlatformFindFirst(pattern, &d);
    if (find == nullptr) return kFindNone;
    FillFileInfo(d, info);
    return reinterpret_cast<uintptr_t>(find);
}

int PlainFindNext(uintptr_t find, FileInfo* info) {
    if (find == kFindNone || find == 0) return -1;
    PlatformFindData d;
    if (PlatformFindNext(reinterpret_cast<void*>(find), &d) != 0) return -1;
    FillFileInfo(d, info);
    return 0;
}

int PlainFindClose(uintptr_t find) {
    if (find == kFindNone || find == 0) return -1;
    return PlatformFindClose(reinterpret_cast<void*>(find));
}

}  // namespace

const StreamFunctions PlainStreamFunctions = {
    PlainOpen,      PlainClose,     PlainTell,      PlainSeek,      PlainRead,
    PlainEof,       PlainIdleCheck, PlainChangeDir, PlainGetDir,    PlainFindFirst,
    PlainFindNext,  PlainFindClose,
};

void FileTimeToDate(uint64_t fileTime, KvDateTime* out) { PlatformFileTimeToLocal(fileTime, out); }

}  // namespace Kelvra
