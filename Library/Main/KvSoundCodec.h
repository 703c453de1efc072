// KvSoundCodec.h — the system's sound decoders, as the sound converter (KvSoundConvert) sees them:
// the Audio Compression Manager and a DirectShow graph.
//
// Windows/KvAcm.cpp binds "msacm32.dll" at run time by name and Windows/KvSoundDirectShow.cpp
// builds the DirectShow graph; Host/KvSoundHost.cpp answers "not available" for both, so the
// converter builds and is tested natively.  Formats cross this line as the bytes of a
// WAVEFORMATEX (SoundFormat, or a longer block that starts with one).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Kelvra {

#pragma pack(push, 1)
// The 18 bytes of a WAVEFORMATEX, little-endian as in files.
struct SoundFormat {
    uint16_t formatTag;       // 1 PCM, 3 IEEE float, 0x55 MPEG layer 3, ...
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extraSize;       // bytes of format-specific data after these 18
};
#pragma pack(pop)
static_assert(sizeof(SoundFormat) == 18, "a WAVEFORMATEX is 18 bytes");

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatMpegLayer3 = 0x55;

// ---------------------------------------------------------------- Audio Compression Manager
// Binds the manager's entry points; 0, or -1 when the DLL or one of its eight entry points is
// missing (nothing stays bound then).
int AcmBind();
void AcmUnbind();
int AcmBound();
// The largest format block any installed codec uses (ACM_METRIC_MAX_SIZE_FORMAT); 0 on failure.
uint32_t AcmMaxFormatSize();
// Asks for the PCM format a source format decodes to (only the format tag is fixed).  0, or -1.
int AcmSuggestPcm(const void* sourceFormat, SoundFormat* pcm);
// A non-real-time conversion stream from sourceFormat to pcm, or null.
void* AcmOpenStream(const void* sourceFormat, const SoundFormat* pcm);
void AcmCloseStream(void* stream);
// Converts whole blocks of source into destination.  0 with *used and *produced set (each at most
// what was given); -1 when the conversion could not even be prepared.
int AcmConvert(void* stream, const void* source, uint32_t sourceBytes, void* destination,
               uint32_t destinationBytes, uint32_t* used, uint32_t* produced);
// The PCM bytes sourceBytes of source become (ACM_STREAMSIZEF_SOURCE); 0, or -1.
int AcmOutputSize(void* stream, uint32_t sourceBytes, uint32_t* outputBytes);

// ---------------------------------------------------------------- DirectShow
// Decodes a whole sound file held in memory with a DirectShow graph (whatever splitters and
// decoders the system offers; under Wine those of the host's GStreamer), as fast as it runs.
// The graph reads a temporary copy of the data, deleted before this returns; a decode that runs
// for a minute is abandoned.  On success 0 with the PCM format, and the PCM in *pcm (tracked
// memory, the caller frees it) of *length bytes.  On failure -1 after a line in the log (none
// where the system's COM library is not bound; a thread without COM started cannot make the
// graph, which is logged).
int DecodeWithDirectShow(const void* data, uint32_t size, SoundFormat* format, unsigned char** pcm,
                         uint32_t* length);

}  // namespace Kelvra
