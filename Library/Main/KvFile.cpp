// KvFile.cpp — file access: the stream table, the default archive-aware entries with their
// OpenFileTable, StreamOps, full paths, the file handle kind and the public file functions.
//
// The default entries keep every open file in one of 32768 slots; a stream handle is the slot
// OR 0xF0000000, so even slot 0 gives a nonzero handle.  Open, Close, FindFirst and FindClose
// hold the table's lock while they touch the slots, the ArchivePathCache and the archive table;
// the other entries take none, since a stream belongs to one thread at a time.

#include "KvFile.h"

#include <string.h>

#include "KvArchive_.h"
#include "KvHandle.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvString.h"

namespace Kelvra {

// ---------------------------------------------------------------- MemoryStreamOps

namespace {

// A memory stream's data word is the MemoryStream pointer returned by OpenMemoryStream.
MemoryStream* AsMemory(uintptr_t data) { return reinterpret_cast<MemoryStream*>(data); }

int64_t MemoryTell(uintptr_t data) { return AsMemory(data)->position; }

int MemorySeek(uintptr_t data, int64_t offset, int origin) {
    MemoryStream* m = AsMemory(data);
    // Origins 0, 1 and 2 are start, current and end. Any other origin returns -1 and leaves the
    // position unchanged. The target is clamped to 0..size, so +50 from the end of a 100-byte
    // stream lands at 100. A seek clears the end flag.
    int64_t base = origin == 0 ? 0 : origin == 1 ? m->position : origin == 2 ? m->size : -1;
    if (base < 0) return -1;
    int64_t target = base + offset;
    if (target < 0) target = 0;
    if (target > m->size) target = m->size;
    m->position = static_cast<uint32_t>(target);
    m->eof = 0;
    return 0;
}

// Only a read that finds nothing left sets the end flag; one that delivers anything clears it.
// A remainder shorter than one block is delivered as one block.
size_t MemoryRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t data) {
    MemoryStream* m = AsMemory(data);
    if (blockSize == 0 || blockCount == 0) return 0;
    if (m->position >= m->size) {
        m->eof = 1;
        return 0;
    }
    const size_t left = m->size - m->position;
    size_t blocks = blockCount;
    size_t bytes;
    // Take a 10-byte stream with 4-byte blocks. From position 0, a count of 2 gives 2 blocks (8
    // bytes). A count of 5 also gives 2 whole blocks (8 bytes). From position 8 only 2 bytes are
    // left, so 1 block is reported while 2 bytes are copied.
    if (blocks <= left / blockSize) {
        bytes = blocks * blockSize;
    } else if (left >= blockSize) {
        blocks = left / blockSize;
        bytes = blocks * blockSize;
    } else {
        blocks = 1;
        bytes = left;
    }
    memcpy(destination, static_cast<const unsigned char*>(m->data) + m->position, bytes);
    m->position += static_cast<uint32_t>(bytes);
    m->eof = 0;
    return blocks;
}

int MemoryEof(uintptr_t data) { return AsMemory(data)->eof; }

// Memory streams always report ready.
int MemoryIdleCheck(uintptr_t) { return 1; }

// Frees only the MemoryStream record. The block it points to is not freed here.
int MemoryClose(uintptr_t data) {
    LibFree(AsMemory(data));
    return 0;
}

}  // namespace

StreamOps MemoryStreamOps = {MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck,
                             MemoryClose};

MemoryStream* OpenMemoryStream(const void* data, uint32_t size) {
    // The zeroed record starts with position 0 and the end flag clear. Only the pointer is stored,
    // so the block must outlive the stream.
    auto* m = static_cast<MemoryStream*>(KV_ALLOC_ZEROED(sizeof(MemoryStream)));
    if (m == nullptr) return nullptr;
    m->data = data;
    m->size = size;
    return m;
}

// ---------------------------------------------------------------- settings

