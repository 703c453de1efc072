// SoundBench.cpp — two measurements of the sound layer.
//
// 1. Ogg Vorbis decoding: the same file decoded whole, alternately, through the sound converter
//    (SetupSoundConverter over a memory reader, ConvertSound in 64 KiB requests: the portion
//    buffer, the StreamOps reads and the vorbisfile glue) and with vorbisfile alone (memory
//    callbacks, ov_read in 4096-byte steps into one buffer).  Printed: the best round of each and
//    the ratio library speed / bare speed (target at least 0.95).
// 2. The sound thread: the library started, 8 stream sounds playing (decoded while they play from
//    the files kept in memory: 4 Ogg Vorbis, 4 WAVE), and the thread's processor time over the
//    seconds measured as a share of one core (target at most 1 %), each mix beside a bare thread
//    of this program doing the same work in the same rhythm: waking every 10 ms and, as the
//    library's refills do, writing 1/8 s of PCM for each stream once that much has played
//    (vorbisfile's ov_read into a one-second ring for Ogg Vorbis, a copy for WAVE).  The bare
//    figure with 8 Ogg Vorbis streams is the floor that decoding alone sets.  Run it on an output
//    that plays in real time (run_sound_bench uses tests/sound/with-pulse.sh): Wine's output on
//    the null ALSA device of tools/wine-run.sh was seen to take sound about 1.4 times faster than
//    real time, so the library decoded that much more than the bare thread.
//
//   sound_bench DATA_FOLDER [ROUNDS] [SECONDS]

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvFile.h"
#include "KvMemory.h"
#include "KvSound.h"
#include "KvSoundConvert.h"
#include "WholeFile.h"

using namespace Kelvra;

