// KvSound.h — sound handles and playback: the back end's start and end, normal sounds held whole
// in up to ten buffers, stream sounds refilled from up to three sources through one looping
// one-second buffer, the sound thread, focus pausing, and MIDI music as far as this library
// reaches it.  The public functions are in Kelvra.h.
//
// The back end is reached only through KvSoundDevice.h.  Threads: the main thread; the sound
// thread (every 10 ms at time-critical priority when the machine has more than one logical
// processor, else ServiceSoundsFromPump on each pump); the back end's own thread.  The sound lock
// guards the stream list, refills, stream play and stop, the play-and-delete list and focus
// pausing; the soft-sound lock guards the soft-sound players; the two are never held together.
#pragma once

#include <stdint.h>

#include "KvFile.h"
#include "KvRingBuffer.h"
#include "KvSoundDevice.h"

namespace Kelvra {

// How a sound is built: five ints in this order.
struct SoundLoadSettings {
    int is3D;
    int createKind;          // 0 normal sound; 1..3 a stream sound of that source kind
    int skipDetection;       // SkipDetection bits of the converter
    int vorbisWidth;         // bytes a sample of decoded Ogg Vorbis (1 or 2)
    int alternativeDecoder;
};

// Bit 0: return at once (else wait until the sound ends); bit 1: loop.
enum PlayType { PlayTypeNormal = 0, PlayTypeBack = 1, PlayTypeLoop = 3 };

// Stream source kinds.
enum StreamSourceKind {
    SourceWhole = 0,    // decoded whole at once and kept as an in-memory WAVE image
    SourceImage = 2,    // the file kept in memory, decoded while playing
    SourceReader = 3,   // decoded while playing straight from the reader
};

int InitSound();
int EndSound();

// The sound service: stream refills, finished play-and-delete sounds, soft-sound players.
void ServiceSounds();
// Runs the service when there is no sound thread (one logical processor); the message pump
// calls it.
void ServiceSoundsFromPump();

// The window lost or regained the focus: playing buffers are stopped and marked, and later
// restarted.
void PauseSoundsOnDeactivate();
void ResumeSoundsOnActivate();

// MIDI music: stopped at library end; the MCI notification restarts a looping file.  Nothing in
// this library starts music, so both find none.
int StopMusic();
void HandleMusicNotification(uintptr_t wParam, intptr_t lParam);

const SoundLoadSettings* DefaultSoundLoadSettings();
int LoadSoundWithSettings(const SoundLoadSettings* settings, const char* path, int bufferCount,
                          int asynchronous);
// Adds a source to a stream sound (a fresh handle of kind 3 becomes one).  The reader is taken
// over: closed when the source is released, or at once when the source keeps its own copy.
int AddSreamSound(const SoundLoadSettings* settings, const StreamOps* ops, uintptr_t data,
                  int loopCount, int handle, int sourceKind, int sharedHandle);
int AddSreamSoundFromFile(const SoundLoadSettings* settings, const char* path, int loopCount,
                          int handle, int sourceKind, int sharedHandle);
int AddSreamSoundFromMemory(const SoundLoadSettings* settings, const void* data, uint32_t size,
                            int loopCount, int handle, int sourceKind, int sharedHandle);

// Stops a stream sound and puts it at a time (ms) of its first source; the next PlaySound
// without fromTheTop goes on from there (the movie layer's track follows a seek).  0, or -1.
int SeekStreamSound(int handle, int milliseconds);

// For tests: whether the sound thread may be started (default 1; the thread exists only with more
// than one logical processor), and the back end in use (null while none).
void SetSoundThreadAllowed(int allowed);
int SoundThreadRunning();
// The sound thread's system handle (null while there is none), for statistics.
void* SoundThreadHandle();
const SoundDevice* CurrentSoundDevice();
// For tests: the PCM a normal sound holds in its first buffer, copied to out (at most outBytes),
// and its format.  The bytes copied, or -1 for a handle that is no loaded normal sound.
int ReadSoundPcm(int handle, void* out, uint32_t outBytes, SoundFormat* format);

}  // namespace Kelvra
