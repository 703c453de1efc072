// Fuzz target: the archive reader on arbitrary bytes.  The bytes are opened as an archive in
// memory (every folder listed, every file located and its block decoded, the image restored
// byte for byte at the end), then as an archive file (every file opened and read through an
// ArchiveFileStream).  Any read or write outside a buffer is caught by the sanitizers; an image
// not given back unchanged aborts.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KvArchive_.h"
#include "KvMemory.h"
#include "KvPlatform.h"

using namespace Kelvra;

namespace {

void Visit(ArchiveContext* c, const std::string& prefix, int depth, bool fromFile) {
    if (depth > 16 || prefix.size() > 200) return;
    FileInfo info;
    ArchiveFind* find = ArchiveFindFirst(c, (prefix + "*").c_str(), &info);
    if (find == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;
    int count = 0;
    do {
        if (strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0) continue;
        entries.emplace_back(prefix + info.name, info.directory != 0);
    } while (++count < 256 && ArchiveFindNext(find, &info) == 0);
    ArchiveFindClose(find);

    for (const auto& e : entries) {
        if (e.second) {
            Visit(c, e.first + "\\", depth + 1, fromFile);
            continue;
        }
        if (fromFile) {
            ArchiveFileStream s;
            if (OpenArchiveFile(&s, c, e.first.c_str(), depth & 1) != 0) continue;
            unsigned char buffer[4096];
            while (ArchiveFileRead(&s, buffer, sizeof(buffer)) > 0) {
            }
            ArchiveFileSeek(&s, -10, 2);
            ArchiveFileRead(&s, buffer, 20);
            ArchiveFileClose(&s);
            continue;
        }
        uint64_t offset = 0, size = 0;
        ArchiveFileRecord r;
        if (FindArchiveFileData(c, e.first.c_str(), &offset, &size) != 0 ||
            FindArchiveFileRecord(c, e.first.c_str(), &r) != 0) {
            continue;
        }
        const unsigned char* at = ArchiveImage(c) + offset;
        if (c->fields.version >= 2 && r.storedSize != kArchiveNone) {
            std::vector<unsigned char> out(static_cast<size_t>(size));
            DecodeArchiveBlock(at, static_cast<size_t>(r.storedSize), out.data(), out.size());
        } else {
            volatile unsigned char sum = 0;
            for (uint64_t i = 0; i < size; ++i) sum = static_cast<unsigned char>(sum + at[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> image(data, data + size);
    const int liveBefore = AllocLiveCount();
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    if (OpenArchiveFromMemory(&c, image.data(), image.size(), nullptr) == 0) {
        Visit(&c, "", 0, false);
        ChangeArchiveFolder(&c, "..");
        CloseArchive(&c);
    }
    if (size > 0 && memcmp(image.data(), data, size) != 0) abort();

    // The same bytes as a file (one per fuzzing process).
    static const std::string path = "files-fuzz-" + std::to_string(getpid()) + ".kva";
    void* f = PlatformFileOpen(path.c_str(), PlatformFileCreateNewOnly);
    if (f == nullptr) return 0;
    PlatformFileWrite(f, data, size);
    PlatformFileClose(f);
    memset(&c, 0, sizeof(c));
    if (OpenArchiveFromFile(&c, path.c_str(), nullptr) == 0) {
        Visit(&c, "", 0, true);
        CloseArchive(&c);
    }
    if (AllocLiveCount() != liveBefore) __builtin_trap();  // a tracked block left behind
    return 0;
}
