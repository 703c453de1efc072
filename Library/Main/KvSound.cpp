// KvSound.cpp — sound handles and playback over the back end of KvSoundDevice.h.
//
// A normal sound keeps its PCM in up to ten buffers that take turns, so it can overlap itself.
// A stream sound plays one looping one-second buffer that the service refills ahead of the play
// cursor from up to three sources (each played loop count + 1 times; -1 for ever).  The refill
// keeps the unplayed lead between 0.375 s and 0.875 s: it writes only while the cursor lies in
// the 0.75 s written last, so it can never overwrite what is still to be heard.
//
// Limits: sounds are 3D only as stored state (nothing in the library turns 3D on); a stream does
// not share another stream's buffer (only the movie layer would ask); soft-sound players exist
// as a kind and a service step but nothing creates them.  With asynchronous loading on,
// LoadSound reads and decodes on a loading worker and makes the device buffers on the main
// thread; the public operations refuse a sound until its load has ended.

#include "KvSound.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "KvASyncLoad.h"
#include "KvHandle.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvSoundConvert.h"
#include "KvThread.h"

namespace Kelvra {

namespace {

constexpr int kMaxBuffers = 10;
constexpr int kMaxSources = 3;
constexpr int kNotWritten = -800;     // a stream's write position before its first refill
constexpr int kLongSoundSeconds = 180;  // more whole seconds than this stream from their image
constexpr int kThreadStopWaitMs = 5000;

struct SoundBuffer {
    int valid;
    SoundDeviceBuffer* device;
    SoundFormat format;
    uint32_t length;
    int loop;            // the loop flag of its last play, for restarting after a focus pause
    int volumes[8];
    int pan;
    int frequency;
};

struct StreamSource {
    int8_t loopCount;    // -1: for ever
    int kind;            // StreamSourceKind
    unsigned char* image;  // the file or the WAVE image (kinds 0 and 2)
    uint32_t imageSize;
    int64_t limit;       // play-length limit in frames; -1 none
    StreamOps ops;
    uintptr_t data;
    int ownsReader;      // the reader is closed with the source
    SoundConverter converter;
    int64_t frames;
};

struct StreamState {
    int playType;
    uint32_t bufferLength;   // one second in whole frames
    int writePosition;       // kNotWritten before the first refill
    int safePosition;
    StreamSource sources[kMaxSources];
    int sourceCount;
    int64_t totalFrames;
    int current;
    int loopCounter;
    int64_t totalPlayed;     // bytes the play cursor went over while playing
    int64_t unheard;         // bytes written ahead of the play cursor; below 0 when it overtook them
    int underruns;
    uint32_t lastCursor;
    int endOfData;
    int64_t endRemaining;    // unplayed bytes of data once the end is written
    int playing;
    int inList;
    HandleListNode node;
};

struct SoundHandle {
    HandleHeader header;
    int kind;            // -1 fresh, 0 normal, 1 stream
    int is3D;
    int bufferCount;
    int lastPlayed;
    SoundBuffer buffers[kMaxBuffers];
    int pausedByFocus[kMaxBuffers];
    int wasPlaying[kMaxBuffers];
    uint32_t pcmBytes;
    SoundFormat format;
    // Applied at each play; the next-play values once, when their flag is set.
    int volumes[8];
    int pan;
    int frequency;
    int nextVolumes[8];
    int nextPan;
    int nextFrequency;
    int nextVolumeSet, nextPanSet, nextFrequencySet;
    float position3D[3], velocity3D[3], radius3D;
    int playAndDelete;
    int inDeleteList;
    HandleListNode deleteNode;
    StreamState stream;
};

struct SoundSystem {
    int initialised = 0;
    const SoundDevice* device = nullptr;
    int outputRate = 44100;
    int forceDirectSound = 0;
    int softwareBuffers = 0;
    SoundLoadSettings defaults = {0, 0, 0, 2, 0};
    TracedLock lock;
    TracedLock softLock;
    HandleListNode streamHead, streamTail;
    HandleListNode deleteHead, deleteTail;
    LibThread thread;
    std::atomic<int> stopWord{0};  // 0 run, 1 stop requested, 2 stopped
    std::atomic<int> threadRunning{0};
    int threadAllowed = 1;
    float listenerPosition[3], listenerFront[3], listenerRight[3];
};

SoundSystem g_Sound;

const SoundDevice* Dev() { return g_Sound.device; }

// A sound whose load has ended: the public operations refuse one still loading on a worker.
SoundHandle* Lookup(int handle) {
    if (!g_Sound.initialised || handle < 0 || HandleKindOf(handle) != KindSound) return nullptr;
    return reinterpret_cast<SoundHandle*>(LookupLoadedHandle(handle));
}

// Any live sound, loaded or still loading (its loader and its release take either).
SoundHandle* LookupAny(int handle) {
    if (!g_Sound.initialised || handle < 0 || HandleKindOf(handle) != KindSound) return nullptr;
    return reinterpret_cast<SoundHandle*>(LookupHandle(handle));
}

int ClampVolume(int v) { return v < -10000 ? -10000 : v > 0 ? 0 : v; }
int ClampPan(int p) { return p < -10000 ? -10000 : p > 10000 ? 10000 : p; }

uint32_t FramesOf(uint32_t bytes, uint32_t blockAlign) { return bytes - bytes % blockAlign; }
uint32_t Mod(int64_t value, uint32_t length) {
    const int64_t m = value % static_cast<int64_t>(length);
    return static_cast<uint32_t>(m < 0 ? m + length : m);
}

// ---------------------------------------------------------------- buffers

void ReleaseBuffer(SoundBuffer* b) {
    if (b->valid && b->device != nullptr) Dev()->release(b->device);
    memset(b, 0, sizeof(*b));
}

void ApplyBufferSettings(SoundBuffer* b, const int volumes[8], int pan, int frequency) {
    if (volumes != b->volumes) memcpy(b->volumes, volumes, sizeof(b->volumes));
    b->pan = ClampPan(pan);
    b->frequency = frequency;
    Dev()->setVolumes(b->device, b->volumes, b->pan);
    Dev()->setFrequency(b->device, frequency);
}

// Gives every buffer of the handle the handle's volumes and pan, or its frequency, keeping the
// rest of what each buffer plays with; called with the sound lock held.
enum class BufferSetting { Levels, Frequency };
void ApplyToBuffers(SoundHandle* h, BufferSetting what) {
    for (int i = 0; i < h->bufferCount; ++i) {
        SoundBuffer* b = &h->buffers[i];
        if (!b->valid) continue;
        if (what == BufferSetting::Levels) {
            ApplyBufferSettings(b, h->volumes, h->pan, b->frequency);
        } else {
            ApplyBufferSettings(b, b->volumes, b->pan, h->frequency);
        }
    }
}

int CreateBuffer(SoundBuffer* b, const SoundFormat* format, uint32_t bytes, int stream) {
    memset(b, 0, sizeof(*b));
    b->device = Dev()->create(format, bytes, stream);
    if (b->device == nullptr) {
        LogWrite(stream ? "ストリーム風サウンドバッファの作成に失敗しました\n"
                        : "DirectSoundBuffer の作成に失敗しました\n");
        return -1;
    }
    b->valid = 1;
    b->format = *format;
    b->length = bytes;
    b->frequency = -1;
    return 0;
}

// Copies bytes into a buffer at offset through lock and unlock.
int WriteBuffer(SoundBuffer* b, uint32_t offset, const unsigned char* bytes, uint32_t n,
                const char* lockFailure) {
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    if (Dev()->lock(b->device, offset, n, &p1, &n1, &p2, &n2) != 0) {
        if (lockFailure != nullptr) LogWrite(lockFailure);
        return -1;
    }
    if (n1 > n) n1 = n;
    if (n2 > n - n1) n2 = n - n1;
    memcpy(p1, bytes, n1);
    if (p2 != nullptr) memcpy(p2, bytes + n1, n2);
    Dev()->unlock(b->device, p1, n1, p2, n2);
    return 0;
}

// ---------------------------------------------------------------- stream sources

void ReleaseSource(StreamSource* s) {
    if (s->converter.setUp) ReleaseSoundConverter(&s->converter);
    if (s->ownsReader && s->ops.Close != nullptr) s->ops.Close(s->data);
    KV_FREE(s->image);
    memset(s, 0, sizeof(*s));
}

void ReleaseStream(SoundHandle* h) {
    for (int i = 0; i < h->stream.sourceCount; ++i) ReleaseSource(&h->stream.sources[i]);
    h->stream.sourceCount = 0;
}

// Reads the whole of a reader into a new tracked block.
unsigned char* ReadWholeReader(const StreamOps* ops, uintptr_t data, uint32_t* size) {
    if (ops->Seek(data, 0, 2) != 0) return nullptr;
    const int64_t length = ops->Tell(data);
    if (length < 0 || length > static_cast<int64_t>(SoundByteLimit()) || ops->Seek(data, 0, 0) != 0) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(KV_ALLOC(length > 0 ? static_cast<size_t>(length) : 1));
    if (block == nullptr) return nullptr;
    if (length > 0 && ops->Read(block, 1, static_cast<size_t>(length), data) != static_cast<size_t>(length)) {
        KV_FREE(block);
        return nullptr;
    }
    *size = static_cast<uint32_t>(length);
    return block;
}

void PutLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// A WAVE image ("RIFF", "WAVE", an 18-byte "fmt ", "data") around decoded PCM.
unsigned char* MakeWaveImage(const SoundFormat* f, const unsigned char* pcm, uint32_t bytes, uint32_t* size) {
    constexpr uint32_t kHeader = 12 + 8 + 18 + 8;
    if (bytes > 0xFFFFFFFFu - kHeader) return nullptr;
    auto* image = static_cast<unsigned char*>(KV_ALLOC(kHeader + bytes));
    if (image == nullptr) return nullptr;
    memcpy(image, "RIFF", 4);
    PutLe32(image + 4, kHeader - 8 + bytes);
    memcpy(image + 8, "WAVEfmt ", 8);
    PutLe32(image + 16, 18);
    memcpy(image + 20, f, 18);
    memcpy(image + 38, "data", 4);
    PutLe32(image + 42, bytes);
    memcpy(image + kHeader, pcm, bytes);
    *size = kHeader + bytes;
    return image;
}

// ---------------------------------------------------------------- streams

void StreamRewind(SoundHandle* h) {
    StreamState& s = h->stream;
    s.current = 0;
    s.loopCounter = 0;
    s.totalPlayed = 0;
    s.endOfData = 0;
    s.endRemaining = 0;
    for (int i = 0; i < s.sourceCount; ++i) SeekSoundConverter(&s.sources[i].converter, 0);
}

void FillSilence(const SoundFormat* f, unsigned char* p, uint32_t n) {
    memset(p, f->bitsPerSample == 8 ? 0x7F : 0, n);
}

// Moves on after the current source ran out while writing at bufferOffset (the buffer position
// the next byte goes to).  Returns 1 when there is more data to write.
int AdvanceStreamSource(SoundHandle* h, uint32_t bufferOffset, uint32_t cursor) {
    StreamState& s = h->stream;
    StreamSource* src = &s.sources[s.current];
    s.loopCounter += 1;
    if (src->loopCount >= 0 && s.loopCounter >= src->loopCount + 1) {
        s.loopCounter = 0;
        s.current += 1;
        if (s.current >= s.sourceCount) {
            if (s.playType & 2) {
                s.current = 0;
            } else {
                s.current = s.sourceCount - 1;
                s.endOfData = 1;
                s.endRemaining = Mod(static_cast<int64_t>(bufferOffset) - cursor, s.bufferLength);
                return 0;
            }
        }
    }
    SeekSoundConverter(&s.sources[s.current].converter, 0);
    return 1;
}

// Writes n bytes of the stream's data (or silence once it has ended) to p, which is the buffer at
// bufferOffset.
void FillFromSources(SoundHandle* h, unsigned char* p, uint32_t n, uint32_t bufferOffset, uint32_t cursor) {
    StreamState& s = h->stream;
    const uint32_t block = h->format.blockAlign;
    int empties = 0;
    uint32_t done = 0;
    while (done < n && !s.endOfData) {
        StreamSource* src = &s.sources[s.current];
        uint32_t want = n - done;
        if (src->limit >= 0) {
            const int64_t left = src->limit * block - src->converter.position;
            if (left < static_cast<int64_t>(want)) want = left > 0 ? static_cast<uint32_t>(left) : 0;
        }
        int got = want > 0 ? ConvertSound(&src->converter, p + done, static_cast<int>(want)) : 0;
        if (got < 0) got = 0;
        done += static_cast<uint32_t>(got);
        if (done == n) break;
        // The source ran out (or reached its limit).  Sources that give nothing round after round
        // (empty files) end the stream rather than spin.
        empties = got > 0 ? 0 : empties + 1;
        const uint32_t at = Mod(static_cast<int64_t>(bufferOffset) + done, s.bufferLength);
        if (empties > 2 * kMaxSources + 2) {
            s.endOfData = 1;
            s.endRemaining = Mod(static_cast<int64_t>(at) - cursor, s.bufferLength);
            break;
        }
        if (!AdvanceStreamSource(h, at, cursor)) break;
    }
    if (done < n) FillSilence(&h->format, p + done, n - done);
}

// Writes n bytes at the write position and moves it and the safe position on.
void WriteStream(SoundHandle* h, uint32_t n, uint32_t cursor, int silenceOnly) {
    StreamState& s = h->stream;
    SoundBuffer* b = &h->buffers[0];
    const uint32_t start = s.writePosition < 0 ? 0 : static_cast<uint32_t>(s.writePosition);
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    if (n == 0 || Dev()->lock(b->device, start, n, &p1, &n1, &p2, &n2) != 0) return;
    if (silenceOnly) {
        FillSilence(&h->format, static_cast<unsigned char*>(p1), n1);
        if (p2 != nullptr) FillSilence(&h->format, static_cast<unsigned char*>(p2), n2);
    } else {
        FillFromSources(h, static_cast<unsigned char*>(p1), n1, start, cursor);
        if (p2 != nullptr) FillFromSources(h, static_cast<unsigned char*>(p2), n2, 0, cursor);
    }
    Dev()->unlock(b->device, p1, n1, p2, n2);
    s.unheard += n;
    const uint32_t block = h->format.blockAlign;
    const uint32_t threeQuarters = (h->format.avgBytesPerSec * 192 / 256 + block - 1) / block * block;
    s.writePosition = static_cast<int>(Mod(static_cast<int64_t>(start) + n, s.bufferLength));
    s.safePosition = static_cast<int>(Mod(static_cast<int64_t>(s.writePosition) - threeQuarters, s.bufferLength));
}

// Whether cursor lies in the stretch from the safe position to the write position (both
// included), going forwards round the ring.
bool CursorInWindow(const StreamState& s, uint32_t cursor) {
    const uint32_t span = Mod(static_cast<int64_t>(s.writePosition) - s.safePosition, s.bufferLength);
    const uint32_t at = Mod(static_cast<int64_t>(cursor) - s.safePosition, s.bufferLength);
    return at <= span;
}

void ResetStreamAfterEnd(SoundHandle* h) {
    Dev()->stop(h->buffers[0].device);
    h->stream.playing = 0;
    h->stream.writePosition = kNotWritten;
    StreamRewind(h);
}

// One refill of a playing stream sound; called with the sound lock held.
void RefillStreamSound(SoundHandle* h) {
    StreamState& s = h->stream;
    SoundBuffer* b = &h->buffers[0];
    if (!s.playing || !b->valid) return;
    const uint32_t block = h->format.blockAlign;
    const uint32_t perSecond = h->format.avgBytesPerSec;
    uint32_t cursor = 0, writeCursor = 0;
    Dev()->getPosition(b->device, &cursor, &writeCursor);
    cursor %= s.bufferLength;
    const int devicePlaying = Dev()->isPlaying(b->device);
    if (s.writePosition != kNotWritten) {
        const uint32_t moved = Mod(static_cast<int64_t>(cursor) - s.lastCursor, s.bufferLength);
        s.totalPlayed += moved;
        s.unheard -= moved;
        if (s.endOfData) s.endRemaining -= moved;
    }
    s.lastCursor = cursor;
    if (s.unheard < 0 && devicePlaying && !s.endOfData) {
        // The cursor overtook what was written (the service was held up).  The ring's positions
        // alone cannot tell this from a full lead, and waiting would replay a whole lap of stale
        // audio: writing starts again at the cursor.
        if (s.underruns++ == 0) LogWrite("ストリームサウンドの補充が再生に追いつきませんでした\n");
        s.writePosition = static_cast<int>(cursor - cursor % block);
        s.safePosition = s.writePosition;
        s.unheard = 0;
    }

    if (s.endOfData) {
        if (s.endRemaining <= 0) {
            ResetStreamAfterEnd(h);
        } else if (CursorInWindow(s, cursor)) {
            WriteStream(h, FramesOf(perSecond / 8, block), cursor, 1);
        }
        return;
    }
    if (!devicePlaying) {
        if (s.writePosition == kNotWritten) {
            s.writePosition = 0;
            WriteStream(h, FramesOf(perSecond * 192 / 256, block), 0, 0);
            s.safePosition = 0;
        }
        return;
    }
    if (!CursorInWindow(s, cursor)) return;
    const uint32_t lead = Mod(static_cast<int64_t>(s.writePosition) - cursor, s.bufferLength);
    const uint32_t d = static_cast<uint32_t>(static_cast<uint64_t>(lead) * 512 / perSecond);
    const uint32_t n = d > 191 ? FramesOf(perSecond / 8, block)
                               : block * static_cast<uint32_t>((192 - d) * static_cast<uint64_t>(perSecond) / 512 / block);
    WriteStream(h, n, cursor, 0);
}

// Where a stopped stream resumes: the decoded position less what was written but not heard.
void ParkStream(SoundHandle* h) {
    StreamState& s = h->stream;
    if (s.writePosition == kNotWritten || s.sourceCount == 0) return;
    uint32_t cursor = 0, writeCursor = 0;
    Dev()->getPosition(h->buffers[0].device, &cursor, &writeCursor);
    cursor %= s.bufferLength;
    s.totalPlayed += Mod(static_cast<int64_t>(cursor) - s.lastCursor, s.bufferLength);
    const int64_t unheard = Mod(static_cast<int64_t>(s.writePosition) - cursor, s.bufferLength);
    SoundConverter* c = &s.sources[s.current].converter;
    const int64_t at = c->position >= unheard ? c->position - unheard : 0;
    SeekSoundConverter(c, at / h->format.blockAlign);
}

void StopStream(SoundHandle* h) {
    StreamState& s = h->stream;
    if (!h->buffers[0].valid) return;
    if (s.playing && !s.endOfData) ParkStream(h);
    Dev()->stop(h->buffers[0].device);
    if (s.endOfData) StreamRewind(h);
    s.playing = 0;
    s.writePosition = kNotWritten;
}

// ---------------------------------------------------------------- handles

void LeaveDeleteList(SoundHandle* h) {
    if (h->inDeleteList) {
        HandleListRemove(&h->deleteNode);
        h->inDeleteList = 0;
    }
}

void LeaveStreamList(SoundHandle* h) {
    if (h->stream.inList) {
        HandleListRemove(&h->stream.node);
        h->stream.inList = 0;
    }
}

int DeleteSoundRecord(HandleHeader* record) {
    auto* h = reinterpret_cast<SoundHandle*>(record);
    KV_LOCK(&g_Sound.lock);
    LeaveDeleteList(h);
    LeaveStreamList(h);
    if (h->kind == 1) StopStream(h);
    for (int i = 0; i < kMaxBuffers; ++i) {
        if (h->buffers[i].valid) {
            Dev()->stop(h->buffers[i].device);
            ReleaseBuffer(&h->buffers[i]);
        }
    }
    ReleaseStream(h);
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

void InitHandleDefaults(HandleHeader* record) {
    auto* h = reinterpret_cast<SoundHandle*>(record);
    h->kind = -1;
    h->frequency = -1;
    h->radius3D = 14.0f;
    h->lastPlayed = -1;
    h->stream.writePosition = kNotWritten;
}

int NewSoundHandle(int is3D) {
    const int handle = IssueHandle(KindSound, -1);
    if (handle == -1) return -1;
    SoundHandle* h = LookupAny(handle);
    InitHandleDefaults(&h->header);
    h->is3D = is3D;
    return handle;
}

void CurrentSettings(SoundHandle* h, int volumes[8], int* pan, int* frequency) {
    memcpy(volumes, h->nextVolumeSet ? h->nextVolumes : h->volumes, sizeof(int) * 8);
    *pan = h->nextPanSet ? h->nextPan : h->pan;
    *frequency = h->nextFrequencySet ? h->nextFrequency : h->frequency;
    h->nextVolumeSet = h->nextPanSet = h->nextFrequencySet = 0;
}

int IsPlayingLocked(SoundHandle* h) {
    if (h->kind == 1) {
        if (!h->buffers[0].valid) return 0;
        if (h->pausedByFocus[0]) return h->wasPlaying[0];
        return h->stream.playing;
    }
    for (int i = 0; i < h->bufferCount; ++i) {
        if (!h->buffers[i].valid) continue;
        if (h->pausedByFocus[i] ? h->wasPlaying[i] : Dev()->isPlaying(h->buffers[i].device)) return 1;
    }
    return 0;
}

// Play type 0: the call returns once the sound has ended, or when the program is told to end.
void WaitForSoundEnd(int handle) {
    for (;;) {
        SoundHandle* h = Lookup(handle);
        if (h == nullptr) return;
        KV_LOCK(&g_Sound.lock);
        const int playing = IsPlayingLocked(h);
        KV_UNLOCK(&g_Sound.lock);
        if (!playing) return;
        if (PumpMessagesOnce() != 0) return;
        PlatformSleep(1);
    }
}

int PlayStream(int handle, SoundHandle* h, int playType, int fromTop) {
    StreamState& s = h->stream;
    if (s.sourceCount == 0 || !h->buffers[0].valid) return -1;
    KV_LOCK(&g_Sound.lock);
    if (s.playing && !fromTop) {
        KV_UNLOCK(&g_Sound.lock);
        return 0;
    }
    StopStream(h);
    if (((playType ^ s.playType) & 2) != 0 || fromTop) StreamRewind(h);
    s.playType = playType;
    Dev()->setPosition(h->buffers[0].device, 0);
    s.writePosition = kNotWritten;
    s.safePosition = -1;
    s.lastCursor = 0;
    s.unheard = 0;
    s.playing = 1;
    RefillStreamSound(h);
    int volumes[8], pan, frequency;
    CurrentSettings(h, volumes, &pan, &frequency);
    ApplyBufferSettings(&h->buffers[0], volumes, pan, frequency);
    h->buffers[0].loop = 1;
    h->pausedByFocus[0] = 0;
    const int r = Dev()->play(h->buffers[0].device, 1);
    if (r != 0) s.playing = 0;
    KV_UNLOCK(&g_Sound.lock);
    if (r == 0 && (playType & 1) == 0) WaitForSoundEnd(handle);
    return r;
}

int StartNormalBuffer(SoundHandle* h, int playType, int fromTop);

int PlayNormal(int handle, SoundHandle* h, int playType, int fromTop) {
    if (h->bufferCount == 0) return -1;
    KV_LOCK(&g_Sound.lock);
    const int r = StartNormalBuffer(h, playType, fromTop);
    KV_UNLOCK(&g_Sound.lock);
    if (r == 0 && (playType & 1) == 0) WaitForSoundEnd(handle);
    return r;
}

// Starts the next buffer of a normal sound in turn; called with the sound lock held.
int StartNormalBuffer(SoundHandle* h, int playType, int fromTop) {
    const int previous = h->lastPlayed < 0 ? 0 : h->lastPlayed;
    const int i = (h->lastPlayed + 1) % h->bufferCount;
    h->lastPlayed = i;
    SoundBuffer* b = &h->buffers[i];
    if (Dev()->isPlaying(b->device)) {
        if (!fromTop) return 0;
        Dev()->stop(b->device);
    }
    uint32_t position = 0;
    if (!fromTop) {
        uint32_t write = 0;
        Dev()->getPosition(h->buffers[previous].device, &position, &write);
        if (position >= b->length) position = 0;
    }
    Dev()->setPosition(b->device, position);
    int volumes[8], pan, frequency;
    CurrentSettings(h, volumes, &pan, &frequency);
    ApplyBufferSettings(b, volumes, pan, frequency);
    b->loop = (playType & 2) ? 1 : 0;
    h->pausedByFocus[i] = 0;
    return Dev()->play(b->device, b->loop) != 0 ? -1 : 0;
}

// The buffers of a normal sound over its whole PCM.
int CreateNormalBuffers(SoundHandle* h, const SoundFormat* f, const unsigned char* pcm, uint32_t bytes,
                        int count) {
    if (CreateBuffer(&h->buffers[0], f, bytes, 0) != 0) return -1;
    if (WriteBuffer(&h->buffers[0], 0, pcm, bytes, "サウンドデータの転送に失敗しました_1") != 0) {
        ReleaseBuffer(&h->buffers[0]);
        return -1;
    }
    h->bufferCount = 1;
    for (int i = 1; i < count; ++i) {
        SoundDeviceBuffer* d = Dev()->duplicate(h->buffers[0].device);
        if (d == nullptr) break;  // the sound keeps the buffers made so far
        h->buffers[i] = h->buffers[0];
        h->buffers[i].device = d;
        h->bufferCount = i + 1;
    }
    h->kind = 0;
    h->format = *f;
    h->pcmBytes = bytes;
    return 0;
}

// A new stream source from a reader; the reader is taken over.
int MakeSource(const SoundLoadSettings* st, const StreamOps* ops, uintptr_t data, int loopCount,
               int sourceKind, StreamSource* out) {
    memset(out, 0, sizeof(*out));
    out->loopCount = static_cast<int8_t>(loopCount < -1 ? -1 : loopCount > 127 ? 127 : loopCount);
    out->kind = sourceKind;
    out->limit = -1;
    ops->Seek(data, 0, 0);
    if (sourceKind == SourceWhole || sourceKind == SourceImage) {
        uint32_t size = 0;
        unsigned char* file = ReadWholeReader(ops, data, &size);
        ops->Close(data);
        if (file == nullptr) {
            LogWrite(sourceKind == SourceImage ? "ストリームの読み込みに必要なメモリの確保に失敗しました"
                                               : "音声データの読み込みに失敗しました");
            return -1;
        }
        MemoryStream* m = OpenMemoryStream(file, size);
        if (m == nullptr) {
            KV_FREE(file);
            LogWrite("音声データの読み込みに失敗しました");
            return -1;
        }
        out->image = file;
        out->imageSize = size;
        out->ops = MemoryStreamOps;
        out->data = reinterpret_cast<uintptr_t>(m);
        out->ownsReader = 1;
        if (sourceKind == SourceWhole) {
            // Decoded once; the source then plays a WAVE image of the PCM.
            SoundConverter c;
            memset(&c, 0, sizeof(c));
            SoundFormat f;
            unsigned char* pcm = nullptr;
            uint32_t bytes = 0;
            if (SetupSoundConverter(&c, &out->ops, out->data, st->skipDetection, st->vorbisWidth,
                                    st->alternativeDecoder) != 0 ||
                ConvertWholeSound(&c, &f, &pcm, &bytes) != 0) {
                if (c.setUp) ReleaseSoundConverter(&c);
                LogWrite("音声データの変換に失敗しました");
                ReleaseSource(out);
                return -1;
            }
            ReleaseSoundConverter(&c);
            uint32_t imageSize = 0;
            unsigned char* image = MakeWaveImage(&f, pcm, bytes, &imageSize);
            KV_FREE(pcm);
            if (image == nullptr) {
                LogWrite("仮WAVEファイルイメージ用のメモリ確保に失敗しました\n");
                ReleaseSource(out);
                return -1;
            }
            MemoryStreamOps.Close(out->data);
            KV_FREE(out->image);
            out->image = image;
            out->imageSize = imageSize;
            out->data = reinterpret_cast<uintptr_t>(OpenMemoryStream(image, imageSize));
            if (out->data == 0) {
                out->ownsReader = 0;
                ReleaseSource(out);
                return -1;
            }
        }
    } else {
        out->ops = *ops;
        out->data = data;
        out->ownsReader = 1;
    }
    if (SetupSoundConverter(&out->converter, &out->ops, out->data, st->skipDetection, st->vorbisWidth,
                            st->alternativeDecoder) != 0) {
        LogWrite("音声データのオープンに失敗しました");
        ReleaseSource(out);
        return -1;
    }
    const int64_t total = SoundConverterTotalBytes(&out->converter);
    out->frames = total < 0 ? 0 : total / out->converter.format.blockAlign;
    return 0;
}

// ---------------------------------------------------------------- the sound thread

void SoundThreadMain(LibThread*, int) {
    while (g_Sound.stopWord.load() == 0) {
        ServiceSounds();
        PlatformSleep(10);
    }
    g_Sound.stopWord.store(2);
}

void StopSoundThread() {
    if (!g_Sound.threadRunning.load()) return;
    g_Sound.stopWord.store(1);
    // The thread needs at most one service round; a thread that never answers is left.
    for (int waited = 0; g_Sound.stopWord.load() != 2 && waited < kThreadStopWaitMs; waited += 2) {
        PlatformSleep(2);
    }
    PlatformThreadWait(g_Sound.thread.handle, g_Sound.stopWord.load() == 2 ? -1 : 0);
    CloseLibThread(&g_Sound.thread);
    g_Sound.threadRunning.store(0);
}

int DeleteSoftSound(HandleHeader*) { return 0; }
int DeleteMusic(HandleHeader*) { return 0; }

}  // namespace

// ---------------------------------------------------------------- the formulas

void XAudio2ChannelAmplitudes(const int volumes[8], int pan, int channels, float out[8]) {
    if (channels > 8) channels = 8;
    for (int c = 0; c < 8; ++c) {
        out[c] = c < channels ? powf(10.0f, ClampVolume(volumes[c]) / 100.0f / 20.0f) : 0.0f;
    }
    pan = ClampPan(pan);
    if (channels <= 2 && channels > 0) {
        if (pan < 0 && channels == 2) out[1] *= powf(10.0f, pan / 100.0f / 20.0f);
        if (pan > 0) out[0] *= powf(10.0f, -pan / 100.0f / 20.0f);
    }
}

void DirectSoundVolumeAndPan(const int volumes[8], int pan, int channels, int* volume, int* dsPan) {
    pan = ClampPan(pan);
    if (channels > 2) {
        *volume = ClampVolume(volumes[0]);
        *dsPan = pan;
        return;
    }
    const int l = ClampVolume(volumes[0]);
    const int r = ClampVolume(volumes[1]);
    const int right = (pan < 0 ? pan + 10000 : 10000) * (r + 10000) / 10000;
    const int left = (pan < 0 ? 10000 : 10000 - pan) * (l + 10000) / 10000;
    if (right < left) {
        *dsPan = static_cast<int>(10000.0 / left * right) - 10000;
        *volume = left - 10000;
    } else if (left < right) {
        *dsPan = 10000 - static_cast<int>(static_cast<double>(left) * 10000 / right);
        *volume = right - 10000;
    } else {
        *dsPan = 0;
        *volume = left - 10000;
    }
}

// ---------------------------------------------------------------- start and end

int InitSound() {
    if (g_Sound.initialised) return 0;
    const SoundDevice* device = nullptr;
    const bool noOutput = SoundOutputCount() == 0;
    if (noOutput) {
        // Not even tried: no back end can play, and XAudio2 was seen to crash then.
    } else if (!g_Sound.forceDirectSound) {
        LogWrite("XAudio2 の初期化を行います\n");
        device = StartXAudio2Device(g_Sound.outputRate);
    }
    if (device == nullptr && !noOutput) {
        LogWrite("DirectSound の初期化を行います\n");
        device = StartDirectSoundDevice(g_Sound.outputRate, g_Sound.softwareBuffers);
    }
    if (device == nullptr) {
        // Without an output the sounds still load and play, unheard, so that a program runs as
        // it does with sound rather than meeting -1 from every sound call.
        LogWrite("使えるサウンドデバイスがありません。音を出さずにサウンドを扱います\n");
        device = StartSilentSoundDevice();
    }
    g_Sound.device = device;

    InitTracedLock(&g_Sound.lock);
    InitTracedLock(&g_Sound.softLock);
    HandleListInit(&g_Sound.streamHead, &g_Sound.streamTail);
    HandleListInit(&g_Sound.deleteHead, &g_Sound.deleteTail);
    OpenHandleKind(KindSound, sizeof(SoundHandle), HandleKindCapacity(KindSound), InitHandleDefaults,
                   DeleteSoundRecord, HandleKindTypeName(KindSound));
    OpenHandleKind(KindSoftSound, sizeof(HandleHeader), HandleKindCapacity(KindSoftSound), nullptr,
                   DeleteSoftSound, HandleKindTypeName(KindSoftSound));
    OpenHandleKind(KindMusic, sizeof(HandleHeader), HandleKindCapacity(KindMusic), nullptr, DeleteMusic,
                   HandleKindTypeName(KindMusic));
    // The listener at the origin, facing +z with +x to the right.
    const float front[3] = {0, 0, 1}, right[3] = {1, 0, 0};
    memset(g_Sound.listenerPosition, 0, sizeof(g_Sound.listenerPosition));
    memcpy(g_Sound.listenerFront, front, sizeof(front));
    memcpy(g_Sound.listenerRight, right, sizeof(right));
    g_Sound.initialised = 1;

    g_Sound.stopWord.store(0);
    if (g_Sound.threadAllowed && PlatformLogicalProcessorCount() > 1 &&
        StartLibThread(&g_Sound.thread, SoundThreadMain, 0) == 0) {
        PlatformThreadSetPriority(g_Sound.thread.handle, 4);  // time-critical
        g_Sound.threadRunning.store(1);
        ResumeLibThread(&g_Sound.thread);
    }
    if (device->kind != BackendSilent) {
        LogWrite(device->kind == BackendDirectSound ? "DirectSound の初期化は正常に終了しました\n"
                                                    : "XAudio2 の初期化は正常に終了しました\n");
    }
    return 0;
}

int EndSound() {
    if (!g_Sound.initialised) return -1;
    StopSoundThread();
    CloseHandleKind(KindSound);
    CloseHandleKind(KindSoftSound);
    CloseHandleKind(KindMusic);
    g_Sound.initialised = 0;
    DeleteTracedLock(&g_Sound.lock);
    DeleteTracedLock(&g_Sound.softLock);
    const SoundDevice* device = g_Sound.device;
    g_Sound.device = nullptr;
    device->shutdown();
    return 0;
}

// ---------------------------------------------------------------- the service

void ServiceSounds() {
    if (!g_Sound.initialised) return;
    int finished[64];
    int finishedCount = 0;
    KV_LOCK(&g_Sound.lock);
    for (HandleListNode* n = g_Sound.streamHead.next; n != &g_Sound.streamTail; n = n->next) {
        RefillStreamSound(static_cast<SoundHandle*>(n->data));
    }
    for (HandleListNode* n = g_Sound.deleteHead.next; n != &g_Sound.deleteTail && finishedCount < 64; n = n->next) {
        auto* h = static_cast<SoundHandle*>(n->data);
        if (!IsPlayingLocked(h)) finished[finishedCount++] = n->handle;
    }
    KV_UNLOCK(&g_Sound.lock);
    // Released outside the sound lock: the handle kind's lock comes first everywhere else.
    for (int i = 0; i < finishedCount; ++i) ReleaseHandle(finished[i]);
    KV_LOCK(&g_Sound.softLock);
    // Soft-sound players would be fed from their ByteRing here; none exist in this library.
    KV_UNLOCK(&g_Sound.softLock);
}

void ServiceSoundsFromPump() {
    if (g_Sound.initialised && !g_Sound.threadRunning.load()) ServiceSounds();
}

void PauseSoundsOnDeactivate() {
    if (!g_Sound.initialised) return;
    HandleTable* t = GetHandleTable(KindSound);
    KV_LOCK(&g_Sound.lock);
    for (HandleListNode* n = t->listHead.next; n != &t->listTail; n = n->next) {
        auto* h = reinterpret_cast<SoundHandle*>(LookupHandle(n->handle));
        if (h == nullptr) continue;
        for (int i = 0; i < kMaxBuffers; ++i) {
            if (!h->buffers[i].valid || h->pausedByFocus[i]) continue;
            if (Dev()->isPlaying(h->buffers[i].device)) {
                h->pausedByFocus[i] = 1;
                h->wasPlaying[i] = 1;
                Dev()->stop(h->buffers[i].device);
            }
        }
    }
    KV_UNLOCK(&g_Sound.lock);
    KV_LOCK(&g_Sound.softLock);
    KV_UNLOCK(&g_Sound.softLock);
}

void ResumeSoundsOnActivate() {
    if (!g_Sound.initialised) return;
    HandleTable* t = GetHandleTable(KindSound);
    KV_LOCK(&g_Sound.lock);
    for (HandleListNode* n = t->listHead.next; n != &t->listTail; n = n->next) {
        auto* h = reinterpret_cast<SoundHandle*>(LookupHandle(n->handle));
        if (h == nullptr) continue;
        for (int i = 0; i < kMaxBuffers; ++i) {
            if (!h->pausedByFocus[i]) continue;
            if (h->buffers[i].valid && h->wasPlaying[i]) Dev()->play(h->buffers[i].device, h->buffers[i].loop);
            h->pausedByFocus[i] = 0;
            h->wasPlaying[i] = 0;
        }
    }
    KV_UNLOCK(&g_Sound.lock);
    KV_LOCK(&g_Sound.softLock);
    KV_UNLOCK(&g_Sound.softLock);
}

int StopMusic() { return 0; }
void HandleMusicNotification(uintptr_t, intptr_t) {}

const SoundLoadSettings* DefaultSoundLoadSettings() { return &g_Sound.defaults; }
void SetSoundThreadAllowed(int allowed) { g_Sound.threadAllowed = allowed; }
int SoundThreadRunning() { return g_Sound.threadRunning.load(); }
void* SoundThreadHandle() { return g_Sound.threadRunning.load() ? g_Sound.thread.handle : nullptr; }
const SoundDevice* CurrentSoundDevice() { return g_Sound.device; }

int ReadSoundPcm(int handle, void* out, uint32_t outBytes, SoundFormat* format) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || h->kind != 0 || !h->buffers[0].valid) return -1;
    const uint32_t n = h->pcmBytes < outBytes ? h->pcmBytes : outBytes;
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    if (n > 0 && Dev()->lock(h->buffers[0].device, 0, n, &p1, &n1, &p2, &n2) != 0) return -1;
    if (n1 > n) n1 = n;
    if (n1 > 0) memcpy(out, p1, n1);
    if (n > 0) Dev()->unlock(h->buffers[0].device, p1, n1, p2, n2);
    if (format != nullptr) *format = h->format;
    return static_cast<int>(n1);
}

