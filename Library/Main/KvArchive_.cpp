// KvArchive_.cpp — the archive reader: the ArchiveTable of open archives with use counts, files
// inside archives (ArchiveFileStream), searches with wildcards, archives in memory, the key and
// the LZ decoder.  The format is described in KvArchive_.h.
//
// Limits: names and paths inside an archive are at most kMaxPath - 1 bytes; a folder tree is at
// most kMaxFolderDepth deep.  Everything taken from an archive is bounds-checked here: a record,
// name or block that reaches outside the tables, the archive or the decoded size fails the
// operation with a log line, and an image in memory is given back unchanged.

#include "KvArchive_.h"

#include <string.h>

#include <algorithm>

#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvString.h"

namespace Kelvra {

// The lookup index: for every folder reachable from the root, its records ordered by name (its
// files, then its folders), so that a name is found by bisection instead of a scan of the whole
// folder.  Built when an archive opens, from tables already checked; read-only afterwards.
struct IndexEntry {
    uint32_t record;  // offset in the file table
    uint32_t search;  // offset of the name's search form in the tables
    // units and parity are kept as 16-bit values because ReadNameEntry reads them with Load16, so
    // CompareName can order entries without rereading the name's header in the tables.
    uint16_t units;
    uint16_t parity;
};

// One per distinct folder offset: entries [first, first + files) are the folder's file records
// sorted by name, and the next `folders` entries are its subfolder records, sorted the same way.
struct IndexedFolder {
    uint64_t offset;  // in the folder table
    uint32_t first;   // its first entry
    uint32_t files;   // entries that are files, followed by
    uint32_t folders; // entries that are folders
};

// BuildIndex allocates this as one block: this header, then folderCount IndexedFolder records
// sorted by offset, then the entries; FillIndex points both arrays into that block, so one KV_FREE
// releases the whole index.
struct ArchiveIndex {
    uint64_t folderCount;
    IndexedFolder* folders;  // by offset
    IndexEntry* entries;
};

namespace {

// Shared by WalkTree and ListFolders: recursing past this depth counts as damaged tables, which
// bounds the stack even when folder links lead back into the tree.
constexpr int kMaxFolderDepth = 256;
// A compressed block starts with this head: the decoded size (4 bytes), the block's own size
// including the head (4 bytes) and the escape byte, read in that order by DecodeArchiveBlock.
constexpr size_t kBlockHeadBytes = 9;
constexpr uint64_t kLongestMatch = 8195;  // ((255 << 5) | 31) + 4
// Written to context->path and to log lines for images opened from memory, which have no file path
// of their own.
constexpr const char* kMemoryLabel = "(メモリ上のイメージ)";

// ---------------------------------------------------------------- key settings

int g_DefaultKeyValue = kArchiveDefaultKeyValueInitial;
// Both values change only through the extern "C" setters at the end, which keep them within
// 0..255; the default fills the raw key when no key string is given, and the alternative fills
// every key byte for the second attempt at opening.
int g_AlternativeKeyValue = kArchiveAlternativeKeyValueInitial;

// Per key position: complement first (1), then rotate left, then XOR.
struct KeyStep {
    unsigned char complement;
    unsigned char rotate;
    unsigned char mask;
};
// Indexed by key position in MakeArchiveKey; changing any entry changes every key made from it, so
// archives keyed with the present table would no longer open.
const KeyStep kKeySteps[kArchiveKeyBytes] = {
    {0, 1, 0x3D}, {1, 3, 0x00}, {0, 5, 0xA6}, {1, 2, 0x5B}, {0, 7, 0xC4}, {1, 4, 0x19},
    {0, 6, 0x72}, {1, 1, 0xE8}, {0, 3, 0x0F}, {1, 5, 0x94}, {0, 2, 0x61}, {1, 6, 0xBD},
};

// Rotates within 8 bits: for b = 0x81 and n = 1, (0x102 | 0x01) narrows to 0x03. n is masked
// first, so 9 rotates like 1.
unsigned char RotateLeft(unsigned char b, int n) {
    n &= 7;
    return n == 0 ? b : static_cast<unsigned char>((b << n) | (b >> (8 - n)));
}

// ---------------------------------------------------------------- little-endian fields

uint16_t Load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Builds the value little-endian from single bytes, so it does not depend on host byte order or
// alignment and fields can sit at any offset in the tables.
uint32_t Load32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The low word comes first: bytes 0..3 form bits 0..31 and bytes 4..7 form bits 32..63.
uint64_t Load64(const unsigned char* p) {
    return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}

// offset + length lies within total (no wrap).
bool RangeInside(uint64_t offset, uint64_t length, uint64_t total) {
    // Written as a subtraction so offset + length can never wrap: with total 100, offset 10 and
    // length 2^64 - 5, the test fails because length > 90.
    return offset <= total && length <= total - offset;
}

// Any sum that would wrap reports false, so an offset taken from the archive cannot wrap around
// below a later range check.
bool Add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

bool IsSeparator(unsigned char c) { return c == '\\' || c == '/'; }

// A lead byte followed by the terminator counts as a single byte, so the pair never reads past the
// end of the string.
bool StartsDoubleByte(const unsigned char* p, int charSet) {
    return IsLeadByte(p[0], charSet) && p[1] != '\0';
}

// Upper-cases ASCII letters only; every other byte passes through unchanged.
unsigned char UpperByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// ---------------------------------------------------------------- records

size_t FileRecordBytes(const ArchiveContext* c) {
    // The new format has 64-byte records; in the old format version 2 adds a 32-bit stored size
    // after the 40-byte record.
    if (!c->oldFormat) return 64;
    return c->fields.version < 2 ? 40 : 44;
}
// The folder table is a separate array whose records are addressed by byte offset, and the root
// folder sits at offset 0.
size_t FolderRecordBytes(const ArchiveContext* c) { return c->oldFormat ? 16 : 32; }

// A folder's files and subfolders are fileCount consecutive file records starting at
// firstFileOffset in the file table; parent is the parent's folder-table offset, or kArchiveNone
// at the root.
struct FolderRecord {
    uint64_t parent;
    uint64_t fileCount;
    uint64_t firstFileOffset;
};

// offset is relative to the file table. The whole record must fit inside the decoded tables, and
// the old format widens its 32-bit fields so both formats fill the same ArchiveFileRecord.
bool ReadFileRecord(const ArchiveContext* c, uint64_t offset, ArchiveFileRecord* r) {
    const size_t bytes = FileRecordBytes(c);
    uint64_t at;
    if (!Add(c->fields.fileTableOffset, offset, &at) ||
        !RangeInside(at, bytes, c->fields.tablesSize)) {
        return false;
    }
    const unsigned char* p = c->tables + at;
    if (c->oldFormat) {
        r->nameOffset = Load32(p);
        r->attributes = Load32(p + 4);
        r->creationTime = Load64(p + 8);
        r->lastAccessTime = Load64(p + 16);
        r->lastWriteTime = Load64(p + 24);
        r->dataAddress = Load32(p + 32);
        r->dataSize = Load32(p + 36);
        r->storedSize = kArchiveNone;
        // Old records before version 2 have no stored-size field, and an all-ones value also means
        // the data is stored uncompressed; both cases leave kArchiveNone, which IsCompressed
        // tests.
        if (c->fields.version >= 2 && Load32(p + 40) != 0xFFFFFFFFu) r->storedSize = Load32(p + 40);
    } else {
        r->nameOffset = Load64(p);
        r->attributes = Load64(p + 8);
        r->creationTime = Load64(p + 16);
        r->lastAccessTime = Load64(p + 24);
        r->lastWriteTime = Load64(p + 32);
        r->dataAddress = Load64(p + 40);
        r->dataSize = Load64(p + 48);
        r->storedSize = Load64(p + 56);
    }
    return true;
}

// offset is relative to the folder table. The record's first field (4 bytes old, 8 bytes new) is
// not read here.
bool ReadFolderRecord(const ArchiveContext* c, uint64_t offset, FolderRecord* f) {
    const size_t bytes = FolderRecordBytes(c);
    uint64_t at;
    if (!Add(c->fields.folderTableOffset, offset, &at) ||
        !RangeInside(at, bytes, c->fields.tablesSize)) {
        return false;
    }
    const unsigned char* p = c->tables + at;
    if (c->oldFormat) {
        const uint32_t parent = Load32(p + 4);
        // The old format's all-ones parent is turned into kArchiveNone, so the root test is the
        // same for both formats.
        f->parent = parent == 0xFFFFFFFFu ? kArchiveNone : parent;
        f->fileCount = Load32(p + 8);
        f->firstFileOffset = Load32(p + 12);
    } else {
        f->parent = Load64(p + 8);
        f->fileCount = Load64(p + 16);
        f->firstFileOffset = Load64(p + 24);
    }
    return true;
}

// The offset of a folder's index-th record in the file table.
bool RecordOffset(const ArchiveContext* c, const FolderRecord& f, uint64_t index, uint64_t* out) {
    // The records are consecutive: with 64-byte records starting at 128, index 3 lies at 128 + 192
    // = 320. A product or sum that would wrap returns false.
    uint64_t step;
    if (__builtin_mul_overflow(index, static_cast<uint64_t>(FileRecordBytes(c)), &step)) return false;
    return Add(f.firstFileOffset, step, out);
}

// For a folder record, dataAddress holds the folder-table offset of its folder record;
// EnterSubfolder and WalkTree follow it.
bool IsFolder(const ArchiveFileRecord& r) { return (r.attributes & kArchiveFolderAttribute) != 0; }

// Compression exists only from version 2 on, and only for records that carry a stored size.
bool IsCompressed(const ArchiveContext* c, const ArchiveFileRecord& r) {
    return c->fields.version >= 2 && r.storedSize != kArchiveNone;
}

// The number of bytes the file takes up in the archive: the compressed block when there is one,
// otherwise the plain data.
uint64_t StoredBytes(const ArchiveContext* c, const ArchiveFileRecord& r) {
    return IsCompressed(c, r) ? r.storedSize : r.dataSize;
}

// ---------------------------------------------------------------- names

struct NameEntry {
    // A name entry in the tables holds a 2-byte unit count, a 2-byte parity, units × 4 bytes of
    // upper-cased, zero-padded search form, and then the name as stored, zero-terminated.
    uint32_t units;
    uint32_t parity;
    const unsigned char* search;  // units x 4 bytes
    const char* name;             // zero-terminated inside the tables
};

// Each step is bounds-checked before the next one is read. For example, units 3 gives a 12-byte
// search form, so the name starts at offset + 16.
bool ReadNameEntry(const ArchiveContext* c, uint64_t offset, NameEntry* e) {
    const uint64_t size = c->fields.tablesSize;
    if (!RangeInside(offset, 4, size)) return false;
    const unsigned char* p = c->tables + offset;
    e->units = Load16(p);
    e->parity = Load16(p + 2);
    const uint64_t searchBytes = static_cast<uint64_t>(e->units) * 4;
    // offset + 4 cannot wrap here, because the first check already placed offset at no more than
    // size - 4.
    if (!RangeInside(offset + 4, searchBytes, size)) return false;
    e->search = p + 4;
    const uint64_t nameAt = offset + 4 + searchBytes;
    if (nameAt >= size) return false;
    // The name must end before the tables do, so later string reads of e->name stay inside the
    // tables.
    if (memchr(c->tables + nameAt, 0, static_cast<size_t>(size - nameAt)) == nullptr) return false;
    e->name = reinterpret_cast<const char*>(c->tables + nameAt);
    return true;
}

// The padding of units × 4 bytes is at most n + 4 bytes, so bytes has room for it; the unused tail
// is zero so that it matches the table's padding.
struct NameKey {
    uint32_t units;
    uint32_t parity;
    unsigned char bytes[kMaxPath + 4];
};

// The search form of one path component of n bytes.
bool MakeNameKey(const char* text, size_t n, int charSet, NameKey* key) {
    // Also keeps units × 4 within bytes: n is at most kMaxPath - 1, so the key needs at most
    // kMaxPath + 3 bytes.
    if (n >= static_cast<size_t>(kMaxPath)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    memset(key->bytes, 0, sizeof(key->bytes));
    uint32_t sum = 0;
    for (size_t i = 0; i < n;) {
        // A lead byte in the last position has no trail byte inside the component, so it is
        // upper-cased like a single byte.
        if (IsLeadByte(p[i], charSet) && i + 1 < n) {
            key->bytes[i] = p[i];
            key->bytes[i + 1] = p[i + 1];
            sum += p[i] + p[i + 1];
            i += 2;
        } else {
            key->bytes[i] = UpperByte(p[i]);
            sum += key->bytes[i];
            i += 1;
        }
    }
    key->units = static_cast<uint32_t>(n / 4 + 1);
    key->parity = sum & 0xFFFFu;
    return true;
}

// The cheap fields are compared first; memcmp then covers the padding as well, so "AB" never
// matches "ABC".
bool NameMatches(const NameEntry& e, const NameKey& key) {
    return e.units == key.units && e.parity == key.parity &&
           memcmp(e.search, key.bytes, static_cast<size_t>(key.units) * 4) == 0;
}

// The first record of a folder, in table order, whose name matches: folders only or
// non-folders only.
bool ScanFolderFor(const ArchiveContext* c, uint64_t folderOffset, const NameKey& key,
                   bool wantFolder, ArchiveFileRecord* out) {
    FolderRecord f;
    if (!ReadFolderRecord(c, folderOffset, &f)) return false;
    // An unreadable record ends the folder: a damaged count cannot run past the tables.
    for (uint64_t i = 0; i < f.fileCount; ++i) {
        uint64_t at;
        ArchiveFileRecord r;
        NameEntry e;
        if (!RecordOffset(c, f, i, &at) || !ReadFileRecord(c, at, &r)) return false;
        // Files and subfolders share one record list, so a record of the other kind is skipped
        // before its name is read.
        if (IsFolder(r) != wantFolder) continue;
        // A record whose name does not read is skipped, not treated as the end of the folder, so
        // the remaining names can still be found.
        if (!ReadNameEntry(c, r.nameOffset, &e)) continue;
        if (NameMatches(e, key)) {
            *out = r;
            return true;
        }
    }
    return false;
}

// Name order of the index: unit count, parity, then the search form; the same order as the
// fields NameMatches compares, so equal keys lie together.
int CompareName(const ArchiveContext* c, const IndexEntry& e, uint32_t units, uint32_t parity,
                const unsigned char* search) {
    // The unit count comes first and follows from the name's length, so names whose lengths differ
    // by four or more bytes are ordered without touching the tables.
    if (e.units != units) return e.units < units ? -1 : 1;
    if (e.parity != parity) return e.parity < parity ? -1 : 1;
    return memcmp(c->tables + e.search, search, static_cast<size_t>(units) * 4);
}

// The folder's entries in the index, or null when it has none: an archive opened without one,
// or a folder reached only through a parent link that the opening walk never met.
const IndexedFolder* IndexedFolderAt(const ArchiveContext* c, uint64_t folderOffset) {
    // Binary search over the folders array, which BuildIndex sorted by offset; it returns null
    // when the index lacks this exact offset.
    const ArchiveIndex* x = c->index;
    if (x == nullptr) return nullptr;
    const IndexedFolder* const begin = x->folders;
    const IndexedFolder* const end = begin + x->folderCount;
    const IndexedFolder* f = std::lower_bound(
        begin, end, folderOffset,
        [](const IndexedFolder& a, uint64_t offset) { return a.offset < offset; });
    return f != end && f->offset == folderOffset ? f : nullptr;
}

// As ScanFolderFor, by bisection where the folder is indexed: among equal names the index keeps
// table order, so the first one found is the one the scan would find.
bool FindInFolder(const ArchiveContext* c, uint64_t folderOffset, const NameKey& key,
                  bool wantFolder, ArchiveFileRecord* out) {
    const IndexedFolder* f = IndexedFolderAt(c, folderOffset);
    // Folders that are not indexed fall back to a linear scan, so an archive without an index
    // still answers every lookup.
    if (f == nullptr) return ScanFolderFor(c, folderOffset, key, wantFolder, out);
    // Files fill the first part of the folder's entries and folders the rest, so this picks the
    // sub-range for the kind being sought.
    const IndexEntry* first = c->index->entries + f->first + (wantFolder ? f->files : 0);
    const IndexEntry* const end = first + (wantFolder ? f->folders : f->files);
    size_t n = static_cast<size_t>(end - first);
    // A lower-bound bisection: when n reaches 0, first points at the first entry not less than the
    // key. For example, with 5 entries the first probe is at half = 2.
    while (n > 0) {
        const size_t half = n / 2;
        if (CompareName(c, first[half], key.units, key.parity, key.bytes) < 0) {
            first += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    // Either every entry is smaller than the key or the first entry that is not smaller differs
    // from it; in both cases the name is absent.
    if (first == end || CompareName(c, *first, key.units, key.parity, key.bytes) != 0) return false;
    return ReadFileRecord(c, first->record, out);
}

// Finds a separator (not a trail byte) in text[0..n); the position of the last one, or n.
size_t LastSeparator(const char* text, size_t n, int charSet, bool colonToo) {
    // Double-byte pairs are stepped over whole, so a trail byte equal to a slash or backslash is
    // never taken for a separator; colonToo also counts ':' for search patterns.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t last = n;
    for (size_t i = 0; i < n;) {
        if (IsLeadByte(p[i], charSet) && i + 1 < n) {
            i += 2;
            continue;
        }
        if (IsSeparator(p[i]) || (colonToo && p[i] == ':')) last = i;
        i += 1;
    }
    return last;
}

// Returns the first separator at or after from, or n when none is left; double-byte pairs are
// stepped over as in LastSeparator.
size_t NextSeparator(const char* text, size_t from, size_t n, int charSet) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = from;
    while (i < n && !IsSeparator(p[i])) i += (IsLeadByte(p[i], charSet) && i + 1 < n) ? 2 : 1;
    return i < n ? i : n;
}

// Looks only among folder records, then reads the target folder record so that *folder moves only
// onto a record that lies inside the tables; on any failure *folder keeps its value.
bool EnterSubfolder(const ArchiveContext* c, uint64_t* folder, const char* name, size_t n) {
    NameKey key;
    ArchiveFileRecord r;
    if (!MakeNameKey(name, n, c->charSet, &key)) return false;
    if (!FindInFolder(c, *folder, key, true, &r)) return false;
    FolderRecord check;
    if (!ReadFolderRecord(c, r.dataAddress, &check)) return false;
    *folder = r.dataAddress;
    return true;
}

// Moves *folder along path (n bytes), as ChangeArchiveFolder does.  On failure *folder is where
// the walk stopped.
bool WalkFolder(const ArchiveContext* c, const char* path, size_t n, uint64_t* folder) {
    const int charSet = c->charSet;
    // "." and ".." are special only when they are the whole path; inside a path of several parts
    // they are looked up as ordinary folder names.
    if (n == 1 && path[0] == '.') return true;
    // A lone slash or backslash moves to the root folder, whose record is at offset 0.
    if (n == 1 && IsSeparator(static_cast<unsigned char>(path[0]))) {
        *folder = 0;
        return true;
    }
    // Moves to the parent, but only after the parent's record reads; at the root (parent
    // kArchiveNone) this fails and leaves *folder unchanged.
    if (n == 2 && path[0] == '.' && path[1] == '.') {
        FolderRecord f, parent;
        if (!ReadFolderRecord(c, *folder, &f) || f.parent == kArchiveNone ||
            !ReadFolderRecord(c, f.parent, &parent)) {
            return false;
        }
        *folder = f.parent;
        return true;
    }
    // A single name without any separator enters one subfolder of the current folder.
    if (NextSeparator(path, 0, n, charSet) == n) return EnterSubfolder(c, folder, path, n);

    size_t i = 0;
    // A leading separator makes the rest of the path start from the root.
    if (IsSeparator(static_cast<unsigned char>(path[0]))) {
        *folder = 0;
        i = 1;
    }
    while (i < n) {
        const size_t end = NextSeparator(path, i, n, charSet);
        if (!EnterSubfolder(c, folder, path + i, end - i)) return false;
        // For "a\b" (n 3): the first component ends at 1, "a" is entered and i becomes 2; the
        // second ends at 3, "b" is entered and i becomes 3. A trailing separator ends the loop the
        // same way.
        i = end < n ? end + 1 : n;
    }
    return true;
}

// The non-folder record at path, from the current folder; the current folder is not changed.
bool LookupFile(const ArchiveContext* c, const char* path, ArchiveFileRecord* out) {
    // The path splits at its last separator: "img\a.png" walks "img\" (cut 3, four bytes with the
    // separator) from the current folder, then looks up "a.png" among that folder's files.
    if (path == nullptr) return false;
    const size_t n = strlen(path);
    if (n == 0 || n >= static_cast<size_t>(kMaxPath)) return false;
    uint64_t folder = c->currentFolder;
    const size_t cut = LastSeparator(path, n, c->charSet, false);
    size_t nameAt = 0;
    if (cut < n) {
        // Passing cut + 1 bytes keeps the separator, so "\x" walks the single "\", which
        // WalkFolder turns into the root.
        if (!WalkFolder(c, path, cut + 1, &folder)) return false;
        nameAt = cut + 1;
    }
    // A path that ends in a separator, such as "dir\", leaves no file name.
    if (nameAt >= n) return false;  // the path names a folder
    NameKey key;
    if (!MakeNameKey(path + nameAt, n - nameAt, c->charSet, &key)) return false;
    return FindInFolder(c, folder, key, false, out);
}

// ---------------------------------------------------------------- the folder tree

// A walk over every record, folder by folder from the root, in table order.  The visit count is
// bounded by the number of records the tables can hold, so crossed folder links end.  The check
// pass reads every name and folder link and places every file's stored bytes inside the
// archive (and, for images keyed file by file, outside the tables block, which stays decoded
// while the files are keyed in place); the keying pass keys the stored bytes of every file.
enum TableProblem { ProblemNone, ProblemTables, ProblemData };

// budget counts the records still allowed to be visited; problem records why the walk stopped, and
// ProblemNone means it finished.
struct TreeWalk {
    ArchiveContext* context;
    uint64_t budget;
    bool checking;
    TableProblem problem;
};

// The stored bytes must lie inside the image; a compressed block must hold its head and claim no
// more decoded bytes than its tokens can produce, since OpenArchiveFile allocates dataSize bytes
// for the decoded data.
bool CheckStoredPlace(const ArchiveContext* c, const ArchiveFileRecord& r) {
    uint64_t start;
    const uint64_t bytes = StoredBytes(c, r);
    if (!Add(c->fields.dataOffset, r.dataAddress, &start) || !RangeInside(start, bytes, c->imageSize)) {
        return false;
    }
    if (IsCompressed(c, r) && (r.storedSize < kBlockHeadBytes ||
                               r.dataSize > MaxDecodedSize(r.storedSize - kBlockHeadBytes))) {
        return false;
    }
    if (c->memoryImage && c->fields.version >= 5) {
        const uint64_t tablesStart = c->fields.tablesOffset;
        const uint64_t tablesEnd = tablesStart + c->fields.tablesSize;
        // A half-open overlap test between [start, start + bytes) and [tablesStart, tablesEnd);
        // keying a file that overlapped the tables would change bytes of the decoded tables.
        if (start < tablesEnd && tablesStart < start + bytes) return false;
    }
    return true;
}

// Recurses one level per subfolder and charges one unit of budget per record; the first failure
// sets problem and unwinds the whole walk.
bool WalkTree(TreeWalk* w, uint64_t folderOffset, int depth) {
    const ArchiveContext* c = w->context;
    FolderRecord f;
    if (depth > kMaxFolderDepth || !ReadFolderRecord(c, folderOffset, &f)) {
        w->problem = ProblemTables;
        return false;
    }
    for (uint64_t i = 0; i < f.fileCount; ++i) {
        uint64_t at;
        ArchiveFileRecord r;
        NameEntry e;
        if (w->budget == 0 || !RecordOffset(c, f, i, &at) || !ReadFileRecord(c, at, &r) ||
            (w->checking && !ReadNameEntry(c, r.nameOffset, &e))) {
            w->problem = ProblemTables;
            return false;
        }
        w->budget -= 1;
        if (IsFolder(r)) {
            if (!WalkTree(w, r.dataAddress, depth + 1)) return false;
        } else if (w->checking) {
            if (!CheckStoredPlace(c, r)) {
                w->problem = ProblemData;
                return false;
            }
        } else if (r.dataSize != 0) {
            // The keying pass runs only after a successful check, which placed this range inside
            // the image.
            const uint64_t start = c->fields.dataOffset + r.dataAddress;
            // The key phase for each file starts at its decoded size, the same position
            // OpenArchiveFile and ArchiveFileRead use for version 5 and later, so bytes decoded
            // here read the same as bytes read from a file.
            ApplyArchiveKey(w->context->image + start, StoredBytes(c, r), r.dataSize, &c->key);
        }
    }
    return true;
}

TableProblem CheckTree(ArchiveContext* c) {
    // The budget is one more than the number of file records the tables can hold: 6400 table bytes
    // with 64-byte records allow 101 visits.
    TreeWalk w{c, c->fields.tablesSize / FileRecordBytes(c) + 1, true, ProblemNone};
    // The result is ignored because problem already carries the outcome.
    WalkTree(&w, 0, 0);
    return w.problem;
}

// Keys every file's stored bytes in the image (after a successful check).
void KeyImageFiles(ArchiveContext* c) {
    // Same budget as the check, so this walk visits the same records that the check passed.
    TreeWalk w{c, c->fields.tablesSize / FileRecordBytes(c) + 1, false, ProblemNone};
    WalkTree(&w, 0, 0);
}

// Visits every folder reachable from folderOffset (a shared one as often as it is linked) and
// puts its offset at out[*count] when out is given.  At most limit visits; false past them or
// when a record does not read.
bool ListFolders(const ArchiveContext* c, uint64_t folderOffset, int depth, uint64_t* out,
                 uint64_t* count, uint64_t limit) {
    // Called twice by BuildIndex: first with out null to count the visits, then with an array of
    // that size to collect the offsets.
    FolderRecord f;
    if (depth > kMaxFolderDepth || *count >= limit || !ReadFolderRecord(c, folderOffset, &f)) {
        return false;
    }
    // A folder that is linked from two places is recorded once per link; BuildIndex removes the
    // duplicates afterwards.
    if (out != nullptr) out[*count] = folderOffset;
    *count += 1;
    for (uint64_t i = 0; i < f.fileCount; ++i) {
        uint64_t at;
        ArchiveFileRecord r;
        if (!RecordOffset(c, f, i, &at) || !ReadFileRecord(c, at, &r)) return false;
        if (IsFolder(r) && !ListFolders(c, r.dataAddress, depth + 1, out, count, limit)) return false;
    }
    return true;
}

// Fills an index for the folders at offsets (sorted, distinct).  The check at opening read every
// record and name met here; false if one does not read all the same.
bool FillIndex(const ArchiveContext* c, const uint64_t* offsets, uint64_t count, ArchiveIndex* x) {
    // The two arrays start right after the header in the block BuildIndex sized for count folders
    // and every entry of them.
    x->folderCount = count;
    x->folders = reinterpret_cast<IndexedFolder*>(x + 1);
    x->entries = reinterpret_cast<IndexEntry*>(x->folders + count);
    uint32_t next = 0;
    for (uint64_t k = 0; k < count; ++k) {
        IndexedFolder& d = x->folders[k];
        FolderRecord f;
        if (!ReadFolderRecord(c, offsets[k], &f)) return false;
        d.offset = offsets[k];
        d.first = next;
        // Two passes over the records: files first, then folders, each in table order.
        for (int folders = 0; folders < 2; ++folders) {
            IndexEntry* const begin = x->entries + next;
            for (uint64_t i = 0; i < f.fileCount; ++i) {
                uint64_t at;
                ArchiveFileRecord r;
                NameEntry e;
                if (!RecordOffset(c, f, i, &at) || !ReadFileRecord(c, at, &r) ||
                    !ReadNameEntry(c, r.nameOffset, &e)) {
                    return false;
                }
                // Each pass reads every record again and skips those of the other kind, so files
                // and folders each stay in table order before sorting.
                if (IsFolder(r) != (folders == 1)) continue;
                // The offsets fit in 32 bits because BuildIndex gives up on tables larger than
                // 0xFFFFFFFF bytes.
                x->entries[next++] = IndexEntry{static_cast<uint32_t>(at),
                                                static_cast<uint32_t>(e.search - c->tables),
                                                static_cast<uint16_t>(e.units),
                                                static_cast<uint16_t>(e.parity)};
            }
            // Equal names are ordered by record offset, which is table order within a folder, so
            // the bisection in FindInFolder finds the same record that ScanFolderFor would.
            std::sort(begin, x->entries + next, [c](const IndexEntry& a, const IndexEntry& b) {
                const int order = CompareName(c, a, b.units, b.parity, c->tables + b.search);
                return order != 0 ? order < 0 : a.record < b.record;
            });
            (folders == 0 ? d.files : d.folders) = static_cast<uint32_t>(x->entries + next - begin);
        }
    }
    return true;
}

// Builds the lookup index of a checked archive.  Without memory for it (or for tables it cannot
// describe) the archive stays without one and lookups scan.
void BuildIndex(ArchiveContext* c) {
    // The same visit limit as the opening check, so the counting pass cannot run longer than the
    // check did.
    const uint64_t limit = c->fields.tablesSize / FileRecordBytes(c) + 1;
    uint64_t visits = 0;
    // Offsets stored in an IndexEntry are 32-bit, so larger tables are never indexed; the first
    // ListFolders only counts visits.
    if (c->fields.tablesSize > 0xFFFFFFFFu || !ListFolders(c, 0, 0, nullptr, &visits, limit)) return;
    uint64_t* offsets = static_cast<uint64_t*>(KV_ALLOC(static_cast<size_t>(visits) * sizeof(uint64_t)));
    if (offsets == nullptr) return;
    uint64_t count = 0;
    // The same walk with the same limit, so it fills exactly `visits` offsets.
    ListFolders(c, 0, 0, offsets, &count, visits);
    // A folder reached by two links appears twice; sorting and removing duplicates gives the
    // distinct, ascending offsets that IndexedFolderAt bisects.
    std::sort(offsets, offsets + count);
    count = static_cast<uint64_t>(std::unique(offsets, offsets + count) - offsets);

    uint64_t entries = 0;
    for (uint64_t k = 0; k < count; ++k) {
        FolderRecord f;
        // The walk's visits bound the sum: no overflow.
        if (ReadFolderRecord(c, offsets[k], &f)) entries += f.fileCount;
    }
    const size_t bytes = sizeof(ArchiveIndex) + static_cast<size_t>(count) * sizeof(IndexedFolder) +
                         static_cast<size_t>(entries) * sizeof(IndexEntry);
    // An entry count above 0xFFFFFFFF does not fit the 32-bit positions in IndexedFolder, so such
    // an archive gets no index.
    auto* x = entries <= 0xFFFFFFFFu ? static_cast<ArchiveIndex*>(KV_ALLOC(bytes)) : nullptr;
    // A failed fill frees the block; c->index is then null and every lookup scans.
    if (x != nullptr && !FillIndex(c, offsets, count, x)) {
        KV_FREE(x);
        x = nullptr;
    }
    KV_FREE(offsets);
    c->index = x;
}

// ProblemData logs the message about a file whose data is misplaced; every other problem logs the
// one about damaged tables.
void LogTableProblem(TableProblem problem, const char* label) {
    if (problem == ProblemData) {
        LogWriteFormat("アーカイブファイル %s にデータの位置が不正なファイルがあります", label);
    } else {
        LogWriteFormat("アーカイブファイル %s のテーブルが壊れています", label);
    }
}

// ---------------------------------------------------------------- opening

void ParseHeader(ArchiveContext* c) {
    const unsigned char* h = c->header;
    ArchiveHeader& f = c->fields;
    f.version = Load16(h + 2);
    if (f.version >= 6) {
        f.tablesSize = Load32(h + 4);
        f.dataOffset = Load64(h + 8);
        f.tablesOffset = Load64(h + 16);
        f.fileTableOffset = Load64(h + 24);
        f.folderTableOffset = Load64(h + 32);
        f.codePage = Load64(h + 40);
        c->oldFormat = 0;
    } else {
        f.tablesSize = Load32(h + 4);
        f.dataOffset = Load32(h + 8);
        f.tablesOffset = Load32(h + 12);
        f.fileTableOffset = Load32(h + 16);
        f.folderTableOffset = Load32(h + 20);
        f.codePage = f.version >= 4 ? Load32(h + 24) : 0;
        c->oldFormat = 1;
    }
    // The character set decides which bytes count as lead bytes in every name, path and pattern
    // test.
    c->charSet = ArchiveCharSetOfCodePage(f.codePage);
}

// The tables must lie inside the archive and hold the root folder's record.
bool CheckTablesPlace(const ArchiveContext* c, uint64_t archiveSize) {
    // fileTableOffset may equal tablesSize (an empty file table), but the root folder record at
    // folderTableOffset must fit completely.
    const ArchiveHeader& f = c->fields;
    return f.tablesSize > 0 && RangeInside(f.tablesOffset, f.tablesSize, archiveSize) &&
           f.fileTableOffset <= f.tablesSize &&
           RangeInside(f.folderTableOffset, FolderRecordBytes(c), f.tablesSize);
}

bool HasMagic(const unsigned char* p) { return p[0] == 'K' && p[1] == 'V'; }

// Old headers are 24 bytes, and from version 4 on there are 4 more bytes holding the code page.
size_t OldHeaderBytes(uint32_t version) { return version >= 4 ? 28 : 24; }

}  // namespace

// ---------------------------------------------------------------- key and compression

void MakeArchiveKey(const char* keyString, ArchiveKey* out) {
    // The key string repeats over the key's positions: "ab" gives a, b, a, b and so on. A null or
    // empty string gives every position the default value, and each position is then transformed
    // by its kKeySteps entry.
    unsigned char raw[kArchiveKeyBytes];
    const size_t n = keyString != nullptr ? strlen(keyString) : 0;
    for (int i = 0; i < kArchiveKeyBytes; ++i) {
        raw[i] = n == 0 ? static_cast<unsigned char>(g_DefaultKeyValue)
                        : static_cast<unsigned char>(keyString[static_cast<size_t>(i) % n]);
    }
    for (int i = 0; i < kArchiveKeyBytes; ++i) {
        const KeyStep& s = kKeySteps[i];
        unsigned char b = s.complement ? static_cast<unsigned char>(~raw[i]) : raw[i];
        out->bytes[i] = static_cast<unsigned char>(RotateLeft(b, s.rotate) ^ s.mask);
    }
}

// Uses neither the key string nor kKeySteps: every key byte is the alternative value.
void MakeAlternativeArchiveKey(ArchiveKey* out) {
    memset(out->bytes, g_AlternativeKeyValue, sizeof(out->bytes));
}

// XOR with key[(position + i) % kArchiveKeyBytes] for byte i, so a second call with the same
// position undoes the first. Because 24 is twice the 12-byte key, the same three words fit every
// 24-byte step; with position 13 the phase is 1.
void ApplyArchiveKey(void* bytes, uint64_t length, uint64_t position, const ArchiveKey* key) {
    unsigned char* p = static_cast<unsigned char*>(bytes);
    // 24 bytes of the key from the range's phase: three 8-byte words per step.
    unsigned char pattern[24];
    const size_t phase = static_cast<size_t>(position % kArchiveKeyBytes);
    for (size_t i = 0; i < sizeof(pattern); ++i) pattern[i] = key->bytes[(phase + i) % kArchiveKeyBytes];
    uint64_t w0, w1, w2;
    memcpy(&w0, pattern, 8);
    memcpy(&w1, pattern + 8, 8);
    memcpy(&w2, pattern + 16, 8);
    uint64_t i = 0;
    for (; length - i >= 24; i += 24) {
        uint64_t a, b, c;
        memcpy(&a, p + i, 8);
        memcpy(&b, p + i + 8, 8);
        memcpy(&c, p + i + 16, 8);
        a ^= w0;
        b ^= w1;
        c ^= w2;
        memcpy(p + i, &a, 8);
        memcpy(p + i + 8, &b, 8);
        memcpy(p + i + 16, &c, 8);
    }
    // At most 23 bytes remain, so k stays within pattern, and the tail continues the same phase.
    for (size_t k = 0; i < length; ++i, ++k) p[i] ^= pattern[k];
}

// For example, 9 token bytes give (73755 + 2) / 3 = 24585, which is three densest tokens of 8195
// bytes each; the + 2 rounds up when the token bytes are not a multiple of 3.
uint64_t MaxDecodedSize(uint64_t tokenBytes) {
    // The densest token: escape, code, length extension -> kLongestMatch bytes from three.
    return (tokenBytes * kLongestMatch + 2) / 3;
}

// The return value is the decoded size, or -1 for a block that is damaged or does not fit
// destination. size counts the head too, and bytes in block past size are ignored.
int64_t DecodeArchiveBlock(const void* block, size_t blockBytes, void* destination,
                           size_t destinationBytes) {
    if (block == nullptr || blockBytes < kBlockHeadBytes) return -1;
    const unsigned char* b = static_cast<const unsigned char*>(block);
    const uint32_t decodedSize = Load32(b);
    const uint32_t size = Load32(b + 4);
    const unsigned char escape = b[8];
    // With no destination, the size from the head is returned before any check, so a caller can
    // size a buffer first.
    if (destination == nullptr) return decodedSize;
    if (size < kBlockHeadBytes || size > blockBytes || decodedSize > destinationBytes ||
        decodedSize > MaxDecodedSize(size - kBlockHeadBytes)) {
        return -1;
    }

    const unsigned char* in = b + kBlockHeadBytes;
    const unsigned char* const inEnd = b + size;
    unsigned char* const start = static_cast<unsigned char*>(destination);
    unsigned char* out = start;
    unsigned char* const outEnd = start + decodedSize;
    size_t previousDistance = 0;
    while (in < inEnd) {
        // A run of literals up to the next escape code moves in one copy.
        const unsigned char* escapeAt =
            static_cast<const unsigned char*>(memchr(in, escape, static_cast<size_t>(inEnd - in)));
        const unsigned char* runEnd = escapeAt != nullptr ? escapeAt : inEnd;
        const size_t run = static_cast<size_t>(runEnd - in);
        if (run > static_cast<size_t>(outEnd - out)) return -1;
        memcpy(out, in, run);
        out += run;
        in = runEnd;
        if (in == inEnd) break;

        ++in;  // the escape code
        // An escape byte that is the last byte of the block has no code after it, so the block is
        // damaged.
        if (in == inEnd) return -1;
        const unsigned char code = *in++;
        // An escape byte followed by itself stands for one literal escape byte.
        if (code == escape) {
            if (out == outEnd) return -1;
            *out++ = escape;
            continue;
        }
        // Codes above the escape value move down by one, because that value itself means a
        // literal; m therefore covers 0..254. With escape 0x10, code 0x11 gives m 0x10.
        const unsigned m = code > escape ? code - 1u : code;
        // m's bits 3 and up give the length less 4, bit 2 adds an extension byte above those five
        // bits, and bits 0-1 give the distance width. For m 45 (101101 in binary): the length is
        // (extension << 5 | 5) + 4, and width 1 means two distance bytes follow.
        size_t length = (m >> 3) + 4;
        if ((m & 4) != 0) {
            if (in == inEnd) return -1;
            length = ((static_cast<size_t>(*in++) << 5) | (m >> 3)) + 4;
        }
        size_t distance;
        const unsigned width = m & 3;
        if (width == 3) {
            // Width 3 reuses the previous distance plus one without any bytes; as the first match
            // of a block it gives distance 1, since previousDistance starts at 0.
            distance = previousDistance + 1;
        } else {
            // width + 1 distance bytes follow, little-endian, and the stored value is one less
            // than the distance.
            if (static_cast<size_t>(inEnd - in) < width + 1) return -1;
            size_t field = in[0];
            if (width >= 1) field |= static_cast<size_t>(in[1]) << 8;
            if (width >= 2) field |= static_cast<size_t>(in[2]) << 16;
            in += width + 1;
            distance = field + 1;
        }
        previousDistance = distance;
        const size_t room = static_cast<size_t>(outEnd - out);
        // A match may reach back no further than the start of the output and may not run past
        // decodedSize.
        if (distance > static_cast<size_t>(out - start) || length > room) return -1;
        const unsigned char* from = out - distance;
        if (distance >= 16 && length + 16 <= room) {
            // 16 bytes at a time, possibly past the match but never past the output: with a
            // distance of 16 or more every byte read was written before the step that reads it,
            // and whatever lands past the match is overwritten by the tokens that follow.
            unsigned char* to = out;
            const unsigned char* const toEnd = out + length;
            do {
                memcpy(to, from, 16);
                to += 16;
                from += 16;
            } while (to < toEnd);
        } else if (distance >= length) {
            // Source and destination do not overlap when the distance is at least the length, so
            // one memcpy suffices.
            memcpy(out, from, length);
        } else {
            // Overlapping: the copied run repeats with period `distance`; each step copies a
            // window whose shift from the source is a multiple of it, so nothing overlaps.
            size_t left = length;
            // For distance 3 and length 10 this copies 3 bytes, then 6 and then the last 1, always
            // from out - 3, so each copy's source ends before its destination begins.
            size_t chunk = distance;
            unsigned char* to = out;
            while (left > 0) {
                const size_t n = chunk < left ? chunk : left;
                memcpy(to, from, n);
                to += n;
                left -= n;
                chunk *= 2;
            }
        }
        out += length;
    }
    // The tokens must fill exactly decodedSize bytes; a short output is as damaged as an overflow.
    if (out != outEnd) return -1;
    return decodedSize;
}

// Code pages not listed here use CharSetDefault.
int ArchiveCharSetOfCodePage(uint64_t codePage) {
    switch (codePage) {
        case 932: return CharSetShiftJis;
        case 949: return CharSetHangul;
        case 950: return CharSetBig5;
        case 936: return CharSetGb2312;
        default: return CharSetDefault;
    }
}

// Bytes are compared exactly, so case-insensitive matching needs both sides upper-cased, as
// ArchiveFindFirst and NextMatch do. "*.PNG" matches "A.PNG": the star takes "A" and stops at the
// '.'.
int MatchWildcard(const char* name, const char* pattern, int charSet) {
    const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    for (;;) {
        if (*p == '\0') return *n == '\0' ? 1 : 0;
        if (StartsDoubleByte(p, charSet)) {
            if (n[0] != p[0] || n[1] != p[1]) return 0;
            n += 2;
            p += 2;
        } else if (*p == '?') {
            if (*n == '\0') return 0;
            ++n;
            ++p;
        } else if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return 1;
            // A star before more pattern takes at least one byte and then runs to the first
            // byte equal to the pattern's next one: no backtracking, and "*.*" needs a dot
            // after the first byte, so it does not match "." itself.
            if (*n == '\0') return 0;
            ++n;
            while (*n != '\0' && *n != *p) ++n;
            if (*n == '\0') return 0;
            ++n;
            ++p;
        } else {
            if (*n != *p) return 0;
            ++n;
            ++p;
        }
    }
}

int ArchiveDefaultKeyValue() { return g_DefaultKeyValue; }
int ArchiveAlternativeKeyValue() { return g_AlternativeKeyValue; }

// ---------------------------------------------------------------- archive contexts

int OpenArchiveFromFile(ArchiveContext* context, const char* path, const char* keyString) {
    if (context == nullptr || context->opened || path == nullptr) return -1;
    // The path is copied into context->path and must fit with its terminator.
    if (strlen(path) >= sizeof(context->path)) return -1;
    memset(context, 0, sizeof(*context));

    const StreamFunctions& plain = PlainStreamFunctions;
    const uintptr_t stream = plain.Open(path, 0, 1, 0);
    if (stream == 0) return -1;  // no archive here: the normal case, not logged
    StrCopyN(context->path, path, sizeof(context->path));
    MakeArchiveKey(keyString, &context->key);

    uint64_t archiveSize = 0;
    // If seeking to the end fails, archiveSize stays 0 and CheckTablesPlace then rejects every
    // table.
    if (plain.Seek(stream, 0, 2) == 0) archiveSize = static_cast<uint64_t>(plain.Tell(stream));
    plain.Seek(stream, 0, 0);

    unsigned char* h = context->header;
    bool ok = false;
    do {
        if (plain.Read(h, 1, 4, stream) != 4) {
            LogWriteFormat("アーカイブファイル %s のヘッダーを読み込めません", path);
            break;
        }
        // Only the keyed copy in the header buffer is tested, so the alternative key starts again
        // from the raw bytes read a second time.
        ApplyArchiveKey(h, 4, 0, &context->key);
        if (!HasMagic(h)) {
            MakeAlternativeArchiveKey(&context->key);
            plain.Seek(stream, 0, 0);
            if (plain.Read(h, 1, 4, stream) != 4) break;
            ApplyArchiveKey(h, 4, 0, &context->key);
            if (!HasMagic(h)) {
                LogWriteFormat("アーカイブファイル %s はアーカイブではないか、鍵が違います", path);
                break;
            }
        }
        const uint32_t version = Load16(h + 2);
        if (version > kArchiveVersionLatest) {
            LogWriteFormat("アーカイブファイル %s のバージョン %u には対応していません", path,
                           version);
            break;
        }
        // The version 6 header is 48 bytes and older ones are 24 or 28, so 44 or 20 or 24 bytes
        // remain after the first four.
        const size_t rest = version == 6 ? 44 : OldHeaderBytes(version) - 4;
        if (plain.Read(h + 4, 1, rest, stream) != rest) {
            LogWriteFormat("アーカイブファイル %s のヘッダーを読み込めません", path);
            break;
        }
        // Key position 4 continues the phase of the first four bytes, so the header decodes as one
        // range.
        ApplyArchiveKey(h + 4, rest, 4, &context->key);
        ParseHeader(context);
        // The tables are allocated and read whole, so their size must also fit size_t.
        if (!CheckTablesPlace(context, archiveSize) || context->fields.tablesSize > SIZE_MAX) {
            LogWriteFormat("アーカイブファイル %s のテーブルが壊れています", path);
            break;
        }
        const uint64_t tablesSize = context->fields.tablesSize;
        context->tables = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(tablesSize)));
        if (context->tables == nullptr) {
            LogWriteFormat("アーカイブファイル %s のテーブル用メモリの確保に失敗しました", path);
            break;
        }
        if (plain.Seek(stream, static_cast<int64_t>(context->fields.tablesOffset), 0) != 0 ||
            plain.Read(context->tables, 1, static_cast<size_t>(tablesSize), stream) != tablesSize) {
            LogWriteFormat("アーカイブファイル %s のテーブルを読み込めません", path);
            break;
        }
        // From version 5 the tables are keyed from phase 0; before that, their file offset is the
        // key position.
        ApplyArchiveKey(context->tables, tablesSize,
                        context->fields.version >= 5 ? 0 : context->fields.tablesOffset,
                        &context->key);
        // Set before CheckTree because CheckStoredPlace measures every file against imageSize.
        context->imageSize = archiveSize;
        const TableProblem problem = CheckTree(context);
        if (problem != ProblemNone) {
            LogTableProblem(problem, path);
            break;
        }
        BuildIndex(context);
        ok = true;
    } while (false);

