// KvFile.h — file access: the replaceable stream table, plain and archived files, and StreamOps,
// the six-operation reader over a stream or a block of memory that every decoder uses.
//
// Every file the library reads goes through the current StreamFunctions, called through the
// forwarding functions below (Stream*), so a replacement table takes effect at once; a file
// handle (the public OpenFileToHandle) keeps the table it was opened with for its whole life.
// The default entries serve a path from the archive of one of its folders when there is one
// (KvArchive_.h) and from the plain entries otherwise; the plain entries read files through the
// system, optionally on a worker thread with a read-ahead cache (KvFilePlain.cpp).
//
// Paths are byte strings in the library's character set; every routine here steps over
// double-byte characters, so a second byte equal to '\\' is never a separator.  Paths are at
// most kMaxPath - 1 bytes; a longer one makes the operation fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../Kelvra.h"
#include "KvPlatform.h"
#include "KvStream.h"
#include "KvThread.h"

namespace Kelvra {

// ---------------------------------------------------------------- StreamOps
// A reader is a StreamOps paired with a data handle (a stream handle of the current stream
// table, or a MemoryStream*).  Same arguments and results as the stream table's entries.
struct StreamOps {
    int64_t (*Tell)(uintptr_t data);
    // origin: 0 from the start, 1 from the current position, 2 from the end.  0, or -1.
    int (*Seek)(uintptr_t data, int64_t offset, int origin);
    // Returns the number of blocks read: whole blocks, except that a memory stream delivers a
    // remainder shorter than a block as one.
    size_t (*Read)(void* destination, size_t blockSize, size_t blockCount, uintptr_t data);
    // Nonzero when the end-of-file flag is set (-1 from the stream table's entries, 1 from a
    // memory stream), else 0.
    int (*Eof)(uintptr_t data);
    // 1 when no asynchronous operation is pending.
    int (*IdleCheck)(uintptr_t data);
    int (*Close)(uintptr_t data);
};

// Calls the same-named entries of the current stream table.
extern StreamOps FileStreamOps;
// Works on a MemoryStream.
extern StreamOps MemoryStreamOps;

// Reads copy whole blocks while any fit, else the remainder as one block.  The end flag is set
// by a read that finds nothing left, and cleared by a read that delivers bytes and by a seek;
// seeks are clamped to 0..size.
struct MemoryStream {
    const void* data;  // not owned
    uint32_t size;
    uint32_t position;
    int eof;
};

// A reader over a memory block (allocated with LibAlloc; position 0), or null when memory runs
// out.  Closed through MemoryStreamOps.Close.
MemoryStream* OpenMemoryStream(const void* data, uint32_t size);

// ---------------------------------------------------------------- the stream table
// Archive-aware entries, installed at start.
extern const StreamFunctions DefaultStreamFunctions;
// The file system's entries are PlainStreamFunctions (KvStream.h).

// The current table (a copy for loaders that keep one for their whole run).
const StreamFunctions* CurrentStreamFunctions();

// Forwarding to the current table.
uintptr_t StreamOpen(const char* path, int cacheFlag, int blockFlag, int noWaitFlag);
int StreamClose(uintptr_t stream);
int64_t StreamTell(uintptr_t stream);
int StreamSeek(uintptr_t stream, int64_t offset, int origin);
size_t StreamRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t stream);
int StreamEof(uintptr_t stream);
int StreamIdleCheck(uintptr_t stream);
int StreamChangeDir(const char* path);
int StreamGetDir(char* buffer);
uintptr_t StreamFindFirst(const char* pattern, FileInfo* info);
int StreamFindNext(uintptr_t find, FileInfo* info);
int StreamFindClose(uintptr_t find);

// Opens the file handle kind and fills FileStreamOps and MemoryStreamOps.  0, or -1 if done.
int InitFileAccess();
// Closes the file handle kind, which closes the files still open.  0, or -1 if not initialised.
int EndFileAccess();

// ---------------------------------------------------------------- the default table's state
// Files open through the default table (for tests and statistics).
int OpenFileCount();

// Settings read by the default entries (Kelvra.h has the setters).
const char* ArchiveExtension();   // "KVA" unless set
int PlainFilesFirst();
const char* ArchiveKeyString();   // null while none is set
int DirectFileAccess();

// ---------------------------------------------------------------- paths
// Writes the full form of path to out (at least kMaxPath bytes): relative paths start from
// base, or from the current directory as GetDir of the current table reports it when base is
// null.  "." and ".." are resolved; separators become backslashes.  0, or -1 when the result
// does not fit (out is then empty).
int MakeFullPath(const char* path, char* out, const char* base);
// The archive form: the base is the process's current directory, single-byte letters are
// upper-cased, and only a backslash counts as the separator after a drive.
int MakeArchiveFullPath(const char* path, char* out);

// The archive whose folder holds path: its index in the archive table, with one more use on it
// (the caller releases it), and the rest of the path inside it.  -1 when the path lies under no
// archive.  Called with the open-file table's lock held.
int FindArchiveForPath(const char* path, char* innerPath, size_t innerPathSize);

// The local date of a file time (100-ns units since 1601, UTC).
void FileTimeToDate(uint64_t fileTime, KvDateTime* out);

}  // namespace Kelvra
