// Fuzz target: DecodeArchiveBlock on arbitrary bytes into a buffer of exactly the claimed size
// (up to 1 MiB), and the packer's compressor on the same bytes, whose block must decode back to
// them exactly.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "KvArchive_.h"
#include "KvPack.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int64_t claimed = DecodeArchiveBlock(data, size, nullptr, 0);
    if (claimed >= 0 && claimed <= (1 << 20)) {
        std::vector<unsigned char> out(static_cast<size_t>(claimed) + 1);
        const int64_t n = DecodeArchiveBlock(data, size, out.data(), static_cast<size_t>(claimed));
        if (n != -1 && n != claimed) abort();
    }

    std::vector<unsigned char> block;
    if (KvPack::CompressBlock(data, size, &block, 16)) {
        if (block.size() >= size) abort();
        std::vector<unsigned char> back(size);
        if (DecodeArchiveBlock(block.data(), block.size(), back.data(), back.size()) !=
                static_cast<int64_t>(size) ||
            memcmp(back.data(), data, size) != 0) {
            abort();
        }
    }
    return 0;
}
