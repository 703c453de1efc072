// FilesBench — what the archive layer costs and what its compression gives, in one run.
//
//  1. Reading one large file through the default stream table: as a plain file, from an archive
//     that stores it uncompressed (keyed with the default key and with a key string), and from
//     an archive that stores it compressed (decoded whole at open).
//  2. DecodeArchiveBlock against zlib's inflate on the same data: compressed size and decoding
//     throughput, and kvpack's compressor against zlib level 6 (alternating, best of 3) and 9.
//
// Each timing is the best of several repetitions.  The data is generated (text-like words,
// structured binary records and noise), so every run measures the same bytes.

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvFile.h"
#include "KvPack.h"
#include "KvPlatform.h"

using namespace Kelvra;
using Bytes = std::vector<unsigned char>;

namespace {

double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <typename F>
double Best(int repetitions, F f) {
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        const double t0 = Seconds();
        f();
        best = std::min(best, Seconds() - t0);
    }
    return best;
}

Bytes TextLike(size_t n, uint32_t seed) {
    static const char* const kWords[] = {"sprite ", "level ", "enemy_", "x=", "y=", "0.25 ",
                                         "1024 ",   "\r\n",   "tile ",  "map ", "score ", "BGM ",
                                         "data/",   "png ",   "the ",   "of ",  "and ",  "42 "};
    Bytes out;
    out.reserve(n);
    uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        for (const char* p = kWords[(x >> 16) % 18]; *p && out.size() < n; ++p) out.push_back(*p);
    }
    return out;
}

Bytes Records(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed;
    for (size_t i = 0; i + 32 <= n; i += 32) {  // vertex-like: position, normal, colour, uv
        x = x * 1664525u + 1013904223u;
        float v[8] = {float(i % 977) * 0.5f, float((x >> 20) & 15), 1.0f, 0.0f, 0.0f, 1.0f,
                      float((i / 32) % 64) / 64.0f, 0.5f};
        memcpy(&out[i], v, 32);
    }
    return out;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed | 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return out;
}

Bytes Mixed(size_t n) {
    Bytes a = TextLike(n / 2, 1), b = Records(n / 3, 2), c = Noise(n - n / 2 - n / 3, 3);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

void WriteFile(const std::string& path, const Bytes& data) {
    void* f = PlatformFileOpen(path.c_str(), PlatformFileCreateNewOnly);
    if (f == nullptr) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    PlatformFileWrite(f, data.data(), data.size());
    PlatformFileClose(f);
}

// Reads the file through the current stream table in 64 KiB reads; the bytes read.
size_t ReadAll(const std::string& path) {
    static Bytes buffer(1 << 16);
    const uintptr_t s = StreamOpen(path.c_str(), 0, 1, 0);
    if (s == 0) return 0;
    size_t total = 0, n;
    while ((n = StreamRead(buffer.data(), 1, buffer.size(), s)) > 0) total += n;
    StreamClose(s);
    return total;
}

void Purge() {
    if (!IsArchiveManagerReady()) InitArchiveManager();
    KV_LOCK(OpenFileTableLock());
    PurgeArchives();
    KV_UNLOCK(OpenFileTableLock());
}

void Pack(const char* archive, bool compress, const char* key) {
    KvPack::PackOptions o;
    o.compress = compress;
    o.keyString = key != nullptr ? key : "";
    std::string error;
    Purge();
    if (KvPack::PackFolder("benchsrc", archive, o, &error) != 0) fprintf(stderr, "%s\n", error.c_str());
}

uLongf Deflate(const Bytes& data, int level, Bytes* z) {
    uLongf size = compressBound(data.size());
    z->resize(size);
    compress2(z->data(), &size, data.data(), data.size(), level);
    return size;
}

void CompressionTable(const char* name, const Bytes& data) {
    const double mb = data.size() / 1048576.0;
    std::vector<unsigned char> block;
    // kvpack's compressor and zlib level 6 alternate; each keeps its best time.
    double tPack = 1e30, tLevel6 = 1e30;
    for (int round = 0; round < 3; ++round) {
        tPack = std::min(tPack, Best(1, [&] { KvPack::CompressBlock(data.data(), data.size(), &block); }));
        Bytes z;
        tLevel6 = std::min(tLevel6, Best(1, [&] { Deflate(data, 6, &z); }));
    }
    Bytes out(data.size());
    const double tKv = Best(5, [&] {
        DecodeArchiveBlock(block.data(), block.size(), out.data(), out.size());
    });
    const bool kvOk = out == data;

    printf("\n%s data, %.1f MiB\n", name, mb);
    printf("  %-26s %12s %8s %14s %14s\n", "", "size", "ratio", "decode MiB/s", "encode MiB/s");
    printf("  %-26s %12zu %7.1f%% %14.0f %14.1f%s\n", "DecodeArchiveBlock (kvpack)", block.size(),
           100.0 * block.size() / data.size(), mb / tKv, mb / tPack, kvOk ? "" : "  MISMATCH");
    for (int level : {6, 9}) {
        Bytes z;
        uLongf size = 0;
        double tz = Best(1, [&] { size = Deflate(data, level, &z); });
        if (level == 6) tz = tLevel6;
        Bytes back(data.size());
        const double tInflate = Best(5, [&] {
            uLongf n = back.size();
            uncompress(back.data(), &n, z.data(), size);
        });
        char label[40];
        snprintf(label, sizeof(label), "zlib inflate (level %d)", level);
        printf("  %-26s %12lu %7.1f%% %14.0f %14.1f%s\n", label, static_cast<unsigned long>(size),
               100.0 * size / data.size(), mb / tInflate, mb / tz, back == data ? "" : "  MISMATCH");
        if (level == 6) {
            printf("  -> DecodeArchiveBlock decodes %.2fx as fast as inflate; its output is %.2fx "
                   "the size of zlib's (level 6)\n",
                   tInflate / tKv, static_cast<double>(block.size()) / size);
            printf("  -> kvpack's compressor encodes %.2fx as fast as zlib level 6 (one thread each, "
                   "best of 3, alternating)\n",
                   tLevel6 / tPack);
        }
    }
}

}  // namespace