    if (!ok) {
        plain.Close(stream);
        KV_FREE(context->tables);
        memset(context, 0, sizeof(*context));
        return -1;
    }
    context->stream = stream;
    context->imageSize = archiveSize;
    context->currentFolder = 0;
    context->opened = 1;
    return 0;
}

// The caller's image is decoded in place and stays decoded while the archive is open; CloseArchive
// keys it again. The image must outlive the context, because tables and image point into it.
int OpenArchiveFromMemory(ArchiveContext* context, void* image, uint64_t imageSize,
                          const char* keyString) {
    if (context == nullptr || context->opened) return -1;
    memset(context, 0, sizeof(*context));
    unsigned char* bytes = static_cast<unsigned char*>(image);
    if (bytes == nullptr || imageSize < 4) {
        LogWriteFormat("アーカイブファイル %s のヘッダーを読み込めません", kMemoryLabel);
        return -1;
    }
    ArchiveKey key;
    MakeArchiveKey(keyString, &key);
    unsigned char head[4];
    // The magic is tested on a copy, so a wrong key leaves the image untouched.
    memcpy(head, bytes, 4);
    ApplyArchiveKey(head, 4, 0, &key);
    if (!HasMagic(head)) {
        MakeAlternativeArchiveKey(&key);
        memcpy(head, bytes, 4);
        ApplyArchiveKey(head, 4, 0, &key);
        if (!HasMagic(head)) {
            LogWriteFormat("アーカイブファイル %s はアーカイブではないか、鍵が違います", kMemoryLabel);
            return -1;
        }
    }
    const uint32_t version = Load16(head + 2);
    if (version > kArchiveVersionLatest) {
        LogWriteFormat("アーカイブファイル %s のバージョン %u には対応していません", kMemoryLabel,
                       version);
        return -1;
    }
    // Every header byte copied below must lie inside the image.
    const size_t headerBytes = version == 6 ? 48 : OldHeaderBytes(version);
    if (imageSize < headerBytes) {
        LogWriteFormat("アーカイブファイル %s のヘッダーを読み込めません", kMemoryLabel);
        return -1;
    }
    context->key = key;
    context->image = bytes;
    context->imageSize = imageSize;
    context->memoryImage = 1;
    context->callerMemory = 1;
    StrCopyN(context->path, kMemoryLabel, sizeof(context->path));

    // Versions 0-4 key the whole image as one range; later ones the header, the tables and each
    // file separately.  The header is only ever decoded in a copy.
    const bool whole = version <= 4;
    // Versions 0-4 decode the whole image in place at once, the header included.
    if (whole) ApplyArchiveKey(bytes, imageSize, 0, &key);
    memcpy(context->header, bytes, headerBytes);
    if (!whole) ApplyArchiveKey(context->header, headerBytes, 0, &key);
    ParseHeader(context);

    bool tablesDecoded = false;
    bool ok = false;
    do {
        if (!CheckTablesPlace(context, imageSize)) {
            LogWriteFormat("アーカイブファイル %s のテーブルが壊れています", kMemoryLabel);
            break;
        }
        // The tables are used where they lie in the image and are not copied; for versions 5 and
        // later they are decoded in place.
        context->tables = bytes + context->fields.tablesOffset;
        if (!whole) {
            ApplyArchiveKey(context->tables, context->fields.tablesSize, 0, &key);
            tablesDecoded = true;
        }
        const TableProblem problem = CheckTree(context);
        if (problem != ProblemNone) {
            LogTableProblem(problem, kMemoryLabel);
            break;
        }
        BuildIndex(context);
        ok = true;
    } while (false);

    if (!ok) {
        // The caller's image goes back as it came.
        if (whole) ApplyArchiveKey(bytes, imageSize, 0, &key);
        if (tablesDecoded) ApplyArchiveKey(context->tables, context->fields.tablesSize, 0, &key);
        memset(context, 0, sizeof(*context));
        return -1;
    }
    // After a successful check, every file's stored bytes are decoded in place; the check has kept
    // them off the decoded tables.
    if (!whole) KeyImageFiles(context);
    context->currentFolder = 0;
    context->opened = 1;
    return 0;
}

