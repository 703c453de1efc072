// KvBaseImage.h — pixel formats and images in main memory.
//
// A BaseImage is a PixelFormat plus a block of tracked pixel memory: a decoded file, a soft image,
// pixels on their way into a texture, a movie frame.  This unit packs and reads single pixels,
// creates, clears and releases images, decompresses DXT data, converts rectangles between any two
// formats (with dedicated loops for the common texture formats) and turns YUV movie frames into
// BGRA.  Plain CPU code, no device, no log, no locks: callers run it on one thread per image.
//
// Pixel values are little-endian: an A8R8G8B8 pixel lies in memory as blue, green, red, alpha;
// 24-bit pixels are three bytes, the first one lowest.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Kelvra {

enum PixelFormatKind {
    PixelFormatPlain = 0,
    PixelFormatDxt1 = 1,
    PixelFormatDxt2 = 2,
    PixelFormatDxt3 = 3,
    PixelFormatDxt4 = 4,
    PixelFormatDxt5 = 5,
};

// The reserved byte is read back as the entry's alpha.
struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
};

// For a palette format the channel fields describe a palette entry read as a 32-bit value, and a
// pixel is a one-byte index.  Per-channel (floating-point) formats only fill channelCount,
// channelBits, isFloat and bytesPerPixel; channels lie in the order red, green, blue, alpha.
struct PixelFormat {
    uint8_t kind;           // PixelFormatKind
    uint8_t channelCount;
    uint8_t channelBits;    // 16 = half float, 32 = float
    uint8_t isFloat;
    uint8_t bytesPerPixel;
    uint8_t bitsPerPixel;   // 4 for DXT1, 8 for DXT2-5
    uint8_t xShift;         // the bits that belong to no channel (the X of X8R8G8B8)
    uint8_t xBits;
    uint8_t redBits, greenBits, blueBits, alphaBits;
    uint8_t redShift, greenShift, blueShift, alphaShift;
    uint32_t redMask, greenMask, blueMask, alphaMask;
    uint32_t xMask;
    PaletteEntry palette[256];
};

// Rows top to bottom.  mipCount 0 or 1: one level; more: further levels follow the first.
// cubeFaces 6: six faces follow each other, each with its own mip chain.  DXT images have pitch 0
// and hold 4x4 blocks, row of blocks after row of blocks.
struct BaseImage {
    PixelFormat format;
    int32_t width;
    int32_t height;
    int32_t pitch;
    unsigned char* pixels;  // tracked memory owned by the record
    int32_t mipCount;
    int32_t cubeFaces;
};

// ---------------------------------------------------------------- formats
// The standard builders set every field but the palette (MakeGrayFormat fills it with the grey
// ramp; MakePaletteFormat leaves it to the caller).
void MakePaletteFormat(PixelFormat* format);
void MakeGrayFormat(PixelFormat* format);
void MakeXrgb8Format(PixelFormat* format);
void MakeArgb8Format(PixelFormat* format);
void MakeRgb8Format(PixelFormat* format);
void MakeX1r5g5b5Format(PixelFormat* format);
// Clears the whole record.  With channelCount and channelBits both non-zero: a per-channel format;
// otherwise a packed one whose shifts, widths and X bits are derived from the masks.
void MakeFormatFromMasks(PixelFormat* format, int bitsPerPixel, uint32_t redMask,
                         uint32_t greenMask, uint32_t blueMask, uint32_t alphaMask,
                         int channelCount, int channelBits, int isFloat);
void ComputeXMask(PixelFormat* format);
// One-byte pixels whose channel masks describe a palette entry rather than the byte itself.
int IsPaletteFormat(const PixelFormat* format);
int HasAlphaChannel(const PixelFormat* format);
// Same layout (and, for palette formats, the same palette).
int IsSameFormat(const PixelFormat* a, const PixelFormat* b);

// ---------------------------------------------------------------- single pixels
// Packed formats: channels cut to their widths and shifted, X bits set to one.  Palette formats:
// the index of the nearest entry (lowest index among equals); alpha ignored.
uint32_t PackPixelColor(const PixelFormat* format, int r, int g, int b, int a);
// Each output may be null.  With 8-bit red, green and blue an absent alpha is not written;
// otherwise it is written as 0.
void UnpackPixelColor(const PixelFormat* format, uint32_t value, int* r, int* g, int* b, int* a);
// 0xAARRGGBB with each channel moved to the top of its byte; 0 for 1-byte pixels, positions
// outside the image and images without pixels.
uint32_t ReadPixelAsArgb(const BaseImage* image, int x, int y);
// A DXT image is decompressed in place first.  0, or -1 outside the image.
int ReadBaseImagePixel(BaseImage* image, int x, int y, int* r, int* g, int* b, int* a);
int WriteBaseImagePixel(BaseImage* image, int x, int y, int r, int g, int b, int a);