// ---------------------------------------------------------------- loading

int SeekStreamSound(int handle, int milliseconds) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || h->kind != 1 || h->stream.sourceCount == 0 || !h->buffers[0].valid) return -1;
    int64_t frame = static_cast<int64_t>(milliseconds) * h->format.samplesPerSec / 1000;
    KV_LOCK(&g_Sound.lock);
    StreamState& s = h->stream;
    StopStream(h);
    if (frame < 0) frame = 0;
    if (frame > s.totalFrames) frame = s.totalFrames;
    StreamRewind(h);
    SeekSoundConverter(&s.sources[0].converter, frame);
    s.totalPlayed = frame * h->format.blockAlign;
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

namespace {

// The device half of adding a stream source, run on the main thread: the first source makes the
// stream's buffer and puts the sound on the stream list.  The source is taken over.
struct StreamAttachStep {
    int handle;
    StreamSource* source;
};

int AttachStreamSource(void* context) {
    const StreamAttachStep& step = *static_cast<const StreamAttachStep*>(context);
    StreamSource& source = *step.source;
    SoundHandle* h = LookupAny(step.handle);
    if (h == nullptr) {
        ReleaseSource(&source);
        return -1;
    }
    SoundFormat f;
    GetConverterFormat(&source.converter, &f);
    KV_LOCK(&g_Sound.lock);
    StreamState& s = h->stream;
    if (s.sourceCount > 0) {
        if (memcmp(&f, &h->format, sizeof(f)) != 0) {
            KV_UNLOCK(&g_Sound.lock);
            LogWrite("フォーマットの違う音声データは同時に使うことは出来ません");
            ReleaseSource(&source);
            return -1;
        }
    } else {
        // One second of output, rounded up to whole frames.
        const uint32_t length = (f.avgBytesPerSec + f.blockAlign - 1) / f.blockAlign * f.blockAlign;
        if (CreateBuffer(&h->buffers[0], &f, length, 1) != 0) {
            KV_UNLOCK(&g_Sound.lock);
            ReleaseSource(&source);
            return -1;
        }
        h->format = f;
        h->kind = 1;
        h->bufferCount = 1;
        s.bufferLength = length;
        s.writePosition = kNotWritten;
        HandleListAdd(&g_Sound.streamHead, &s.node, step.handle, h);
        s.inList = 1;
    }
    s.sources[s.sourceCount++] = source;
    s.totalFrames = 0;
    for (int i = 0; i < s.sourceCount; ++i) s.totalFrames += s.sources[i].frames;
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

}  // namespace

// Callable on a loading worker for the sound it loads: the source is read and decoded there.
int AddSreamSound(const SoundLoadSettings* st, const StreamOps* ops, uintptr_t data, int loopCount,
                  int handle, int sourceKind, int sharedHandle) {
    (void)sharedHandle;  // streams always get a buffer of their own
    SoundHandle* h = LookupAny(handle);
    if (h == nullptr) {
        ops->Close(data);
        return -1;
    }
    if (h->kind == 0 || (h->kind == 1 && h->stream.sourceCount == 0 && h->bufferCount > 1)) {
        LogWrite("ストリーム風サウンドではないサウンドデータが渡されました in AddSreamSound\n");
        ops->Close(data);
        return -1;
    }
    if (h->kind == 1 && h->stream.playing) {
        LogWrite("既に再生中のストリームサウンドデータにデータを追加しようとしました\n");
        ops->Close(data);
        return -1;
    }
    if (h->stream.sourceCount >= kMaxSources) {
        LogWrite("ストリーム風サウンドの制御データ領域がいっぱいです\n");
        ops->Close(data);
        return -1;
    }
    if (sourceKind != SourceWhole && sourceKind != SourceReader) sourceKind = SourceImage;
    StreamSource source;
    if (MakeSource(st, ops, data, loopCount, sourceKind, &source) != 0) return -1;
    StreamAttachStep step = {handle, &source};
    return RunOnMainThread(AttachStreamSource, &step);
}

int AddSreamSoundFromFile(const SoundLoadSettings* st, const char* path, int loopCount, int handle,
                          int sourceKind, int sharedHandle) {
    const uintptr_t stream = StreamOpen(path, 0, 1, 0);
    if (stream == 0) {
        LogWriteFormat("右記のＷＡＶファイルのロードに失敗しました：%s \n", path);
        return -1;
    }
    if (AddSreamSound(st, &FileStreamOps, stream, loopCount, handle, sourceKind, sharedHandle) != 0) {
        LogWriteFormat("右記のＷＡＶファイルのセットアップに失敗しました：%s \n", path);
        return -1;
    }
    return 0;
}

int AddSreamSoundFromMemory(const SoundLoadSettings* st, const void* data, uint32_t size, int loopCount,
                            int handle, int sourceKind, int sharedHandle) {
    // The caller's block may go away: kind 3 keeps a copy like kind 2.
    MemoryStream* m = OpenMemoryStream(data, size);
    if (m == nullptr) return -1;
    return AddSreamSound(st, &MemoryStreamOps, reinterpret_cast<uintptr_t>(m), loopCount, handle,
                         sourceKind == SourceReader ? SourceImage : sourceKind, sharedHandle);
}

namespace {

struct SoundLoadJob {
    SoundLoadSettings settings;
    int bufferCount;
};

// The device half of a normal sound, run on the main thread: its buffers over the PCM.
struct NormalBufferStep {
    int handle;
    const SoundFormat* format;
    const unsigned char* pcm;
    uint32_t bytes;
    int bufferCount;
};

int MakeNormalBuffers(void* context) {
    const NormalBufferStep& step = *static_cast<const NormalBufferStep*>(context);
    SoundHandle* h = LookupAny(step.handle);
    if (h == nullptr) return -1;
    return CreateNormalBuffers(h, step.format, step.pcm, step.bytes, step.bufferCount);
}

// Fills the handle's sound from the file at the full path full: read and decoded on the calling
// thread (the main thread, or a loading worker), the device buffers made on the main thread.
// 0, or -1 (logged).
int LoadSoundInto(int handle, const char* full, const void* settings, int) {
    const SoundLoadJob& job = *static_cast<const SoundLoadJob*>(settings);
    const SoundLoadSettings* st = &job.settings;
    if (st->createKind != 0) return AddSreamSoundFromFile(st, full, 0, handle, st->createKind, -1);

    const uintptr_t stream = StreamOpen(full, 0, 1, 0);
    if (stream == 0) {
        LogWriteFormat("右記のファイルのオープンに失敗しました：%s", full);
        LogWriteFormat("右記の音声ファイルのロードに失敗しました_1：%s", full);
        return -1;
    }
    uint32_t size = 0;
    unsigned char* file = ReadWholeReader(&FileStreamOps, stream, &size);
    StreamClose(stream);
    if (file == nullptr) {
        LogWriteFormat("右記のファイルのロードに必要なメモリの確保に失敗しました：%s", full);
        LogWriteFormat("右記の音声ファイルのロードに失敗しました_1：%s", full);
        return -1;
    }
    MemoryStream* m = OpenMemoryStream(file, size);
    SoundConverter c;
    memset(&c, 0, sizeof(c));
    SoundFormat f = {};
    unsigned char* pcm = nullptr;
    uint32_t bytes = 0;
    int converted = -1;
    if (m != nullptr) {
        if (SetupSoundConverter(&c, &MemoryStreamOps, reinterpret_cast<uintptr_t>(m), st->skipDetection,
                                st->vorbisWidth, st->alternativeDecoder) != 0) {
            LogWrite("音声ファイルのＰＣＭへの変換に失敗しました");
        } else if (ConvertWholeSound(&c, &f, &pcm, &bytes) != 0) {
            LogWrite("音声ファイルを格納するメモリ領域の確保に失敗しました");
        } else {
            converted = 0;
        }
        if (c.setUp) ReleaseSoundConverter(&c);
        MemoryStreamOps.Close(reinterpret_cast<uintptr_t>(m));
    }
    if (converted != 0) {
        KV_FREE(file);
        LogWriteFormat("右記の音声ファイルのロードに失敗しました_2：%s", full);
        return -1;
    }
    const bool tooLong = bytes / f.avgBytesPerSec > static_cast<uint32_t>(kLongSoundSeconds);
    NormalBufferStep step = {handle, &f, pcm, bytes, job.bufferCount};
    if (!tooLong && RunOnMainThread(MakeNormalBuffers, &step) == 0) {
        KV_FREE(pcm);
        KV_FREE(file);
        return 0;
    }
    // Long sounds (and sounds whose buffers could not be made) stream from the file image.
    KV_FREE(pcm);
    MemoryStream* image = OpenMemoryStream(file, size);
    const int r = image == nullptr ? -1
                                   : AddSreamSound(st, &MemoryStreamOps, reinterpret_cast<uintptr_t>(image), 0,
                                                   handle, SourceImage, -1);
    KV_FREE(file);
    if (r != 0) {
        LogWriteFormat("右記の音声ファイルのロードに失敗しました_2：%s", full);
        return -1;
    }
    return 0;
}

}  // namespace

int LoadSoundWithSettings(const SoundLoadSettings* st, const char* path, int bufferCount,
                          int asynchronous) {
    WaitWhileIdle();
    if (!g_Sound.initialised || path == nullptr) return -1;
    if (bufferCount < 1 || bufferCount > kMaxBuffers) return -1;
    char full[kMaxPath];
    if (MakeFullPath(path, full, nullptr) != 0) return -1;
    const int handle = NewSoundHandle(st->is3D);
    if (handle == -1) return -1;
    const SoundLoadJob job = {*st, bufferCount};
    if (asynchronous && ShouldLoadAsync() &&
        QueueHandleLoad(handle, LoadSoundInto, full, &job, sizeof(job)) == 0) {
        return handle;  // loading on a worker
    }
    if (LoadSoundInto(handle, full, &job, sizeof(job)) != 0) {
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public entry points

using namespace Kelvra;

extern "C" int SetSoundCreateKind(int kind) {
    if (kind != 0 && kind != SourceWhole && kind != SourceImage && kind != SourceReader && kind != 1) return -1;
    g_Sound.defaults.createKind = kind;
    return 0;
}

extern "C" int SetUseDirectSound(int flag) {
    if (g_Sound.initialised) return -1;
    g_Sound.forceDirectSound = flag ? 1 : 0;
    return 0;
}

extern "C" int SetSoundOutputRate(int rate) {
    if (g_Sound.initialised || rate < 8000 || rate > 192000) return -1;
    g_Sound.outputRate = rate;
    return 0;
}

extern "C" int LoadSound(const char* fileName, int bufferCount) {
    return LoadSoundWithSettings(&g_Sound.defaults, fileName, bufferCount, 1);
}

extern "C" int MakeStreamSound(void) {
    if (!g_Sound.initialised) return -1;
    return NewSoundHandle(g_Sound.defaults.is3D);
}

extern "C" int AddStreamSoundFile(int handle, const char* fileName, int loopCount) {
    if (Lookup(handle) == nullptr || fileName == nullptr) return -1;
    char full[kMaxPath];
    if (MakeFullPath(fileName, full, nullptr) != 0) return -1;
    const int kind = g_Sound.defaults.createKind == 0 ? SourceImage : g_Sound.defaults.createKind;
    return AddSreamSoundFromFile(&g_Sound.defaults, full, loopCount, handle, kind, -1);
}

extern "C" int AddStreamSoundMemory(int handle, const void* data, size_t size, int loopCount) {
    if (Lookup(handle) == nullptr || data == nullptr || size > 0x7FFFFFFF) return -1;
    return AddSreamSoundFromMemory(&g_Sound.defaults, data, static_cast<uint32_t>(size), loopCount, handle,
                                   SourceImage, -1);
}

extern "C" int PlaySound(int handle, int playType, int fromTheTop) {
    WaitWhileIdle();
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || h->kind < 0) return -1;
    if (h->kind == 1) return PlayStream(handle, h, playType, fromTheTop);
    return PlayNormal(handle, h, playType, fromTheTop);
}

extern "C" int PlaySoundFile(const char* fileName, int playType) {
    // Loaded at once even with asynchronous loading on: it plays before this returns.
    const int handle = LoadSoundWithSettings(&g_Sound.defaults, fileName, 1, 0);
    if (handle == -1) return -1;
    if (PlaySound(handle, playType, 1) != 0) {
        ReleaseHandle(handle);
        return -1;
    }
    // From here the service deletes it once it has ended; the handle is not used again here.
    SoundHandle* h = Lookup(handle);
    KV_LOCK(&g_Sound.lock);
    h->playAndDelete = 1;
    HandleListAdd(&g_Sound.deleteHead, &h->deleteNode, handle, h);
    h->inDeleteList = 1;
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

extern "C" int StopSound(int handle) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr) return -1;
    KV_LOCK(&g_Sound.lock);
    if (h->kind == 1) {
        StopStream(h);
        h->pausedByFocus[0] = h->wasPlaying[0] = 0;
    } else {
        for (int i = 0; i < h->bufferCount; ++i) {
            if (h->buffers[i].valid && Dev()->isPlaying(h->buffers[i].device)) Dev()->stop(h->buffers[i].device);
            h->pausedByFocus[i] = h->wasPlaying[i] = 0;
        }
    }
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

extern "C" int IsSoundPlaying(int handle) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr) return -1;
    KV_LOCK(&g_Sound.lock);
    const int playing = h->kind < 0 ? 0 : IsPlayingLocked(h);
    KV_UNLOCK(&g_Sound.lock);
    return playing;
}