namespace {

struct FileSettings {
    char archiveExtension[64];  // empty: "KVA"
    int plainFilesFirst;
    char archiveKey[kArchiveKeyBytes + 1];  // only the first 12 bytes of a key string count
    int useArchiveKey;
    int directFileAccess;
};
FileSettings g_Settings;

// ---------------------------------------------------------------- the current table

StreamFunctions g_Current;
// The current table is filled with the default entries on first use, unless ChangeStreamFunctions
// set one before.
int g_CurrentSet = 0;

const StreamFunctions& Current() {
    if (!g_CurrentSet) {
        g_Current = DefaultStreamFunctions;
        g_CurrentSet = 1;
    }
    return g_Current;
}

// ---------------------------------------------------------------- OpenFileTable

constexpr int kOpenFileSlots = 0x8000;
// A handle is the slot ORed with the tag: slot 5 gives 0xF0000005. EntryOf strips the tag with
// kSlotMask.
constexpr uintptr_t kHandleTag = 0xF0000000u;
constexpr uintptr_t kSlotMask = 0x0FFFFFFFu;

struct OpenFileEntry {
    int kind;  // 0 plain file, 1 file inside an archive
    uintptr_t plain;
    int archiveIndex;
    ArchiveFileStream archiveStream;
};

struct OpenFileTable {
    OpenFileEntry* slots[kOpenFileSlots];
    int count;
    int lowestFree;  // no slot below it is free
};
OpenFileTable g_Files;

// Remembers the last archive found. folderLength is the length of the folder that the archive
// stands in for, inside an archive-form full path. For "C:\DATA\IMG\A.PNG" found in "C:\DATA.KVA"
// it is 7.
struct ArchivePathCache {
    char archivePath[256];
    size_t folderLength;  // 0: empty
    int index;
};
ArchivePathCache g_PathCache;

struct FindRecord {
    int kind;  // 0 plain search, 1 archive search
    int archiveIndex;
    uintptr_t inner;
};

void EnsureArchiveManager() {
    if (!IsArchiveManagerReady()) InitArchiveManager();
}

// A slot number past the table, or a free slot, gives null.
OpenFileEntry* EntryOf(uintptr_t stream) {
    const uintptr_t slot = stream & kSlotMask;
    if (slot >= static_cast<uintptr_t>(kOpenFileSlots)) return nullptr;
    return g_Files.slots[slot];
}

bool IsSeparator(unsigned char c) { return c == '\\' || c == '/'; }

// A lead byte followed by the terminator counts as a single byte, so no walk here ever steps over
// the end of the text.
bool StartsDoubleByte(const unsigned char* p, int kind) {
    return IsLeadByte(p[0], kind) && p[1] != '\0';
}

// Only ASCII letters change; bytes of 0x80 and above are left as they are.
unsigned char UpperByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// A bounded text builder for paths; `failed` once anything did not fit.
struct PathBuilder {
    char* out;
    size_t length;
    bool failed;

    // The append is refused when the text and its terminator would not fit in kMaxPath. After one
    // refusal every later append is ignored too, so the text stays as it was before the failure.
    void Append(const char* text, size_t n) {
        if (failed || length + n >= static_cast<size_t>(kMaxPath)) {
            failed = true;
            return;
        }
        memcpy(out + length, text, n);
        length += n;
        out[length] = '\0';
    }
    void Cut(size_t at) {
        length = at;
        out[length] = '\0';
    }
};

// Removes the last component: cut at the last separator, or keep a drive ("C:").
void RemoveLastComponent(PathBuilder* b, int kind) {
    // Trail bytes are skipped, so a trail byte equal to '\\' is never taken for a separator.
    // "C:\A\B" becomes "C:\A", and "C:\A" becomes "C:". "C:" stays "C:", so ".." at a drive root
    // has no effect. Text with neither separator nor colon becomes empty.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b->out);
    size_t lastSeparator = static_cast<size_t>(-1);
    size_t lastColon = static_cast<size_t>(-1);
    for (size_t i = 0; i < b->length;) {
        if (StartsDoubleByte(p + i, kind)) {
            i += 2;
            continue;
        }
        if (IsSeparator(p[i])) lastSeparator = i;
        if (p[i] == ':') lastColon = i;
        i += 1;
    }
    const bool haveSeparator = lastSeparator != static_cast<size_t>(-1);
    const bool haveColon = lastColon != static_cast<size_t>(-1);
    if (haveSeparator && (!haveColon || lastSeparator > lastColon)) {
        b->Cut(lastSeparator);
    } else if (haveColon) {
        b->Cut(lastColon + 1);
    } else {
        b->Cut(0);
    }
}

// Length of text without trailing separators (a trail byte equal to '\\' is no separator).
size_t LengthWithoutTrailingSeparator(const char* text, int kind) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t end = 0;
    // "C:\DIR\" gives 6, the length of "C:\DIR". A double-byte character always counts as content.
    for (size_t i = 0; p[i] != '\0';) {
        if (StartsDoubleByte(p + i, kind)) {
            i += 2;
            end = i;
            continue;
        }
        i += 1;
        if (!IsSeparator(p[i - 1])) end = i;
    }
    return end;
}

void UpperCaseInPlace(char* text, int kind) {
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; p[i] != '\0';) {
        if (StartsDoubleByte(p + i, kind)) {
            i += 2;
            continue;
        }
        p[i] = UpperByte(p[i]);
        i += 1;
    }
}

