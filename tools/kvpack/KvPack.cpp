// KvPack.cpp — the packer's core: LZ compressor, archive writer, listing and checking.
//
// The compressor is an LZ77 over tables of recent positions with one step of lazy matching,
// costed in the bytes of the block's token stream: a literal is one byte (two for the escape
// code, which is the least frequent byte of the file), a match two to six.  The writer lays an archive out as header,
// file data in table order, then the tables block, and keys every range at its position
// (KvArchive_.h has the format).  It goes through KvPlatform.h for files, so the same code
// builds for Windows and natively.

#include "KvPack.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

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
// A match this long ends the search at a position.
constexpr size_t kNiceLength = 128;
// A match this long is taken without looking one byte further; one this long makes that look
// try a quarter of the candidates.
constexpr size_t kLazyLimit = 32;
constexpr size_t kGoodLength = 16;
// After this many positions in a row without a match, positions are searched ever more
// sparsely (every one is still entered in the tables, so later repeats of them are found).
constexpr size_t kSparseAfter = 64;
constexpr size_t kMaxStep = 32;
// The tables of recent positions: for each hash of the next eight bytes the 16 latest
// positions, and for each hash of the next four bytes the 4 latest (short matches, near).
constexpr int kLongWays = 16;
constexpr int kShortWays = 4;
constexpr size_t kLongBytes = 8;
constexpr int kMaxTableBits = 16;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Buckets grow with the input up to 2^16 of each kind; a small file needs no big table to clear.
int TableBitsFor(size_t size) {
    int bits = 4;
    while (bits < kMaxTableBits && (size_t(1) << bits) * 4 < size) ++bits;
    return bits;
}

uint32_t Load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

