// KvSoundDirectSound.cpp — the DirectSound back end: the device through COM, its primary buffer,
// a silent buffer kept playing for the library's lifetime, the device report, and secondary
// buffers for the sounds.
//
// Duplicates are made with DuplicateSoundBuffer, so a sound really gets the buffers it asked for.
// A buffer that played to its end without looping reports position 0, as every back end does.

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>

#include <string.h>

#include "../KvLog.h"
#include "../KvMemory.h"
#include "../KvSoundDevice.h"
#include "KvSystemBinding.h"

namespace Kelvra {

namespace {

// The class and interface ids passed to CoCreateInstance. A device made this way must still be set
// up with IDirectSound::Initialize.
constexpr GUID kClsidDirectSound = {0x47d4d946, 0x62e8, 0x11cf, {0x93, 0xbc, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kIidDirectSound = {0x279afa83, 0x4981, 0x11ce, {0xa5, 0x21, 0x00, 0x20, 0xaf, 0x0b, 0xe5, 0x60}};

// The signature of DirectSoundEnumerateA, which is looked up only for the device report.
typedef HRESULT(WINAPI* EnumerateFunction)(LPDSENUMCALLBACKA, LPVOID);

// The state of the one device. Close releases its interfaces and zeroes it all, and
// StartDirectSoundDevice zeroes it again before filling it in.
struct DirectSoundState {
    IDirectSound* device;
    IDirectSoundBuffer* primary;
    IDirectSoundBuffer* silent;
    int softwareBuffers;
};

DirectSoundState g_Ds;

// With softwareBuffers set, buffers are forced into software memory. Otherwise they are created as
// static buffers.
DWORD LocationFlag() { return g_Ds.softwareBuffers ? DSBCAPS_LOCSOFTWARE : DSBCAPS_STATIC; }

}  // namespace

// blockAlign rounds positions to whole frames. stoppedHere and looping let GetPosition tell a
// sound that ended from one that was stopped or loops.
struct SoundDeviceBuffer {
    IDirectSoundBuffer* buffer;
    uint32_t bytes;
    uint16_t blockAlign;
    int stoppedHere;  // stopped by Stop rather than by reaching its end
    int looping;
};

namespace {

// Takes ownership of d and releases it when the wrapper cannot be allocated. stoppedHere starts at
// 1, so a buffer that never played is not taken as one that ended.
SoundDeviceBuffer* Wrap(IDirectSoundBuffer* d, uint32_t bytes, uint16_t blockAlign) {
    auto* b = static_cast<SoundDeviceBuffer*>(KV_ALLOC_ZEROED(sizeof(SoundDeviceBuffer)));
    if (b == nullptr) {
        d->Release();
        return nullptr;
    }
    b->buffer = d;
    b->bytes = bytes;
    b->blockAlign = blockAlign;
    b->stoppedHere = 1;
    return b;
}

// The SoundFormat is copied byte for byte as a WAVEFORMATEX. GETCURRENTPOSITION2 is added for
// streams to get an accurate play cursor.
SoundDeviceBuffer* Create(const SoundFormat* f, uint32_t bytes, int stream) {
    WAVEFORMATEX wf;
    memcpy(&wf, f, sizeof(wf));
    DSBUFFERDESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = &wf;
    const DWORD extra = stream ? DSBCAPS_GETCURRENTPOSITION2 : 0;
    desc.dwFlags = DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY |
                   LocationFlag() | extra;
    IDirectSoundBuffer* d = nullptr;
    if (FAILED(g_Ds.device->CreateSoundBuffer(&desc, &d, nullptr))) {
        // The retry drops global focus and frequency control. On such a buffer, SetFrequency may
        // fail and return -1.
        desc.dwFlags = DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | LocationFlag() | extra;
        d = nullptr;
        if (FAILED(g_Ds.device->CreateSoundBuffer(&desc, &d, nullptr))) return nullptr;
    }
    return Wrap(d, bytes, f->blockAlign);
}

SoundDeviceBuffer* Duplicate(SoundDeviceBuffer* source) {
    IDirectSoundBuffer* d = nullptr;
    // The duplicate shares the source's sound memory, so no data is copied or written again.
    if (FAILED(g_Ds.device->DuplicateSoundBuffer(source->buffer, &d))) return nullptr;
    // The duplicate starts with the original's settings.
    LONG volume = 0, pan = 0;
    DWORD frequency = 0;
    if (SUCCEEDED(source->buffer->GetVolume(&volume))) d->SetVolume(volume);
    if (SUCCEEDED(source->buffer->GetPan(&pan))) d->SetPan(pan);
    if (SUCCEEDED(source->buffer->GetFrequency(&frequency))) d->SetFrequency(frequency);
    return Wrap(d, source->bytes, source->blockAlign);
}

// Stops the buffer before releasing it. The wrapper is freed, so b must not be used afterwards.
void Release(SoundDeviceBuffer* b) {
    b->buffer->Stop();
    b->buffer->Release();
    KV_FREE(b);
}

int Play(SoundDeviceBuffer* b, int loop) {
    // Clearing stoppedHere arms the end detection in GetPosition. Play continues from the current
    // position.
    b->stoppedHere = 0;
    b->looping = loop;
    return SUCCEEDED(b->buffer->Play(0, 0, loop ? DSBPLAY_LOOPING : 0)) ? 0 : -1;
}

int Stop(SoundDeviceBuffer* b) {
    b->stoppedHere = 1;
    return SUCCEEDED(b->buffer->Stop()) ? 0 : -1;
}

int IsPlaying(SoundDeviceBuffer* b) {
    DWORD status = 0;
    // A failed status query counts as not playing.
    if (FAILED(b->buffer->GetStatus(&status))) return 0;
    return (status & DSBSTATUS_PLAYING) != 0 ? 1 : 0;
}

int SetPosition(SoundDeviceBuffer* b, uint32_t position) {
    // A position past the buffer restarts at 0. The rest is rounded down to a frame, so 1001 with
    // a blockAlign of 4 becomes 1000.
    if (position >= b->bytes) position = 0;
    return SUCCEEDED(b->buffer->SetCurrentPosition(position - position % b->blockAlign)) ? 0 : -1;
}

int GetPosition(SoundDeviceBuffer* b, uint32_t* play, uint32_t* write) {
    DWORD p = 0, w = 0;
    if (FAILED(b->buffer->GetCurrentPosition(&p, &w))) return -1;
    // A one-shot that is not playing and was not stopped has played to its end. It is rewound so
    // that both the report and the next Play start at 0.
    if (!b->stoppedHere && !b->looping && !IsPlaying(b)) {
        // Played to its end.
        p = 0;
        b->buffer->SetCurrentPosition(0);
    }
    *play = p >= b->bytes ? 0 : p;
    *write = w >= b->bytes ? 0 : w;
    return 0;
}

int Lock(SoundDeviceBuffer* b, uint32_t offset, uint32_t bytes, void** first, uint32_t* firstBytes,
         void** second, uint32_t* secondBytes) {
    DWORD n1 = 0, n2 = 0;
    *first = *second = nullptr;
    HRESULT hr = b->buffer->Lock(offset, bytes, first, &n1, second, &n2, 0);
    // A lost buffer is restored and locked once more. Restoring does not bring back the sound
    // data, which the caller has to write again.
    if (hr == DSERR_BUFFERLOST) {
        b->buffer->Restore();
        hr = b->buffer->Lock(offset, bytes, first, &n1, second, &n2, 0);
    }
    if (FAILED(hr)) return -1;
    *firstBytes = n1;
    *secondBytes = n2;
    return 0;
}

// Must receive the pointers from Lock and the byte counts actually written.
int Unlock(SoundDeviceBuffer* b, void* first, uint32_t firstBytes, void* second, uint32_t secondBytes) {
    return SUCCEEDED(b->buffer->Unlock(first, firstBytes, second, secondBytes)) ? 0 : -1;
}

// The channel count comes from the buffer's format, and 2 is used when the query fails. The
// setters' failures are ignored, so this always returns 0.
int SetVolumes(SoundDeviceBuffer* b, const int volumes[8], int pan) {
    WAVEFORMATEX wf;
    DWORD written = 0;
    int channels = 2;
    if (SUCCEEDED(b->buffer->GetFormat(&wf, sizeof(wf), &written))) channels = wf.nChannels;
    int volume = 0, dsPan = 0;
    DirectSoundVolumeAndPan(volumes, pan, channels, &volume, &dsPan);
    b->buffer->SetVolume(volume);
    b->buffer->SetPan(dsPan);
    return 0;
}

// A frequency of 0 or less restores the buffer's original rate.
int SetFrequency(SoundDeviceBuffer* b, int frequency) {
    return SUCCEEDED(b->buffer->SetFrequency(frequency > 0 ? static_cast<DWORD>(frequency)
                                                           : DSBFREQUENCY_ORIGINAL)) ? 0 : -1;
}

// The buffers are released before the device. started is read before the state is zeroed, so the
// log line appears only when a device existed.
void Close() {
    if (g_Ds.primary != nullptr) g_Ds.primary->Release();
    if (g_Ds.silent != nullptr) {
        g_Ds.silent->Stop();
        g_Ds.silent->Release();
    }
    if (g_Ds.device != nullptr) g_Ds.device->Release();
    const int started = g_Ds.device != nullptr;
    memset(&g_Ds, 0, sizeof(g_Ds));
    if (started) LogWrite("DirectSound の終了処理は正常に終了しました\n");
}

// This is an aggregate initializer, so the functions must stay in the member order of SoundDevice.
const SoundDevice kDevice = {BackendDirectSound, 0, Create, Duplicate, Release, Play, Stop, IsPlaying,
                             SetPosition, GetPosition, Lock, Unlock, SetVolumes, SetFrequency, Close};

// A silent buffer played for the library's lifetime keeps the device from going idle between
// sounds.
void StartSilentBuffer() {
    // Stereo 16-bit PCM at 44100 Hz, with 4 bytes per frame and 176400 bytes per second.
    WAVEFORMATEX wf = {WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    DSBUFFERDESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DSBCAPS_GLOBALFOCUS | LocationFlag();
    // 400 bytes hold 100 frames, about 2.3 ms of silence that loops.
    desc.dwBufferBytes = 400;
    desc.lpwfxFormat = &wf;
    if (FAILED(g_Ds.device->CreateSoundBuffer(&desc, &g_Ds.silent, nullptr))) {
        LogWrite("無音バッファの作成に失敗しました");
        g_Ds.silent = nullptr;
        return;
    }
    void *p1 = nullptr, *p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    if (FAILED(g_Ds.silent->Lock(0, 400, &p1, &n1, &p2, &n2, 0))) {
        LogWrite("無音バッファのロックに失敗しました");
        g_Ds.silent->Release();
        g_Ds.silent = nullptr;
        return;
    }
    memset(p1, 0, n1);
    // Lock may split a region into two parts. Both parts are cleared before the buffer is
    // unlocked.
    if (p2 != nullptr) memset(p2, 0, n2);
    g_Ds.silent->Unlock(p1, n1, p2, n2);
    g_Ds.silent->Play(0, 0, DSBPLAY_LOOPING);
}

BOOL CALLBACK LogDevice(LPGUID, LPCSTR description, LPCSTR module, LPVOID) {
    LogWriteFormat("モジュール名:%15s  ドライバ記述:%s ", module != nullptr ? module : "",
                   description != nullptr ? description : "");
    // Returning TRUE asks DirectSound for the next device.
    return TRUE;
}

const char* Ok(DWORD flags, DWORD bit) { return (flags & bit) != 0 ? "OK" : "NO"; }

void LogDevices(const DSCAPS& caps) {
    LogWrite("DirectSound デバイスを列挙します\n");
    // The DLL is loaded only for the enumeration and freed right after. The device itself comes
    // from COM.
    HMODULE dll = LoadLibraryA("DSOUND.DLL");
    if (dll == nullptr) {
        LogWrite("DSOUND.DLL のロードに失敗しました\n");
    } else {
        auto enumerate = reinterpret_cast<EnumerateFunction>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DirectSoundEnumerateA")));
        if (enumerate == nullptr) {
            LogWrite("DirectSound デバイスの列挙用関数のポインタ取得に失敗しました\n");
        } else {
            LogTabAdd();
            enumerate(LogDevice, nullptr);
            LogTabSub();
        }
        FreeLibrary(dll);
    }
    LogTabAdd();
    LogWriteFormat("最大サンプリングレート:%.2fKHz 最小サンプリングレート:%.2fKHz ",
                   caps.dwMaxSecondarySampleRate / 1000.0, caps.dwMinSecondarySampleRate / 1000.0);
    LogWriteFormat("総サウンドメモリ領域:%.2fKB 空きサウンドメモリ領域:%.2fKB ",
                   caps.dwTotalHwMemBytes / 1024.0, caps.dwFreeHwMemBytes / 1024.0);
    LogWrite("利用可能サンプリング精度\n");
    LogWriteFormat(" プライマリ １６bit = %s  ８bit = %s ", Ok(caps.dwFlags, DSCAPS_PRIMARY16BIT),
                   Ok(caps.dwFlags, DSCAPS_PRIMARY8BIT));
    LogWriteFormat(" セカンダリ １６bit = %s  ８bit = %s ", Ok(caps.dwFlags, DSCAPS_SECONDARY16BIT),
                   Ok(caps.dwFlags, DSCAPS_SECONDARY8BIT));
    LogWrite("利用可能チャンネル\n");
    LogWriteFormat(" プライマリ MONO = %s  STEREO = %s ", Ok(caps.dwFlags, DSCAPS_PRIMARYMONO),
                   Ok(caps.dwFlags, DSCAPS_PRIMARYSTEREO));
    LogWriteFormat(" セカンダリ MONO = %s  STEREO = %s ", Ok(caps.dwFlags, DSCAPS_SECONDARYMONO),
                   Ok(caps.dwFlags, DSCAPS_SECONDARYSTEREO));
    LogTabSub();
}

}  // namespace

int SoundOutputCount() {
    // Returns -1 when waveOutGetNumDevs was not bound.
    if (g_System.waveOutGetNumDevs == nullptr) return -1;
    return static_cast<int>(g_System.waveOutGetNumDevs());
}

// The first parameter is unused. Only a failure to create or initialise the device returns null,
// so a missing primary or silent buffer still yields the device.
const SoundDevice* StartDirectSoundDevice(int, int softwareBuffers) {
    memset(&g_Ds, 0, sizeof(g_Ds));
    g_Ds.softwareBuffers = softwareBuffers;
    LogWrite("DirectSound インターフェースの取得を行います....  ");
    void* object = nullptr;
    if (g_System.CoCreateInstance == nullptr ||
        FAILED(g_System.CoCreateInstance(kClsidDirectSound, nullptr, CLSCTX_ALL, kIidDirectSound, &object))) {
        LogWrite("DirectSoundインターフェースの取得に失敗しました\n");
        return nullptr;
    }
    g_Ds.device = static_cast<IDirectSound*>(object);
    LogWrite("成功\n");
    LogWrite("引き続きインターフェースの初期化処理...  ");
    const HRESULT hr = g_Ds.device->Initialize(nullptr);
    if (FAILED(hr)) {
        LogWrite("初期化に失敗しました\n");
        LogWriteFormat("エラーコード %x", static_cast<unsigned>(hr));
        g_Ds.device->Release();
        g_Ds.device = nullptr;
        return nullptr;
    }
    LogWrite("成功\n");
    // The priority level is needed before the primary buffer's format can be set. A refusal is
    // logged and the start goes on.
    if (FAILED(g_Ds.device->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY))) {
        LogWrite("DirectSoundの協調レベルの設定に失敗しました\n");
    }
    DSCAPS caps;
    memset(&caps, 0, sizeof(caps));
    caps.dwSize = sizeof(caps);
    g_Ds.device->GetCaps(&caps);

    DSBUFFERDESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER | (softwareBuffers ? DSBCAPS_LOCSOFTWARE : 0);
    if (FAILED(g_Ds.device->CreateSoundBuffer(&desc, &g_Ds.primary, nullptr))) {
        LogWrite("DirectSoundのプライマリサウンドバッファの作成に失敗しました\n");
        g_Ds.primary = nullptr;
    } else {
        WAVEFORMATEX wf;
        memset(&wf, 0, sizeof(wf));
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = (caps.dwFlags & DSCAPS_PRIMARYSTEREO) ? 2 : 1;
        wf.wBitsPerSample = (caps.dwFlags & DSCAPS_PRIMARY16BIT) ? 16 : 8;
        // The primary rate is the device's highest secondary rate, capped at 44100. 48000 gives
        // 44100, 22050 stays 22050, and an unreported rate of 0 gives 44100.
        wf.nSamplesPerSec = caps.dwMaxSecondarySampleRate > 44100 || caps.dwMaxSecondarySampleRate == 0
                                ? 44100 : caps.dwMaxSecondarySampleRate;
        // Stereo at 16 bits gives a blockAlign of 4 and, at 44100 Hz, 176400 bytes per second.
        wf.nBlockAlign = static_cast<WORD>(wf.nChannels * wf.wBitsPerSample / 8);
        wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
        if (FAILED(g_Ds.primary->SetFormat(&wf))) {
            LogWrite("DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\n");
        }
    }
    StartSilentBuffer();
    LogDevices(caps);
    return &kDevice;
}

}  // namespace Kelvra
