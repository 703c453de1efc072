// KvSoundXAudio2.cpp — the XAudio2 back end: version 2.8 from "XAudio2_8.dll", else 2.7 (or the
// debug class) through COM.
//
// XAudio2 has no buffers with a play cursor, so each SoundDeviceBuffer keeps its PCM in a store of
// its own (shared by duplicates) and a source voice is fed from it in chunks of 1/60 s of frames,
// from the voice callback, at the start of each processing pass.  The "play cursor" is the frame
// at the end of the last chunk the voice finished; a loop or a stop takes effect within a chunk.
// Mono sources are declared stereo and fed from a widened copy of the store, so that pan can be
// applied as channel volumes.  The callback runs on XAudio2's thread: each buffer's state is
// guarded by a critical section of its own, never held while a voice is destroyed.

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <xaudio2.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "../KvLog.h"
#include "../KvMemory.h"
#include "../KvSoundDevice.h"
#include "KvSystemBinding.h"

namespace Kelvra {

namespace {

// The classes and the interface of the COM versions (2.7 and its debug class).
constexpr GUID kClsidXAudio27 = {0x5a508685, 0xa254, 0x4fba, {0x9b, 0x82, 0x9a, 0x24, 0xb0, 0x03, 0x06, 0xaf}};
constexpr GUID kClsidXAudio2Debug = {0xdb05ea35, 0x0329, 0x4d4b, {0xa5, 0x3a, 0x6d, 0xea, 0xd0, 0x3d, 0x38, 0x52}};
constexpr GUID kIidXAudio27 = {0x8bcf1f58, 0x9fe7, 0x4583, {0x8a, 0xc6, 0xe2, 0xad, 0xc4, 0x65, 0xc8, 0xbb}};

constexpr UINT32 kAnyProcessor = 0xFFFFFFFF;
constexpr int kContextSlots = 64;  // more than XAudio2 ever keeps queued
constexpr float kMaxFrequencyRatio = 16.0f;

typedef HRESULT(WINAPI* XAudio2CreateFunction)(IXAudio2**, UINT32, UINT32);
typedef HRESULT(__cdecl* X3DAudioInitialize28)(UINT32, float, BYTE*);
typedef void(__cdecl* X3DAudioInitialize17)(UINT32, float, BYTE*);

struct XAudio2State {
    int version;          // 8 or 7 (6 for the debug class)
    HMODULE module;       // XAudio2_8.dll
    HMODULE x3dModule;    // X3DAudio1_7.dll
    IXAudio2* engine;     // 2.8
    IXAudio27* engine27;  // 2.7
    IXAudio2MasteringVoice* master;
    DWORD channelMask;
    int channelCount;
    BYTE x3d[20];
    int outputRate;
};

XAudio2State g_X;
// The engine and its mastering voice outlive the library: Wine's engine was seen to hang in the
// mastering voice when a process made them a third time, so a later start (the library started
// again in the same program) takes them over instead of making new ones.
XAudio2State g_Kept;

struct PcmStore {
    LONG references;
    unsigned char* block;    // as allocated; data is its 16-byte aligned start
    unsigned char* data;
    unsigned char* stereoBlock;
    unsigned char* stereo;   // mono sources: each sample doubled
    uint32_t bytes;
    SoundFormat format;
};

struct ChunkContext {
    uint32_t generation;
    uint32_t endFrame;
    int final;               // the last chunk of a sound that does not loop
};

class VoiceCallback;

}  // namespace

struct SoundDeviceBuffer {
    IXAudio2SourceVoice* voice;
    VoiceCallback* callback;
    PcmStore* store;
    SoundFormat voiceFormat;  // as declared to XAudio2 (mono as stereo)
    CRITICAL_SECTION lock;
    int playing;
    int loop;
    uint32_t currentFrame;    // the play cursor
    uint32_t submittedFrame;  // where the next chunk starts
    uint32_t generation;      // chunks of an older generation were flushed
    ChunkContext contexts[kContextSlots];
    int nextContext;
    int pendingFinal;         // the last chunk is queued; no more are submitted
    int queued;               // chunks of this generation not yet played
    int volumes[8];
    int pan;
    int frequency;
};

namespace {

uint32_t TotalFrames(const SoundDeviceBuffer* b) { return b->store->bytes / b->store->format.blockAlign; }

const unsigned char* VoiceData(const SoundDeviceBuffer* b) {
    return b->store->stereo != nullptr ? b->store->stereo : b->store->data;
}

// A few chunks stay queued beyond what the pass asks for, so that a late turn of the mixing
// thread does not leave the voice without data.
constexpr int kQueuedChunks = 4;

// Queues chunks from the submitted frame on until bytes are covered; with the lock held.
void Feed(SoundDeviceBuffer* b, uint32_t bytes) {
    const uint32_t total = TotalFrames(b);
    const uint32_t block = b->voiceFormat.blockAlign;
    const int rate = b->frequency > 0 ? b->frequency : static_cast<int>(b->store->format.samplesPerSec);
    uint32_t chunk = static_cast<uint32_t>(rate / 60);
    if (chunk == 0) chunk = 1;
    uint32_t covered = 0;
    while (b->playing && !b->pendingFinal && total > 0 && (covered < bytes || b->queued < kQueuedChunks)) {
        if (b->submittedFrame >= total) b->submittedFrame = 0;
        uint32_t n = total - b->submittedFrame;
        if (n > chunk) n = chunk;
        ChunkContext* c = &b->contexts[b->nextContext];
        b->nextContext = (b->nextContext + 1) % kContextSlots;
        c->generation = b->generation;
        c->endFrame = b->submittedFrame + n;
        c->final = !b->loop && c->endFrame >= total;
        XAUDIO2_BUFFER x;
        memset(&x, 0, sizeof(x));
        x.AudioBytes = n * block;
        x.pAudioData = VoiceData(b) + static_cast<size_t>(b->submittedFrame) * block;
        x.pContext = c;
        if (c->final) x.Flags = XAUDIO2_END_OF_STREAM;
        if (FAILED(b->voice->SubmitSourceBuffer(&x, nullptr))) break;
        covered += n * block;
        ++b->queued;
        b->submittedFrame += n;
        if (c->final) b->pendingFinal = 1;
        if (b->submittedFrame >= total) b->submittedFrame = 0;
    }
}

class VoiceCallback final : public IXAudio2VoiceCallback {
public:
    explicit VoiceCallback(SoundDeviceBuffer* owner) : owner_(owner) {}
    void STDMETHODCALLTYPE OnVoiceProcessingPassStart(UINT32 bytesRequired) override {
        EnterCriticalSection(&owner_->lock);
        Feed(owner_, bytesRequired);
        LeaveCriticalSection(&owner_->lock);
    }
    void STDMETHODCALLTYPE OnVoiceProcessingPassEnd() override {}
    void STDMETHODCALLTYPE OnStreamEnd() override {}
    void STDMETHODCALLTYPE OnBufferStart(void*) override {}
    void STDMETHODCALLTYPE OnBufferEnd(void* context) override {
        auto* c = static_cast<ChunkContext*>(context);
        EnterCriticalSection(&owner_->lock);
        if (c != nullptr && c->generation == owner_->generation) {
            if (owner_->queued > 0) --owner_->queued;
            owner_->currentFrame = c->endFrame >= TotalFrames(owner_) ? 0 : c->endFrame;
            if (c->final) {
                owner_->playing = 0;
                owner_->pendingFinal = 0;
                owner_->submittedFrame = 0;
            }
        }
        LeaveCriticalSection(&owner_->lock);
    }
    void STDMETHODCALLTYPE OnLoopEnd(void*) override {}
    void STDMETHODCALLTYPE OnVoiceError(void*, HRESULT) override {}

private:
    SoundDeviceBuffer* owner_;
};

// Rewrites the widened copy of [offset, offset + bytes) of a mono store.
void WidenRange(PcmStore* s, uint32_t offset, uint32_t bytes) {
    if (s->stereo == nullptr) return;
    const uint32_t sample = s->format.blockAlign;  // one channel
    const uint32_t first = offset / sample;
    const uint32_t last = (offset + bytes + sample - 1) / sample;
    for (uint32_t i = first; i < last && (i + 1) * sample <= s->bytes; ++i) {
        memcpy(s->stereo + i * 2 * sample, s->data + i * sample, sample);
        memcpy(s->stereo + i * 2 * sample + sample, s->data + i * sample, sample);
    }
}

void ReleaseStore(PcmStore* s) {
    if (InterlockedDecrement(&s->references) != 0) return;
    KV_FREE(s->block);
    KV_FREE(s->stereoBlock);
    KV_FREE(s);
}

unsigned char* Aligned16(unsigned char* p) {
    return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 15) & ~static_cast<uintptr_t>(15));
}

