// KvPack.h — the archive packer's core: the LZ compressor that writes the token stream the
// library's DecodeArchiveBlock reads, the archive writer (format versions 0-6, optional key
// string, compression on or off), and listing and checking an archive through the library's own
// reader.  Used by the kvpack program, the tests, the fuzz targets and the benchmark.
//
// Files are read whole into memory to be compressed, so a file must fit in memory; the old
// format (versions 0-5) holds files below 4 GiB only.  Names are stored as the system gives them
// (the ANSI code page on Windows, the bytes of the name elsewhere).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace KvPack {

// How far a pack has come, given to PackOptions::progress after each file.
struct PackProgress {
    uint64_t filesDone = 0;
    uint64_t files = 0;
    uint64_t bytesDone = 0;  // file bytes read (before compression)
    uint64_t bytes = 0;      // as the folder scan found them
    double seconds = 0;      // since the pack began
};

// What a pack wrote: its files, their bytes, and the bytes stored for them.
struct PackSummary {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t storedBytes = 0;
};

struct PackOptions {
    int version = 6;                // 0-6
    bool compress = true;           // from version 2 on; versions 0 and 1 cannot compress
    std::string keyString;          // empty: the default key
    bool alternativeKey = false;    // key with the alternative key instead
    int defaultKeyValue = -1;       // -1: the library's current value
    int alternativeKeyValue = -1;   // -1: the library's current value
    uint64_t codePage = 932;
    int candidates = 16;            // match candidates tried per position (1-16)
    int threads = 0;                // files read and compressed at once; 0: one per processor
    // Called on the packing thread after each file is written (may be empty).
    std::function<void(const PackProgress&)> progress;
};

// Compresses data into a complete block (head and tokens).  Returns false when the block would
// not be smaller than the data (or cannot be expressed: 4 GiB and more), and block is then empty.
bool CompressBlock(const unsigned char* data, size_t size, std::vector<unsigned char>* block,
                   int candidates = 16);

// Packs the folder tree at folder into the archive file at archive.  0, or -1 with a reason.
// The archive's bytes depend on the files and the options only, not on the number of threads.
int PackFolder(const std::string& folder, const std::string& archive, const PackOptions& options,
               std::string* error, PackSummary* summary = nullptr);

struct ListedFile {
    std::string path;  // inside the archive, folders separated by backslashes
    bool folder;
    uint64_t size;
    uint64_t storedSize;  // bytes in the archive (the size when stored uncompressed)
    bool compressed;
};

// Lists every file and folder of an archive, folder by folder.  0, or -1 when it does not open.
int ListArchive(const std::string& archive, const char* keyString, std::vector<ListedFile>* out,
                std::string* error);

// Reads every file of the archive back through the library's reader and checks its size.
// 0 when all are sound, else -1 with the first problem.
int CheckArchive(const std::string& archive, const char* keyString, std::string* error);

}  // namespace KvPack
