// KvSoundHost.cpp — the system sound codecs of the native build: none.  The Audio Compression
// Manager and DirectShow are Windows services; here every question about them is answered "not
// available", so the converter falls through to its portable kinds exactly as it does on a
// Windows without those components.

#include "../KvSoundCodec.h"

namespace Kelvra {

// Every ACM entry point answers as if the Audio Compression Manager were absent: binding fails
// with -1 and AcmBound reports 0, so nothing after it has a stream to work on.
int AcmBind() { return -1; }
void AcmUnbind() {}
int AcmBound() { return 0; }
// A maximum format size of 0 means no compressed format description can be asked for.
uint32_t AcmMaxFormatSize() { return 0; }
int AcmSuggestPcm(const void*, SoundFormat*) { return -1; }
void* AcmOpenStream(const void*, const SoundFormat*) { return nullptr; }
void AcmCloseStream(void*) {}
// Both counts are zeroed before failing, so a caller that reads them after the -1 sees that no
// input was consumed and no output was made.
int AcmConvert(void*, const void*, uint32_t, void*, uint32_t, uint32_t* used, uint32_t* produced) {
    *used = 0;
    *produced = 0;
    return -1;
}
int AcmOutputSize(void*, uint32_t, uint32_t*) { return -1; }

// DirectShow decoding fails every time and touches none of its output arguments.
int DecodeWithDirectShow(const void*, uint32_t, SoundFormat*, unsigned char**, uint32_t*) { return -1; }

}  // namespace Kelvra

// ---------------------------------------------------------------- the null audio device

#include <string.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "../KvLog.h"
#include "../KvSoundDevice.h"
#include "KvSoundNull.h"

