// KvSoundConvert.h — sound files to PCM: the SoundConverter.
//
// A SoundConverter recognises its source through a StreamOps reader and then delivers plain PCM
// in portions, for streaming, for loading a whole sound and for seeking.  Sources, tried in this
// order unless a SkipDetection bit skips them: uncompressed WAVE (PCM 8/16/24/32 bits; 32-bit
// float becomes 16-bit PCM), compressed WAVE through the Audio Compression Manager, Ogg Vorbis
// (vorbisfile, KvUseCLib), MP3 through the manager's layer-3 codec (ID3v2 and ID3v1 tags
// skipped), and any file the system's DirectShow decodes, decoded whole (KvSoundCodec.h).
//
// Every read stays inside the reader's length and every copy inside its buffer: a chunk, a data
// range or a frame that runs past the end of the source makes the attempt fail.  Set-up failures
// are silent (the next kind is tried); only the DirectShow attempt logs.  A converter is used by
// one thread at a time; the reader stays its owner's and is never closed here.
#pragma once

#include <stdint.h>

#include "KvFile.h"
#include "KvSoundCodec.h"

namespace Kelvra {

enum class ConvertKind { Wave = 0, Acm = 1, OggVorbis = 2, DirectShow = 3 };

// SkipDetection bits.
constexpr int kSkipWave = 1;
constexpr int kSkipAcmWave = 2;
constexpr int kSkipOggVorbis = 4;
constexpr int kSkipMp3 = 8;
constexpr int kSkipDirectShow = 16;

struct VorbisDecoder;  // KvUseCLib

struct SoundConverter {
    int setUp;
    int endFlag;
    ConvertKind kind;
    StreamOps ops;        // the reader
    uintptr_t data;
    int64_t sourceSize;   // the reader's length, learnt at set-up
    uint32_t formatPosition, formatSize;  // the WAVE "fmt " chunk's data
    uint32_t dataPosition, dataSize;      // the "data" chunk's data (MP3: the frames)
    SoundFormat format;   // the output: always PCM
    unsigned char* portion;  // one decoding step of output
    uint32_t portionSize, portionValid, portionRead;
    int64_t position;     // PCM bytes delivered since the start of the sound
    int vorbisWidth;      // Ogg Vorbis sample width in bytes (1 or 2)
    int alternativeDecoder;

    // Wave
    struct {
        float* floats;    // float sources: one portion of source frames
        uint32_t floatBytes;
        SoundFormat source;
    } wave;
    // Acm
    struct {
        unsigned char* sourceFormat;  // the format chunk, or the built MP3 format
        void* stream;       // the main stream
        void* spare;        // a second stream, still at the start of the data
        unsigned char* sourceData;
        uint32_t sourceBytes, consumed;
        int64_t mp3Samples; // total samples found by the MP3 scan; -1 for WAVE sources
        unsigned char* spareOutput;
    } acm;
    // OggVorbis
    struct {
        VorbisDecoder* decoder;
    } ogg;
    // DirectShow
    struct {
        unsigned char* pcm;
        uint32_t length, readPosition;
    } directShow;
};

// Binds the Audio Compression Manager ("msacm32.dll").  -1 when it is missing or this was done.
int InitSoundConvert();
// Unbinds it; -1 when it was not bound here.
int EndSoundConvert();

// The converter must be zero-filled (or released).  0, or -1 when no kind accepts the source.
int SetupSoundConverter(SoundConverter* converter, const StreamOps* ops, uintptr_t data,
                        int skipMask, int vorbisWidth, int alternativeDecoder);
// Up to bytes bytes of PCM into destination: the number written, short (and the end flag set) at
// the end of the sound, 0 once it has ended or for 0 bytes, -1 when not set up.
int ConvertSound(SoundConverter* converter, void* destination, int bytes);
// Moves to a frame of the output.  A target within 15 bytes of the position changes nothing.
// 0; -1 when not set up.
int SeekSoundConverter(SoundConverter* converter, int64_t sample);
// PCM bytes of the whole sound, or -1 when unknown.
int64_t SoundConverterTotalBytes(SoundConverter* converter);
// Rewinds and converts the whole sound into one new tracked block (the caller frees it); *bytes
// is what was delivered (less than the total when the source ends early).  0, or -1.
int ConvertWholeSound(SoundConverter* converter, SoundFormat* format, unsigned char** buffer,
                      uint32_t* bytes);
void GetConverterFormat(const SoundConverter* converter, SoundFormat* format);
// Frees what the converter holds; the reader is not closed.  0, or -1 when not set up.
int ReleaseSoundConverter(SoundConverter* converter);

// The largest PCM block a converter makes (default 0x7FFF0000 bytes); fuzzing lowers it.
uint32_t SoundByteLimit();
void SetSoundByteLimit(uint32_t bytes);

// The MPEG audio frame header of the layer-3 scan.  0 when it decodes (a layer-III header with a
// listed bitrate and sample rate), else -1.
struct MpegFrameHeader {
    int mpeg1;           // 1 MPEG-1, 0 MPEG-2 low sampling frequencies
    int layer;           // 3 for layer III
    int kbps;
    int sampleRate;
    int padding;
    int channels;
    int samples;         // per frame
    int length;          // bytes of the whole frame
};
int DecodeMpegFrameHeader(const unsigned char header[4], MpegFrameHeader* out);

// Where the MP3 frames of a source lie: after an ID3v2 tag, before an ID3v1 tag, from the first
// frame header to the end of the last frame, with the sum of the frames' samples.
struct Mp3Range {
    int64_t dataStart, dataEnd;  // in the source
    int64_t samples;
    MpegFrameHeader first;
};
// 0, or -1 when the source holds no frame, a frame header does not decode, or the source is 128
// bytes or shorter.  The reader is left anywhere.
int FindMp3Frames(const StreamOps* ops, uintptr_t data, Mp3Range* out);

}  // namespace Kelvra