// The base is the process's current directory in upper case (archive form), the given base, or the
// stream table's GetDir. The path's start is then handled, and each component is added after a
// "\". Empty and "." components are dropped, and ".." removes the last one. Base "C:\WORK" with
// "data\..\img\.\a.png" gives "C:\WORK\img\a.png".
int BuildFullPath(const char* path, char* out, const char* base, bool archiveForm) {
    const int kind = CurrentCharSetKind();
    out[0] = '\0';
    char baseText[kMaxPath];
    if (archiveForm) {
        if (PlatformGetCurrentDirectory(baseText, sizeof(baseText)) != 0) return -1;
        UpperCaseInPlace(baseText, kind);
    } else if (base == nullptr) {
        baseText[0] = '\0';
        StreamGetDir(baseText);
        baseText[kMaxPath - 1] = '\0';
    } else {
        if (StrLength(base) >= kMaxPath) return -1;
        StrCopyN(baseText, base, kMaxPath);
    }

    PathBuilder b{out, 0, false};
    if (path == nullptr) {
        b.Append(baseText, strlen(baseText));
        return b.failed ? (out[0] = '\0', -1) : 0;
    }

    const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
    size_t i = 0;
    // For "\\srv\share", one backslash is written here and the component loop adds "\srv" and
    // "\share", which gives "\\srv\share".
    if (IsSeparator(p[0]) && p[1] == p[0]) {
        b.Append("\\", 1);  // a network path: "\\" + the server as its first component
        i = 2;
    } else if (IsSeparator(p[0])) {
        // A rooted path takes only the first two bytes of the base, the drive: with base
        // "C:\WORK", "\x" becomes "C:\x".
        b.Append(baseText, strnlen(baseText, 2));
        i = 1;
    } else if (p[0] != '\0' && !IsLeadByte(p[0], kind) && p[1] == ':') {
        char drive[2] = {static_cast<char>(archiveForm ? UpperByte(p[0]) : p[0]), ':'};
        b.Append(drive, 2);
        i = 2;
        if (archiveForm ? p[2] == '\\' : IsSeparator(p[2])) i = 3;
    } else {
        b.Append(baseText, LengthWithoutTrailingSeparator(baseText, kind));
    }

    while (p[i] != '\0' && !b.failed) {
        const size_t start = i;
        while (p[i] != '\0' && !IsSeparator(p[i])) i += StartsDoubleByte(p + i, kind) ? 2 : 1;
        const size_t n = i - start;
        if (p[i] != '\0') i += 1;
        if (n == 0 || (n == 1 && p[start] == '.')) continue;
        if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
            RemoveLastComponent(&b, kind);
            continue;
        }
        b.Append("\\", 1);
        const size_t at = b.length;
        b.Append(path + start, n);
        // Only the component just added is raised to upper case. In plain form the case is kept.
        if (archiveForm && !b.failed) UpperCaseInPlace(out + at, kind);
    }
    if (b.failed) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Returns false, leaving out untouched, when the text and its terminator do not fit.
bool CopyBounded(char* out, size_t outSize, const char* text) {
    const size_t n = strlen(text);
    if (n >= outSize) return false;
    memcpy(out, text, n + 1);
    return true;
}

// Returns the archive index when folder.extension opens as an archive. It returns -1 when there is
// none, so the caller tries a deeper folder. It returns -2 when the candidate name or the inner
// path cannot fit, which ends the search. Only a success updates the cache.
int TryArchive(const char* full, size_t folderLength, char* innerPath, size_t innerPathSize) {
    const char* extension = ArchiveExtension();
    char candidate[sizeof(g_PathCache.archivePath)];
    const size_t extensionLength = strlen(extension);
    if (folderLength + 1 + extensionLength >= sizeof(candidate)) return -2;  // cannot be one
    memcpy(candidate, full, folderLength);
    candidate[folderLength] = '.';
    memcpy(candidate + folderLength + 1, extension, extensionLength + 1);
    if (!CopyBounded(innerPath, innerPathSize, full + folderLength + 1)) return -2;
    const int index = AcquireArchive(candidate, -1, ArchiveKeyString());
    if (index < 0) return -1;
    memcpy(g_PathCache.archivePath, candidate, sizeof(candidate));
    g_PathCache.folderLength = folderLength;
    g_PathCache.index = index;
    return index;
}

}  // namespace

const char* ArchiveExtension() {
    return g_Settings.archiveExtension[0] != '\0' ? g_Settings.archiveExtension : "KVA";
}
int PlainFilesFirst() { return g_Settings.plainFilesFirst; }
const char* ArchiveKeyString() { return g_Settings.useArchiveKey ? g_Settings.archiveKey : nullptr; }
int DirectFileAccess() { return g_Settings.directFileAccess; }

int OpenFileCount() { return g_Files.count; }

int MakeFullPath(const char* path, char* out, const char* base) {
    return BuildFullPath(path, out, base, false);
}

int MakeArchiveFullPath(const char* path, char* out) {
    return BuildFullPath(path, out, nullptr, true);
}