namespace Kelvra {

// The handle the device table passes around. Duplicates get their own handle and record but hold
// the same PCM vector, so writes through Lock on one are heard by the other.
struct SoundDeviceBuffer {
    NullBufferRecord* record;
    std::shared_ptr<std::vector<unsigned char>> pcm;  // shared with duplicates
    // Carries the sub-frame part of elapsed time between calls. At 11025 Hz, 1 ms is 11 frames
    // plus 25 thousandths, and forty such steps add one extra frame.
    uint32_t remainder;  // thousandths of a frame not yet played
};

namespace {

// Records stay valid after their buffer is released, until NullSoundReset.
struct NullDevice {
    std::mutex lock;
    // A deque, because emplace_back at its end leaves existing elements in place, so the record
    // pointers held by live buffers stay valid as more buffers are made.
    std::deque<NullBufferRecord> records;
    std::vector<SoundDeviceBuffer*> live;
    int manual = 0;
    int started = 0;
    // The point up to which real time has already been played; CatchUp moves it forward in whole
    // milliseconds.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

NullDevice& Null() {
    static NullDevice device;
    return device;
}

constexpr size_t kMaxHeardBytes = 64u << 20;

// Plays buffer b milliseconds further; called with the device's lock held.
void PlayFurther(SoundDeviceBuffer* b, int64_t milliseconds) {
    NullBufferRecord* r = b->record;
    if (!r->playing || milliseconds <= 0) return;
    const uint32_t block = r->format.blockAlign;
    // A frequency set through SetFrequency (positive) overrides the format's rate; -1 falls back
    // to samplesPerSec.
    const int64_t rate = r->frequency > 0 ? r->frequency : r->format.samplesPerSec;
    // For example, 10 ms at 44100 Hz with no remainder gives 441000, which is 441 frames and a
    // remainder of 0.
    const int64_t total = milliseconds * rate + b->remainder;
    int64_t frames = total / 1000;
    b->remainder = static_cast<uint32_t>(total % 1000);
    const unsigned char* pcm = b->pcm->data();
    while (frames > 0 && r->playing) {
        // Whole frames left before the end of the buffer; each pass of the loop plays at most that
        // many, so looping wraps exactly at the end.
        const int64_t left = (r->bytes - r->position) / block;
        const int64_t n = frames < left ? frames : left;
        // Once 64 MiB have been recorded, no more PCM is appended, but the play cursor still
        // advances.
        if (r->heard.size() < kMaxHeardBytes) {
            r->heard.insert(r->heard.end(), pcm + r->position, pcm + r->position + n * block);
        }
        r->position += static_cast<uint32_t>(n * block);
        frames -= n;
        // On reaching the end, the cursor always returns to 0; a non-looping buffer also stops,
        // which ends the loop.
        if (r->position >= r->bytes) {
            r->position = 0;
            if (!r->loop) r->playing = 0;
        }
    }
}

// Real clock: everything playing catches up with the time passed.
void CatchUp() {
    NullDevice& d = Null();
    if (d.manual) return;
    const auto now = std::chrono::steady_clock::now();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.last).count();
    if (ms <= 0) return;
    // Adding only the whole milliseconds counted (not setting last to now) keeps the leftover
    // fraction for the next call.
    d.last += std::chrono::milliseconds(ms);
    for (SoundDeviceBuffer* b : d.live) PlayFurther(b, ms);
}

SoundDeviceBuffer* NewBuffer(const SoundFormat* f, uint32_t bytes, int stream, int duplicateOf,
                             std::shared_ptr<std::vector<unsigned char>> pcm) {
    NullDevice& d = Null();
    d.records.emplace_back();
    NullBufferRecord* r = &d.records.back();
    // The id is the record's index in the deque, so NullSoundBuffer(id) finds it; ids restart at 0
    // only after NullSoundReset empties the deque.
    r->id = static_cast<int>(d.records.size()) - 1;
    r->stream = stream;
    r->duplicateOf = duplicateOf;
    r->released = 0;
    r->format = *f;
    r->bytes = bytes;
    r->playing = r->loop = 0;
    r->position = 0;
    memset(r->volumes, 0, sizeof(r->volumes));
    r->pan = 0;
    // -1 means "use the format's rate" in PlayFurther.
    r->frequency = -1;
    r->plays = r->stops = 0;
    auto* b = new SoundDeviceBuffer{r, pcm, 0};
    d.live.push_back(b);
    return b;
}

SoundDeviceBuffer* Create(const SoundFormat* f, uint32_t bytes, int stream) {
    // Refuses a zero block size, zero bytes, or a size that is not a whole number of frames, so
    // PlayFurther always divides by a non-zero block and ends on a frame boundary.
    if (f->blockAlign == 0 || bytes == 0 || bytes % f->blockAlign != 0) return nullptr;
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    // The new vector is value-initialised, so a fresh buffer holds zeros until it is written
    // through Lock.
    return NewBuffer(f, bytes, stream, -1, std::make_shared<std::vector<unsigned char>>(bytes));
}

SoundDeviceBuffer* Duplicate(SoundDeviceBuffer* source) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    NullBufferRecord* s = source->record;
    // Passing the source's PCM pointer shares the samples; duplicateOf records the source's id.
    // Volumes, pan and frequency are copied below, while the play state starts stopped at 0.
    SoundDeviceBuffer* b = NewBuffer(&s->format, s->bytes, s->stream, s->id, source->pcm);
    memcpy(b->record->volumes, s->volumes, sizeof(s->volumes));
    b->record->pan = s->pan;
    b->record->frequency = s->frequency;
    return b;
}

void Release(SoundDeviceBuffer* b) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    NullDevice& d = Null();
    for (size_t i = 0; i < d.live.size(); ++i) {
        if (d.live[i] == b) {
            d.live.erase(d.live.begin() + static_cast<long>(i));
            break;
        }
    }
    // The record outlives the handle, marked released and stopped, so a test can still read what
    // the buffer played.
    b->record->released = 1;
    b->record->playing = 0;
    delete b;
}

int Play(SoundDeviceBuffer* b, int loop) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    b->record->playing = 1;
    b->record->loop = loop;
    b->record->plays += 1;
    return 0;
}

int Stop(SoundDeviceBuffer* b) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    b->record->playing = 0;
    b->record->stops += 1;
    return 0;
}

int IsPlaying(SoundDeviceBuffer* b) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    return b->record->playing;
}

int SetPosition(SoundDeviceBuffer* b, uint32_t position) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    NullBufferRecord* r = b->record;
    // Positions are rounded down to a frame; any position at or past the end becomes 0. With
    // blockAlign 4, 1001 becomes 1000.
    r->position = position >= r->bytes ? 0 : position - position % r->format.blockAlign;
    return 0;
}