PcmStore* NewStore(const SoundFormat* f, uint32_t bytes) {
    auto* s = static_cast<PcmStore*>(KV_ALLOC_ZEROED(sizeof(PcmStore)));
    if (s == nullptr) return nullptr;
    s->references = 1;
    s->format = *f;
    s->bytes = bytes;
    s->block = static_cast<unsigned char*>(KV_ALLOC_ZEROED(static_cast<size_t>(bytes) + 32));
    if (s->block == nullptr) {
        KV_FREE(s);
        return nullptr;
    }
    s->data = Aligned16(s->block);
    if (f->channels == 1) {
        s->stereoBlock = static_cast<unsigned char*>(KV_ALLOC_ZEROED(static_cast<size_t>(bytes) * 2 + 32));
        if (s->stereoBlock == nullptr) {
            KV_FREE(s->block);
            KV_FREE(s);
            return nullptr;
        }
        s->stereo = Aligned16(s->stereoBlock);
    }
    return s;
}

HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, VoiceCallback* callback) {
    if (g_X.engine != nullptr) {
        return g_X.engine->CreateSourceVoice(voice, format, 0, kMaxFrequencyRatio, callback, nullptr, nullptr);
    }
    return g_X.engine27->CreateSourceVoice(voice, format, 0, kMaxFrequencyRatio, callback, nullptr, nullptr);
}