// A file archive closes its stream and frees its tables. A memory image is keyed again: whole for
// versions 4 and below, otherwise the files and then the tables, the reverse of opening.
int CloseArchive(ArchiveContext* context) {
    if (context == nullptr || !context->opened) return 0;
    if (!context->memoryImage) {
        PlainStreamFunctions.Close(context->stream);
        KV_FREE(context->tables);
    } else if (context->fields.version <= 4) {
        ApplyArchiveKey(context->image, context->imageSize, 0, &context->key);
    } else {
        KeyImageFiles(context);
        ApplyArchiveKey(context->tables, context->fields.tablesSize, 0, &context->key);
    }
    KV_FREE(context->index);
    memset(context, 0, sizeof(*context));
    return 0;
}

// The path is resolved from the current folder; a missing file returns -1 without a log line.
int FindArchiveFileRecord(ArchiveContext* context, const char* path, ArchiveFileRecord* out) {
    if (context == nullptr || !context->opened) return -1;
    ArchiveFileRecord r;
    if (!LookupFile(context, path, &r)) return -1;
    if (out != nullptr) *out = r;
    return 0;
}

// offset is the stored bytes' absolute position in the archive; size is the decoded size, which
// differs from the stored bytes for a compressed file.
int FindArchiveFileData(ArchiveContext* context, const char* path, uint64_t* offset,
                        uint64_t* size) {
    ArchiveFileRecord r;
    if (FindArchiveFileRecord(context, path, &r) != 0) return -1;
    uint64_t start;
    if (!Add(context->fields.dataOffset, r.dataAddress, &start) ||
        !RangeInside(start, StoredBytes(context, r), context->imageSize)) {
        LogWriteFormat("アーカイブ %s 内のファイル %s のデータの位置が不正です", context->path, path);
        return -1;
    }
    if (offset != nullptr) *offset = start;
    if (size != nullptr) *size = r.dataSize;
    return 0;
}

