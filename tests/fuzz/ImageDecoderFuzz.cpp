// One image decoder over arbitrary bytes (KV_FUZZ_DECODER names it).  Whatever it accepts is read
// whole afterwards: every mip level and face is touched, DXT data is decompressed, and the image
// is converted into A8R8G8B8, so a pixel block smaller than its format and size claim shows up.

#include <stddef.h>
#include <stdint.h>

#include "KvBaseImage.h"
#include "KvFile.h"
#include "KvImageFile.h"
#include "KvMemory.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Large enough for every decoder path (a 512 x 512 A8R8G8B8 picture), small enough that a few
    // bytes claiming a large picture cannot slow the fuzzer to a few runs a second: the checks
    // against the limit are the same code whatever its value.
    SetImageByteLimit(1u << 20);
    const int liveBefore = AllocLiveCount();
    MemoryStream* m = OpenMemoryStream(data, static_cast<uint32_t>(size));
    if (m == nullptr) return 0;
    ImageStream s = {&MemoryStreamOps, reinterpret_cast<uintptr_t>(m)};
    BaseImage image = {};
    const int r = KV_FUZZ_DECODER(&s, &image);
    MemoryStreamOps.Close(s.data);
    if (r != 0) {
        if (AllocLiveCount() != liveBefore) __builtin_trap();  // a failed decode left a block
        return 0;
    }

    const int faces = image.cubeFaces == 6 ? 6 : 1;
    const int levels = image.mipCount > 1 ? image.mipCount : 1;
    volatile unsigned char sink = 0;
    for (int f = 0; f < faces; ++f) {
        for (int l = 0; l < levels; ++l) {
            BaseImageLevel level;
            if (GetBaseImageLevel(&image, f, l, &level) == 0 && level.bytes > 0) {
                sink = sink + level.pixels[0] + level.pixels[level.bytes - 1];
            }
        }
    }
    BaseImage argb;
    if (static_cast<int64_t>(image.width) * image.height <= (256 << 10) &&
        CreateArgb8Image(image.width, image.height, &argb) == 0) {
        BlitWholeBaseImage(0, 0, &image, &argb);
        ReleaseBaseImage(&argb);
    }
    ReleaseBaseImage(&image);
    if (AllocLiveCount() != liveBefore) __builtin_trap();  // a tracked block left behind
    return 0;
}