SoundDeviceBuffer* NewVoice(PcmStore* store) {
    auto* b = static_cast<SoundDeviceBuffer*>(KV_ALLOC_ZEROED(sizeof(SoundDeviceBuffer)));
    if (b == nullptr) return nullptr;
    b->store = store;
    b->frequency = -1;
    b->voiceFormat = store->format;
    if (store->format.channels == 1) {
        b->voiceFormat.channels = 2;
        b->voiceFormat.blockAlign = static_cast<uint16_t>(store->format.blockAlign * 2);
        b->voiceFormat.avgBytesPerSec = store->format.avgBytesPerSec * 2;
    }
    InitializeCriticalSection(&b->lock);
    b->callback = new (std::nothrow) VoiceCallback(b);
    WAVEFORMATEX wf;
    memcpy(&wf, &b->voiceFormat, sizeof(wf));
    if (b->callback == nullptr || FAILED(CreateSourceVoice(&b->voice, &wf, b->callback))) {
        delete b->callback;
        DeleteCriticalSection(&b->lock);
        KV_FREE(b);
        return nullptr;
    }
    return b;
}

SoundDeviceBuffer* Create(const SoundFormat* f, uint32_t bytes, int) {
    if (f->blockAlign == 0 || bytes == 0 || bytes % f->blockAlign != 0) return nullptr;
    PcmStore* store = NewStore(f, bytes);
    if (store == nullptr) return nullptr;
    SoundDeviceBuffer* b = NewVoice(store);
    if (b == nullptr) ReleaseStore(store);
    return b;
}

int SetVolumes(SoundDeviceBuffer* b, const int volumes[8], int pan);
int SetFrequency(SoundDeviceBuffer* b, int frequency);

SoundDeviceBuffer* Duplicate(SoundDeviceBuffer* source) {
    InterlockedIncrement(&source->store->references);
    SoundDeviceBuffer* b = NewVoice(source->store);
    if (b == nullptr) {
        ReleaseStore(source->store);
        return nullptr;
    }
    SetVolumes(b, source->volumes, source->pan);
    SetFrequency(b, source->frequency);
    return b;
}

void Release(SoundDeviceBuffer* b) {
    // Destroying the voice waits for its callbacks; the buffer's lock must be free then.
    b->voice->DestroyVoice();
    delete b->callback;
    DeleteCriticalSection(&b->lock);
    ReleaseStore(b->store);
    KV_FREE(b);
}