// Null for archives opened from a file, which keep no image.
unsigned char* ArchiveImage(ArchiveContext* context) {
    return context != nullptr && context->memoryImage ? context->image : nullptr;
}

int ChangeArchiveFolder(ArchiveContext* context, const char* path) {
    if (context == nullptr || !context->opened || path == nullptr) return -1;
    const size_t n = strlen(path);
    if (n == 0 || n >= static_cast<size_t>(kMaxPath)) return -1;
    // An empty path, or one of kMaxPath bytes or more, returns -1 before any walk.
    return WalkFolder(context, path, n, &context->currentFolder) ? 0 : -1;
}

// ---------------------------------------------------------------- files inside an archive

namespace {

// pendingKeyPosition was set in OpenArchiveFile: the decoded size for version 5 and later, and the
// absolute start in the archive before that.
void KeyStoredBlock(ArchiveFileStream* s) {
    ApplyArchiveKey(s->stored, s->record.storedSize, s->pendingKeyPosition, &s->context->key);
}

// Decodes the keyed stored block into the decoded data and frees the block.
bool FinishLoad(ArchiveFileStream* s, const char* innerPath) {
    const int64_t n = DecodeArchiveBlock(s->stored, static_cast<size_t>(s->record.storedSize),
                                         s->decoded, static_cast<size_t>(s->record.dataSize));
    KV_FREE(s->stored);
    s->stored = nullptr;
    if (n < 0 || static_cast<uint64_t>(n) != s->record.dataSize) {
        LogWriteFormat("アーカイブ %s 内のファイル %s の圧縮データが壊れています",
                       s->context->path, innerPath != nullptr ? innerPath : "");
        return false;
    }
    return true;
}

// Polls every millisecond until the platform stream finishes and ArchiveFileIdleCheck has keyed
// the bytes, so every operation below sees completed data.
void FinishPending(ArchiveFileStream* s) {
    while (s->pending != 0 && ArchiveFileIdleCheck(s) == 0) PlatformSleep(1);
}

}  // namespace

