// KvArchive_.h — the archive format and its reader.
//
// An archive ("<folder>.KVA") holds one folder's files and subfolders, each file optionally
// LZ-compressed, the whole always XOR-combined with a 12-byte key.  Versions 0-5 are the old
// format (32-bit fields), version 6 the new one (64-bit fields); versions above 6 are refused.
//
//   header   old: "KV", version (2), TablesSize, DataOffset, TablesOffset, FileTableOffset,
//                 FolderTableOffset (4 each), CodePage (4; versions 4 and 5 only)
//            new: "KV", version (2), TablesSize (4), then those five fields with 8 bytes each
//   tables   TablesSize bytes at TablesOffset: name table (offset 0), file table, folder table
//   names    unit count U (2), parity (2), U x 4 bytes upper-cased zero-padded search form,
//            the name as written, zero-terminated
//   file     NameOffset, Attributes (0x10 folder), creation/access/write times, DataAddress,
//            DataSize, StoredSize (all ones: stored uncompressed); 4 bytes each in the old
//            format (no StoredSize below version 2), 8 bytes each in the new one
//   folder   (unused), ParentOffset (all ones for the root), FileCount, FirstFileOffset
//   block    decoded size (4), block size with this head (4), escape code (1), tokens
//
// Key positions: the header at 0; the tables at TablesOffset (versions 0-4) or 0; a file's
// stored bytes at their own file offset (versions 0-4) or at DataSize + offset (from 5).
//
// Nothing read from an archive is trusted: every offset, count and token is checked against
// the tables block, the archive's size and the decoded size, and a damaged archive fails with a
// log line.  An archive that does not exist is no failure worth logging: the default stream
// table probes one candidate per folder of every path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "KvStream.h"
#include "KvThread.h"