size_t MatchLength(const unsigned char* a, const unsigned char* b, size_t from, size_t limit) {
    size_t n = from;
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

// The match finder: two tables of recent positions, each bucket newest first.  A search looks
// at the positions that share the next eight bytes' hash (long matches, far back) and, when
// none of them gave eight bytes, at those that share the next four bytes' hash.  Buckets sit in
// one or two cache lines, so a search costs a few independent loads instead of a walk along a
// chain.
class MatchFinder {
public:
    MatchFinder(const unsigned char* data, size_t size, int candidates)
        : data_(data), size_(size), candidates_(std::min(std::max(candidates, 1), kLongWays)),
          bits_(TableBitsFor(size)), long_(size_t(kLongWays) << bits_, kNone),
          short_(size_t(kShortWays) << bits_, kNone) {}

    int candidates() const { return candidates_; }

    void Insert(size_t position) {
        if (position + kMinMatch > size_) return;
        Push<kShortWays>(ShortBucket(Load32(data_ + position)), position);
        if (position + kLongBytes <= size_) Push<kLongWays>(LongBucket(position), position);
    }

    // The best match at position; candidates: how many of the long bucket to try.
    Candidate Find(size_t position, size_t previousDistance, int candidates) const {
        Candidate best;
        const size_t limit = std::min(kMaxMatch, size_ - position);
        if (limit < kMinMatch) return best;
        Consider(position, previousDistance + 1, limit, previousDistance, 0, &best);
        if (best.length == limit) return best;  // nothing is longer, nor cheaper
        const uint32_t here = Load32(data_ + position);
        if (position + kLongBytes <= size_) {
            const uint32_t* bucket = LongBucket(position);
            for (int w = 0; w < candidates && bucket[w] != kNone; ++w) {
                const size_t distance = position - bucket[w];
                if (distance > kMaxDistance) break;
                const unsigned char* c = data_ + bucket[w];
                // A hash collision, or a candidate that cannot beat the best: no length to measure.
                if (Load32(c) != here || c[best.length] != data_[position + best.length]) continue;
                Consider(position, distance, limit, previousDistance, kMinMatch, &best);
                if (best.length == limit || best.length >= kNiceLength) return best;
            }
        }
        if (best.length < kLongBytes) {
            const uint32_t* bucket = ShortBucket(here);
            for (int w = 0; w < kShortWays && bucket[w] != kNone; ++w) {
                const size_t distance = position - bucket[w];
                if (distance > kMaxDistance) break;
                if (Load32(data_ + bucket[w]) == here) {
                    Consider(position, distance, limit, previousDistance, kMinMatch, &best);
                }
            }
        }
        return best;
    }

private:
    template <int Ways>
    static void Push(uint32_t* bucket, size_t position) {
        // Through a copy: fixed-size copies that do not overlap compile to a few moves.
        uint32_t older[Ways - 1];
        memcpy(older, bucket, sizeof(older));
        memcpy(bucket + 1, older, sizeof(older));
        bucket[0] = static_cast<uint32_t>(position);
    }

    uint32_t* LongBucket(size_t position) const {
        uint64_t v;
        memcpy(&v, data_ + position, 8);
        const size_t h = static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
        return const_cast<uint32_t*>(long_.data()) + h * kLongWays;
    }

    uint32_t* ShortBucket(uint32_t v) const {
        const size_t h = (v * 2654435761u) >> (32 - bits_);
        return const_cast<uint32_t*>(short_.data()) + h * kShortWays;
    }

    // known: bytes already seen to match.
    void Consider(size_t position, size_t distance, size_t limit, size_t previousDistance,
                  size_t known, Candidate* best) const {
        if (distance == 0 || distance > position || distance > kMaxDistance) return;
        const size_t length = MatchLength(data_ + position - distance, data_ + position, known, limit);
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
    int candidates_;
    int bits_;
    std::vector<uint32_t> long_;
    std::vector<uint32_t> short_;
};

// Writes tokens into a buffer with room for the data's size and one more token; the caller stops
// once the tokens reach the data's size.
struct TokenWriter {
    unsigned char* out;
    unsigned char escape;
    size_t previousDistance = 0;

    void Literal(unsigned char b) {
        *out++ = b;
        if (b == escape) *out++ = escape;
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
        *out++ = escape;
        *out++ = static_cast<unsigned char>(m < escape ? m : m + 1);
        if (extended) *out++ = static_cast<unsigned char>(extra >> 5);
        if (!repeat) {
            for (unsigned i = 0; i <= width; ++i) *out++ = static_cast<unsigned char>(field >> (8 * i));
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
                   int candidates) {
    block->clear();
    if (size == 0 || static_cast<uint64_t>(size) >= 0xFFFFFFFFull) return false;

    size_t counts[256] = {};
    for (size_t i = 0; i < size; ++i) counts[data[i]] += 1;
    const unsigned char escape =
        static_cast<unsigned char>(std::min_element(counts, counts + 256) - counts);

    constexpr size_t kHead = 9;
    constexpr size_t kLongestToken = 6;
    block->resize(size + kLongestToken + 1);
    unsigned char* const begin = block->data();
    TokenWriter writer{begin + kHead, escape};
    unsigned char* const stop = begin + size;  // tokens reaching here cannot come out smaller
    MatchFinder lz(data, size, candidates);
    const int tries = lz.candidates();
    size_t i = 0;
    size_t misses = 0;
    bool haveNext = false;
    Candidate next;
    while (i < size && writer.out < stop) {
        const Candidate here = haveNext ? next : lz.Find(i, writer.previousDistance, tries);
        haveNext = false;
        lz.Insert(i);
        if (here.savings <= 0) {
            writer.Literal(data[i]);
            i += 1;
            if (++misses > kSparseAfter) {
                // A long run without matches: step over positions, entering each in the tables.
                const size_t step = std::min(kMaxStep, (misses - kSparseAfter) / 16 + 1);
                for (size_t k = 1; k < step && i < size && writer.out < stop; ++k) {
                    lz.Insert(i);
                    writer.Literal(data[i]);
                    i += 1;
                    misses += 1;
                }
            }
            continue;
        }
        misses = 0;
        // One step of lazy matching: a literal now may allow a clearly better match next.
        if (i + 1 < size && here.length < kLazyLimit) {
            next = lz.Find(i + 1, writer.previousDistance,
                           here.length >= kGoodLength ? std::max(1, tries / 4) : tries);
            if (next.savings > here.savings + 1) {
                writer.Literal(data[i]);
                i += 1;
                haveNext = true;  // the same search at i + 1 (the literal leaves the distance)
                continue;
            }
        }
        writer.Match(here.length, here.distance);
        for (size_t k = i + 1; k < i + here.length; ++k) lz.Insert(k);
        i += here.length;
    }
    const size_t blockBytes = static_cast<size_t>(writer.out - begin);
    if (i < size || blockBytes >= size) {
        block->clear();
        return false;
    }
    block->resize(blockBytes);
    Put32(block->data(), size);
    Put32(block->data() + 4, blockBytes);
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

// Writes through a buffer, so that many small files cost few system calls.
class BufferedOutput {
public:
    explicit BufferedOutput(void* file) : file_(file) { buffer_.reserve(kBytes); }

    bool Write(const unsigned char* data, size_t size) {
        if (buffer_.size() + size > kBytes && !Flush()) return false;
        if (size >= kBytes) return WriteAll(file_, data, size);
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    bool Flush() {
        const bool ok = WriteAll(file_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    static constexpr size_t kBytes = 1u << 20;
    void* file_;
    std::vector<unsigned char> buffer_;
};

// A file read (and compressed) ahead of the writer.
struct LoadedFile {
    std::vector<unsigned char> content;
    std::vector<unsigned char> block;  // the compressed block when packed
    bool packed = false;
    bool ready = false;
    uint64_t claimed = 0;  // its size as the scan found it, counted against the budget
    std::string error;     // not empty: the file could not be read
};

// Reads and compresses the archive's files on worker threads, ahead of the writer, which takes
// them in record order: the archive comes out the same whatever the number of threads.  At
// most kAhead files and about kBudget bytes wait for the writer (one file always may).
class FileLoader {
public:
    FileLoader(const std::vector<Node*>& files, bool compress, int candidates, int threads)
        : files_(files), slots_(files.size()), compress_(compress), candidates_(candidates) {
        for (int t = 0; t < threads; ++t) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (...) {
                break;  // fewer threads; with none the writer loads each file itself
            }
        }
    }

    ~FileLoader() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // The index-th file, loaded; valid until Release(index).  Files are taken in order.
    LoadedFile& Take(size_t index) {
        if (workers_.empty()) {
            Load(index);
            return slots_[index];
        }
        std::unique_lock<std::mutex> hold(lock_);
        // Workers load every claimed file and then signal: the wait ends.
        changed_.wait(hold, [&] { return slots_[index].ready; });
        return slots_[index];
    }

    void Release(size_t index) {
        LoadedFile released;
        std::lock_guard<std::mutex> hold(lock_);
        std::swap(slots_[index], released);  // the memory goes when this returns
        slots_[index].ready = true;
        inFlight_ -= released.claimed;
        released_ = index + 1;
        changed_.notify_all();
    }

private:
    void Work() {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stop_ || next_ == files_.size() || MayClaim(); });
                if (stop_ || next_ == files_.size()) return;
                index = next_++;
                slots_[index].claimed = files_[index]->size;
                inFlight_ += slots_[index].claimed;
            }
            Load(index);
            {
                std::lock_guard<std::mutex> hold(lock_);
                slots_[index].ready = true;
            }
            changed_.notify_all();
        }
    }

    bool MayClaim() const {
        if (next_ == released_) return true;
        return next_ - released_ < kAhead && inFlight_ + files_[next_]->size <= kBudget;
    }

    // Fills the slot; only one thread works on a slot before it is ready.
    void Load(size_t index) {
        LoadedFile& slot = slots_[index];
        try {
            if (!ReadWholeFile(files_[index]->hostPath, &slot.content, &slot.error)) return;
            slot.packed = compress_ && CompressBlock(slot.content.data(), slot.content.size(),
                                                     &slot.block, candidates_);
        } catch (const std::bad_alloc&) {
            slot.error = "not enough memory for " + files_[index]->hostPath;
        }
    }

    static constexpr size_t kAhead = 256;
    static constexpr uint64_t kBudget = 64u << 20;
    const std::vector<Node*>& files_;
    std::vector<LoadedFile> slots_;
    const bool compress_;
    const int candidates_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t next_ = 0;
    size_t released_ = 0;
    uint64_t inFlight_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

int WorkerThreads(int asked) {
    if (asked > 0) return std::min(asked, 64);
    const int processors = PlatformLogicalProcessorCount();
    return std::min(std::max(processors, 1), 8);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
               std::string* error, PackSummary* summary) {
    const auto started = std::chrono::steady_clock::now();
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

    BufferedOutput output(out);
    const std::vector<unsigned char> header(headerBytes, 0);
    if (!output.Write(header.data(), header.size())) return fail("cannot write " + archive);

    // File data, in record order.
    std::vector<Node*> files;
    PackProgress progress;
    for (Node* r : records) {
        if (r->folder) continue;
        files.push_back(r);
        progress.bytes += r->size;
    }
    progress.files = files.size();
    const int threads = files.size() > 1 ? WorkerThreads(options.threads) : 0;
    FileLoader loader(files, compress, options.candidates, threads > 1 ? threads : 0);
    const uint64_t dataOffset = headerBytes;
    uint64_t dataSize = 0;
    PackSummary totals;
    for (size_t k = 0; k < files.size(); ++k) {
        Node* r = files[k];
        LoadedFile& loaded = loader.Take(k);
        if (!loaded.error.empty()) return fail(loaded.error);
        r->dataAddress = dataSize;
        r->size = loaded.content.size();
        if (r->size > fieldLimit) return fail("file too large for format version: " + r->hostPath);
        std::vector<unsigned char>& stored = loaded.packed ? loaded.block : loaded.content;
        r->storedSize = loaded.packed ? loaded.block.size() : kArchiveNone;
        const uint64_t at = dataOffset + dataSize;
        ApplyArchiveKey(stored.data(), stored.size(), version >= 5 ? r->size : at, &key);
        if (!output.Write(stored.data(), stored.size())) return fail("cannot write " + archive);
        dataSize += stored.size();
        totals.files += 1;
        totals.bytes += r->size;
        totals.storedBytes += stored.size();
        loader.Release(k);
        if (options.progress) {
            progress.filesDone = k + 1;
            progress.bytesDone += r->size;
            progress.seconds = SecondsSince(started);
            options.progress(progress);
        }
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
    if (!output.Write(tables.data(), tables.size()) || !output.Flush()) {
        return fail("cannot write " + archive);
    }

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
    if (summary != nullptr) *summary = totals;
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