// Every open file gets its own stream on the archive path and is only possible for file archives.
// A compressed file is read and decoded whole here; an uncompressed one is read range by range in
// ArchiveFileRead.
int OpenArchiveFile(ArchiveFileStream* s, ArchiveContext* context, const char* innerPath,
                    int noWait) {
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(*s));
    s->noWait = noWait;
    if (context == nullptr || !context->opened || context->memoryImage) return -1;
    s->context = context;

    const StreamFunctions& plain = PlainStreamFunctions;
    s->stream = plain.Open(context->path, 0, 1, 0);
    if (s->stream == 0) return -1;
    if (!LookupFile(context, innerPath, &s->record)) {  // a missing file is not logged
        plain.Close(s->stream);
        memset(s, 0, sizeof(*s));
        return -1;
    }

    const ArchiveFileRecord& r = s->record;
    const bool compressed = IsCompressed(context, r);
    uint64_t start;
    if (!Add(context->fields.dataOffset, r.dataAddress, &start) ||
        !RangeInside(start, StoredBytes(context, r), context->imageSize) ||
        (compressed && (r.storedSize < kBlockHeadBytes ||
                        r.dataSize > MaxDecodedSize(r.storedSize - kBlockHeadBytes) ||
                        r.dataSize > SIZE_MAX || r.storedSize > SIZE_MAX))) {
        LogWriteFormat("アーカイブ %s 内のファイル %s のデータの位置が不正です", context->path,
                       innerPath);
        plain.Close(s->stream);
        memset(s, 0, sizeof(*s));
        return -1;
    }
    if (!compressed) return 0;

    // dataSize 0 still allocates one byte, so decoded is not null and ArchiveFileRead copies from
    // memory instead of reading the stream.
    s->decoded = static_cast<unsigned char*>(KV_ALLOC(r.dataSize > 0 ? static_cast<size_t>(r.dataSize) : 1));
    s->stored = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(r.storedSize)));
    bool ok = s->decoded != nullptr && s->stored != nullptr;
    if (!ok) {
        LogWriteFormat("アーカイブ %s 内のファイル %s を読み込むメモリの確保に失敗しました",
                       context->path, innerPath);
    } else {
        s->pendingKeyPosition = context->fields.version >= 5 ? r.dataSize : start;
        const size_t want = static_cast<size_t>(r.storedSize);
        ok = plain.Seek(s->stream, static_cast<int64_t>(start), 0) == 0 &&
             plain.Read(s->stored, 1, want, s->stream) == want;
        if (!ok) {
            LogWriteFormat("アーカイブ %s 内のファイル %s を読み込めません", context->path,
                           innerPath);
        } else if (noWait) {
            s->pending = 1;
            return 0;
        } else {
            KeyStoredBlock(s);
            ok = FinishLoad(s, innerPath);
        }
    }
    if (!ok) {
        KV_FREE(s->decoded);
        KV_FREE(s->stored);
        plain.Close(s->stream);
        memset(s, 0, sizeof(*s));
        return -1;
    }
    return 0;
}

