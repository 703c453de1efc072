// KvSoundSilent.cpp — the device of a machine with no sound output: sounds load, play, loop,
// end and report their positions on the real clock, and nothing is heard.
//
// A program then runs as it would with sound (its handles are valid, a sound played to its end
// ends when it would have) instead of meeting -1 from every sound call.  Each buffer keeps its
// PCM, since stream sounds write into it; the play cursor is worked out from the performance
// counter whenever it is asked for.  Like every back end it is used under the sound lock only.

#include <string.h>

#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvSoundDevice.h"

namespace Kelvra {

namespace {

struct SilentPcm {
    int references;
    unsigned char* bytes;
};

// Handed out as the back end's SoundDeviceBuffer.
struct SilentBuffer {
    SilentPcm* pcm;
    uint32_t bytes;
    SoundFormat format;
    int playing, loop;
    uint32_t position;
    int frequency;       // 0 or less: the format's rate
    uint64_t since;      // the counter when the position was last worked out
    uint64_t remainder;  // a part of a frame carried over, in counter ticks x rate
};

SilentBuffer* Of(SoundDeviceBuffer* b) { return reinterpret_cast<SilentBuffer*>(b); }
SoundDeviceBuffer* AsDevice(SilentBuffer* b) { return reinterpret_cast<SoundDeviceBuffer*>(b); }

// Moves the cursor on by the time since it was last worked out.
void CatchUp(SilentBuffer* b) {
    const uint64_t now = PlatformPerformanceCounter();
    const uint64_t ticksPerSecond = PlatformPerformanceFrequency();
    const uint64_t elapsed = now > b->since ? now - b->since : 0;
    b->since = now;
    if (!b->playing || ticksPerSecond == 0 || elapsed == 0) return;
    const uint64_t rate = b->frequency > 0 ? static_cast<uint64_t>(b->frequency) : b->format.samplesPerSec;
    const uint64_t scaled = elapsed * rate + b->remainder;
    uint64_t frames = scaled / ticksPerSecond;
    b->remainder = scaled % ticksPerSecond;
    const uint64_t total = b->bytes / b->format.blockAlign;
    const uint64_t at = b->position / b->format.blockAlign;
    if (at + frames < total) {
        b->position = static_cast<uint32_t>((at + frames) * b->format.blockAlign);
    } else if (b->loop) {
        b->position = static_cast<uint32_t>((at + frames) % total * b->format.blockAlign);
    } else {
        b->position = 0;
        b->playing = 0;
        frames = 0;
    }
}

SilentBuffer* NewBuffer(const SoundFormat* f, uint32_t bytes, SilentPcm* pcm) {
    auto* b = static_cast<SilentBuffer*>(KV_ALLOC_ZEROED(sizeof(SilentBuffer)));
    if (b == nullptr) return nullptr;
    b->pcm = pcm;
    b->bytes = bytes;
    b->format = *f;
    b->frequency = -1;
    b->since = PlatformPerformanceCounter();
    pcm->references += 1;
    return b;
}

SoundDeviceBuffer* Create(const SoundFormat* f, uint32_t bytes, int) {
    if (f->blockAlign == 0 || bytes == 0 || bytes % f->blockAlign != 0) return nullptr;
    auto* pcm = static_cast<SilentPcm*>(KV_ALLOC_ZEROED(sizeof(SilentPcm)));
    if (pcm == nullptr) return nullptr;
    pcm->bytes = static_cast<unsigned char*>(KV_ALLOC_ZEROED(bytes));
    SilentBuffer* b = pcm->bytes != nullptr ? NewBuffer(f, bytes, pcm) : nullptr;
    if (b == nullptr) {
        KV_FREE(pcm->bytes);
        KV_FREE(pcm);
    }
    return AsDevice(b);
}

SoundDeviceBuffer* Duplicate(SoundDeviceBuffer* source) {
    SilentBuffer* s = Of(source);
    SilentBuffer* b = NewBuffer(&s->format, s->bytes, s->pcm);
    if (b != nullptr) b->frequency = s->frequency;
    return AsDevice(b);
}

void Release(SoundDeviceBuffer* buffer) {
    SilentBuffer* b = Of(buffer);
    if (--b->pcm->references == 0) {
        KV_FREE(b->pcm->bytes);
        KV_FREE(b->pcm);
    }
    KV_FREE(b);
}

int Play(SoundDeviceBuffer* buffer, int loop) {
    SilentBuffer* b = Of(buffer);
    CatchUp(b);
    b->playing = 1;
    b->loop = loop;
    return 0;
}

int Stop(SoundDeviceBuffer* buffer) {
    SilentBuffer* b = Of(buffer);
    CatchUp(b);
    b->playing = 0;
    return 0;
}

int IsPlaying(SoundDeviceBuffer* buffer) {
    SilentBuffer* b = Of(buffer);
    CatchUp(b);
    return b->playing;
}

int SetPosition(SoundDeviceBuffer* buffer, uint32_t position) {
    SilentBuffer* b = Of(buffer);
    CatchUp(b);
    b->position = position >= b->bytes ? 0 : position - position % b->format.blockAlign;
    b->remainder = 0;
    return 0;
}

int GetPosition(SoundDeviceBuffer* buffer, uint32_t* play, uint32_t* write) {
    SilentBuffer* b = Of(buffer);
    CatchUp(b);
    *play = b->position;
    *write = b->position;
    return 0;
}

int Lock(SoundDeviceBuffer* buffer, uint32_t offset, uint32_t bytes, void** first, uint32_t* firstBytes,
         void** second, uint32_t* secondBytes) {
    SilentBuffer* b = Of(buffer);
    if (offset >= b->bytes || bytes > b->bytes) return -1;
    const uint32_t tail = b->bytes - offset;
    *first = b->pcm->bytes + offset;
    *firstBytes = bytes < tail ? bytes : tail;
    *second = bytes > tail ? b->pcm->bytes : nullptr;
    *secondBytes = bytes > tail ? bytes - tail : 0;
    return 0;
}

int Unlock(SoundDeviceBuffer*, void*, uint32_t, void*, uint32_t) { return 0; }
int SetVolumes(SoundDeviceBuffer*, const int[8], int) { return 0; }

int SetFrequency(SoundDeviceBuffer* buffer, int frequency) {
    SilentBuffer* b = Of(buffer);
    CatchUp(b);
    b->frequency = frequency > 0 ? frequency : -1;
    return 0;
}

void Shutdown() { LogWrite("音声出力なしのサウンドの終了処理は正常に終了しました\n"); }

const SoundDevice kSilentDevice = {BackendSilent, 0, Create, Duplicate, Release, Play, Stop, IsPlaying,
                                   SetPosition, GetPosition, Lock, Unlock, SetVolumes, SetFrequency, Shutdown};

}  // namespace

const SoundDevice* StartSilentSoundDevice() { return &kSilentDevice; }

}  // namespace Kelvra