// ---------------------------------------------------------------- whole images
// pitch = width x 4 rounded up to 4; pixels not cleared.  0, or -1 (record left without pixels).
int CreateArgb8Image(int width, int height, BaseImage* image);
int CreateXrgb8Image(int width, int height, BaseImage* image);
// Frees the pixels and zeroes the record.
void ReleaseBaseImage(BaseImage* image);
// Zeroes the rectangle (cut to the image).
int ClearBaseImageRect(BaseImage* image, int x, int y, int width, int height);

// Byte size of a plain level of width x height, or of its 4x4 blocks for DXT formats; -1 when it
// does not fit in 32 bits.
int64_t BaseImageLevelBytes(const PixelFormat* format, int width, int height, int pitch);
// Where one mip level of one face lies: levels follow the DDS layout (each level half the size of
// the one before in each direction, at least 1; DXT levels at least one block).
struct BaseImageLevel {
    unsigned char* pixels;
    int width;
    int height;
    int pitch;  // 0 for DXT levels
    int64_t bytes;
};
int GetBaseImageLevel(const BaseImage* image, int face, int level, BaseImageLevel* out);
// Bytes of all levels of all faces; -1 on overflow.
int64_t BaseImageTotalBytes(const PixelFormat* format, int width, int height, int pitch,
                            int mipCount, int cubeFaces);

// Plain images are left alone.  A DXT image becomes A8R8G8B8 (pitch width x 4): the first level of
// each face is kept, mipCount becomes 0.  0, or -1 (the image is unchanged).
int DecompressBaseImage(BaseImage* image);

// Converts the source rectangle (right and bottom exclusive) into dest at (dstX, dstY).  The alpha
// image (optional) lends its red channel as alpha at the same source position.  keyToAlpha makes
// pixels of colourKey (0x00RRGGBB) transparent.  Returns 0; for palette to palette without options
// the largest index copied; -1 for an empty rectangle or a block-compressed format.
// No clipping: the caller keeps the rectangle inside every image.
int ConvertPixels(void* dst, int dstPitch, const PixelFormat* dstFormat, const void* src,
                  int srcPitch, const PixelFormat* srcFormat, const void* alpha, int alphaPitch,
                  const PixelFormat* alphaFormat, int dstX, int dstY, int srcLeft, int srcTop,
                  int srcRight, int srcBottom, int keyToAlpha, uint32_t colourKey,
                  int matchPalette);
// The same conversion without the dedicated loops (the reference they are checked against).
int ConvertPixelsGeneric(void* dst, int dstPitch, const PixelFormat* dstFormat, const void* src,
                         int srcPitch, const PixelFormat* srcFormat, const void* alpha,
                         int alphaPitch, const PixelFormat* alphaFormat, int dstX, int dstY,
                         int srcLeft, int srcTop, int srcRight, int srcBottom, int keyToAlpha,
                         uint32_t colourKey, int matchPalette);

// Clipped against both images; 0 without work when nothing is left.
int BlitBaseImage(int srcLeft, int srcTop, int width, int height, int dstX, int dstY,
                  BaseImage* source, BaseImage* dest);
int BlitWholeBaseImage(int dstX, int dstY, BaseImage* source, BaseImage* dest);

// Sign to bit 31, the rest shifted by 13 and rebiased; no special values.
float HalfToFloat(uint16_t half);

// ---------------------------------------------------------------- YUV frames
// Into a 32-bit destination of the same size.  Planar chroma planes are (width+1)/2 wide and
// (height+1)/2 high; packed rows hold (width+1)/2 pairs.  0, or -1 for a mismatched destination.
int YuvToBgraBlitYV12(const unsigned char* source, int width, int height, BaseImage* dest);
int YuvToBgraBlitNV12(const unsigned char* source, int width, int height, BaseImage* dest);
int YuvToBgraBlitNV11(const unsigned char* source, int width, int height, BaseImage* dest);
int YuvToBgraBlitYUY2(const unsigned char* source, int width, int height, BaseImage* dest);
int YuvToBgraBlitUYVY(const unsigned char* source, int width, int height, BaseImage* dest);
int YuvToBgraBlitYVYU(const unsigned char* source, int width, int height, BaseImage* dest);

// ---------------------------------------------------------------- layer
// A second start, or an end without a start, returns -1.
int InitBaseImages();
int EndBaseImages();
int IsBaseImageLayerStarted();

}  // namespace Kelvra