// On success the inner path is filled and the archive holds a reference from AcquireArchive. The
// caller must give it back with ReleaseArchive, as OpenInArchive, DefaultClose and
// DefaultFindClose do.
int FindArchiveForPath(const char* path, char* innerPath, size_t innerPathSize) {
    char full[kMaxPath];
    if (MakeArchiveFullPath(path, full) != 0) return -1;
    const int kind = CurrentCharSetKind();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(full);

    // A cache hit needs the full path to be longer than the cached folder, to share its prefix and
    // to have a separator right after it. A cached "C:\DATA" matches "C:\DATA\A.PNG" but not
    // "C:\DATABASE\A.PNG".
    const size_t cached = g_PathCache.folderLength;
    if (cached > 0 && strlen(full) > cached && memcmp(full, g_PathCache.archivePath, cached) == 0 &&
        IsSeparator(p[cached])) {
        const int index =
            AcquireArchive(g_PathCache.archivePath, g_PathCache.index, ArchiveKeyString());
        if (index >= 0) {
            // If the inner path does not fit, the reference just taken is given back and the
            // lookup fails.
            if (CopyBounded(innerPath, innerPathSize, full + cached + 1)) return index;
            ReleaseArchive(index);
            return -1;
        }
        // The cached archive is gone: look again along the whole path.
        g_PathCache.folderLength = 0;
    }

    // Leading separators are skipped, so the first component tried is the drive or the server
    // name.
    size_t i = 0;
    if (IsSeparator(p[0]) && IsSeparator(p[1])) {
        i = 2;
    } else if (IsSeparator(p[0])) {
        i = 1;  // a host path ("/...") in native builds; Windows full paths start with a drive
    }
    // Folders are tried from the outermost inward, and the first archive found wins: "C:\DATA.KVA"
    // is chosen before "C:\DATA\IMG.KVA". The last component, the file name, is never tried,
    // because the loop ends at the end of the text.
    for (;;) {
        const size_t start = i;
        while (p[i] != '\0' && !IsSeparator(p[i])) i += StartsDoubleByte(p + i, kind) ? 2 : 1;
        // An empty component, from two separators in a row, ends the search with -1.
        if (p[i] == '\0' || i == start) return -1;
        const int index = TryArchive(full, i, innerPath, innerPathSize);
        if (index >= 0) return index;
        if (index == -2) return -1;
        i += 1;
    }
}

// ---------------------------------------------------------------- the default entries