int Play(SoundDeviceBuffer* b, int loop) {
    EnterCriticalSection(&b->lock);
    b->voice->Stop(0, XAUDIO2_COMMIT_NOW);
    b->voice->FlushSourceBuffers();
    b->generation += 1;
    b->queued = 0;
    b->playing = 1;
    b->loop = loop;
    b->pendingFinal = 0;
    b->submittedFrame = b->currentFrame;
    Feed(b, 0);
    LeaveCriticalSection(&b->lock);
    return SUCCEEDED(b->voice->Start(0, XAUDIO2_COMMIT_NOW)) ? 0 : -1;
}

int Stop(SoundDeviceBuffer* b) {
    EnterCriticalSection(&b->lock);
    b->voice->Stop(0, XAUDIO2_COMMIT_NOW);
    b->voice->FlushSourceBuffers();
    b->generation += 1;  // chunks still queued no longer move the cursor
    b->queued = 0;
    b->playing = 0;
    b->pendingFinal = 0;
    b->submittedFrame = b->currentFrame;
    LeaveCriticalSection(&b->lock);
    return 0;
}

int IsPlaying(SoundDeviceBuffer* b) {
    EnterCriticalSection(&b->lock);
    const int playing = b->playing;
    LeaveCriticalSection(&b->lock);
    return playing;
}

int SetPosition(SoundDeviceBuffer* b, uint32_t position) {
    EnterCriticalSection(&b->lock);
    uint32_t frame = position / b->store->format.blockAlign;
    if (frame >= TotalFrames(b)) frame = 0;
    const int wasPlaying = b->playing;
    if (wasPlaying) {
        b->voice->FlushSourceBuffers();
        b->generation += 1;
        b->queued = 0;
    }
    b->currentFrame = b->submittedFrame = frame;
    b->pendingFinal = 0;
    LeaveCriticalSection(&b->lock);
    return 0;
}

int GetPosition(SoundDeviceBuffer* b, uint32_t* play, uint32_t* write) {
    EnterCriticalSection(&b->lock);
    *play = b->currentFrame * b->store->format.blockAlign;
    *write = b->submittedFrame * b->store->format.blockAlign;
    LeaveCriticalSection(&b->lock);
    return 0;
}

int Lock(SoundDeviceBuffer* b, uint32_t offset, uint32_t bytes, void** first, uint32_t* firstBytes,
         void** second, uint32_t* secondBytes) {
    PcmStore* s = b->store;
    if (offset >= s->bytes || bytes > s->bytes) return -1;
    const uint32_t tail = s->bytes - offset;
    *first = s->data + offset;
    *firstBytes = bytes < tail ? bytes : tail;
    *second = bytes > tail ? s->data : nullptr;
    *secondBytes = bytes > tail ? bytes - tail : 0;
    return 0;
}

int Unlock(SoundDeviceBuffer* b, void* first, uint32_t firstBytes, void* second, uint32_t secondBytes) {
    PcmStore* s = b->store;
    if (first != nullptr) WidenRange(s, static_cast<uint32_t>(static_cast<unsigned char*>(first) - s->data), firstBytes);
    if (second != nullptr) WidenRange(s, static_cast<uint32_t>(static_cast<unsigned char*>(second) - s->data), secondBytes);
    return 0;
}

int SetVolumes(SoundDeviceBuffer* b, const int volumes[8], int pan) {
    memcpy(b->volumes, volumes, sizeof(b->volumes));
    b->pan = pan;
    float amplitudes[8];
    const int channels = b->voiceFormat.channels > 8 ? 8 : b->voiceFormat.channels;
    XAudio2ChannelAmplitudes(volumes, pan, channels, amplitudes);
    return SUCCEEDED(b->voice->SetChannelVolumes(static_cast<UINT32>(channels), amplitudes, XAUDIO2_COMMIT_NOW)) ? 0 : -1;
}

int SetFrequency(SoundDeviceBuffer* b, int frequency) {
    EnterCriticalSection(&b->lock);
    b->frequency = frequency;
    LeaveCriticalSection(&b->lock);
    const float ratio = frequency > 0 ? static_cast<float>(frequency) / b->store->format.samplesPerSec : 1.0f;
    return SUCCEEDED(b->voice->SetFrequencyRatio(ratio, XAUDIO2_COMMIT_NOW)) ? 0 : -1;
}