namespace Kelvra {

constexpr int kArchiveKeyBytes = 12;
constexpr int kArchiveSlotCount = 4096;
constexpr int kArchiveVersionLatest = 6;
constexpr uint64_t kArchiveNone = ~static_cast<uint64_t>(0);  // StoredSize / ParentOffset "none"
constexpr uint32_t kArchiveFolderAttribute = 0x10;
// The key values the library starts with (settings: SetArchiveDefaultKeyValue and
// SetArchiveAlternativeKeyValue).
constexpr int kArchiveDefaultKeyValueInitial = 0xC5;
constexpr int kArchiveAlternativeKeyValueInitial = 0x3A;

struct ArchiveKey {
    unsigned char bytes[kArchiveKeyBytes];
};

// The header's fields, widened to 64 bits whatever the version.
struct ArchiveHeader {
    uint32_t version;
    uint64_t tablesSize;
    uint64_t dataOffset;
    uint64_t tablesOffset;
    uint64_t fileTableOffset;
    uint64_t folderTableOffset;
    uint64_t codePage;
};

// A file record, widened likewise.  storedSize is kArchiveNone for data stored uncompressed
// (always below version 2).
struct ArchiveFileRecord {
    uint64_t nameOffset;
    uint64_t attributes;
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t dataAddress;
    uint64_t dataSize;
    uint64_t storedSize;
};

struct ArchiveIndex;

struct ArchiveContext {
    int opened;
    int oldFormat;
    unsigned char header[48];  // decoded copy; old headers fill the front
    ArchiveHeader fields;
    int charSet;               // CharSetKind of the archive's code page
    uintptr_t stream;          // plain stream on the archive file (file archives)
    unsigned char* image;      // memory archives: the caller's image, decoded while open
    unsigned char* tables;     // owned for file archives; inside the image for memory archives
    uint64_t currentFolder;    // offset of the current folder's record in the folder table
    char path[1024];
    ArchiveKey key;
    int memoryImage;
    int callerMemory;
    uint64_t imageSize;        // the image's size, or the archive file's size
    ArchiveIndex* index;       // every folder's names in sorted order (null: lookups scan)
};

// ---------------------------------------------------------------- the archive table
// Creates the open-file table's lock and closes unused archives.  0, or -1 if already done.
int InitArchiveManager();
// Closes unused archives and deletes the lock.  0, or -1 if not initialised.
int EndArchiveManager();
int IsArchiveManagerReady();
// The lock of the archive table, which also guards the file layer's open-file table; created
// and deleted with the archive manager.
TracedLock* OpenFileTableLock();
// The archive of the file at path (a full path, compared as text), opened on first use with
// key (the key string, or null for the key values).  hint: an index to try first, or -1.
// Index 0..4095 with one more use, or -1.
int AcquireArchive(const char* path, int hint, const char* key);
void ReleaseArchive(int index);
// Closes every archive no longer in use.
int PurgeArchives();
ArchiveContext* ArchiveContextOf(int index);
int OpenArchiveCount();
int ArchiveUseCount(int index);

// ---------------------------------------------------------------- files inside an archive
struct ArchiveFileStream {
    ArchiveContext* context;
    ArchiveFileRecord record;
    unsigned char* decoded;   // compressed files: the whole file
    unsigned char* stored;    // compressed files: the stored block while it loads
    uintptr_t stream;         // own plain stream on the archive file
    int eof;
    uint64_t position;
    int noWait;
    int pending;              // 0 none, 1 compressed load, 2 read
    uint64_t pendingKeyPosition;
    unsigned char* pendingDestination;
    uint64_t pendingLength;
};

int OpenArchiveFile(ArchiveFileStream* stream, ArchiveContext* context, const char* innerPath,
                    int noWait);
size_t ArchiveFileRead(ArchiveFileStream* stream, void* destination, size_t bytes);
int ArchiveFileSeek(ArchiveFileStream* stream, int64_t offset, int origin);
int64_t ArchiveFileTell(ArchiveFileStream* stream);
int ArchiveFileEof(ArchiveFileStream* stream);
int ArchiveFileIdleCheck(ArchiveFileStream* stream);
int ArchiveFileClose(ArchiveFileStream* stream);

struct ArchiveFind;
// Null when nothing matches (the spec-level "-1").
ArchiveFind* ArchiveFindFirst(ArchiveContext* context, const char* pattern, FileInfo* info);
int ArchiveFindNext(ArchiveFind* find, FileInfo* info);
void ArchiveFindClose(ArchiveFind* find);

// ---------------------------------------------------------------- archive contexts
// keyString: null for the default key.
int OpenArchiveFromFile(ArchiveContext* context, const char* path, const char* keyString);
// Decodes the caller's image in place; CloseArchive restores it byte for byte.
int OpenArchiveFromMemory(ArchiveContext* context, void* image, uint64_t imageSize,
                          const char* keyString);
int CloseArchive(ArchiveContext* context);
// The stored data of the file at path: its offset from the start of the archive and its
// decoded size.  Either out may be null.  0, or -1 when path is not a file of the archive.
int FindArchiveFileData(ArchiveContext* context, const char* path, uint64_t* offset,
                        uint64_t* size);
// The record of the file (not folder) at path.  0, or -1.
int FindArchiveFileRecord(ArchiveContext* context, const char* path, ArchiveFileRecord* out);
unsigned char* ArchiveImage(ArchiveContext* context);
int ChangeArchiveFolder(ArchiveContext* context, const char* path);

// ---------------------------------------------------------------- key and compression
// The key of keyString (null or "" for the default key; only the first 12 bytes count).
void MakeArchiveKey(const char* keyString, ArchiveKey* out);
// The key tried when the first does not open an archive: 12 bytes of the alternative value.
void MakeAlternativeArchiveKey(ArchiveKey* out);
// XORs length bytes with the key, the first byte at key position `position`.
void ApplyArchiveKey(void* bytes, uint64_t length, uint64_t position, const ArchiveKey* key);
// Decodes a compressed block of blockBytes bytes into destination (destinationBytes of room).
// Without a destination only the head is read.  The decoded size, or -1 when the block is
// damaged: its head or tokens run past the block, a match reaches before the output's start,
// or the output would not come out at exactly its decoded size.
int64_t DecodeArchiveBlock(const void* block, size_t blockBytes, void* destination,
                           size_t destinationBytes);
// The upper bound of a block's decoded size for its token bytes (a longer claim is damage).
uint64_t MaxDecodedSize(uint64_t tokenBytes);

// Settings (Kelvra.h has the public setters).
int ArchiveDefaultKeyValue();
int ArchiveAlternativeKeyValue();

// The character set of an archive code page (932, 949, 950, 936; anything else 0).
int ArchiveCharSetOfCodePage(uint64_t codePage);
// Wildcard match of an upper-cased name against an upper-cased pattern: "?" one byte, "*" up to
// the pattern's next byte, without backtracking.  1 on a match.
int MatchWildcard(const char* name, const char* pattern, int charSet);

}  // namespace Kelvra