namespace {

// Opens path inside the archive of one of its folders.  *underArchive tells whether there was
// one; a file missing from it fails the open all the same.
bool OpenInArchive(OpenFileEntry* entry, const char* path, int noWaitFlag, bool* underArchive) {
    char inner[kMaxPath];
    const int index = FindArchiveForPath(path, inner, sizeof(inner));
    *underArchive = index >= 0;
    if (index < 0) return false;
    entry->kind = 1;
    entry->archiveIndex = index;
    // A failed open inside the archive gives back its reference. The caller frees the entry.
    if (OpenArchiveFile(&entry->archiveStream, ArchiveContextOf(index), inner, noWaitFlag) != 0) {
        ReleaseArchive(index);
        return false;
    }
    return true;
}

// The block flag is ignored, and plain opens always pass 1. With archives first, a path under an
// archive is looked up only in that archive. With plain files first, an archive is tried only when
// the plain open fails.
uintptr_t DefaultOpen(const char* path, int cacheFlag, int, int noWaitFlag) {
    if (path == nullptr) return 0;
    EnsureArchiveManager();
    KV_LOCK(OpenFileTableLock());
    // A full table returns 0, which no valid handle can be, because of the tag.
    if (g_Files.count >= kOpenFileSlots) {
        KV_UNLOCK(OpenFileTableLock());
        LogWrite("同時に開けるファイルの数が限界を超えました\n");
        return 0;
    }
    int slot = g_Files.lowestFree;
    while (g_Files.slots[slot] != nullptr) ++slot;  // a free slot exists: count < slots

    auto* entry = static_cast<OpenFileEntry*>(KV_ALLOC_ZEROED(sizeof(OpenFileEntry)));
    if (entry == nullptr) {
        KV_UNLOCK(OpenFileTableLock());
        LogWrite("ファイルの情報を格納するメモリの確保に失敗しました\n");
        return 0;
    }

    bool opened = false;
    bool underArchive = false;
    if (!g_Settings.plainFilesFirst) {
        opened = OpenInArchive(entry, path, noWaitFlag, &underArchive);
        // A path with no archive in any of its folders falls back to a plain open.
        if (!underArchive) {
            entry->kind = 0;
            entry->plain = PlainStreamFunctions.Open(path, cacheFlag, 1, noWaitFlag);
            opened = entry->plain != 0;
        }
    } else {
        entry->kind = 0;
        entry->plain = PlainStreamFunctions.Open(path, cacheFlag, 1, noWaitFlag);
        opened = entry->plain != 0;
        if (!opened) opened = OpenInArchive(entry, path, noWaitFlag, &underArchive);
    }

    if (!opened) {
        KV_FREE(entry);
        KV_UNLOCK(OpenFileTableLock());
        return 0;
    }
    g_Files.slots[slot] = entry;
    g_Files.count += 1;
    // Every slot from the old lowestFree up to this one is in use, so slot + 1 keeps the rule that
    // no free slot lies below lowestFree.
    g_Files.lowestFree = slot + 1;
    KV_UNLOCK(OpenFileTableLock());
    return static_cast<uintptr_t>(slot) | kHandleTag;
}

// Returns -1 for a handle with no entry. The freed slot lowers lowestFree so that the next open
// can reuse it.
int DefaultClose(uintptr_t stream) {
    EnsureArchiveManager();
    KV_LOCK(OpenFileTableLock());
    OpenFileEntry* entry = EntryOf(stream);
    if (entry == nullptr) {
        KV_UNLOCK(OpenFileTableLock());
        return -1;
    }
    if (entry->kind == 1) {
        ReleaseArchive(entry->archiveIndex);
        ArchiveFileClose(&entry->archiveStream);
    } else {
        PlainStreamFunctions.Close(entry->plain);
    }
    const int slot = static_cast<int>(stream & kSlotMask);
    KV_FREE(entry);
    g_Files.slots[slot] = nullptr;
    g_Files.count -= 1;
    if (slot < g_Files.lowestFree) g_Files.lowestFree = slot;
    KV_UNLOCK(OpenFileTableLock());
    return 0;
}

// Tell, Seek, Read, Eof and IdleCheck take no lock. They dispatch on the entry's kind.
int64_t DefaultTell(uintptr_t stream) {
    OpenFileEntry* e = EntryOf(stream);
    if (e == nullptr) return -1;
    return e->kind == 1 ? ArchiveFileTell(&e->archiveStream) : PlainStreamFunctions.Tell(e->plain);
}

int DefaultSeek(uintptr_t stream, int64_t offset, int origin) {
    OpenFileEntry* e = EntryOf(stream);
    if (e == nullptr) return -1;
    return e->kind == 1 ? ArchiveFileSeek(&e->archiveStream, offset, origin)
                        : PlainStreamFunctions.Seek(e->plain, offset, origin);
}

size_t DefaultRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t stream) {
    OpenFileEntry* e = EntryOf(stream);
    // A block count, so "nothing read" rather than -1, which would read as a huge count.
    if (e == nullptr) return 0;
    if (e->kind == 0) return PlainStreamFunctions.Read(destination, blockSize, blockCount, e->plain);
    if (blockSize == 0) return 0;
    // The count is capped so that blockSize * blockCount fits in a size_t. The archive read's
    // result is treated as bytes and turned into whole blocks: 10 bytes read with a block size of
    // 4 gives 2.
    if (blockCount > static_cast<size_t>(-1) / blockSize) blockCount = static_cast<size_t>(-1) / blockSize;
    return ArchiveFileRead(&e->archiveStream, destination, blockSize * blockCount) / blockSize;
}

int DefaultEof(uintptr_t stream) {
    OpenFileEntry* e = EntryOf(stream);
    if (e == nullptr) return -1;
    return e->kind == 1 ? ArchiveFileEof(&e->archiveStream) : PlainStreamFunctions.Eof(e->plain);
}

int DefaultIdleCheck(uintptr_t stream) {
    OpenFileEntry* e = EntryOf(stream);
    if (e == nullptr) return -1;
    return e->kind == 1 ? ArchiveFileIdleCheck(&e->archiveStream)
                        : PlainStreamFunctions.IdleCheck(e->plain);
}

// A null path is ignored. The result is always 0.
int DefaultChangeDir(const char* path) {
    if (path != nullptr) PlatformSetCurrentDirectory(path);
    return 0;
}

// The whole buffer a GetDir caller must give (kMaxPath), so that a folder of 256 to 259 bytes is
// reported rather than an empty text.
int DefaultGetDir(char* buffer) {
    if (buffer != nullptr && PlatformGetCurrentDirectory(buffer, kMaxPath) != 0) buffer[0] = '\0';
    return 0;
}

// The record is allocated before the lock is taken. A pattern inside an archive is searched there;
// any other pattern is searched as plain files. The search handle is the record's address, and
// every failure returns kFindNone with the record freed.
uintptr_t DefaultFindFirst(const char* pattern, FileInfo* info) {
    if (pattern == nullptr) return kFindNone;
    auto* record = static_cast<FindRecord*>(KV_ALLOC_ZEROED(sizeof(FindRecord)));
    if (record == nullptr) return kFindNone;
    EnsureArchiveManager();
    KV_LOCK(OpenFileTableLock());
    char inner[kMaxPath];
    const int index = FindArchiveForPath(pattern, inner, sizeof(inner));
    if (index < 0) {
        record->kind = 0;
        record->inner = PlainStreamFunctions.FindFirst(pattern, info);
    } else {
        record->kind = 1;
        record->archiveIndex = index;
        ArchiveFind* find = ArchiveFindFirst(ArchiveContextOf(index), inner, info);
        record->inner = find != nullptr ? reinterpret_cast<uintptr_t>(find) : kFindNone;
        // A search that found nothing gives back the archive reference at once.
        if (find == nullptr) ReleaseArchive(index);
    }
    KV_UNLOCK(OpenFileTableLock());
    if (record->inner == kFindNone) {
        KV_FREE(record);
        return kFindNone;
    }
    return reinterpret_cast<uintptr_t>(record);
}

