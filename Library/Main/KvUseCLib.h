// KvUseCLib.h — the glue to the C libraries the library decodes with: libpng and libjpeg (the
// image decoders DecodePng and DecodeJpeg, declared with the others in KvImageFile.h) and
// vorbisfile (Ogg Vorbis sound, for KvSoundConvert).
//
// libpng and libjpeg report errors through a jump back into the decoder, which then destroys the
// library's state and fails; their messages go to the log.  vorbisfile reads through the
// StreamOps reader it is opened on and never closes it.
#pragma once

#include "KvImageFile.h"

namespace Kelvra {

// ---------------------------------------------------------------- Ogg Vorbis
struct VorbisDecoder;
// The code ReadVorbisDecoder gives for a hole in the data (vorbisfile's OV_HOLE).
constexpr int kVorbisHole = -3;
// Opens the Ogg Vorbis stream the reader holds (from its position 0).  Null when it is not one
// or its headers are damaged.
VorbisDecoder* OpenVorbisDecoder(const StreamOps* ops, uintptr_t data);
// Channels and sample rate of the whole file.  0, or -1.
int VorbisDecoderInfo(VorbisDecoder* decoder, int* channels, int* rate);
// Decodes up to bytes bytes of little-endian PCM of width bytes a sample (signed unless 1):
// the bytes written (whole frames), 0 at the end, or a negative vorbisfile code (a hole in the
// data is one).
int ReadVorbisDecoder(VorbisDecoder* decoder, void* destination, int bytes, int width);
// Moves to a frame.  0, or -1 (outside the stream).
int SeekVorbisDecoder(VorbisDecoder* decoder, int64_t sample);
// Frames of the whole file, or -1.
int64_t VorbisDecoderTotalFrames(VorbisDecoder* decoder);
void CloseVorbisDecoder(VorbisDecoder* decoder);

// The versions the glue was built against, for the start-up report and tests.
const char* PngLibraryVersion();
int JpegLibraryVersion();

}  // namespace Kelvra