// Returns 1 when nothing is pending and 0 while the stream is busy. pending 1 means the whole
// compressed block is awaited; pending 2 means a range read into the caller's buffer, which must
// stay valid until this returns 1.
int ArchiveFileIdleCheck(ArchiveFileStream* s) {
    if (!s->noWait || s->pending == 0) return 1;
    if (PlainStreamFunctions.IdleCheck(s->stream) == 0) return 0;
    if (s->pending == 1) {
        KeyStoredBlock(s);
        if (!FinishLoad(s, nullptr)) {
            // Nothing valid to read: the file reads as empty from here on.
            KV_FREE(s->decoded);
            s->decoded = nullptr;
            s->record.dataSize = 0;
            s->record.storedSize = kArchiveNone;
            s->position = 0;
        }
    } else {
        ApplyArchiveKey(s->pendingDestination, s->pendingLength, s->pendingKeyPosition,
                        &s->context->key);
    }
    s->pending = 0;
    return 1;
}

size_t ArchiveFileRead(ArchiveFileStream* s, void* destination, size_t bytes) {
    FinishPending(s);
    if (s->eof) return 0;
    const uint64_t size = s->record.dataSize;
    // A read at or past the end sets eof, which ArchiveFileEof reports and any seek clears.
    if (s->position >= size) {
        s->eof = 1;
        return 0;
    }
    const uint64_t left = size - s->position;
    size_t n = bytes < left ? bytes : static_cast<size_t>(left);
    if (s->decoded != nullptr) {
        memcpy(destination, s->decoded + s->position, n);
    } else if (n > 0) {
        const StreamFunctions& plain = PlainStreamFunctions;
        const uint64_t at = s->context->fields.dataOffset + s->record.dataAddress + s->position;
        if (static_cast<uint64_t>(plain.Tell(s->stream)) != at) {
            // Sequential reads leave the stream where the last one ended, so the seek happens only
            // after ArchiveFileSeek moves.
            plain.Seek(s->stream, static_cast<int64_t>(at), 0);
        }
        // The range was checked at opening; an archive cut short since delivers what is left.
        n = plain.Read(destination, 1, n, s->stream);
        // For version 5 and later the file's byte k is keyed at phase dataSize + k, matching
        // KeyImageFiles; before that the key position is the absolute offset in the archive.
        const uint64_t keyPosition = s->context->fields.version >= 5 ? size + s->position : at;
        if (s->noWait) {
            s->pending = 2;
            s->pendingDestination = static_cast<unsigned char*>(destination);
            s->pendingLength = n;
            s->pendingKeyPosition = keyPosition;
        } else {
            ApplyArchiveKey(destination, n, keyPosition, &s->context->key);
        }
    }
    // Advances by the bytes actually read, which can be fewer than were asked for.
    s->position += n;
    s->eof = 0;
    return n;
}