// FindNext takes no lock and dispatches on the record's kind.
int DefaultFindNext(uintptr_t find, FileInfo* info) {
    if (find == kFindNone || find == 0) return -1;
    auto* record = reinterpret_cast<FindRecord*>(find);
    if (record->kind == 1) return ArchiveFindNext(reinterpret_cast<ArchiveFind*>(record->inner), info);
    return PlainStreamFunctions.FindNext(record->inner, info);
}

int DefaultFindClose(uintptr_t find) {
    if (find == kFindNone || find == 0) return -1;
    auto* record = reinterpret_cast<FindRecord*>(find);
    // Only an archive search takes the lock, to close the search and give back its reference.
    if (record->kind == 1) {
        EnsureArchiveManager();
        KV_LOCK(OpenFileTableLock());
        ArchiveFindClose(reinterpret_cast<ArchiveFind*>(record->inner));
        ReleaseArchive(record->archiveIndex);
        KV_UNLOCK(OpenFileTableLock());
    } else {
        PlainStreamFunctions.FindClose(record->inner);
    }
    KV_FREE(record);
    return 0;
}

}  // namespace

// The order must follow the fields of StreamFunctions.
const StreamFunctions DefaultStreamFunctions = {
    DefaultOpen,      DefaultClose,     DefaultTell,      DefaultSeek,
    DefaultRead,      DefaultEof,       DefaultIdleCheck, DefaultChangeDir,
    DefaultGetDir,    DefaultFindFirst, DefaultFindNext,  DefaultFindClose,
};

// ---------------------------------------------------------------- forwarding

const StreamFunctions* CurrentStreamFunctions() { return &Current(); }

// Each forwarder reads the current table on every call, so ChangeStreamFunctions affects the next
// call. Streams that are already open are affected too.
uintptr_t StreamOpen(const char* path, int cacheFlag, int blockFlag, int noWaitFlag) {
    return Current().Open(path, cacheFlag, blockFlag, noWaitFlag);
}
int StreamClose(uintptr_t stream) { return Current().Close(stream); }
int64_t StreamTell(uintptr_t stream) { return Current().Tell(stream); }
int StreamSeek(uintptr_t stream, int64_t offset, int origin) {
    return Current().Seek(stream, offset, origin);
}
size_t StreamRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t stream) {
    return Current().Read(destination, blockSize, blockCount, stream);
}
int StreamEof(uintptr_t stream) { return Current().Eof(stream); }
int StreamIdleCheck(uintptr_t stream) { return Current().IdleCheck(stream); }
int StreamChangeDir(const char* path) { return Current().ChangeDir(path); }
int StreamGetDir(char* buffer) { return Current().GetDir(buffer); }
uintptr_t StreamFindFirst(const char* pattern, FileInfo* info) {
    return Current().FindFirst(pattern, info);
}
int StreamFindNext(uintptr_t find, FileInfo* info) { return Current().FindNext(find, info); }
int StreamFindClose(uintptr_t find) { return Current().FindClose(find); }

namespace {

size_t FileOpsRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t data) {
    return StreamRead(destination, blockSize, blockCount, data);
}

}  // namespace

// Stream operations over the current table. Their data word is a stream handle from StreamOpen.
StreamOps FileStreamOps = {StreamTell, StreamSeek, FileOpsRead, StreamEof, StreamIdleCheck,
                           StreamClose};

// ---------------------------------------------------------------- the file handle kind

namespace {

// A stream handle means something only to the table that opened it, so the record keeps that
// table: a table installed later (ChangeStreamFunctions) never sees this stream.
struct FileHandleRecord {
    HandleHeader header;
    int sourceKind;  // 0 a stream, 1 a memory block
    uintptr_t stream;
    // Copied at open, so close and seek go to the table that made the stream.
    StreamFunctions functions;  // the table the stream was opened with (kind 0)
    unsigned char* memory;  // owned
    uint64_t size;
    uint64_t memoryPosition;
};

// Passed to OpenHandleKind as the kind's delete function. A stream is closed through the table
// stored in the record; a memory image frees its copy.
int DeleteFileRecord(HandleHeader* header) {
    auto* r = reinterpret_cast<FileHandleRecord*>(header);
    if (r->sourceKind == 0) {
        if (r->stream != 0) r->functions.Close(r->stream);
        r->stream = 0;
    } else {
        KV_FREE(r->memory);
        r->memory = nullptr;
    }
    return 0;
}

}  // namespace