extern "C" int DeleteSound(int handle) {
    if (LookupAny(handle) == nullptr) return -1;
    return ReleaseHandle(handle);
}

extern "C" int DeleteAllSounds(void) {
    if (!g_Sound.initialised) return -1;
    return ReleaseAllHandles(KindSound, nullptr);
}

extern "C" int SetSoundVolume(int handle, int volume) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr) return -1;
    KV_LOCK(&g_Sound.lock);
    for (int& v : h->volumes) v = ClampVolume(volume);
    ApplyToBuffers(h, BufferSetting::Levels);
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

extern "C" int SetSoundChannelVolume(int handle, int channel, int volume) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || channel < 0 || channel > 7) return -1;
    KV_LOCK(&g_Sound.lock);
    h->volumes[channel] = ClampVolume(volume);
    ApplyToBuffers(h, BufferSetting::Levels);
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

extern "C" int SetSoundPan(int handle, int pan) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr) return -1;
    KV_LOCK(&g_Sound.lock);
    h->pan = ClampPan(pan);
    ApplyToBuffers(h, BufferSetting::Levels);
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

extern "C" int SetSoundFrequency(int handle, int frequency) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || frequency > 200000) return -1;
    KV_LOCK(&g_Sound.lock);
    h->frequency = frequency <= 0 ? -1 : frequency;
    ApplyToBuffers(h, BufferSetting::Frequency);
    KV_UNLOCK(&g_Sound.lock);
    return 0;
}

extern "C" int SoundTotalTime(int handle) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || h->kind < 0 || h->format.samplesPerSec == 0) return -1;
    const int64_t frames = h->kind == 1 ? h->stream.totalFrames : h->pcmBytes / h->format.blockAlign;
    return static_cast<int>(frames * 1000 / h->format.samplesPerSec);
}

extern "C" int SoundCurrentTime(int handle) {
    SoundHandle* h = Lookup(handle);
    if (h == nullptr || h->kind < 0 || h->format.samplesPerSec == 0) return -1;
    int64_t frames;
    if (h->kind == 1) {
        KV_LOCK(&g_Sound.lock);
        frames = h->stream.totalPlayed / h->format.blockAlign;
        KV_UNLOCK(&g_Sound.lock);
        if (frames > h->stream.totalFrames) frames = h->stream.totalFrames;
    } else {
        uint32_t play = 0, write = 0;
        const int i = h->lastPlayed < 0 ? 0 : h->lastPlayed;
        Dev()->getPosition(h->buffers[i].device, &play, &write);
        frames = play / h->format.blockAlign;
    }
    return static_cast<int>(frames * 1000 / h->format.samplesPerSec);
}
