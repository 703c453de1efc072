// KvShaderCodeHost.cpp — the native build's embedded shader archives: what a test installed.

#include "KvShaderCodeHost.h"

#include "../KvShaderCode.h"

namespace Kelvra {

namespace {

// One installed archive. The block is the caller's memory and is not copied.
struct HostArchive {
    const unsigned char* block;
    size_t bytes;
};
HostArchive g_HostArchives[ShaderArchiveCount];

}  // namespace

// The two archives are installed together or not at all. A null for either one sets both entries
// to null and 0.
void HostSetShaderArchives(const unsigned char* basic, size_t basicBytes,
                           const unsigned char* filter, size_t filterBytes) {
    const bool both = basic != nullptr && filter != nullptr;
    g_HostArchives[ShaderArchiveBasic] = HostArchive{both ? basic : nullptr, both ? basicBytes : 0};
    g_HostArchives[ShaderArchiveFilter] =
        HostArchive{both ? filter : nullptr, both ? filterBytes : 0};
}

// An index outside the archive range gives null and size 0. A known index with nothing installed
// gives the same.
const unsigned char* EmbeddedShaderArchive(int which, size_t* size) {
    const bool known = which >= 0 && which < ShaderArchiveCount;
    if (size != nullptr) *size = known ? g_HostArchives[which].bytes : 0;
    return known ? g_HostArchives[which].block : nullptr;
}

}  // namespace Kelvra
