// KvShaderCode.cpp — unpacking the embedded shader archives and finding code in them.
//
// Each embedded archive is one compressed block; its decoded form is a whole archive image that
// the archive reader opens in memory (decoding its key in place) and keeps open while the
// graphics system is up, so a shader's code is a pointer into it.

#include "KvShaderCode.h"

#include <string.h>

#include "KvArchive_.h"
#include "KvLog.h"
#include "KvMemory.h"

namespace Kelvra {

namespace {

struct UnpackedArchive {
    unsigned char* image;  // tracked memory holding the decoded archive
    ArchiveContext context;
};

UnpackedArchive g_Unpacked[ShaderArchiveCount];
int g_UnpackedReady;

uint32_t Load32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The decoded size a block's head claims, or -1 when the head cannot be right (the block is
// checked before memory is taken for it).
int64_t ClaimedSize(const unsigned char* block, size_t blockBytes) {
    constexpr size_t kHeadBytes = 9;  // decoded size, block size, escape code
    if (blockBytes < kHeadBytes) return -1;
    const uint32_t decoded = Load32(block);
    const uint32_t size = Load32(block + 4);
    if (decoded == 0 || size < kHeadBytes || size > blockBytes ||
        decoded > MaxDecodedSize(size - kHeadBytes)) {
        return -1;
    }
    return decoded;
}

// Unpacks one block into *out.  0; -1 when the block is missing or damaged or memory is short.
int UnpackOne(int which, UnpackedArchive* out) {
    size_t blockBytes = 0;
    const unsigned char* block = EmbeddedShaderArchive(which, &blockBytes);
    if (block == nullptr) return -1;
    const int64_t decodedBytes = ClaimedSize(block, blockBytes);
    if (decodedBytes < 0) {
        LogWrite("埋め込まれたシェーダーコードが壊れています\n");
        return -1;
    }
    auto* image = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(decodedBytes)));
    if (image == nullptr) {
        LogWrite("シェーダーコードを展開するメモリ領域の確保に失敗しました\n");
        return -1;
    }
    if (DecodeArchiveBlock(block, blockBytes, image, static_cast<size_t>(decodedBytes)) !=
            decodedBytes ||
        OpenArchiveFromMemory(&out->context, image, static_cast<uint64_t>(decodedBytes),
                              kShaderArchiveKeyString) != 0) {
        LogWrite("埋め込まれたシェーダーコードが壊れています\n");
        KV_FREE(image);
        return -1;
    }
    out->image = image;
    return 0;
}

}  // namespace

int UnpackShaderArchives() {
    if (g_UnpackedReady) return 0;
    size_t bytes = 0;
    for (int i = 0; i < ShaderArchiveCount; ++i) {
        if (EmbeddedShaderArchive(i, &bytes) == nullptr) return -1;
    }
    for (int i = 0; i < ShaderArchiveCount; ++i) {
        if (UnpackOne(i, &g_Unpacked[i]) < 0) {
            FreeShaderArchives();
            return -1;
        }
    }
    g_UnpackedReady = 1;
    return 0;
}

int AreShaderArchivesUnpacked() { return g_UnpackedReady; }

int FindShaderCode(int which, const char* name, const uint32_t** code, size_t* bytes) {
    if (!g_UnpackedReady || which < 0 || which >= ShaderArchiveCount || name == nullptr) return -1;
    UnpackedArchive& a = g_Unpacked[which];
    uint64_t offset = 0, size = 0;
    // Shader code is a sequence of 32-bit tokens; anything else is not code.
    if (FindArchiveFileData(&a.context, name, &offset, &size) != 0 || size < 4 || size % 4 != 0 ||
        offset % 4 != 0) {
        return -1;
    }
    *code = reinterpret_cast<const uint32_t*>(a.image + offset);
    if (bytes != nullptr) *bytes = static_cast<size_t>(size);
    return 0;
}

void FreeShaderArchives() {
    for (UnpackedArchive& a : g_Unpacked) {
        if (a.image == nullptr) continue;
        CloseArchive(&a.context);
        KV_FREE(a.image);
        memset(&a, 0, sizeof(a));
    }
    g_UnpackedReady = 0;
}

}  // namespace Kelvra