int GetPosition(SoundDeviceBuffer* b, uint32_t* play, uint32_t* write) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    *play = b->record->position;
    *write = b->record->position;
    return 0;
}

int Lock(SoundDeviceBuffer* b, uint32_t offset, uint32_t bytes, void** first, uint32_t* firstBytes,
         void** second, uint32_t* secondBytes) {
    NullBufferRecord* r = b->record;
    // A span longer than the whole buffer, or an offset past its end, is refused with -1.
    if (offset >= r->bytes || bytes > r->bytes) return -1;
    unsigned char* pcm = b->pcm->data();
    // The span may wrap to the start. In a 1000-byte buffer, offset 950 with 100 bytes gives 50
    // bytes at 950 and 50 bytes at 0; offset 900 with 100 bytes gives one part and a null second.
    const uint32_t tail = r->bytes - offset;
    *first = pcm + offset;
    *firstBytes = bytes < tail ? bytes : tail;
    *second = bytes > tail ? pcm : nullptr;
    *secondBytes = bytes > tail ? bytes - tail : 0;
    return 0;
}

// Bytes written after Lock are already in the shared PCM, so there is nothing to copy back.
int Unlock(SoundDeviceBuffer*, void*, uint32_t, void*, uint32_t) { return 0; }

int SetVolumes(SoundDeviceBuffer* b, const int volumes[8], int pan) {
    std::lock_guard<std::mutex> g(Null().lock);
    memcpy(b->record->volumes, volumes, sizeof(b->record->volumes));
    b->record->pan = pan;
    return 0;
}

int SetFrequency(SoundDeviceBuffer* b, int frequency) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    // Zero or a negative frequency returns the buffer to the format's own rate.
    b->record->frequency = frequency > 0 ? frequency : -1;
    return 0;
}

void Shutdown() {
    std::lock_guard<std::mutex> g(Null().lock);
    // Only the started flag changes; buffers and their records stay.
    Null().started = 0;
    LogWrite("DirectSound の終了処理は正常に終了しました\n");
}

// The function table that callers of StartDirectSoundDevice receive, tagged as the DirectSound
// backend.
const SoundDevice kNullDevice = {BackendDirectSound, 0, Create, Duplicate, Release, Play, Stop, IsPlaying,
                                 SetPosition, GetPosition, Lock, Unlock, SetVolumes, SetFrequency, Shutdown};

}  // namespace

int SoundOutputCount() { return 1; }

// No XAudio2 device is ever given.
const SoundDevice* StartXAudio2Device(int) { return nullptr; }

const SoundDevice* StartDirectSoundDevice(int, int) {
    std::lock_guard<std::mutex> g(Null().lock);
    Null().started = 1;
    // Resetting the clock here keeps time that passed before the start from being played.
    Null().last = std::chrono::steady_clock::now();
    return &kNullDevice;
}

void NullSoundReset() {
    std::lock_guard<std::mutex> g(Null().lock);
    NullDevice& d = Null();
    // Records of live buffers must stay where they are; only a device without buffers forgets.
    if (d.live.empty()) d.records.clear();
}

void NullSoundSetManualClock(int manual) {
    std::lock_guard<std::mutex> g(Null().lock);
    // Real time up to now is played under the old clock before switching. Resetting last
    // afterwards keeps a later switch back to the real clock from replaying the time that passed
    // under the manual one.
    CatchUp();
    Null().manual = manual;
    Null().last = std::chrono::steady_clock::now();
}

void NullSoundAdvance(int milliseconds) {
    std::lock_guard<std::mutex> g(Null().lock);
    // Moves every live buffer directly, without CatchUp; zero or negative milliseconds play
    // nothing.
    for (SoundDeviceBuffer* b : Null().live) PlayFurther(b, milliseconds);
}

int NullSoundBufferCount() {
    std::lock_guard<std::mutex> g(Null().lock);
    return static_cast<int>(Null().records.size());
}

NullBufferRecord NullSoundBuffer(int id) {
    std::lock_guard<std::mutex> g(Null().lock);
    CatchUp();
    // at() throws std::out_of_range for an id that has no record. The copy includes the heard PCM.
    return Null().records.at(static_cast<size_t>(id));
}

int NullSoundDeviceStarted() { return Null().started; }

}  // namespace Kelvra