// Returns -1 when the file handle kind is already open. FileStreamOps is set again to the
// forwarding entries.
int InitFileAccess() {
    if (IsHandleKindOpen(KindFile)) return -1;
    if (OpenHandleKind(KindFile, static_cast<int>(sizeof(FileHandleRecord)),
                       HandleKindCapacity(KindFile), nullptr, DeleteFileRecord,
                       HandleKindTypeName(KindFile)) != 0) {
        return -1;
    }
    FileStreamOps = StreamOps{StreamTell, StreamSeek, FileOpsRead, StreamEof, StreamIdleCheck,
                              StreamClose};
    return 0;
}

int EndFileAccess() {
    if (!IsHandleKindOpen(KindFile)) return -1;
    CloseHandleKind(KindFile);
    return 0;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

// The table is copied. A null table restores the plain entries when direct file access is set, and
// the defaults otherwise.
extern "C" int ChangeStreamFunctions(const KvStreamFunctions* table) {
    if (table != nullptr) {
        g_Current = *table;
    } else {
        g_Current = g_Settings.directFileAccess ? PlainStreamFunctions : DefaultStreamFunctions;
    }
    g_CurrentSet = 1;
    return 0;
}

extern "C" int SetArchiveExtension(const char* extension) {
    if (extension == nullptr) extension = "";
    // An extension too long for the buffer is refused with the setting unchanged. A null or empty
    // extension means the default.
    if (strlen(extension) >= sizeof(g_Settings.archiveExtension)) return -1;
    StrCopyN(g_Settings.archiveExtension, extension, sizeof(g_Settings.archiveExtension));
    // A remembered archive was found under the old extension.
    g_PathCache.folderLength = 0;
    return 0;
}

extern "C" int SetPlainFilesFirst(int flag) {
    g_Settings.plainFilesFirst = flag != 0 ? 1 : 0;
    return 0;
}

extern "C" int SetArchiveKeyString(const char* key) {
    // The key is cleared first, so a null or empty key turns key use off.
    MemFill(g_Settings.archiveKey, 0, sizeof(g_Settings.archiveKey));
    g_Settings.useArchiveKey = 0;
    if (key == nullptr || key[0] == '\0') return 0;
    StrCopyN(g_Settings.archiveKey, key, sizeof(g_Settings.archiveKey));
    g_Settings.useArchiveKey = 1;
    return 0;
}

extern "C" int SetDirectFileAccess(int flag) {
    // In this file the flag is read only when ChangeStreamFunctions is given a null table.
    g_Settings.directFileAccess = flag != 0 ? 1 : 0;
    return 0;
}

namespace {

FileHandleRecord* FileRecordOf(int fileHandle) {
    // A handle of another kind, or an unknown handle, is logged and gives null.
    HandleHeader* h = HandleKindOf(fileHandle) == KindFile ? LookupHandle(fileHandle) : nullptr;
    if (h == nullptr) {
        LogWriteFormat("無効なファイルハンドルです( %d )", fileHandle);
        return nullptr;
    }
    return reinterpret_cast<FileHandleRecord*>(h);
}

// A stream's Tell may be negative when it fails. Callers check for that.
int64_t RecordPosition(FileHandleRecord* r) {
    return r->sourceKind == 1 ? static_cast<int64_t>(r->memoryPosition)
                              : r->functions.Tell(r->stream);
}

bool FileAccessReady() {
    if (IsHandleKindOpen(KindFile)) return true;
    LogWrite("ファイルハンドルはライブラリの初期化後にだけ使えます\n");
    return false;
}

}  // namespace

extern "C" int OpenFileToHandle(const char* path) {
    if (!FileAccessReady()) return -1;
    if (path == nullptr) {
        LogWrite("ファイル名がありません\n");
        return -1;
    }
    // The table is copied before the open, so the record keeps the table that made the stream.
    const StreamFunctions functions = *CurrentStreamFunctions();
    const uintptr_t stream = functions.Open(path, 0, 1, 0);
    if (stream == 0) {
        LogWriteFormat("ファイル %s のオープンに失敗しました", path);
        return -1;
    }
    int64_t size = -1;
    // The size comes from a seek to the end and a Tell, followed by a rewind. Any failure closes
    // the stream and returns -1.
    if (functions.Seek(stream, 0, 2) == 0) size = functions.Tell(stream);
    if (size < 0 || functions.Seek(stream, 0, 0) != 0) {
        functions.Close(stream);
        LogWriteFormat("ファイル %s のサイズが取得できませんでした", path);
        return -1;
    }
    // If no handle can be issued, the stream is closed again.
    const int handle = IssueHandle(KindFile, -1);
    if (handle == -1) {
        functions.Close(stream);
        return -1;
    }
    auto* r = reinterpret_cast<FileHandleRecord*>(LookupHandle(handle));
    r->sourceKind = 0;
    r->stream = stream;
    r->functions = functions;
    r->size = static_cast<uint64_t>(size);
    return handle;
}

extern "C" int OpenMemoryToFileHandle(const void* data, size_t size) {
    if (!FileAccessReady()) return -1;
    if (data == nullptr && size > 0) {
        LogWrite("メモリイメージのアドレスがありません\n");
        return -1;
    }
    // At least 1 byte is allocated, so an empty image still has a buffer. The data is copied, so
    // the caller may free its block afterwards.
    auto* copy = static_cast<unsigned char*>(KV_ALLOC(size > 0 ? size : 1));
    if (copy == nullptr) {
        LogWrite("ファイルイメージを格納するメモリの確保に失敗しました\n");
        return -1;
    }
    if (size > 0) memcpy(copy, data, size);
    const int handle = IssueHandle(KindFile, -1);
    if (handle == -1) {
        KV_FREE(copy);
        return -1;
    }
    auto* r = reinterpret_cast<FileHandleRecord*>(LookupHandle(handle));
    r->sourceKind = 1;
    r->memory = copy;
    r->size = size;
    return handle;
}

extern "C" long long ReadFileHandle(int fileHandle, void* buffer, long long bytes) {
    FileHandleRecord* r = FileRecordOf(fileHandle);
    if (r == nullptr) return -1;
    if (bytes < 0 || (buffer == nullptr && bytes > 0)) {
        LogWrite("ファイル読み込みの引数が不正です\n");
        return -1;
    }
    if (r->sourceKind == 1) {
        // Reads at most what is left. A 100-byte image read at 90 for 20 bytes gives 10, and at
        // the end it gives 0.
        const uint64_t left = r->size - r->memoryPosition;
        const uint64_t n = static_cast<uint64_t>(bytes) < left ? static_cast<uint64_t>(bytes) : left;
        memcpy(buffer, r->memory + r->memoryPosition, static_cast<size_t>(n));
        r->memoryPosition += n;
        return static_cast<long long>(n);
    }
    const uint64_t wanted = static_cast<uint64_t>(bytes);
    // A byte count beyond size_t is capped. A block size of 1 makes the block count returned equal
    // the bytes read.
    const size_t count = wanted > static_cast<size_t>(-1) ? static_cast<size_t>(-1)
                                                          : static_cast<size_t>(wanted);
    return static_cast<long long>(r->functions.Read(buffer, 1, count, r->stream));
}

extern "C" int SeekFileHandle(int fileHandle, long long offset, int origin) {
    FileHandleRecord* r = FileRecordOf(fileHandle);
    if (r == nullptr) return -1;
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = RecordPosition(r); break;
        case 2: base = static_cast<int64_t>(r->size); break;
        default:
            LogWriteFormat("シークの起点の指定が不正です( %d )", origin);
            return -1;
    }
    // A base from a failed Tell returns -1.
    if (base < 0) return -1;
    int64_t target;
    // An overflowing sum goes to 0 or to the size. Then the target is clamped: with a size of 100
    // and a position of 40, an offset of +80 gives 100, and -50 gives 0.
    if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &target)) {
        target = offset < 0 ? 0 : static_cast<int64_t>(r->size);
    }
    if (target < 0) target = 0;
    if (static_cast<uint64_t>(target) > r->size) target = static_cast<int64_t>(r->size);
    if (r->sourceKind == 1) {
        r->memoryPosition = static_cast<uint64_t>(target);
        return 0;
    }
    // The stream is moved to the clamped target from its start.
    return r->functions.Seek(r->stream, target, 0) == 0 ? 0 : -1;
}

extern "C" long long TellFileHandle(int fileHandle) {
    FileHandleRecord* r = FileRecordOf(fileHandle);
    if (r == nullptr) return -1;
    return RecordPosition(r);
}

extern "C" long long GetFileHandleSize(int fileHandle) {
    FileHandleRecord* r = FileRecordOf(fileHandle);
    if (r == nullptr) return -1;
    return static_cast<long long>(r->size);
}

extern "C" int IsFileHandleAtEnd(int fileHandle) {
    FileHandleRecord* r = FileRecordOf(fileHandle);
    if (r == nullptr) return -1;
    const int64_t position = RecordPosition(r);
    if (position < 0) return -1;
    // The handle is at its end once the position reaches the size recorded at open.
    return static_cast<uint64_t>(position) >= r->size ? 1 : 0;
}

extern "C" int CloseFileHandle(int fileHandle) {
    // The handle is checked, and a bad one logged, before it is released.
    if (FileRecordOf(fileHandle) == nullptr) return -1;
    return ReleaseHandle(fileHandle);
}