namespace {

using KvTest::ReadWholeFile;

struct Memory {
    const unsigned char* data;
    size_t size, at;
};

size_t MemRead(void* out, size_t size, size_t count, void* source) {
    auto* m = static_cast<Memory*>(source);
    size_t bytes = size * count;
    if (bytes > m->size - m->at) bytes = m->size - m->at;
    memcpy(out, m->data + m->at, bytes);
    m->at += bytes;
    return size == 0 ? 0 : bytes / size;
}
int MemSeek(void* source, ogg_int64_t offset, int origin) {
    auto* m = static_cast<Memory*>(source);
    const long long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<long long>(m->at)
                                                                        : static_cast<long long>(m->size);
    const long long to = base + offset;
    if (to < 0 || to > static_cast<long long>(m->size)) return -1;
    m->at = static_cast<size_t>(to);
    return 0;
}
long MemTell(void* source) { return static_cast<long>(static_cast<Memory*>(source)->at); }

// vorbisfile alone: the bytes of PCM decoded.
long long Bare(const std::vector<unsigned char>& file, std::vector<unsigned char>& out) {
    Memory m = {file.data(), file.size(), 0};
    OggVorbis_File vf;
    const ov_callbacks callbacks = {MemRead, MemSeek, nullptr, MemTell};
    if (ov_open_callbacks(&m, &vf, nullptr, 0, callbacks) != 0) return -1;
    long long total = 0;
    int section = 0;
    for (;;) {
        if (out.size() - total < 4096) break;
        const long n = ov_read(&vf, reinterpret_cast<char*>(out.data() + total), 4096, 0, 2, 1, &section);
        if (n <= 0) break;
        total += n;
    }
    ov_clear(&vf);
    return total;
}

// The converter: the bytes of PCM decoded.
long long Library(const std::vector<unsigned char>& file, std::vector<unsigned char>& out) {
    MemoryStream* m = OpenMemoryStream(file.data(), static_cast<uint32_t>(file.size()));
    SoundConverter c;
    memset(&c, 0, sizeof(c));
    long long total = -1;
    if (SetupSoundConverter(&c, &MemoryStreamOps, reinterpret_cast<uintptr_t>(m), 0, 2, 0) == 0) {
        total = 0;
        for (;;) {
            const long long room = static_cast<long long>(out.size()) - total;
            const int n = ConvertSound(&c, out.data() + total, static_cast<int>(std::min(room, 65536LL)));
            if (n <= 0) break;
            total += n;
        }
        ReleaseSoundConverter(&c);
    }
    MemoryStreamOps.Close(reinterpret_cast<uintptr_t>(m));
    return total;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double ThreadSeconds(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
    const auto value = [](FILETIME t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7;
    };
    return value(kernel) + value(user);
}

// The bare sound thread: what the library's thread has to do at the least, with nothing else.
struct BareStreams {
    const std::vector<unsigned char>* ogg;
    const std::vector<unsigned char>* wave;
    int oggCount;
    volatile LONG stop;
};

DWORD WINAPI BareThread(void* parameter) {
    auto* b = static_cast<BareStreams*>(parameter);
    const uint32_t second = 44100 * 4, step = second / 8 / 4 * 4;  // whole frames
    std::vector<unsigned char> rings[8];
    Memory memories[8];
    OggVorbis_File files[8];
    uint32_t at[8] = {}, waveAt[8] = {};
    const ov_callbacks callbacks = {MemRead, MemSeek, nullptr, MemTell};
    for (int i = 0; i < 8; ++i) {
        rings[i].resize(second);
        memories[i] = Memory{b->ogg->data(), b->ogg->size(), 0};
        if (i < b->oggCount && ov_open_callbacks(&memories[i], &files[i], nullptr, 0, callbacks) != 0) return 1;
    }
    uint32_t owed = 0;  // bytes of each stream played since the last refill
    while (b->stop == 0) {
        owed += second / 100;
        if (owed < step) {
            Sleep(10);
            continue;
        }
        owed -= step;
        for (int i = 0; i < 8; ++i) {
            for (uint32_t done = 0; done < step;) {
                const uint32_t room = std::min(step - done, second - at[i]);
                uint32_t n = room;
                if (i < b->oggCount) {
                    int section = 0;
                    const long r = ov_read(&files[i], reinterpret_cast<char*>(rings[i].data() + at[i]),
                                           static_cast<int>(room), 0, 2, 1, &section);
                    if (r <= 0) {
                        if (r == 0 && ov_raw_seek(&files[i], 0) == 0) continue;
                        return 1;
                    }
                    n = static_cast<uint32_t>(r);
                } else {
                    const uint32_t left = static_cast<uint32_t>(b->wave->size()) - waveAt[i];
                    n = std::min(n, left);
                    memcpy(rings[i].data() + at[i], b->wave->data() + waveAt[i], n);
                    waveAt[i] = n == left ? 0 : waveAt[i] + n;
                }
                done += n;
                at[i] = (at[i] + n) % second;
            }
        }
        Sleep(10);
    }
    for (int i = 0; i < b->oggCount; ++i) ov_clear(&files[i]);
    return 0;
}

// The bare thread's processor time over seconds, as a share of one core.
double BareShare(const std::vector<unsigned char>& ogg, const std::vector<unsigned char>& wave, int oggCount,
                 int seconds) {
    BareStreams b = {&ogg, &wave, oggCount, 0};
    HANDLE thread = CreateThread(nullptr, 0, BareThread, &b, 0, nullptr);
    if (thread == nullptr) return -1;
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    Sleep(200);
    const double before = ThreadSeconds(thread);
    const auto start = std::chrono::steady_clock::now();
    while (Seconds(start, std::chrono::steady_clock::now()) < seconds) Sleep(10);
    const double busy = ThreadSeconds(thread) - before;
    const double wall = Seconds(start, std::chrono::steady_clock::now());
    InterlockedExchange(&b.stop, 1);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    return busy / wall * 100;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: sound_bench DATA_FOLDER [ROUNDS] [SECONDS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = argc > 2 ? atoi(argv[2]) : 25;
    const int seconds = argc > 3 ? atoi(argv[3]) : 10;

    // ---------------------------------------------------------------- decoding
    const std::vector<unsigned char> ogg = ReadWholeFile(folder + "\\music.ogg");
    if (ogg.empty()) {
        fprintf(stderr, "sound_bench: %s\\music.ogg is missing\n", folder.c_str());
        return 2;
    }
    std::vector<unsigned char> out(64u << 20);
    double bestBare = 1e9, bestLibrary = 1e9;
    long long bytesBare = 0, bytesLibrary = 0;
    // Alternating, and each going first in every other round.
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool bare = (turn == 0) == (r % 2 == 0);
            const auto t0 = std::chrono::steady_clock::now();
            if (bare) {
                bytesBare = Bare(ogg, out);
                bestBare = std::min(bestBare, Seconds(t0, std::chrono::steady_clock::now()));
            } else {
                bytesLibrary = Library(ogg, out);
                bestLibrary = std::min(bestLibrary, Seconds(t0, std::chrono::steady_clock::now()));
            }
        }
    }
    const double audio = bytesBare / 4.0 / 44100;
    printf("Ogg Vorbis, %.0f s of stereo 44.1 kHz (%zu bytes), best of %d rounds:\n", audio, ogg.size(), rounds);
    printf("  vorbisfile alone   %8.3f s  (%6.1f x real time)\n", bestBare, audio / bestBare);
    printf("  sound converter    %8.3f s  (%6.1f x real time)%s\n", bestLibrary, audio / bestLibrary,
           bytesLibrary == bytesBare ? "" : "  (different PCM length!)");
    printf("  ratio (library speed / bare speed): %.3f  (target >= 0.95)\n", bestBare / bestLibrary);

    // ---------------------------------------------------------------- the sound thread
    ChangeWindowMode(1);
    if (InitLibrary() != 0) {
        fprintf(stderr, "sound_bench: InitLibrary failed\n");
        return 1;
    }
    SetSoundCreateKind(2);
    struct Mix {
        const char* text;
        int oggCount;  // the others are WAVE
    };
    const Mix mixes[] = {{"8 WAVE", 0}, {"4 Ogg Vorbis and 4 WAVE", 4}, {"8 Ogg Vorbis", 8}};
    const std::vector<unsigned char> wave = ReadWholeFile(folder + "\\loop.wav");
    if (wave.size() < 4096) {
        fprintf(stderr, "sound_bench: %s\\loop.wav is missing\n", folder.c_str());
        return 2;
    }
    for (const Mix& mix : mixes) {
        int handles[8];
        for (int i = 0; i < 8; ++i) {
            handles[i] = LoadSound((folder + (i < mix.oggCount ? "\\music.ogg" : "\\loop.wav")).c_str(), 1);
            SetSoundVolume(handles[i], -3000);
            PlaySound(handles[i], 3, 0);
        }
        HANDLE thread = static_cast<HANDLE>(SoundThreadHandle());
        if (thread == nullptr) {
            printf("no sound thread (one logical processor): the service runs in the message pump\n");
            break;
        }
        const double before = ThreadSeconds(thread);
        const auto start = std::chrono::steady_clock::now();
        while (Seconds(start, std::chrono::steady_clock::now()) < seconds) {
            PumpMessages();
            Sleep(10);
        }
        const double busy = ThreadSeconds(thread) - before;
        const double wall = Seconds(start, std::chrono::steady_clock::now());
        int playing = 0;
        for (int h : handles) playing += IsSoundPlaying(h) == 1;
        printf("Sound thread, %d stream sounds playing (%s), %.1f s: processor time %.3f s = %.2f %% of one core\n",
               playing, mix.text, wall, busy, busy / wall * 100);
        for (int h : handles) DeleteSound(h);
        const double bare = BareShare(ogg, std::vector<unsigned char>(wave.begin() + 44, wave.end()), mix.oggCount,
                                      seconds);
        printf("  bare thread, the same work: %.2f %% of one core; library / bare %.2f\n", bare,
               (busy / wall * 100) / bare);
    }
    printf("  (target <= 1 %% of a core)\n");
    EndLibrary();
    return 0;
}