// Ends the device.  A working engine is kept for the next start (see g_Kept); one that failed
// half-way is released.  The DLLs stay loaded with it.
void Close() {
    if (g_X.master != nullptr && (g_X.engine != nullptr || g_X.engine27 != nullptr)) {
        g_Kept = g_X;
    } else {
        if (g_X.master != nullptr) g_X.master->DestroyVoice();
        if (g_X.engine != nullptr) g_X.engine->Release();
        if (g_X.engine27 != nullptr) g_X.engine27->Release();
    }
    memset(&g_X, 0, sizeof(g_X));
}

SoundDevice g_Device = {BackendXAudio2, 8, Create, Duplicate, Release, Play, Stop, IsPlaying, SetPosition,
                        GetPosition, Lock, Unlock, SetVolumes, SetFrequency, Close};

int CountBits(DWORD mask) {
    int n = 0;
    for (; mask != 0; mask &= mask - 1) ++n;
    return n;
}

template <typename T>
T Entry(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Version 2.8: the engine from the DLL.  -1 falls back to DirectSound (logged).
int Start28() {
    LogWrite("XAudio2_8.dll を使用します\n");
    auto create = Entry<XAudio2CreateFunction>(g_X.module, "XAudio2Create");
    // The effect and 3D entry points of this version live in the same DLL.
    Entry<void*>(g_X.module, "CreateAudioVolumeMeter");
    Entry<void*>(g_X.module, "CreateAudioReverb");
    auto x3dInit = Entry<X3DAudioInitialize28>(g_X.module, "X3DAudioInitialize");
    Entry<void*>(g_X.module, "X3DAudioCalculate");
    LogWrite("XAudio2 インターフェースの取得と初期化を行います....  ");
    if (g_Kept.engine != nullptr && g_Kept.outputRate == g_X.outputRate) {
        const HMODULE module = g_X.module;
        g_X = g_Kept;
        g_X.module = module;
        memset(&g_Kept, 0, sizeof(g_Kept));
        LogWrite("成功 Ver2.8\n");
        return 0;
    }
    const HRESULT hr = create != nullptr ? create(&g_X.engine, 0, kAnyProcessor) : E_NOINTERFACE;
    if (FAILED(hr)) {
        LogWrite("初期化に失敗しました\n");
        LogWriteFormat("エラーコード %x", static_cast<unsigned>(hr));
        return -1;
    }
    LogWrite("成功 Ver2.8\n");
    g_X.version = 8;
    if (FAILED(g_X.engine->CreateMasteringVoice(&g_X.master, XAUDIO2_DEFAULT_CHANNELS,
                                                static_cast<UINT32>(g_X.outputRate), 0, nullptr, nullptr,
                                                AudioCategory_GameEffects))) {
        LogWrite("XAudio2MasteringVoiceの作成に失敗しました\n");
        return -1;
    }
    g_X.master->GetChannelMask(&g_X.channelMask);
    g_X.channelCount = CountBits(g_X.channelMask);
    if (x3dInit != nullptr) x3dInit(g_X.channelMask, 343.5f, g_X.x3d);
    return 0;
}

// The kept engine's own thread runs in the DLL that COM loaded for it, and the library's last
// CoUninitialize frees every such DLL: the engine's thread then faulted in unmapped code when the
// process ended.  Pinning the module keeps it mapped for the life of the process.
void PinModuleOf(void* object) {
    HMODULE module = nullptr;
    const void* code = *static_cast<void* const*>(*static_cast<void* const*>(object));
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCWSTR>(code), &module);
}