int ArchiveFileSeek(ArchiveFileStream* s, int64_t offset, int origin) {
    FinishPending(s);
    const int64_t size = static_cast<int64_t>(s->record.dataSize);
    int64_t base = origin == 1 ? static_cast<int64_t>(s->position) : origin == 2 ? size : 0;
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : size;
    if (target < 0) target = 0;
    if (target > size) target = size;
    s->position = static_cast<uint64_t>(target);
    s->eof = 0;
    return 0;
}

int64_t ArchiveFileTell(ArchiveFileStream* s) {
    FinishPending(s);
    return static_cast<int64_t>(s->position);
}

int ArchiveFileEof(ArchiveFileStream* s) {
    FinishPending(s);
    // -1 only after a read found no bytes left; reaching the end exactly does not set it yet.
    return s->eof ? -1 : 0;
}

int ArchiveFileClose(ArchiveFileStream* s) {
    FinishPending(s);
    KV_FREE(s->decoded);
    KV_FREE(s->stored);
    if (s->stream != 0) PlainStreamFunctions.Close(s->stream);
    memset(s, 0, sizeof(*s));
    return 0;
}

// ---------------------------------------------------------------- searches

struct ArchiveFind {
    ArchiveContext* context;
    // Only the name part of the pattern, with its single-byte letters upper-cased by
    // ArchiveFindFirst.
    char pattern[256];
    uint64_t folder;
    uint64_t index;  // 0 ".", then ".." outside the root, then the folder's records
};

