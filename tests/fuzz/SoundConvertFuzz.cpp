// One path of the sound converter over arbitrary bytes (KV_FUZZ_SOUND_PATH: 0 WAVE, 1 the MP3
// frame scan, 2 Ogg Vorbis).  An accepted source is streamed in uneven steps, seeked back and
// forth (the last bytes of the input choose where) and converted whole, so a size taken from the
// file that a read or copy trusts shows up.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "KvFile.h"
#include "KvMemory.h"
#include "KvSoundConvert.h"

using namespace Kelvra;

#if KV_FUZZ_SOUND_PATH == 2
// vorbisfile's own faults: on some damaged files its open of a seekable stream returns without
// freeing its list of serial numbers (8 bytes, seed vorbisfile-chain-leak.ogg) or a whole
// stream's header information (35 KB, seed vorbisfile-open-leak.ogg).  libvorbis has no frame
// pointers, so the fast unwinder may stop inside it before reaching vorbisfile; the converter
// calls vorbisfile only, so libvorbis's blocks are vorbisfile's too.  What the converter itself
// leaves open shows in the tracker's count below.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvorbisfile.so\nleak:libvorbis.so\n";
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Large enough for real sounds, small enough to keep the fuzzer fast and within its memory.
    SetSoundByteLimit(16u << 20);
    // The converter's state lives in the library's tracked blocks, which the leak sanitizer sees
    // as reachable: the tracker's own count tells a release that was missed.
    const int liveBefore = AllocLiveCount();
    MemoryStream* m = OpenMemoryStream(data, static_cast<uint32_t>(size));
    if (m == nullptr) return 0;
    const uintptr_t reader = reinterpret_cast<uintptr_t>(m);
    const int all = kSkipWave | kSkipAcmWave | kSkipOggVorbis | kSkipMp3 | kSkipDirectShow;
#if KV_FUZZ_SOUND_PATH == 0
    const int skip = all & ~kSkipWave;
#elif KV_FUZZ_SOUND_PATH == 1
    const int skip = all & ~kSkipMp3;
    Mp3Range range;
    if (FindMp3Frames(&MemoryStreamOps, reader, &range) == 0) {
        if (range.dataStart < 0 || range.dataEnd > static_cast<int64_t>(size) || range.dataStart >= range.dataEnd) {
            __builtin_trap();
        }
    }
#else
    const int skip = all & ~kSkipOggVorbis;
#endif
    SoundConverter c;
    memset(&c, 0, sizeof(c));
    const int width = size > 0 && (data[0] & 1) ? 1 : 2;
    if (SetupSoundConverter(&c, &MemoryStreamOps, reader, skip, width, 0) == 0) {
        static unsigned char buffer[70000];
        const int steps[] = {1, 333, 4096, 65536, 7};
        for (int i = 0; i < 40; ++i) {
            if (ConvertSound(&c, buffer, steps[i % 5]) <= 0) break;
        }
        const int64_t total = SoundConverterTotalBytes(&c);
        const int64_t there = size >= 4 ? (data[size - 1] | (data[size - 2] << 8)) : 0;
        SeekSoundConverter(&c, there);
        ConvertSound(&c, buffer, 5000);
        SeekSoundConverter(&c, total > 0 ? total : 1 << 30);
        ConvertSound(&c, buffer, 5000);
        SeekSoundConverter(&c, 0);
        ConvertSound(&c, buffer, 100);
        SoundFormat f;
        unsigned char* whole = nullptr;
        uint32_t bytes = 0;
        if (ConvertWholeSound(&c, &f, &whole, &bytes) == 0) {
            if (total >= 0 && static_cast<int64_t>(bytes) > total) __builtin_trap();
            LibFree(whole);
        }
        ReleaseSoundConverter(&c);
    }
    MemoryStreamOps.Close(reader);
    if (AllocLiveCount() != liveBefore) __builtin_trap();
    return 0;
}