int main() {
    LoadSystemEntryPoints();
    const size_t kBig = 64u << 20;
    printf("FilesBench: reading a %zu MiB file, and the archive's LZ against zlib\n", kBig >> 20);

    const Bytes big = Mixed(kBig);
    // The plain file, and the same file as the only file of the folder the archives are made of.
    WriteFile("plain.bin", big);
    CreateDirectoryA("benchsrc", nullptr);
    WriteFile("benchsrc\\BIG.BIN", big);

    struct Case {
        const char* what;
        const char* archive;
        const char* path;
        bool compress;
        const char* key;
    } const cases[] = {
        {"plain file", nullptr, "plain.bin", false, nullptr},
        {"archive, stored, default key", "STORED.KVA", "STORED\\BIG.BIN", false, nullptr},
        {"archive, stored, key string", "KEYED.KVA", "KEYED\\BIG.BIN", false, "bench-key-01"},
        {"archive, compressed", "PACKED.KVA", "PACKED\\BIG.BIN", true, nullptr},
    };
    printf("\nReading %zu MiB through the default stream table (best of 5)\n", kBig >> 20);
    printf("  %-30s %10s %10s\n", "", "MiB/s", "vs plain");
    double plainTime = 0;
    for (const Case& c : cases) {
        if (c.archive != nullptr) Pack(c.archive, c.compress, c.key);
        SetArchiveKeyString(c.key);
        Purge();
        if (ReadAll(c.path) != big.size()) {
            printf("  %-30s read failed\n", c.what);
            continue;
        }
        const double t = Best(5, [&] { ReadAll(c.path); });
        if (c.archive == nullptr) plainTime = t;
        printf("  %-30s %10.0f %9.2fx\n", c.what, (kBig / 1048576.0) / t, plainTime / t);
        SetArchiveKeyString(nullptr);
    }

    {
        // The compressed case in its phases: opening the file inside the archive reads, keys
        // and decodes it whole; reading then copies from memory.
        ArchiveContext c;
        memset(&c, 0, sizeof(c));
        if (OpenArchiveFromFile(&c, "PACKED.KVA", nullptr) == 0) {
            ArchiveFileStream f;
            const double tOpen = Best(5, [&] {
                OpenArchiveFile(&f, &c, "BIG.BIN", 0);
                ArchiveFileClose(&f);
            });
            static Bytes buffer(1 << 16);
            OpenArchiveFile(&f, &c, "BIG.BIN", 0);
            const double tRead = Best(5, [&] {
                ArchiveFileSeek(&f, 0, 0);
                while (ArchiveFileRead(&f, buffer.data(), buffer.size()) > 0) {
                }
            });
            ArchiveFileClose(&f);
            CloseArchive(&c);
            printf("  compressed, in phases: open (read, key, decode) %.0f ms, then reading %.0f ms\n",
                   tOpen * 1000, tRead * 1000);
        }
    }

    CompressionTable("Mixed (text, records, noise)", Mixed(16u << 20));
    CompressionTable("Text-like", TextLike(16u << 20, 9));
    Purge();
    return 0;
}