namespace {

// Entries "." and ".." are reported as folders with zero size and zero times.
void FillDotInfo(const char* name, FileInfo* info) {
    if (info == nullptr) return;
    memset(info, 0, sizeof(*info));
    StrCopy(info->name, name);
    info->directory = 1;
}

// Tests entries from find->index on; 0 with the first match reported, -1 at the end.
int NextMatch(ArchiveFind* find, FileInfo* info) {
    // The root lists only "." and other folders list "." and ".."; for a non-root folder with
    // three records, index 0 is ".", 1 is "..", 2 to 4 are the records and 5 ends the search.
    const ArchiveContext* c = find->context;
    const bool root = find->folder == 0;
    const uint64_t dots = root ? 1 : 2;
    FolderRecord f;
    if (!ReadFolderRecord(c, find->folder, &f)) return -1;
    for (;;) {
        const uint64_t i = find->index;
        if (i < dots) {
            find->index += 1;
            const char* name = i == 0 ? "." : "..";
            if (MatchWildcard(name, find->pattern, c->charSet)) {
                FillDotInfo(name, info);
                return 0;
            }
            continue;
        }
        if (i - dots >= f.fileCount) return -1;
        uint64_t at;
        ArchiveFileRecord r;
        NameEntry e;
        if (!RecordOffset(c, f, i - dots, &at) || !ReadFileRecord(c, at, &r)) return -1;
        find->index += 1;
        // The index has already moved past this record, so a name that does not read is skipped
        // for good.
        if (!ReadNameEntry(c, r.nameOffset, &e)) continue;
        char upper[kMaxPath];
        const size_t searchBytes = static_cast<size_t>(e.units) * 4;
        // The match runs on the search form, which is upper-cased and zero-padded, so single-byte
        // letters match regardless of case; strnlen stops at the padding.
        const size_t n = strnlen(reinterpret_cast<const char*>(e.search),
                                 searchBytes < sizeof(upper) - 1 ? searchBytes : sizeof(upper) - 1);
        memcpy(upper, e.search, n);
        upper[n] = '\0';
        if (!MatchWildcard(upper, find->pattern, c->charSet)) continue;
        if (info != nullptr) {
            memset(info, 0, sizeof(*info));
            // The name reported is the stored one, with its original case.
            StrCopyN(info->name, e.name, sizeof(info->name));
            info->directory = IsFolder(r) ? 1 : 0;
            info->size = r.dataSize;
            PlatformFileTimeToLocal(r.creationTime, &info->creationTime);
            PlatformFileTimeToLocal(r.lastWriteTime, &info->lastWriteTime);
        }
        return 0;
    }
}

}  // namespace

// Returns null both on bad arguments and when nothing matches, so a null result does not tell the
// two apart. The pattern must be shorter than 256 bytes.
ArchiveFind* ArchiveFindFirst(ArchiveContext* context, const char* pattern, FileInfo* info) {
    if (context == nullptr || !context->opened || pattern == nullptr) return nullptr;
    const size_t n = strlen(pattern);
    if (n >= sizeof(ArchiveFind::pattern)) return nullptr;
    auto* find = static_cast<ArchiveFind*>(KV_ALLOC_ZEROED(sizeof(ArchiveFind)));
    if (find == nullptr) return nullptr;
    find->context = context;
    find->folder = context->currentFolder;

    // Colons count as separators here as well, so everything up to the last separator or colon is
    // walked as a folder path.
    const size_t cut = LastSeparator(pattern, n, context->charSet, true);
    const char* name = pattern;
    if (cut < n) {
        // The folder part keeps its separator, so "\x" searches the root.
        if (!WalkFolder(context, pattern, cut + 1, &find->folder)) {
            KV_FREE(find);
            return nullptr;
        }
        name = pattern + cut + 1;
    }
    StrCopyN(find->pattern, name, sizeof(find->pattern));
    // Upper-case single-byte letters, stepping over double-byte characters.
    unsigned char* p = reinterpret_cast<unsigned char*>(find->pattern);
    for (size_t i = 0; p[i] != '\0';) {
        if (StartsDoubleByte(p + i, context->charSet)) {
            i += 2;
        } else {
            p[i] = UpperByte(p[i]);
            i += 1;
        }
    }
    // The first match is found before the handle is returned, so a returned handle already holds
    // one result in info.
    if (NextMatch(find, info) != 0) {
        KV_FREE(find);
        return nullptr;
    }
    return find;
}

int ArchiveFindNext(ArchiveFind* find, FileInfo* info) {
    if (find == nullptr) return -1;
    return NextMatch(find, info);
}

// Frees only the search; the archive context it points to stays open.
void ArchiveFindClose(ArchiveFind* find) { KV_FREE(find); }

// ---------------------------------------------------------------- the archive table

namespace {

// The slot is found by path; useCount counts the holders of its index, and the slot is freed only
// by PurgeArchives at count 0.
struct ArchiveSlot {
    int useCount;
    ArchiveContext context;
    char path[256];
};

// Slots are separate allocations, so the context pointer ArchiveContextOf returns stays put while
// other slots come and go, until PurgeArchives frees that slot.
struct ArchiveTable {
    ArchiveSlot* slots[kArchiveSlotCount];
    int count;
    int ready;
    TracedLock lock;
};
ArchiveTable g_Archives;

}  // namespace

// Returns -1 if already ready; otherwise it sets up the table's lock and purges slots with no
// users.
int InitArchiveManager() {
    if (g_Archives.ready) return -1;
    InitTracedLock(OpenFileTableLock());
    g_Archives.ready = 1;
    PurgeArchives();
    return 0;
}

// Purges the slots with no users before the lock is deleted; returns -1 if the manager was never
// started.
int EndArchiveManager() {
    if (!g_Archives.ready) return -1;
    PurgeArchives();
    DeleteTracedLock(OpenFileTableLock());
    g_Archives.ready = 0;
    return 0;
}

int IsArchiveManagerReady() { return g_Archives.ready; }

TracedLock* OpenFileTableLock() { return &g_Archives.lock; }

// hint lets a caller that knows the slot skip the scan when its path still matches. Otherwise an
// open archive with the same path gains a user, and a new one is opened only when none matches.
// Returns the slot index, or -1.
int AcquireArchive(const char* path, int hint, const char* key) {
    if (path == nullptr || strlen(path) >= sizeof(ArchiveSlot::path)) return -1;
    if (hint >= 0 && hint < kArchiveSlotCount && g_Archives.slots[hint] != nullptr &&
        strcmp(g_Archives.slots[hint]->path, path) == 0) {
        g_Archives.slots[hint]->useCount += 1;
        return hint;
    }
    int empty = -1;
    for (int i = 0; i < kArchiveSlotCount; ++i) {
        ArchiveSlot* slot = g_Archives.slots[i];
        if (slot == nullptr) {
            if (empty < 0) empty = i;
        } else if (strcmp(slot->path, path) == 0) {
            slot->useCount += 1;
            return i;
        }
    }
    // A full table first purges unused archives; empty is then cleared, so the first free slot is
    // searched again below.
    if (g_Archives.count >= kArchiveSlotCount) {
        PurgeArchives();
        if (g_Archives.count >= kArchiveSlotCount) return -1;
        empty = -1;
    }
    if (empty < 0) {
        for (empty = 0; g_Archives.slots[empty] != nullptr; ++empty) {
        }
    }
    auto* slot = static_cast<ArchiveSlot*>(KV_ALLOC_ZEROED(sizeof(ArchiveSlot)));
    if (slot == nullptr) return -1;
    // A failed open frees the slot and leaves the table as it was; OpenArchiveFromFile has logged
    // why, except when no file exists.
    if (OpenArchiveFromFile(&slot->context, path, key) != 0) {
        KV_FREE(slot);
        return -1;
    }
    slot->useCount = 1;
    StrCopyN(slot->path, path, sizeof(slot->path));
    g_Archives.slots[empty] = slot;
    g_Archives.count += 1;
    return empty;
}

// Only lowers the use count: the archive stays open and cached, so acquiring the same path again
// reuses it until PurgeArchives closes it.
void ReleaseArchive(int index) {
    if (index < 0 || index >= kArchiveSlotCount || g_Archives.slots[index] == nullptr) return;
    if (g_Archives.slots[index]->useCount > 0) g_Archives.slots[index]->useCount -= 1;
}

// Closes and frees every slot whose use count is 0, whatever asked for the purge.
int PurgeArchives() {
    for (int i = 0; i < kArchiveSlotCount; ++i) {
        ArchiveSlot* slot = g_Archives.slots[i];
        if (slot == nullptr || slot->useCount > 0) continue;
        CloseArchive(&slot->context);
        KV_FREE(slot);
        g_Archives.slots[i] = nullptr;
        g_Archives.count -= 1;
    }
    return 0;
}

// The pointer stays valid only while the slot is in use, since PurgeArchives frees slots at use
// count 0.
ArchiveContext* ArchiveContextOf(int index) {
    if (index < 0 || index >= kArchiveSlotCount || g_Archives.slots[index] == nullptr) return nullptr;
    return &g_Archives.slots[index]->context;
}

int OpenArchiveCount() { return g_Archives.count; }

int ArchiveUseCount(int index) {
    if (index < 0 || index >= kArchiveSlotCount || g_Archives.slots[index] == nullptr) return -1;
    return g_Archives.slots[index]->useCount;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public settings

using namespace Kelvra;

// Takes effect for keys made afterwards; MakeArchiveKey reads the value at each call, and open
// archives keep the keys they were opened with.
extern "C" int SetArchiveDefaultKeyValue(int value) {
    if (value < 0 || value > 255) return -1;
    g_DefaultKeyValue = value;
    return 0;
}

// Values outside 0..255 are refused and leave the setting unchanged; archives already open keep
// their keys.
extern "C" int SetArchiveAlternativeKeyValue(int value) {
    if (value < 0 || value > 255) return -1;
    g_AlternativeKeyValue = value;
    return 0;
}
