// KvImageFile.h — image files into BaseImages: the decoder chain over a StreamOps reader.
//
// LoadBaseImage opens a file (through the current stream table) or a memory block and tries, in
// order, DecodeBmp, DecodeJpeg, DecodePng, DecodeRawBgra, DecodeTga and DecodeDds, each from
// position 0; the first that accepts the data wins.  BMP, TGA, DDS and the raw "BGRA" format are
// decoded here; PNG and JPEG through libpng and libjpeg (KvUseCLib).  Every size read from a file
// passes checked arithmetic and the decoded pixel data stays within ImageByteLimit.  Decoders
// never read past the data they were given nor write past their buffers: damaged run-length data
// is cut at the image's edge.  Main thread or a loading thread; no shared state besides the limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "KvBaseImage.h"
#include "KvFile.h"

namespace Kelvra {

// A reader: a StreamOps paired with its data handle.
struct ImageStream {
    const StreamOps* ops;
    uintptr_t data;
};

// Exactly size bytes, or false.
bool ImageStreamRead(ImageStream* s, void* out, size_t size);
bool ImageStreamSeek(ImageStream* s, int64_t position);
int64_t ImageStreamTell(ImageStream* s);
// The size of the data (the position is put back to 0), or -1.
int64_t ImageStreamSize(ImageStream* s);

// The largest pixel block a decoder makes (default 0x7FFF0000 bytes); fuzzing lowers it.
size_t ImageByteLimit();
void SetImageByteLimit(size_t bytes);
// width x height x bytesPerPixel (with each row rounded up to rowAlign) within the limit.
bool ImageSizeFits(int64_t width, int64_t height, int64_t bytesPerPixel, int rowAlign,
                   int64_t* pitch, int64_t* total);

// 0 when the data was decoded into out; any other value when it is not the decoder's format or
// is broken (out is then left without pixels).
typedef int (*ImageDecoder)(ImageStream* stream, BaseImage* out);
int DecodeBmp(ImageStream* stream, BaseImage* out);
int DecodeJpeg(ImageStream* stream, BaseImage* out);  // KvUseCLib
int DecodePng(ImageStream* stream, BaseImage* out);   // KvUseCLib
int DecodeRawBgra(ImageStream* stream, BaseImage* out);
int DecodeTga(ImageStream* stream, BaseImage* out);
int DecodeDds(ImageStream* stream, BaseImage* out);

// What a load reads through, copied from the current defaults at its start: a replacement of
// the stream table made while a load runs does not reach it.
struct ImageLoadParams {
    StreamFunctions streamFunctions;
    StreamOps fileOps;
    StreamOps memoryOps;
};
void MakeImageLoadParams(ImageLoadParams* params);

// With fromMemory the memory block is decoded, else the named file.  0, or -1.
int LoadBaseImage(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                  size_t memorySize, int fromMemory, BaseImage* image);
// -1 when the colour image fails; 0 when both loaded; 1 when only the colour image did.
// alphaMode 0: the file MakeAlphaFileName(fileName); 1: the block (alphaData, alphaSize); any
// other value: no alpha image.
int LoadBaseImageWithAlpha(const ImageLoadParams* params, const char* fileName,
                           const void* memoryData, size_t memorySize, int fromMemory,
                           const void* alphaData, size_t alphaSize, int alphaMode,
                           BaseImage* image, BaseImage* alphaImage);
// "chara.png" -> "chara_a.png", "chara" -> "chara_a"; only a "." after the last folder
// separator starts the extension; double-byte characters are stepped over whole.  0, or -1 when
// the result does not fit dstSize bytes.
int MakeAlphaFileName(char* dst, size_t dstSize, const char* src);

// With the current default parameters: a file (soft images), and a file or memory block with
// its alpha image (graphics).
int LoadBaseImageFile(const char* fileName, BaseImage* image);
int LoadBaseImageWithAlphaDefault(const char* fileName, const void* memoryData, size_t memorySize,
                                  int fromMemory, const void* alphaData, size_t alphaSize,
                                  int alphaMode, BaseImage* image, BaseImage* alphaImage);

}  // namespace Kelvra
