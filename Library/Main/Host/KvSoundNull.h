// KvSoundNull.h — the native build's audio device: no sound card, only a record of what it was
// asked and of what each buffer "played" (the PCM its play cursor went over, in order).
//
// It stands where DirectSound stands on Windows (the native build has no XAudio2).  Its clock is
// the real one unless a test takes it over with NullSoundSetManualClock and moves it with
// NullSoundAdvance, which makes stream refills exactly repeatable.
#pragma once

#include <stdint.h>

#include <vector>

#include "../KvSoundCodec.h"

namespace Kelvra {

struct NullBufferRecord {
    int id;              // creation order, from 0 after NullSoundReset
    int stream;
    int duplicateOf;     // -1, or the id of the buffer it shares its PCM with
    int released;
    SoundFormat format;
    uint32_t bytes;
    int playing, loop;
    uint32_t position;
    int volumes[8], pan, frequency;
    int plays, stops;
    std::vector<unsigned char> heard;
};

// Forgets every record (live buffers keep theirs until released).
void NullSoundReset();
void NullSoundSetManualClock(int manual);
// Manual clock: every playing buffer plays milliseconds further.
void NullSoundAdvance(int milliseconds);
int NullSoundBufferCount();
// A copy of the record of buffer id (taken under the device's lock).
NullBufferRecord NullSoundBuffer(int id);
// 1 while the device is started.
int NullSoundDeviceStarted();

}  // namespace Kelvra
