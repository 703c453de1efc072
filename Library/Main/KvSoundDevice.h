// KvSoundDevice.h — the audio back end as the sound handles (KvSound) see it: one table of
// per-buffer operations.
//
// Windows/KvSoundXAudio2.cpp (XAudio2 2.8 from its DLL, else 2.7 through COM) and
// Windows/KvSoundDirectSound.cpp fill it on Windows; Host/KvSoundHost.cpp offers no XAudio2 and
// a null device in DirectSound's place that keeps what it was asked and what it "played", so the
// sound logic runs and is tested natively.  KvSoundSilent.cpp is the portable device of a
// machine without sound output.
//
// Buffer semantics every back end keeps: a buffer holds `bytes` bytes of PCM in its format; play
// starts at the current position, looping or not; a non-looping buffer that reaches its end stops
// and reports position 0; positions are byte offsets in whole frames.  The operations are called
// by the main thread and the sound thread under the sound lock, never at the same time.
#pragma once

#include <stdint.h>

#include "KvSoundCodec.h"

namespace Kelvra {

enum SoundBackendKind { BackendDirectSound = 0, BackendXAudio2 = 1, BackendSilent = 2 };

struct SoundDeviceBuffer;  // the back end's own record

struct SoundDevice {
    int kind;        // SoundBackendKind
    int version;     // XAudio2: 8 or 7; DirectSound: 0
    // A buffer of bytes bytes; stream buffers are the looping one-second buffers of stream sounds.
    // Null on failure (the back end has logged nothing; the caller logs).
    SoundDeviceBuffer* (*create)(const SoundFormat* format, uint32_t bytes, int stream);
    // A second voice over the same PCM, with the source's volumes, pan and frequency; null when
    // the back end cannot make one.
    SoundDeviceBuffer* (*duplicate)(SoundDeviceBuffer* source);
    void (*release)(SoundDeviceBuffer* buffer);
    int (*play)(SoundDeviceBuffer* buffer, int loop);  // 0, or -1
    int (*stop)(SoundDeviceBuffer* buffer);
    int (*isPlaying)(SoundDeviceBuffer* buffer);       // 1 or 0
    int (*setPosition)(SoundDeviceBuffer* buffer, uint32_t position);
    int (*getPosition)(SoundDeviceBuffer* buffer, uint32_t* play, uint32_t* write);
    // Up to two regions (the second from offset 0 when the range wraps).  0, or -1.
    int (*lock)(SoundDeviceBuffer* buffer, uint32_t offset, uint32_t bytes, void** first,
                uint32_t* firstBytes, void** second, uint32_t* secondBytes);
    int (*unlock)(SoundDeviceBuffer* buffer, void* first, uint32_t firstBytes, void* second,
                  uint32_t secondBytes);
    // Eight channel volumes and a pan, in hundredths of a decibel; the back end applies them with
    // the library's formulas (below).
    int (*setVolumes)(SoundDeviceBuffer* buffer, const int volumes[8], int pan);
    // Samples a second; 0 or less: the buffer's own rate.
    int (*setFrequency)(SoundDeviceBuffer* buffer, int frequency);
    // Releases the device itself (after every buffer), logging the end in the start-up's words.
    void (*shutdown)();
};

// The back ends.  Each logs its steps as the start-up log has them and returns null when it
// cannot be had (XAudio2 then falls back to DirectSound).  outputRate: samples a second of the
// mixing device (44100 by default).
const SoundDevice* StartXAudio2Device(int outputRate);
const SoundDevice* StartDirectSoundDevice(int outputRate, int softwareBuffers);
// The system's sound outputs: 0 when it has none (XAudio2 under Wine was seen to crash the
// process then, so no back end is tried), else a positive count, or -1 when unknown.
int SoundOutputCount();
// No output (KvSoundSilent.cpp): the stand-in when neither back end starts, as on a machine
// without a sound device.  Buffers play on the real clock and nothing is heard.  Never null.
const SoundDevice* StartSilentSoundDevice();

// ---------------------------------------------------------------- the formulas
// Volumes and pans are hundredths of a decibel: amplitude = 10^(value / 100 / 20).
// XAudio2: each channel's amplitude; with at most two channels a negative pan scales the right
// channel by 10^(pan / 2000) and a positive pan the left one by 10^(-pan / 2000).
void XAudio2ChannelAmplitudes(const int volumes[8], int pan, int channels, float out[8]);
// DirectSound with at most two channels: the left and right levels combined into one volume and
// one pan; with more channels channel 0's volume and the pan as they are.
void DirectSoundVolumeAndPan(const int volumes[8], int pan, int channels, int* volume, int* dsPan);

}  // namespace Kelvra
