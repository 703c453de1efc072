// KvPack.cpp — the packer's core: LZ compressor, archive writer, listing and checking.
//
// The compressor is a hash-chain LZ77 with one step of lazy matching, costed in the bytes of the
// block's token stream: a literal is one byte (two for the escape code, which is the least
// frequent byte of the file), a match two to six.  The writer lays an archive out as header,
// file data in table order, then the tables block, and keys every range at its position
// (KvArchive_.h has the format).  It goes through KvPlatform.h for files, so the same code
// builds for Windows and natively.

#include "KvPack.h"

#include <string.h>

#include <algorithm>

#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvPlatform.h"
#include "KvString.h"

using namespace Kelvra;

namespace KvPack {

namespace {

// ---------------------------------------------------------------- compressor

constexpr size_t kMinMatch = 4;
constexpr size_t kMaxMatch = 8195;        // ((255 << 5) | 31) + 4
constexpr size_t kMaxDistance = 1u << 24;  // a 3-byte distance field + 1
// A match this long ends the search at a position, and one this long is taken without looking
// one byte further: longer searches gain almost nothing on such runs and cost much time.
constexpr size_t kNiceLength = 256;
constexpr size_t kLazyLimit = 64;
constexpr int kMaxHashBits = 17;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Hash heads grow with the input up to 2^17; a small file needs no big table to clear.
int HashBitsFor(size_t size) {
    int bits = 8;
    while (bits < kMaxHashBits && (size_t(1) << bits) < size) ++bits;
    return bits;
}

uint32_t Hash4(const unsigned char* p, int bits) {
    uint32_t v;
    memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - bits);
}

size_t MatchLength(const unsigned char* a, const unsigned char* b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Whether a match may use the "previous distance + 1" form: its code byte would be 255 when the
// length's low bits are all ones with an extension, and 255 cannot be written.
bool CanRepeat(size_t length, size_t distance, size_t previousDistance) {
    if (distance != previousDistance + 1) return false;
    const size_t extra = length - kMinMatch;
    return !(extra >= 32 && (extra & 31) == 31);
}

size_t MatchCost(size_t length, size_t distance, size_t previousDistance) {
    size_t cost = 2 + (length - kMinMatch >= 32 ? 1 : 0);
    if (CanRepeat(length, distance, previousDistance)) return cost;
    const size_t field = distance - 1;
    return cost + (field < 0x100 ? 1 : field < 0x10000 ? 2 : 3);
}

struct Candidate {
    size_t length = 0;
    size_t distance = 0;
    long savings = 0;  // bytes saved against literals
};

class Compressor {
public:
    Compressor(const unsigned char* data, size_t size, int chainLength)
        : data_(data), size_(size), chainLength_(chainLength > 0 ? chainLength : 1),
          hashBits_(HashBitsFor(size)), head_(size_t(1) << hashBits_, kNone), previous_(size, kNone) {}

    void Insert(size_t position) {
        if (position + kMinMatch > size_) return;
        const uint32_t h = Hash4(data_ + position, hashBits_);
        previous_[position] = head_[h];
        head_[h] = static_cast<uint32_t>(position);
    }

    Candidate Find(size_t position, size_t previousDistance) const {
        Candidate best;
        const size_t limit = std::min(kMaxMatch, size_ - position);
        if (limit < kMinMatch) return best;
        Consider(position, previousDistance + 1, limit, previousDistance, &best);
        uint32_t candidate = head_[Hash4(data_ + position, hashBits_)];
        for (int chain = chainLength_; candidate != kNone && chain > 0; --chain) {
            const size_t distance = position - candidate;
            if (distance > kMaxDistance) break;
            if (best.length < limit && data_[candidate + best.length] == data_[position + best.length]) {
                Consider(position, distance, limit, previousDistance, &best);
                if (best.length == limit || best.length >= kNiceLength) break;
            }
            candidate = previous_[candidate];
        }
        return best;
    }

private:
    void Consider(size_t position, size_t distance, size_t limit, size_t previousDistance,
                  Candidate* best) const {
        if (distance == 0 || distance > position || distance > kMaxDistance) return;
        const size_t length = MatchLength(data_ + position - distance, data_ + position, limit);
        if (length < kMinMatch) return;
        const long savings =
            static_cast<long>(length) - static_cast<long>(MatchCost(length, distance, previousDistance));
        if (savings > best->savings || (savings == best->savings && length > best->length)) {
            best->length = length;
            best->distance = distance;
            best->savings = savings;
        }
    }

    const unsigned char* data_;
    size_t size_;
    int chainLength_;
    int hashBits_;
    std::vector<uint32_t> head_;
    std::vector<uint32_t> previous_;
};

struct TokenWriter {
    std::vector<unsigned char>* out;
    unsigned char escape;
    size_t previousDistance = 0;

    void Literal(unsigned char b) {
        out->push_back(b);
        if (b == escape) out->push_back(escape);
    }

    void Match(size_t length, size_t distance) {
        const size_t extra = length - kMinMatch;
        const bool extended = extra >= 32;
        unsigned m = static_cast<unsigned>((extra & 31) << 3) | (extended ? 4u : 0u);
        const bool repeat = CanRepeat(length, distance, previousDistance);
        const size_t field = distance - 1;
        unsigned width = 0;
        if (repeat) {
            m |= 3;
        } else {
            width = field < 0x100 ? 0 : field < 0x10000 ? 1 : 2;
            m |= width;
        }
        out->push_back(escape);
        out->push_back(static_cast<unsigned char>(m < escape ? m : m + 1));
        if (extended) out->push_back(static_cast<unsigned char>(extra >> 5));
        if (!repeat) {
            for (unsigned i = 0; i <= width; ++i) out->push_back(static_cast<unsigned char>(field >> (8 * i)));
        }
        previousDistance = distance;
    }
};

void Put32(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put(std::vector<unsigned char>* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

bool CompressBlock(const unsigned char* data, size_t size, std::vector<unsigned char>* block,
                   int chainLength) {
    block->clear();
    if (size == 0 || static_cast<uint64_t>(size) >= 0xFFFFFFFFull) return false;

    size_t counts[256] = {};
    for (size_t i = 0; i < size; ++i) counts[data[i]] += 1;
    const unsigned char escape =
        static_cast<unsigned char>(std::min_element(counts, counts + 256) - counts);

    block->reserve(size / 2 + 16);
    block->resize(9);
    TokenWriter writer{block, escape};
    Compressor lz(data, size, chainLength);
    size_t i = 0;
    while (i < size) {
        // Stop as soon as the block cannot come out smaller than the data.
        if (block->size() >= size) {
            block->clear();
            return false;
        }
        const Candidate here = lz.Find(i, writer.previousDistance);
        lz.Insert(i);
        if (here.savings <= 0) {
            writer.Literal(data[i]);
            i += 1;
            continue;
        }
        // One step of lazy matching: a literal now may allow a clearly better match next.
        if (i + 1 < size && here.length < kLazyLimit) {
            const Candidate next = lz.Find(i + 1, writer.previousDistance);
            if (next.savings > here.savings + 1) {
                writer.Literal(data[i]);
                i += 1;
                continue;
            }
        }
        writer.Match(here.length, here.distance);
        for (size_t k = i + 1; k < i + here.length; ++k) lz.Insert(k);
        i += here.length;
    }
    if (block->size() >= size) {
        block->clear();
        return false;
    }
    Put32(block->data(), size);
    Put32(block->data() + 4, block->size());
    (*block)[8] = escape;
    return true;
}

// ---------------------------------------------------------------- writer

namespace {

struct Node {
    std::string name;      // as written
    std::string hostPath;  // where to read it
    bool folder = false;
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint64_t creationTime = 0;
    uint64_t lastWriteTime = 0;
    std::vector<Node> children;
    // Layout.
    size_t recordIndex = 0;
    size_t folderIndex = 0;
    size_t parentFolder = SIZE_MAX;
    size_t firstRecord = 0;
    uint64_t nameOffset = 0;
    uint64_t dataAddress = 0;
    uint64_t storedSize = kArchiveNone;
};

bool ScanFolder(const std::string& path, Node* node, int depth, std::string* error) {
    if (depth > 200) {
        *error = "folders nested too deeply: " + path;
        return false;
    }
    PlatformFindData d;
    void* find = PlatformFindFirst((path + "\\*").c_str(), &d);
    if (find == nullptr) return true;  // an empty folder
    do {
        if (strcmp(d.name, ".") == 0 || strcmp(d.name, "..") == 0) continue;
        Node child;
        child.name = d.name;
        child.hostPath = path + "\\" + d.name;
        child.folder = (d.attributes & kArchiveFolderAttribute) != 0;
        child.attributes = d.attributes;
        child.size = child.folder ? 0 : d.size;
        child.creationTime = d.creationTime;
        child.lastWriteTime = d.lastWriteTime;
        if (child.name.size() >= static_cast<size_t>(kMaxPath)) {
            PlatformFindClose(find);
            *error = "name too long: " + child.hostPath;
            return false;
        }
        node->children.push_back(std::move(child));
    } while (PlatformFindNext(find, &d) == 0);
    PlatformFindClose(find);
    std::sort(node->children.begin(), node->children.end(),
              [](const Node& a, const Node& b) { return a.name < b.name; });
    for (Node& child : node->children) {
        if (child.folder && !ScanFolder(child.hostPath, &child, depth + 1, error)) return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* out, std::string* error) {
    void* f = PlatformDataFileOpen(path.c_str());
    uint64_t size = 0;
    if (f == nullptr || PlatformFileSize(f, &size) != 0 || size > SIZE_MAX) {
        if (f != nullptr) PlatformFileClose(f);
        *error = "cannot read " + path;
        return false;
    }
    out->resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < out->size()) {
        const size_t chunk = std::min<size_t>(out->size() - done, 1u << 30);
        const int64_t n = PlatformFileRead(f, out->data() + done, chunk);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    PlatformFileClose(f);
    if (done != out->size()) {
        *error = "cannot read all of " + path;
        return false;
    }
    return true;
}

bool WriteAll(void* f, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const size_t chunk = std::min<size_t>(size - done, 1u << 30);
        if (PlatformFileWrite(f, data + done, chunk) != static_cast<int64_t>(chunk)) return false;
        done += chunk;
    }
    return true;
}

// The name entry: unit count, parity, upper-cased zero-padded search form, the name, padding.
void PutNameEntry(std::vector<unsigned char>* table, const std::string& name, int charSet) {
    std::string upper = name;
    for (size_t i = 0; i < upper.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(upper[i]);
        if (IsLeadByte(c, charSet) && i + 1 < upper.size()) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            upper[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    uint32_t parity = 0;
    for (unsigned char c : upper) parity += c;
    const size_t units = name.size() / 4 + 1;
    Put(table, units, 2);
    Put(table, parity & 0xFFFFu, 2);
    table->insert(table->end(), upper.begin(), upper.end());
    table->insert(table->end(), units * 4 - upper.size(), 0);
    table->insert(table->end(), name.begin(), name.end());
    table->push_back(0);
    while (table->size() % 4 != 0) table->push_back(0);
}

}  // namespace

int PackFolder(const std::string& folder, const std::string& archive, const PackOptions& options,
               std::string* error) {
    const int version = options.version;
    if (version < 0 || version > kArchiveVersionLatest) {
        *error = "format version must be 0 to 6";
        return -1;
    }
    if (options.defaultKeyValue >= 0 && SetArchiveDefaultKeyValue(options.defaultKeyValue) != 0) {
        *error = "the default key value must be 0 to 255";
        return -1;
    }
    if (options.alternativeKeyValue >= 0 &&
        SetArchiveAlternativeKeyValue(options.alternativeKeyValue) != 0) {
        *error = "the alternative key value must be 0 to 255";
        return -1;
    }
    std::string topFolder = folder;
    while (topFolder.size() > 1 && (topFolder.back() == '\\' || topFolder.back() == '/')) {
        topFolder.pop_back();
    }
    PlatformFindData top;
    void* probe = PlatformFindFirst(topFolder.c_str(), &top);
    if (probe == nullptr || (top.attributes & kArchiveFolderAttribute) == 0) {
        if (probe != nullptr) PlatformFindClose(probe);
        *error = "not a folder: " + folder;
        return -1;
    }
    PlatformFindClose(probe);

    Node root;
    root.folder = true;
    if (!ScanFolder(topFolder, &root, 0, error)) return -1;

    // Records folder by folder from the root; each folder's records are consecutive.
    std::vector<Node*> folders{&root};
    std::vector<Node*> records;
    for (size_t k = 0; k < folders.size(); ++k) {
        Node* f = folders[k];
        f->firstRecord = records.size();
        for (Node& c : f->children) {
            c.recordIndex = records.size();
            records.push_back(&c);
            if (c.folder) {
                c.folderIndex = folders.size();
                c.parentFolder = k;
                folders.push_back(&c);
            }
        }
    }

    const bool old = version < 6;
    const size_t headerBytes = old ? (version >= 4 ? 28 : 24) : 48;
    const size_t recordBytes = !old ? 64 : version < 2 ? 40 : 44;
    const size_t folderBytes = old ? 16 : 32;
    const int charSet = ArchiveCharSetOfCodePage(options.codePage);
    const bool compress = options.compress && version >= 2;
    const uint64_t fieldLimit = old ? 0xFFFFFFFFull : ~0ull;

    ArchiveKey key;
    if (options.alternativeKey) {
        MakeAlternativeArchiveKey(&key);
    } else {
        MakeArchiveKey(options.keyString.empty() ? nullptr : options.keyString.c_str(), &key);
    }

    void* out = PlatformFileOpen(archive.c_str(), PlatformFileCreateNewOnly);
    if (out == nullptr) {
        *error = "cannot create " + archive;
        return -1;
    }
    auto fail = [&](const std::string& why) {
        PlatformFileClose(out);
        PlatformFileDelete(archive.c_str());
        *error = why;
        return -1;
    };

    std::vector<unsigned char> header(headerBytes, 0);
    if (!WriteAll(out, header.data(), header.size())) return fail("cannot write " + archive);

    // File data, in record order.
    const uint64_t dataOffset = headerBytes;
    uint64_t dataSize = 0;
    std::vector<unsigned char> content, block;
    for (Node* r : records) {
        if (r->folder) continue;
        r->dataAddress = dataSize;
        if (!ReadWholeFile(r->hostPath, &content, error)) return fail(*error);
        r->size = content.size();
        if (r->size > fieldLimit) return fail("file too large for format version: " + r->hostPath);
        const bool packed = compress && CompressBlock(content.data(), content.size(), &block,
                                                      options.chainLength);
        std::vector<unsigned char>& stored = packed ? block : content;
        r->storedSize = packed ? block.size() : kArchiveNone;
        const uint64_t at = dataOffset + dataSize;
        ApplyArchiveKey(stored.data(), stored.size(), version >= 5 ? r->size : at, &key);
        if (!WriteAll(out, stored.data(), stored.size())) return fail("cannot write " + archive);
        dataSize += stored.size();
    }

    // The tables block: names, then the file table, then the folder table.
    std::vector<unsigned char> tables;
    for (Node* r : records) {
        r->nameOffset = tables.size();
        PutNameEntry(&tables, r->name, charSet);
    }
    while (tables.size() % 8 != 0) tables.push_back(0);
    const uint64_t fileTableOffset = tables.size();
    const int field = old ? 4 : 8;
    for (Node* r : records) {
        Put(&tables, r->nameOffset, field);
        Put(&tables, r->attributes, field);
        Put(&tables, r->creationTime, 8);
        Put(&tables, r->lastWriteTime, 8);  // the access time is not kept; the write time stands in
        Put(&tables, r->lastWriteTime, 8);
        Put(&tables, r->folder ? r->folderIndex * folderBytes : r->dataAddress, field);
        Put(&tables, r->folder ? 0 : r->size, field);
        if (!old || version >= 2) Put(&tables, r->folder ? kArchiveNone : r->storedSize, field);
    }
    const uint64_t folderTableOffset = tables.size();
    for (Node* f : folders) {
        const uint64_t ownRecord = f == &root ? kArchiveNone : f->recordIndex * recordBytes;
        Put(&tables, ownRecord, field);
        Put(&tables, f->parentFolder == SIZE_MAX ? kArchiveNone : f->parentFolder * folderBytes, field);
        Put(&tables, f->children.size(), field);
        Put(&tables, f->firstRecord * recordBytes, field);
    }
    const uint64_t tablesOffset = dataOffset + dataSize;
    const uint64_t tablesBytes = tables.size();
    if (tablesBytes > 0xFFFFFFFFull || tablesOffset > fieldLimit) {
        return fail("archive too large for format version " + std::to_string(version));
    }
    ApplyArchiveKey(tables.data(), tables.size(), version >= 5 ? 0 : tablesOffset, &key);
    if (!WriteAll(out, tables.data(), tables.size())) return fail("cannot write " + archive);

    std::vector<unsigned char> h;
    h.push_back('K');
    h.push_back('V');
    Put(&h, static_cast<uint64_t>(version), 2);
    Put(&h, tables.size(), 4);
    Put(&h, dataOffset, field);
    Put(&h, tablesOffset, field);
    Put(&h, fileTableOffset, field);
    Put(&h, folderTableOffset, field);
    if (!old || version >= 4) Put(&h, options.codePage, field);
    ApplyArchiveKey(h.data(), h.size(), 0, &key);
    if (PlatformFileSeek(out, 0) != 0 || !WriteAll(out, h.data(), h.size())) {
        return fail("cannot write " + archive);
    }
    PlatformFileClose(out);
    return 0;
}

// ---------------------------------------------------------------- listing and checking

namespace {

bool ListFolder(ArchiveContext* c, const std::string& prefix, std::vector<ListedFile>* out,
                int depth) {
    if (depth > 200) return false;
    FileInfo info;
    ArchiveFind* find = ArchiveFindFirst(c, (prefix + "*").c_str(), &info);
    if (find == nullptr) return true;
    std::vector<ListedFile> here;
    do {
        if (strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0) continue;
        ListedFile f;
        f.path = prefix + info.name;
        f.folder = info.directory != 0;
        f.size = info.size;
        f.storedSize = 0;
        f.compressed = false;
        ArchiveFileRecord r;
        if (!f.folder && FindArchiveFileRecord(c, f.path.c_str(), &r) == 0) {
            f.compressed = c->fields.version >= 2 && r.storedSize != kArchiveNone;
            f.storedSize = f.compressed ? r.storedSize : r.dataSize;
        }
        here.push_back(f);
    } while (ArchiveFindNext(find, &info) == 0);
    ArchiveFindClose(find);
    for (const ListedFile& f : here) {
        out->push_back(f);
        if (f.folder && !ListFolder(c, f.path + "\\", out, depth + 1)) return false;
    }
    return true;
}

}  // namespace

int ListArchive(const std::string& archive, const char* keyString, std::vector<ListedFile>* out,
                std::string* error) {
    ArchiveContext context;
    memset(&context, 0, sizeof(context));
    if (OpenArchiveFromFile(&context, archive.c_str(), keyString) != 0) {
        *error = "cannot open " + archive + " as an archive (missing, damaged, or another key)";
        return -1;
    }
    out->clear();
    const bool ok = ListFolder(&context, "", out, 0);
    CloseArchive(&context);
    if (!ok) {
        *error = "the folder tree of " + archive + " is damaged";
        return -1;
    }
    return 0;
}

int CheckArchive(const std::string& archive, const char* keyString, std::string* error) {
    std::vector<ListedFile> files;
    if (ListArchive(archive, keyString, &files, error) != 0) return -1;
    ArchiveContext context;
    memset(&context, 0, sizeof(context));
    if (OpenArchiveFromFile(&context, archive.c_str(), keyString) != 0) {
        *error = "cannot open " + archive;
        return -1;
    }
    std::vector<unsigned char> buffer(1 << 16);
    int result = 0;
    for (const ListedFile& f : files) {
        if (f.folder) continue;
        ArchiveFileStream s;
        if (OpenArchiveFile(&s, &context, f.path.c_str(), 0) != 0) {
            *error = f.path + ": does not open (damaged data or compressed block)";
            result = -1;
            break;
        }
        uint64_t total = 0;
        for (;;) {
            const size_t n = ArchiveFileRead(&s, buffer.data(), buffer.size());
            if (n == 0) break;
            total += n;
        }
        ArchiveFileClose(&s);
        if (total != f.size) {
            *error = f.path + ": read " + std::to_string(total) + " of " + std::to_string(f.size) +
                     " bytes";
            result = -1;
            break;
        }
    }
    CloseArchive(&context);
    return result;
}

}  // namespace KvPack