// Version 2.7 (or the debug class, 2.6) through COM.
int Start27() {
    LogWrite("XAudio2 インターフェースの取得を行います....  ");
    if (g_Kept.engine27 != nullptr && g_Kept.outputRate == g_X.outputRate) {
        g_X = g_Kept;
        memset(&g_Kept, 0, sizeof(g_Kept));
        LogWriteFormat("成功 Ver2.%d", g_X.version);
        return 0;
    }
    void* object = nullptr;
    int minor = 7;
    if (g_System.CoCreateInstance == nullptr ||
        FAILED(g_System.CoCreateInstance(kClsidXAudio27, nullptr, CLSCTX_INPROC_SERVER, kIidXAudio27, &object))) {
        minor = 6;
        object = nullptr;
        if (g_System.CoCreateInstance == nullptr ||
            FAILED(g_System.CoCreateInstance(kClsidXAudio2Debug, nullptr, CLSCTX_INPROC_SERVER, kIidXAudio27, &object))) {
            LogWrite("XAudio2インターフェースの取得に失敗しました\n");
            return -1;
        }
    }
    g_X.engine27 = static_cast<IXAudio27*>(object);
    PinModuleOf(object);
    LogWriteFormat("成功 Ver2.%d", minor);
    LogWrite("引き続きインターフェースの初期化処理...  ");
    const HRESULT hr = g_X.engine27->Initialize(0, static_cast<XAUDIO2_PROCESSOR>(kAnyProcessor));
    if (FAILED(hr)) {
        LogWrite("初期化に失敗しました\n");
        LogWriteFormat("エラーコード %x", static_cast<unsigned>(hr));
        return -1;
    }
    LogWrite("成功\n");
    g_X.version = minor;
    LogWrite("X3DAudio.DLL の読み込み中... ");
    g_X.x3dModule = LoadLibraryA("X3DAudio1_7.dll");
    if (g_X.x3dModule == nullptr) {
        LogWrite("失敗、X3DAudio、XAudio2は使用しません\n");
        return -1;
    }
    LogWrite("成功\n");
    auto x3dInit = Entry<X3DAudioInitialize17>(g_X.x3dModule, "X3DAudioInitialize");
    Entry<void*>(g_X.x3dModule, "X3DAudioCalculate");
    if (FAILED(g_X.engine27->CreateMasteringVoice(&g_X.master, XAUDIO2_DEFAULT_CHANNELS,
                                                  static_cast<UINT32>(g_X.outputRate), 0, 0, nullptr))) {
        LogWrite("XAudio2MasteringVoiceの作成に失敗しました\n");
        return -1;
    }
    XAUDIO2_DEVICE_DETAILS details;
    memset(&details, 0, sizeof(details));
    if (SUCCEEDED(g_X.engine27->GetDeviceDetails(0, &details))) {
        LogWriteWideFormat(L"デバイス名：%ls", details.DisplayName);
        LogWriteFormat("チャンネル数:%d", details.OutputFormat.Format.nChannels);
        LogWriteFormat("ビット精度:%dbit", details.OutputFormat.Format.wBitsPerSample);
        LogWriteFormat("サンプリングレート:%dHz", static_cast<int>(details.OutputFormat.Format.nSamplesPerSec));
        g_X.channelMask = details.OutputFormat.dwChannelMask;
    }
    g_X.channelCount = CountBits(g_X.channelMask);
    if (x3dInit != nullptr) x3dInit(g_X.channelMask, 343.5f, g_X.x3d);
    return 0;
}

}  // namespace

namespace {

// The kept engine is released when the program exits, while its threads and the audio driver's
// are still alive: left to the process's end, the engine's thread was seen to fault after the
// driver had gone.
void ReleaseKeptEngine() {
    if (g_Kept.master != nullptr) g_Kept.master->DestroyVoice();
    if (g_Kept.engine != nullptr) g_Kept.engine->Release();
    if (g_Kept.engine27 != nullptr) g_Kept.engine27->Release();
    memset(&g_Kept, 0, sizeof(g_Kept));
}

}  // namespace

const SoundDevice* StartXAudio2Device(int outputRate) {
    static bool exitHookSet = false;
    if (!exitHookSet) exitHookSet = atexit(ReleaseKeptEngine) == 0;
    memset(&g_X, 0, sizeof(g_X));
    if (g_Kept.master != nullptr && g_Kept.outputRate != outputRate) ReleaseKeptEngine();
    g_X.outputRate = outputRate;
    g_X.module = LoadLibraryA("XAudio2_8.dll");
    const int r = g_X.module != nullptr ? Start28() : Start27();
    if (r != 0) {
        Close();
        return nullptr;
    }
    g_Device.version = g_X.version;
    return &g_Device;
}

}  // namespace Kelvra
