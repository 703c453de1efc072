// KvBaseImage.cpp — pixel formats, single pixels, whole-image operations, DXT decompression,
// the conversion blit and the YUV frame conversions.
//
// Limits: channels wider than 8 bits are packed by repeating their top bits; a block-compressed
// image must hold every block its size implies (the decoders guarantee it).

#include "KvBaseImage.h"

#include <string.h>

#include "KvMemory.h"

namespace Kelvra {

namespace {

// Set by InitBaseImages and cleared by EndBaseImages; the pixel, conversion and YUV functions in
// this file never read it, so they work whether or not the layer has been started.
int g_LayerStarted = 0;

// ---------------------------------------------------------------- small helpers

inline uint32_t LoadPixel(const unsigned char* p, int bytes) {
    // Only pixel sizes of 1 to 4 bytes are read; callers check the size first, and any other size
    // reads as 0. The 3-byte case is put together low byte first, so bytes B, G, R at p give
    // 0x00RRGGBB.
    switch (bytes) {
        case 1: return p[0];
        case 2: {
            uint16_t v;
            memcpy(&v, p, 2);
            return v;
        }
        case 3: return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16);
        case 4: {
            uint32_t v;
            memcpy(&v, p, 4);
            return v;
        }
        default: return 0;
    }
}

// The mirror of LoadPixel: it writes the low bytes of v in the same byte order LoadPixel reads
// them, and it writes nothing for sizes outside 1 to 4.
inline void StorePixel(unsigned char* p, int bytes, uint32_t v) {
    switch (bytes) {
        case 1: p[0] = static_cast<unsigned char>(v); break;
        case 2: {
            uint16_t w = static_cast<uint16_t>(v);
            memcpy(p, &w, 2);
            break;
        }
        case 3:
            p[0] = static_cast<unsigned char>(v);
            p[1] = static_cast<unsigned char>(v >> 8);
            p[2] = static_cast<unsigned char>(v >> 16);
            break;
        case 4: memcpy(p, &v, 4); break;
        default: break;
    }
}

inline uint32_t WidthMax(int width) {
    // A shift by 32 or more is undefined in C++, so widths of 32 and up are capped at all ones.
    // Width 0 gives 0, which later serves as the "channel absent" value. Width 5 gives 31.
    return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
}

// Index of the lowest set bit and the run of set bits from there.
void MaskShiftAndWidth(uint32_t mask, uint8_t* shift, uint8_t* width) {
    // An empty mask would make the search below loop forever, so it is reported as shift 0 and
    // width 0.
    if (mask == 0) {
        *shift = 0;
        *width = 0;
        return;
    }
    int s = 0;
    while (((mask >> s) & 1u) == 0) ++s;
    int w = 0;
    while (s + w < 32 && ((mask >> (s + w)) & 1u) != 0) ++w;
    *shift = static_cast<uint8_t>(s);
    *width = static_cast<uint8_t>(w);
}

// Moves a channel value between widths: a narrower target keeps the top bits, a wider one scales
// exactly, v x (2^dw - 1) / (2^sw - 1), split so that no division by a variable is needed for
// the common widths.
inline uint32_t ScaleChannel(uint32_t v, int sw, int dw) {
    // A missing channel on either side converts to 0.
    if (sw == 0 || dw == 0) return 0;
    // Narrowing keeps the top bits. For example, 6-bit green 63 becomes 31 in 5 bits.
    if (dw <= sw) return v >> (sw - dw);
    const int diff = dw - sw;
    // Widening example: sw 5, dw 8, v 31 gives diff 3 and add 31 x 7 / 31 = 7, so 248 + 7 = 255. v
    // 16 gives 128 + 16 x 7 / 31 = 131. The result is exactly v x 255 / 31 with the fraction
    // dropped.
    const uint64_t add = static_cast<uint64_t>(v) * ((1ull << diff) - 1u) / WidthMax(sw);
    return static_cast<uint32_t>((static_cast<uint64_t>(v) << diff) + add);
}

// A channel of 0..255 into a field of the given width.
inline uint32_t PackChannel(int c, int width) {
    // Values outside 0..255 are wrapped by the mask, not clamped, so 256 packs like 0.
    uint32_t v = static_cast<uint32_t>(c) & 0xFFu;
    if (width <= 0) return 0;
    // Widths up to 8 keep the top bits. For example, 200 in 5 bits is 200 >> 3 = 25.
    if (width <= 8) return v >> (8 - width);
    // Wider fields (10-bit formats): repeat the top bits so 255 stays all ones.
    uint64_t out = 0;
    int filled = 0;
    while (filled < width) {
        // Example: width 10 and v 0x80 build 0x8080 in two rounds (filled 16), and the shift by 6
        // gives 0x202. With v 255 the result is 0x3FF.
        out = (out << 8) | v;
        filled += 8;
    }
    return static_cast<uint32_t>(out >> (filled - width));
}

// Rounds up to the next multiple of 4. For example, 5 becomes 8 and 8 stays 8.
inline int RoundUp4(int64_t v) { return static_cast<int>((v + 3) & ~static_cast<int64_t>(3)); }

int NearestPaletteIndex(const PaletteEntry* palette, int r, int g, int b) {
    // The search uses the squared RGB distance, ignores the reserved byte and checks all 256
    // entries. On a tie the lowest index wins, because only a strictly smaller distance replaces
    // the best. An exact match ends the search early.
    int best = 0;
    int bestDistance = 0x7FFFFFFF;
    for (int i = 0; i < 256; ++i) {
        const int db = palette[i].blue - b;
        const int dg = palette[i].green - g;
        const int dr = palette[i].red - r;
        const int d = db * db + dg * dg + dr * dr;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
            if (d == 0) break;
        }
    }
    return best;
}

// Matches only plain packed formats (kind 0, no per-channel layout) with exactly these bit depth
// and masks. The fast conversion paths below use it to pick their special cases.
bool IsMaskFormat(const PixelFormat* f, int bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return f->kind == 0 && f->channelCount == 0 && f->bitsPerPixel == bits && f->redMask == r &&
           f->greenMask == g && f->blueMask == b && f->alphaMask == a;
}
bool IsR5G6B5(const PixelFormat* f) { return IsMaskFormat(f, 16, 0xF800, 0x07E0, 0x001F, 0); }
bool IsX1R5G5B5(const PixelFormat* f) { return IsMaskFormat(f, 16, 0x7C00, 0x03E0, 0x001F, 0); }
bool IsA1R5G5B5(const PixelFormat* f) { return IsMaskFormat(f, 16, 0x7C00, 0x03E0, 0x001F, 0x8000); }
bool IsR8G8B8(const PixelFormat* f) { return IsMaskFormat(f, 24, 0xFF0000, 0xFF00, 0xFF, 0); }
bool IsA8R8G8B8(const PixelFormat* f) {
    return IsMaskFormat(f, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
}

}  // namespace

// ---------------------------------------------------------------- formats

namespace {
// Fills every field of a packed format from the width and shift of each channel. The shift and
// width of the padding mask are derived from xMask, and alpha gets a mask only when aBits is
// nonzero. The palette is left as it was.
void SetPacked(PixelFormat* f, int bits, int rBits, int rShift, int gBits, int gShift, int bBits,
               int bShift, int aBits, int aShift, uint32_t xMask) {
    f->kind = PixelFormatPlain;
    f->channelCount = 0;
    f->channelBits = 0;
    f->isFloat = 0;
    f->bitsPerPixel = static_cast<uint8_t>(bits);
    // bits / 8 gives the byte size, so 8, 16, 24 and 32 give 1 to 4 bytes.
    f->bytesPerPixel = static_cast<uint8_t>(bits / 8);
    f->redBits = static_cast<uint8_t>(rBits);
    f->redShift = static_cast<uint8_t>(rShift);
    f->greenBits = static_cast<uint8_t>(gBits);
    f->greenShift = static_cast<uint8_t>(gShift);
    f->blueBits = static_cast<uint8_t>(bBits);
    f->blueShift = static_cast<uint8_t>(bShift);
    f->alphaBits = static_cast<uint8_t>(aBits);
    f->alphaShift = static_cast<uint8_t>(aShift);
    f->redMask = WidthMax(rBits) << rShift;
    f->greenMask = WidthMax(gBits) << gShift;
    f->blueMask = WidthMax(bBits) << bShift;
    f->alphaMask = aBits != 0 ? WidthMax(aBits) << aShift : 0;
    f->xMask = xMask;
    MaskShiftAndWidth(xMask, &f->xShift, &f->xBits);
}
}  // namespace

// The red, green and blue masks land at 0xFF0000, 0xFF00 and 0xFF even though a pixel has one
// byte. IsPaletteFormat relies on masks reaching above the low byte to tell palette formats apart
// from other 1-byte formats.
void MakePaletteFormat(PixelFormat* f) { SetPacked(f, 8, 8, 16, 8, 8, 8, 0, 0, 0, 0xFF000000u); }

void MakeGrayFormat(PixelFormat* f) {
    // The format fields are set first and the palette after, because SetPacked does not touch the
    // palette. Entry i is (i, i, i) with reserved 0.
    MakePaletteFormat(f);
    for (int i = 0; i < 256; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        f->palette[i] = PaletteEntry{v, v, v, 0};
    }
}

void MakeXrgb8Format(PixelFormat* f) { SetPacked(f, 32, 8, 16, 8, 8, 8, 0, 0, 0, 0xFF000000u); }
void MakeArgb8Format(PixelFormat* f) { SetPacked(f, 32, 8, 16, 8, 8, 8, 0, 8, 24, 0); }
void MakeRgb8Format(PixelFormat* f) { SetPacked(f, 24, 8, 16, 8, 8, 8, 0, 0, 0, 0); }
// Bit 15 is padding, so PackPixelColor sets it to one in every packed pixel of this format.
void MakeX1r5g5b5Format(PixelFormat* f) { SetPacked(f, 16, 5, 10, 5, 5, 5, 0, 0, 0, 0x8000); }

void MakeFormatFromMasks(PixelFormat* f, int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                         uint32_t blueMask, uint32_t alphaMask, int channelCount, int channelBits,
                         int isFloat) {
    // Zeroing first leaves the palette, kind and any unused fields at 0 for both kinds of format.
    memset(f, 0, sizeof(*f));
    // A per-channel format keeps every mask at zero, and its size is channels x bits / 8. For
    // example, 4 channels of 16 bits give 8 bytes. bitsPerPixel stays 0.
    if (channelCount != 0 && channelBits != 0) {
        f->channelCount = static_cast<uint8_t>(channelCount);
        f->channelBits = static_cast<uint8_t>(channelBits);
        f->isFloat = static_cast<uint8_t>(isFloat);
        f->bytesPerPixel = static_cast<uint8_t>(channelCount * channelBits / 8);
        return;
    }
    f->bitsPerPixel = static_cast<uint8_t>(bitsPerPixel);
    f->bytesPerPixel = static_cast<uint8_t>(bitsPerPixel / 8);
    f->redMask = redMask;
    f->greenMask = greenMask;
    f->blueMask = blueMask;
    f->alphaMask = alphaMask;
    MaskShiftAndWidth(redMask, &f->redShift, &f->redBits);
    MaskShiftAndWidth(greenMask, &f->greenShift, &f->greenBits);
    MaskShiftAndWidth(blueMask, &f->blueShift, &f->blueBits);
    MaskShiftAndWidth(alphaMask, &f->alphaShift, &f->alphaBits);
    // The padding mask is every bit inside bitsPerPixel that no channel claims. For example, 32
    // bits with RGB masks 0xFF0000, 0xFF00, 0xFF and no alpha leave 0xFF000000.
    const uint32_t all = WidthMax(bitsPerPixel);
    f->xMask = all & ~(redMask | greenMask | blueMask | alphaMask);
    MaskShiftAndWidth(f->xMask, &f->xShift, &f->xBits);
}

void ComputeXMask(PixelFormat* f) {
    // When the channel widths add up to the pixel size, no bit is left over, so the mask is 0 and
    // the masks are not consulted.
    if (f->redBits + f->greenBits + f->blueBits + f->alphaBits == f->bitsPerPixel) {
        f->xMask = 0;
        return;
    }
    f->xMask = WidthMax(f->bitsPerPixel) & ~(f->redMask | f->greenMask | f->blueMask | f->alphaMask);
}

int IsPaletteFormat(const PixelFormat* f) {
    // A palette format has one byte per pixel, yet at least one colour mask reaches past that
    // byte, as MakePaletteFormat sets up. A 1-byte format whose masks fit the byte, such as 3-3-2,
    // counts as packed colour.
    return f->kind == 0 && f->channelCount == 0 && f->bytesPerPixel == 1 &&
           ((f->redMask | f->greenMask | f->blueMask) & ~0xFFu) != 0;
}

int HasAlphaChannel(const PixelFormat* f) {
    // For per-channel formats, alpha is the fourth channel, if there is one.
    if (f->channelCount != 0) return f->channelCount >= 4 ? 1 : 0;
    return f->alphaBits != 0 ? 1 : 0;
}

int IsSameFormat(const PixelFormat* a, const PixelFormat* b) {
    // The comparison covers the raw bytes of every field before the palette. The palette itself is
    // compared only for palette formats, so two packed formats with different leftover palettes
    // still count as the same.
    if (memcmp(a, b, offsetof(PixelFormat, palette)) != 0) return 0;
    if (IsPaletteFormat(a) && memcmp(a->palette, b->palette, sizeof(a->palette)) != 0) return 0;
    return 1;
}

// ---------------------------------------------------------------- single pixels

uint32_t PackPixelColor(const PixelFormat* f, int r, int g, int b, int a) {
    // In a palette format the pixel value is the index of the nearest entry, and the alpha
    // argument is ignored.
    if (IsPaletteFormat(f)) return static_cast<uint32_t>(NearestPaletteIndex(f->palette, r, g, b));
    // Each channel keeps its top bits at its shift. Example in R5G6B5 with r 255, g 128, b 0: 31
    // << 11 plus 32 << 5 gives 0xFC00.
    uint32_t v = (PackChannel(r, f->redBits) << f->redShift) +
                 (PackChannel(g, f->greenBits) << f->greenShift) +
                 (PackChannel(b, f->blueBits) << f->blueShift);
    if (f->alphaBits != 0) v += PackChannel(a, f->alphaBits) << f->alphaShift;
    // Padding bits come out as ones, so a pixel never has its unused bits clear.
    return v | f->xMask;
}

void UnpackPixelColor(const PixelFormat* f, uint32_t value, int* r, int* g, int* b, int* a) {
    // With 8-bit colour channels the fields are read directly. Alpha is written only when the
    // format has alpha, so *a keeps its earlier value otherwise.
    if (f->redBits == 8 && f->greenBits == 8 && f->blueBits == 8) {
        if (r != nullptr) *r = static_cast<int>((value & f->redMask) >> f->redShift);
        if (g != nullptr) *g = static_cast<int>((value & f->greenMask) >> f->greenShift);
        if (b != nullptr) *b = static_cast<int>((value & f->blueMask) >> f->blueShift);
        if (a != nullptr && f->alphaBits != 0) {
            *a = static_cast<int>(ScaleChannel((value & f->alphaMask) >> f->alphaShift,
                                               f->alphaBits, 8));
        }
        return;
    }
    // A channel of width 0 reads as 0 rather than dividing by zero.
    auto channel = [value](uint32_t mask, int shift, int width) {
        if (width == 0) return 0;
        const uint64_t v = (value & mask) >> shift;
        // Each field is scaled to 0..255 by v x 255 / max. For example, 5-bit 16 gives 131 and
        // 6-bit 63 gives 255.
        return static_cast<int>(v * 255u / WidthMax(width));
    };
    if (r != nullptr) *r = channel(f->redMask, f->redShift, f->redBits);
    if (g != nullptr) *g = channel(f->greenMask, f->greenShift, f->greenBits);
    if (b != nullptr) *b = channel(f->blueMask, f->blueShift, f->blueBits);
    if (a != nullptr) *a = channel(f->alphaMask, f->alphaShift, f->alphaBits);
}

uint32_t ReadPixelAsArgb(const BaseImage* image, int x, int y) {
    const PixelFormat* f = &image->format;
    // This works only on uncompressed packed images, and it does not decompress. Compressed
    // images, per-channel images and images without pixels read as 0.
    if (image->pixels == nullptr || f->kind != 0 || f->channelCount != 0) return 0;
    if (x < 0 || y < 0 || x >= image->width || y >= image->height) return 0;
    const int bytes = f->bytesPerPixel;
    // 1-byte images, which include palette formats, read as 0 here, since a byte would be an index
    // rather than a colour.
    if (bytes < 2 || bytes > 4) return 0;
    const uint32_t v = LoadPixel(image->pixels + static_cast<ptrdiff_t>(y) * image->pitch +
                                     static_cast<ptrdiff_t>(x) * bytes, bytes);
    auto top = [v](uint32_t mask, int shift, int width) -> uint32_t {
        if (width == 0) return 0;
        const uint32_t c = (v & mask) >> shift;
        // Unlike UnpackPixelColor, narrow channels are only shifted up, not rescaled. 5-bit 31
        // comes out as 248, not 255, and a 10-bit channel keeps its top 8 bits.
        return width <= 8 ? (c << (8 - width)) & 0xFFu : (c >> (width - 8)) & 0xFFu;
    };
    uint32_t out = (top(f->redMask, f->redShift, f->redBits) << 16) |
                   (top(f->greenMask, f->greenShift, f->greenBits) << 8) |
                   top(f->blueMask, f->blueShift, f->blueBits);
    // Formats without alpha leave the top byte 0.
    if (f->alphaBits != 0) out |= top(f->alphaMask, f->alphaShift, f->alphaBits) << 24;
    return out;
}

namespace {

// Per-channel formats: halves or floats scaled by 255 (integers: their top 8 bits), in the order
// red, green, blue, alpha.
void ReadChannelPixel(const PixelFormat* f, const unsigned char* p, int out[4]) {
    // Colour channels the format lacks read as 0, and a missing alpha reads as 255.
    out[0] = out[1] = out[2] = 0;
    out[3] = 255;
    for (int c = 0; c < f->channelCount && c < 4; ++c) {
        float value = 0.0f;
        int direct = -1;
        if (f->channelBits == 16) {
            uint16_t h;
            // 16-bit channels are read as halves when isFloat is set; otherwise the integer gives
            // its top byte, so 0xABCD reads as 0xAB.
            memcpy(&h, p + c * 2, 2);
            if (f->isFloat) value = HalfToFloat(h);
            else direct = h >> 8;
        } else if (f->channelBits == 32) {
            if (f->isFloat) {
                memcpy(&value, p + c * 4, 4);
            } else {
                uint32_t w;
                memcpy(&w, p + c * 4, 4);
                // 32-bit integer channels keep their top byte.
                direct = static_cast<int>(w >> 24);
            }
        } else if (f->channelBits == 8) {
            direct = p[c];
        }
        if (direct < 0) {
            // Float values are scaled and rounded to the nearest value, then clamped. 0.5 gives
            // 128, 1.5 gives 255 and -1 gives 0.
            float scaled = value * 255.0f + 0.5f;
            // NaN fails both comparisons and lands on 0.
            direct = scaled >= 255.0f ? 255 : (scaled > 0.0f ? static_cast<int>(scaled) : 0);
        }
        out[c] = direct;
    }
}

}  // namespace

int ReadBaseImagePixel(BaseImage* image, int x, int y, int* r, int* g, int* b, int* a) {
    if (image->pixels == nullptr) return -1;
    // A compressed image is decoded in place before the read, so after this call the image holds
    // ARGB8 pixels at level 0 and has no mip levels. A failed decode returns -1.
    if (image->format.kind != 0 && DecompressBaseImage(image) != 0) return -1;
    if (x < 0 || y < 0 || x >= image->width || y >= image->height) return -1;
    const PixelFormat* f = &image->format;
    const unsigned char* p = image->pixels + static_cast<ptrdiff_t>(y) * image->pitch +
                             static_cast<ptrdiff_t>(x) * f->bytesPerPixel;
    if (IsPaletteFormat(f)) {
        // A palette pixel reports its entry's colour, and it reports the entry's reserved byte as
        // alpha.
        const PaletteEntry& e = f->palette[p[0]];
        if (r != nullptr) *r = e.red;
        if (g != nullptr) *g = e.green;
        if (b != nullptr) *b = e.blue;
        if (a != nullptr) *a = e.reserved;
        return 0;
    }
    if (f->channelCount != 0) {
        int c[4];
        ReadChannelPixel(f, p, c);
        if (r != nullptr) *r = c[0];
        if (g != nullptr) *g = c[1];
        if (b != nullptr) *b = c[2];
        // Per-channel images with fewer than four channels report alpha 0 here, although
        // ReadChannelPixel fills in 255.
        if (a != nullptr) *a = f->channelCount >= 4 ? c[3] : 0;
        return 0;
    }
    // This rejects per-pixel sizes the shared 1- to 4-byte load cannot read, such as bytesPerPixel
    // 0 from a zeroed format.
    if (f->bytesPerPixel < 1 || f->bytesPerPixel > 4) return -1;
    UnpackPixelColor(f, LoadPixel(p, f->bytesPerPixel), r, g, b, a);
    return 0;
}

int WriteBaseImagePixel(BaseImage* image, int x, int y, int r, int g, int b, int a) {
    if (image->pixels == nullptr) return -1;
    // As with reading, a compressed image is decoded to ARGB8 in place first, so the write changes
    // the image's format.
    if (image->format.kind != 0 && DecompressBaseImage(image) != 0) return -1;
    if (x < 0 || y < 0 || x >= image->width || y >= image->height) return -1;
    const PixelFormat* f = &image->format;
    // Per-channel formats cannot be written, because PackPixelColor only builds packed or palette
    // values.
    if (f->channelCount != 0 || f->bytesPerPixel < 1 || f->bytesPerPixel > 4) return -1;
    StorePixel(image->pixels + static_cast<ptrdiff_t>(y) * image->pitch +
                   static_cast<ptrdiff_t>(x) * f->bytesPerPixel,
               f->bytesPerPixel, PackPixelColor(f, r, g, b, a));
    return 0;
}

// ---------------------------------------------------------------- whole images

namespace {
int CreateImage32(int width, int height, BaseImage* image, void (*make)(PixelFormat*)) {
    // The image is zeroed before any check, so on failure it has null pixels and nothing to
    // release.
    memset(image, 0, sizeof(*image));
    if (width <= 0 || height <= 0) return -1;
    make(&image->format);
    const int64_t pitch = RoundUp4(static_cast<int64_t>(width) * 4);
    const int64_t bytes = pitch * height;
    // The pitch must fit an int, and the whole buffer must stay at or below 0xFFFF0000 bytes. For
    // example, 65536 x 65536 needs 16 GiB and is refused.
    if (pitch > 0x7FFFFFFF || bytes > 0xFFFF0000LL) return -1;
    image->pixels = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(bytes)));
    if (image->pixels == nullptr) return -1;
    image->width = width;
    image->height = height;
    image->pitch = static_cast<int>(pitch);
    return 0;
}
}  // namespace

int CreateArgb8Image(int width, int height, BaseImage* image) {
    return CreateImage32(width, height, image, MakeArgb8Format);
}

int CreateXrgb8Image(int width, int height, BaseImage* image) {
    return CreateImage32(width, height, image, MakeXrgb8Format);
}

void ReleaseBaseImage(BaseImage* image) {
    // The image is zeroed after the free, so a second release finds null pixels and frees nothing.
    if (image->pixels != nullptr) KV_FREE(image->pixels);
    memset(image, 0, sizeof(*image));
}

int ClearBaseImageRect(BaseImage* image, int x, int y, int width, int height) {
    // Compressed images are refused, because rows of blocks cannot be cleared as pixel rectangles.
    if (image->pixels == nullptr || image->format.kind != 0) return -1;
    // Cut to the image so a careless rectangle cannot write outside the pixels.
    int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    // The far edges are computed in 64 bits so that x + width cannot overflow. Example: x -2 and
    // width 5 on a 10-pixel row clear columns 0 to 2.
    int64_t x1 = static_cast<int64_t>(x) + width, y1 = static_cast<int64_t>(y) + height;
    if (x1 > image->width) x1 = image->width;
    if (y1 > image->height) y1 = image->height;
    // A rectangle entirely outside the image clears nothing and still returns 0.
    if (x1 <= x0 || y1 <= y0) return 0;
    const int bpp = image->format.bytesPerPixel;
    for (int64_t row = y0; row < y1; ++row) {
        // Only the covered bytes of each row are set to zero. The format is ignored, so padding
        // bits become zero too.
        memset(image->pixels + row * image->pitch + static_cast<ptrdiff_t>(x0) * bpp, 0,
               static_cast<size_t>(x1 - x0) * bpp);
    }
    return 0;
}

int64_t BaseImageLevelBytes(const PixelFormat* f, int width, int height, int pitch) {
    if (width <= 0 || height <= 0) return -1;
    int64_t bytes;
    if (f->kind != 0) {
        // Compressed levels are stored as 4x4 blocks. DXT1 uses 8 bytes per block and the other
        // kinds 16. Example: a 5x3 DXT5 level needs 2 x 1 blocks, which is 32 bytes.
        const int64_t block = f->kind == PixelFormatDxt1 ? 8 : 16;
        bytes = ((static_cast<int64_t>(width) + 3) / 4) * ((static_cast<int64_t>(height) + 3) / 4) *
                block;
    } else {
        // A pitch of 0 or less means tightly packed rows.
        const int64_t rowBytes = pitch > 0 ? pitch : static_cast<int64_t>(width) * f->bytesPerPixel;
        bytes = rowBytes * height;
    }
    // Levels of more than 4 GiB minus one byte are refused.
    return bytes > 0xFFFFFFFFLL ? -1 : bytes;
}

namespace {
// Level i of a chain whose first level has the given pitch; lower levels are tightly packed.
void LevelShape(const PixelFormat* f, int width, int height, int pitch, int level, int* w, int* h,
                int* levelPitch) {
    // Each level halves both sides with the fraction dropped, down to 1. Example: 5x3 becomes 2x1
    // at level 1 and 1x1 at level 2.
    int lw = width, lh = height;
    for (int i = 0; i < level; ++i) {
        lw = lw > 1 ? lw / 2 : 1;
        lh = lh > 1 ? lh / 2 : 1;
    }
    *w = lw;
    *h = lh;
    // Compressed levels report pitch 0. Only level 0 of an uncompressed image keeps the image's
    // own pitch, and lower levels are counted as tightly packed.
    if (f->kind != 0) *levelPitch = 0;
    else *levelPitch = level == 0 ? pitch : lw * f->bytesPerPixel;
}

// A mip count of 0 or 1 both mean the image has only its top level.
int LevelCount(int mipCount) { return mipCount > 1 ? mipCount : 1; }

// A face is its whole chain of levels, one after another, with the running total kept under 4 GiB.
int64_t FaceBytes(const PixelFormat* f, int width, int height, int pitch, int mipCount) {
    int64_t total = 0;
    for (int i = 0; i < LevelCount(mipCount); ++i) {
        int w, h, p;
        LevelShape(f, width, height, pitch, i, &w, &h, &p);
        const int64_t bytes = BaseImageLevelBytes(f, w, h, p);
        if (bytes < 0) return -1;
        total += bytes;
        if (total > 0xFFFFFFFFLL) return -1;
    }
    return total;
}
}  // namespace

int64_t BaseImageTotalBytes(const PixelFormat* f, int width, int height, int pitch, int mipCount,
                            int cubeFaces) {
    // A mip count above 32 is refused, since halving from an int size reaches 1 long before level
    // 32.
    if (mipCount < 0 || mipCount > 32) return -1;
    const int64_t face = FaceBytes(f, width, height, pitch, mipCount);
    if (face < 0) return -1;
    // Only a cube face count of exactly 6 multiplies the size. Any other value counts as one face.
    const int64_t total = face * (cubeFaces == 6 ? 6 : 1);
    return total > 0xFFFFFFFFLL ? -1 : total;
}

int GetBaseImageLevel(const BaseImage* image, int face, int level, BaseImageLevel* out) {
    const int faces = image->cubeFaces == 6 ? 6 : 1;
    // Any face or level outside the image's chain is refused before any address is formed.
    if (face < 0 || face >= faces || level < 0 || level >= LevelCount(image->mipCount)) return -1;
    if (image->pixels == nullptr) return -1;
    const PixelFormat* f = &image->format;
    const int64_t faceBytes = FaceBytes(f, image->width, image->height, image->pitch,
                                        image->mipCount);
    if (faceBytes < 0) return -1;
    // The faces are stored back to back, each holding its full chain, so face f starts at f face
    // sizes.
    int64_t offset = faceBytes * face;
    int w = 0, h = 0, p = 0;
    for (int i = 0; i <= level; ++i) {
        LevelShape(f, image->width, image->height, image->pitch, i, &w, &h, &p);
        // The sizes of the levels above the requested one are added to the offset. The last pass
        // of the loop leaves w, h and p at the requested level's shape.
        if (i < level) offset += BaseImageLevelBytes(f, w, h, p);
    }
    out->pixels = image->pixels + offset;
    out->width = w;
    out->height = h;
    out->pitch = p;
    out->bytes = BaseImageLevelBytes(f, w, h, p);
    return 0;
}

// ---------------------------------------------------------------- DXT

namespace {

// 5- and 6-bit colour values to 8 bits (v x 255 / 31 and v x 255 / 63).
struct ExpandTables {
    uint8_t five[32];
    uint8_t six[64];
    ExpandTables() {
        // Example: 5-bit 16 expands to 131, and 6-bit 32 expands to 129. Both ends map to 0 and
        // 255.
        for (int v = 0; v < 32; ++v) five[v] = static_cast<uint8_t>(v * 255 / 31);
        for (int v = 0; v < 64; ++v) six[v] = static_cast<uint8_t>(v * 255 / 63);
    }
};
const ExpandTables kExpand;

struct Rgba {
    int r, g, b, a;
};

Rgba Expand565(uint16_t c) {
    // The fields of a 16-bit 5-6-5 colour are red in bits 11 to 15, green in 5 to 10 and blue in 0
    // to 4.
    return Rgba{kExpand.five[(c >> 11) & 31], kExpand.six[(c >> 5) & 63], kExpand.five[c & 31], 255};
}

// The four colours of a colour block; threeColour selects DXT1's punch-through rule.
void ColourPalette(const unsigned char* block, bool dxt1, Rgba out[4]) {
    // The two end colours are stored little-endian. For DXT1, the order of their numeric values
    // selects the block's mode.
    const uint16_t c0 = static_cast<uint16_t>(block[0] | (block[1] << 8));
    const uint16_t c1 = static_cast<uint16_t>(block[2] | (block[3] << 8));
    out[0] = Expand565(c0);
    out[1] = Expand565(c1);
    // Four-colour mode places two colours at one third and two thirds between the ends. Only DXT1
    // blocks with c0 <= c1 use the three-colour mode, whose fourth entry is transparent black.
    if (!dxt1 || c0 > c1) {
        out[2] = Rgba{(2 * out[0].r + out[1].r) / 3, (2 * out[0].g + out[1].g) / 3,
                      (2 * out[0].b + out[1].b) / 3, 255};
        out[3] = Rgba{(out[0].r + 2 * out[1].r) / 3, (out[0].g + 2 * out[1].g) / 3,
                      (out[0].b + 2 * out[1].b) / 3, 255};
    } else {
        out[2] = Rgba{(out[0].r + out[1].r) / 2, (out[0].g + out[1].g) / 2,
                      (out[0].b + out[1].b) / 2, 255};
        out[3] = Rgba{0, 0, 0, 0};
    }
}

void InterpolatedAlpha(const unsigned char* block, int out[8]) {
    const int a0 = block[0], a1 = block[1];
    out[0] = a0;
    out[1] = a1;
    if (a0 > a1) {
        // The eight-value ramp has six steps between a0 and a1. For example, i 2 gives (6 x a0 +
        // a1) / 7.
        for (int i = 2; i < 8; ++i) out[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
    } else {
        // When a0 <= a1 there are four steps between the ends, and indices 6 and 7 are fixed at 0
        // and 255.
        for (int i = 2; i < 6; ++i) out[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
        out[6] = 0;
        out[7] = 255;
    }
}

// Decodes one 4x4 block into 16 texels, row by row.
void DecodeBlock(const unsigned char* block, int kind, Rgba texels[16]) {
    // A DXT1 block is only its 8-byte colour part. The other kinds put 8 bytes of alpha first and
    // the colour part after it.
    const unsigned char* colour = kind == PixelFormatDxt1 ? block : block + 8;
    Rgba palette[4];
    ColourPalette(colour, kind == PixelFormatDxt1, palette);
    uint32_t indices;
    memcpy(&indices, colour + 4, 4);
    // Each texel has a 2-bit index, lowest bits first, row by row. Texel 5 (row 1, column 1) uses
    // bits 10 and 11.
    for (int i = 0; i < 16; ++i) texels[i] = palette[(indices >> (2 * i)) & 3];

    if (kind == PixelFormatDxt2 || kind == PixelFormatDxt3) {
        for (int i = 0; i < 16; ++i) {
            // Explicit alpha has one nibble per texel, low nibble first. Multiplying by 17 maps
            // 0..15 onto 0..255, so 15 becomes 255.
            const int nibble = (block[i / 2] >> ((i & 1) * 4)) & 15;
            texels[i].a = nibble * 17;
        }
    } else if (kind == PixelFormatDxt4 || kind == PixelFormatDxt5) {
        int ramp[8];
        InterpolatedAlpha(block, ramp);
        uint64_t bits = 0;
        // Bytes 2 to 7 hold sixteen 3-bit indices into the ramp, 48 bits in all, gathered
        // little-endian so texel i uses bits 3i to 3i + 2.
        for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
        for (int i = 0; i < 16; ++i) texels[i].a = ramp[(bits >> (3 * i)) & 7];
    }
    if (kind == PixelFormatDxt2 || kind == PixelFormatDxt4) {
        // Premultiplied colour is turned back; texels with alpha 0 keep their stored colour.
        for (int i = 0; i < 16; ++i) {
            Rgba& t = texels[i];
            if (t.a == 0) continue;
            // Example: a stored red of 64 with alpha 128 comes back as 127. Rounding can push a
            // result past 255, so the results are clamped.
            t.r = t.r * 255 / t.a;
            t.g = t.g * 255 / t.a;
            t.b = t.b * 255 / t.a;
            if (t.r > 255) t.r = 255;
            if (t.g > 255) t.g = 255;
            if (t.b > 255) t.b = 255;
        }
    }
}

void DecodeDxtLevel(const unsigned char* blocks, int kind, int width, int height,
                    unsigned char* out, int outPitch) {
    const int blockBytes = kind == PixelFormatDxt1 ? 8 : 16;
    const int blocksWide = (width + 3) / 4;
    const int blocksHigh = (height + 3) / 4;
    Rgba texels[16];
    for (int by = 0; by < blocksHigh; ++by) {
        for (int bx = 0; bx < blocksWide; ++bx) {
            // Blocks are stored row-major, blocksWide per row.
            DecodeBlock(blocks + (static_cast<ptrdiff_t>(by) * blocksWide + bx) * blockBytes, kind,
                        texels);
            // Blocks on the right and bottom edges of a size that is not a multiple of 4 write
            // only the texels inside the image.
            for (int ty = 0; ty < 4 && by * 4 + ty < height; ++ty) {
                unsigned char* row = out + static_cast<ptrdiff_t>(by * 4 + ty) * outPitch;
                for (int tx = 0; tx < 4 && bx * 4 + tx < width; ++tx) {
                    const Rgba& t = texels[ty * 4 + tx];
                    unsigned char* p = row + static_cast<ptrdiff_t>(bx * 4 + tx) * 4;
                    // The output is 4 bytes per texel in the order B, G, R, A, which is A8R8G8B8
                    // read as a little-endian word.
                    p[0] = static_cast<unsigned char>(t.b);
                    p[1] = static_cast<unsigned char>(t.g);
                    p[2] = static_cast<unsigned char>(t.r);
                    p[3] = static_cast<unsigned char>(t.a);
                }
            }
        }
    }
}

}  // namespace

int DecompressBaseImage(BaseImage* image) {
    const int kind = image->format.kind;
    if (kind == 0) return 0;
    // Only the DXT kinds up to Dxt5 can be decoded. The image is left as it was on every failure.
    if (kind > PixelFormatDxt5 || image->pixels == nullptr || image->width <= 0 ||
        image->height <= 0) {
        return -1;
    }
    const int faces = image->cubeFaces == 6 ? 6 : 1;
    const int64_t pitch = static_cast<int64_t>(image->width) * 4;
    const int64_t faceBytes = pitch * image->height;
    // Every face is decoded into one new buffer with the same 0xFFFF0000-byte cap as
    // CreateImage32.
    if (pitch > 0x7FFFFFFF || faceBytes * faces > 0xFFFF0000LL) return -1;
    auto* out = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(faceBytes * faces)));
    if (out == nullptr) return -1;
    for (int face = 0; face < faces; ++face) {
        BaseImageLevel level;
        // Only level 0 of each face is decoded. The mip levels below it are dropped, and mipCount
        // becomes 0 further down.
        if (GetBaseImageLevel(image, face, 0, &level) != 0) {
            KV_FREE(out);
            return -1;
        }
        DecodeDxtLevel(level.pixels, kind, image->width, image->height, out + faceBytes * face,
                       static_cast<int>(pitch));
    }
    // The compressed pixels are freed only after every face has decoded, and the image then takes
    // the new ARGB8 buffer.
    KV_FREE(image->pixels);
    image->pixels = out;
    image->pitch = static_cast<int>(pitch);
    image->mipCount = 0;
    MakeArgb8Format(&image->format);
    return 0;
}

// ---------------------------------------------------------------- ConvertPixels

namespace {

// Holds the arguments of one conversion. left, top, right and bottom are the source rectangle,
// with right and bottom exclusive. dstX and dstY are where the source's left, top pixel lands. The
// alpha image is addressed with the same coordinates as the source.
struct ConvertArgs {
    unsigned char* dst;
    int dstPitch;
    const PixelFormat* df;
    const unsigned char* src;
    int srcPitch;
    const PixelFormat* sf;
    const unsigned char* alpha;
    int alphaPitch;
    const PixelFormat* af;
    int dstX, dstY;
    int left, top, right, bottom;
    int keyToAlpha;
    uint32_t key;
    int matchPalette;
};

inline unsigned char* DstAt(const ConvertArgs& c, int sx, int sy) {
    // Maps source coordinates to their destination pixel, so (left, top) lands at (dstX, dstY).
    return c.dst + static_cast<ptrdiff_t>(c.dstY + (sy - c.top)) * c.dstPitch +
           static_cast<ptrdiff_t>(c.dstX + (sx - c.left)) * c.df->bytesPerPixel;
}
inline const unsigned char* SrcAt(const ConvertArgs& c, int sx, int sy) {
    return c.src + static_cast<ptrdiff_t>(sy) * c.srcPitch +
           static_cast<ptrdiff_t>(sx) * c.sf->bytesPerPixel;
}

// A source pixel as channel values in the source's own widths.
struct SourceReader {
    const PixelFormat* f;
    bool palette;
    bool perChannel;
    int widths[4];  // red, green, blue, alpha
    bool hasAlpha;

    // Palette and per-channel sources are read as 8-bit colours. Their alpha counts only for
    // per-channel formats with four channels. Packed sources use their own field widths.
    explicit SourceReader(const PixelFormat* format) : f(format) {
        palette = IsPaletteFormat(format) != 0;
        perChannel = format->channelCount != 0;
        if (palette || perChannel) {
            widths[0] = widths[1] = widths[2] = 8;
            widths[3] = perChannel && format->channelCount >= 4 ? 8 : 0;
        } else {
            widths[0] = format->redBits;
            widths[1] = format->greenBits;
            widths[2] = format->blueBits;
            widths[3] = format->alphaBits;
        }
        hasAlpha = widths[3] != 0;
    }

    // rawRgb receives the value compared with a reduced colour key (packed sources only).
    void Read(const unsigned char* p, uint32_t out[4], uint32_t* rawRgb) const {
        if (palette) {
            const PaletteEntry& e = f->palette[p[0]];
            out[0] = e.red;
            out[1] = e.green;
            out[2] = e.blue;
            // A palette entry contributes no alpha, and widths[3] is 0, so the reserved byte is
            // not used.
            out[3] = 0;
            *rawRgb = (static_cast<uint32_t>(e.red) << 16) | (e.green << 8) | e.blue;
        } else if (perChannel) {
            int c[4];
            ReadChannelPixel(f, p, c);
            for (int i = 0; i < 4; ++i) out[i] = static_cast<uint32_t>(c[i]);
            *rawRgb = (out[0] << 16) | (out[1] << 8) | out[2];
        } else {
            const uint32_t v = LoadPixel(p, f->bytesPerPixel);
            out[0] = (v & f->redMask) >> f->redShift;
            out[1] = (v & f->greenMask) >> f->greenShift;
            out[2] = (v & f->blueMask) >> f->blueShift;
            out[3] = (v & f->alphaMask) >> f->alphaShift;
            *rawRgb = v & (f->redMask | f->greenMask | f->blueMask);
        }
    }

    // The colour key in the form Read reports it: reduced to the source format for packed
    // sources, exact colours for palette and per-channel sources.
    uint32_t ReducedKey(uint32_t key) const {
        // For a palette source, PackPixelColor would return a palette index, so the key stays as
        // the plain 24-bit colour Read reports.
        if (palette || perChannel) return key & 0xFFFFFFu;
        // A packed source's key is reduced to the format's precision. For example, 0xFF00FF in
        // R5G6B5 becomes 0xF81F, so every pixel that came from that colour matches.
        return PackPixelColor(f, (key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF, 0) &
               (f->redMask | f->greenMask | f->blueMask);
    }
};

// Channel width conversion through a table for source widths up to 8 bits.
struct ChannelMap {
    int sw = 0, dw = 0;
    bool table = false;
    uint32_t lut[256];
    void Init(int sourceWidth, int destWidth) {
        sw = sourceWidth;
        dw = destWidth;
        // Source fields of up to 8 bits have at most 256 values, so they are mapped through a
        // table built once per conversion. Wider fields are scaled pixel by pixel.
        table = sw <= 8;
        if (table) {
            const int n = 1 << sw;
            for (int v = 0; v < n; ++v) lut[v] = ScaleChannel(static_cast<uint32_t>(v), sw, dw);
        }
    }
    inline uint32_t operator()(uint32_t v) const { return table ? lut[v & 0xFF] : ScaleChannel(v, sw, dw); }
};

int ConvertGenericPath(const ConvertArgs& c) {
    const PixelFormat* sf = c.sf;
    const PixelFormat* df = c.df;
    const bool srcPalette = IsPaletteFormat(sf) != 0;
    const bool dstPalette = IsPaletteFormat(df) != 0;
    // Only packed destinations of 1-4 bytes are written pixel by pixel.
    if (df->channelCount != 0 || df->bytesPerPixel < 1 || df->bytesPerPixel > 4) return -1;
    if (sf->channelCount == 0 && (sf->bytesPerPixel < 1 || sf->bytesPerPixel > 4)) return -1;

    if (srcPalette && dstPalette) {
        int largest = 0;
        // Palette-to-palette conversion copies the indices when there is neither a key nor
        // matchPalette, or when matchPalette is set and both palettes are the same. Otherwise each
        // source entry maps to its nearest destination entry. The colour key plays no part in this
        // path.
        const bool copyIndices = (!c.keyToAlpha && !c.matchPalette) ||
                                 (c.matchPalette && IsSameFormat(sf, df));
        uint8_t map[256];
        if (!copyIndices) {
            for (int i = 0; i < 256; ++i) {
                const PaletteEntry& e = sf->palette[i];
                map[i] = static_cast<uint8_t>(NearestPaletteIndex(df->palette, e.red, e.green, e.blue));
            }
        }
        for (int y = c.top; y < c.bottom; ++y) {
            const unsigned char* s = SrcAt(c, c.left, y);
            unsigned char* d = DstAt(c, c.left, y);
            for (int x = 0; x < c.right - c.left; ++x) {
                const uint8_t index = copyIndices ? s[x] : map[s[x]];
                if (index > largest) largest = index;
                d[x] = index;
            }
        }
        // A plain index copy returns the largest index written, and a mapped copy returns 0.
        return (!c.keyToAlpha && !c.matchPalette) ? largest : 0;
    }

    const SourceReader reader(sf);
    // Without an alpha image this reader is built on the source format only so that it exists. It
    // is read only when useAlphaImage is true.
    SourceReader alphaReader(c.af != nullptr ? c.af : sf);
    const bool useAlphaImage = c.alpha != nullptr && c.af != nullptr;
    // A palette destination takes 8-bit colour and no alpha, since its value is chosen by nearest
    // colour.
    const int dstWidths[4] = {dstPalette ? 8 : df->redBits, dstPalette ? 8 : df->greenBits,
                              dstPalette ? 8 : df->blueBits, dstPalette ? 0 : df->alphaBits};
    const int dstShifts[4] = {df->redShift, df->greenShift, df->blueShift, df->alphaShift};
    ChannelMap maps[4];
    for (int i = 0; i < 3; ++i) maps[i].Init(reader.widths[i], dstWidths[i]);
    maps[3].Init(reader.widths[3], dstWidths[3]);
    ChannelMap alphaImageMap;
    if (useAlphaImage) alphaImageMap.Init(alphaReader.widths[0], dstWidths[3]);
    const uint32_t fullAlpha = WidthMax(dstWidths[3]);
    const uint32_t reducedKey = reader.ReducedKey(c.key);
    const int dstBytes = df->bytesPerPixel;

    for (int y = c.top; y < c.bottom; ++y) {
        for (int x = c.left; x < c.right; ++x) {
            uint32_t ch[4];
            uint32_t raw;
            reader.Read(SrcAt(c, x, y), ch, &raw);
            uint32_t out[4];
            for (int i = 0; i < 3; ++i) out[i] = maps[i](ch[i]);
            out[3] = 0;
            // Destination alpha comes from the first source that applies: the source's own alpha,
            // then the alpha image's first channel, then the colour key, and otherwise full
            // opacity.
            if (dstWidths[3] != 0) {
                if (reader.hasAlpha) {
                    out[3] = maps[3](ch[3]);
                } else if (useAlphaImage) {
                    uint32_t ach[4];
                    uint32_t araw;
                    alphaReader.Read(c.alpha + static_cast<ptrdiff_t>(y) * c.alphaPitch +
                                         static_cast<ptrdiff_t>(x) * c.af->bytesPerPixel,
                                     ach, &araw);
                    // The alpha image's first field (red for packed formats) is scaled to the
                    // destination's alpha width.
                    out[3] = alphaImageMap(ach[0]);
                } else if (c.keyToAlpha) {
                    // Pixels whose reduced colour equals the reduced key become fully transparent,
                    // and all others fully opaque.
                    out[3] = raw == reducedKey ? 0 : fullAlpha;
                } else {
                    out[3] = fullAlpha;
                }
            }
            unsigned char* d = DstAt(c, x, y);
            if (dstPalette) {
                d[0] = static_cast<unsigned char>(
                    NearestPaletteIndex(df->palette, static_cast<int>(out[0]),
                                        static_cast<int>(out[1]), static_cast<int>(out[2])));
                continue;
            }
            // Starting from the padding mask keeps unused destination bits set to one, as
            // PackPixelColor does.
            uint32_t v = df->xMask;
            for (int i = 0; i < 4; ++i) {
                if (dstWidths[i] != 0) v |= out[i] << dstShifts[i];
            }
            StorePixel(d, dstBytes, v);
        }
    }
    return 0;
}

// ---- dedicated loops for the common texture formats (same results as the general path)

// The bytes a rectangle's rows span, lowest address first (a pitch may be negative).
struct ByteSpan {
    uintptr_t low, high;
};
ByteSpan RowsSpan(const unsigned char* first, const unsigned char* last, size_t rowBytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(first), b = reinterpret_cast<uintptr_t>(last);
    // high is one byte past the last row's end, whichever of the two rows lies lower in memory.
    return a < b ? ByteSpan{a, b + rowBytes} : ByteSpan{b, a + rowBytes};
}

// Source and destination may be two rectangles of one image.  When their spans meet, rows move
// with memmove, the row at the highest address first when the destination starts at a higher
// address than the source, so every row is read before anything overwrites it.  Disjoint spans
// (every copy between two images) keep the plain memcpy loop.
void CopyRows(const ConvertArgs& c) {
    // The bytes per row use the source pixel size, which equals the destination's because this
    // path runs only for identical formats.
    const size_t bytes = static_cast<size_t>(c.right - c.left) * c.sf->bytesPerPixel;
    const unsigned char* srcFirst = SrcAt(c, c.left, c.top);
    const unsigned char* dstFirst = DstAt(c, c.left, c.top);
    const ByteSpan src = RowsSpan(srcFirst, SrcAt(c, c.left, c.bottom - 1), bytes);
    const ByteSpan dst = RowsSpan(dstFirst, DstAt(c, c.left, c.bottom - 1), bytes);
    if (dst.high <= src.low || src.high <= dst.low) {
        for (int y = c.top; y < c.bottom; ++y) memcpy(DstAt(c, c.left, y), SrcAt(c, c.left, y), bytes);
        return;
    }
    // Rows go up in address as y grows unless the pitch is negative.
    const bool lastRowFirst = (dstFirst > srcFirst) == (c.srcPitch > 0);
    for (int i = 0; i < c.bottom - c.top; ++i) {
        const int y = lastRowFirst ? c.bottom - 1 - i : c.top + i;
        memmove(DstAt(c, c.left, y), SrcAt(c, c.left, y), bytes);
    }
}

void R565ToX555(const ConvertArgs& c) {
    for (int y = c.top; y < c.bottom; ++y) {
        const unsigned char* s = SrcAt(c, c.left, y);
        unsigned char* d = DstAt(c, c.left, y);
        for (int x = 0; x < c.right - c.left; ++x) {
            uint16_t v;
            memcpy(&v, s + 2 * x, 2);
            // (v >> 1) moves red from bits 11 to 15 to bits 10 to 14 and the top five green bits
            // to bits 5 to 9, dropping green's lowest bit. Blue stays as it is, and bit 15 is set
            // as padding. 0xFFFF stays 0xFFFF.
            const uint16_t o = static_cast<uint16_t>(0x8000 | ((v >> 1) & 0x7FE0) | (v & 0x1F));
            memcpy(d + 2 * x, &o, 2);
        }
    }
}

void X555ToR565(const ConvertArgs& c) {
    for (int y = c.top; y < c.bottom; ++y) {
        const unsigned char* s = SrcAt(c, c.left, y);
        unsigned char* d = DstAt(c, c.left, y);
        for (int x = 0; x < c.right - c.left; ++x) {
            uint16_t v;
            memcpy(&v, s + 2 * x, 2);
            // The source's padding bit 15 is dropped, because only the red field (0x7C00) is
            // shifted up.
            const uint32_t g = (v >> 5) & 31;
            // 5 to 6 bits: g x 63 / 31 = 2g + g / 31.
            const uint16_t o = static_cast<uint16_t>(((v & 0x7C00) << 1) | (((g << 1) + g / 31) << 5) |
                                                     (v & 0x1F));
            memcpy(d + 2 * x, &o, 2);
        }
    }
}

void Rgb24To16(const ConvertArgs& c, bool to565) {
    for (int y = c.top; y < c.bottom; ++y) {
        const unsigned char* s = SrcAt(c, c.left, y);
        unsigned char* d = DstAt(c, c.left, y);
        for (int x = 0; x < c.right - c.left; ++x, s += 3) {
            // 24-bit pixels are stored B, G, R in memory. Each channel is cut to its top bits. For
            // example, r 200 gives 25 in 5 bits.
            const uint32_t b = s[0], g = s[1], r = s[2];
            const uint16_t o = to565
                ? static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))
                : static_cast<uint16_t>(0x8000 | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
            memcpy(d + 2 * x, &o, 2);
        }
    }
}

// Keyed sources into A8R8G8B8 or A1R5G5B5.
inline uint32_t ArgbToDest(uint32_t r8, uint32_t g8, uint32_t b8, bool opaque, bool to8888) {
    // A1R5G5B5 keeps the top five bits of each channel. Opacity is the single top bit, or the
    // whole top byte for A8R8G8B8.
    if (to8888) return (opaque ? 0xFF000000u : 0u) | (r8 << 16) | (g8 << 8) | b8;
    return (opaque ? 0x8000u : 0u) | ((r8 >> 3) << 10) | ((g8 >> 3) << 5) | (b8 >> 3);
}

void KeyedToAlpha(const ConvertArgs& c, int source, bool to8888) {
    const int dstBytes = to8888 ? 4 : 2;
    // Only the colour part of the key counts.
    const uint32_t key = c.key & 0xFFFFFFu;
    uint32_t paletteOut[256];
    if (source == 0) {
        // For palette sources the output of each index is worked out once. The key is compared
        // against each entry's exact 24-bit colour.
        for (int i = 0; i < 256; ++i) {
            const PaletteEntry& e = c.sf->palette[i];
            const uint32_t rgb = (static_cast<uint32_t>(e.red) << 16) | (e.green << 8) | e.blue;
            paletteOut[i] = ArgbToDest(e.red, e.green, e.blue, rgb != key, to8888);
        }
    }
    // The key reduced to the source's precision. It is meaningful only for the R5G6B5 source
    // (source 1), where it is compared with the raw 16-bit pixel.
    const uint32_t key565 = PackPixelColor(c.sf, (key >> 16) & 0xFF, (key >> 8) & 0xFF,
                                           key & 0xFF, 0);
    for (int y = c.top; y < c.bottom; ++y) {
        const unsigned char* s = SrcAt(c, c.left, y);
        unsigned char* d = DstAt(c, c.left, y);
        const int n = c.right - c.left;
        for (int x = 0; x < n; ++x, d += dstBytes) {
            uint32_t o;
            if (source == 0) {
                o = paletteOut[s[x]];
            } else if (source == 1) {
                uint16_t v;
                memcpy(&v, s + 2 * x, 2);
                const uint32_t r = kExpand.five[v >> 11], g = kExpand.six[(v >> 5) & 63],
                               b = kExpand.five[v & 31];
                if (to8888) {
                    o = ArgbToDest(r, g, b, v != key565, true);
                } else {
                    // 6-bit green keeps its top five bits; red and blue carry over as they are.
                    o = (v != key565 ? 0x8000u : 0u) | ((v >> 1) & 0x7C00) | ((v >> 1) & 0x03E0) |
                        (v & 0x1F);
                }
            } else {
                const unsigned char* p = s + 3 * x;
                // The key is compared with the pixel as 0xRRGGBB, built from its B, G, R bytes.
                const uint32_t rgb = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
                o = ArgbToDest(p[2], p[1], p[0], rgb != key, to8888);
            }
            StorePixel(d, dstBytes, o);
        }
    }
}

}  // namespace

int ConvertPixelsGeneric(void* dst, int dstPitch, const PixelFormat* dstFormat, const void* src,
                         int srcPitch, const PixelFormat* srcFormat, const void* alpha,
                         int alphaPitch, const PixelFormat* alphaFormat, int dstX, int dstY,
                         int srcLeft, int srcTop, int srcRight, int srcBottom, int keyToAlpha,
                         uint32_t colourKey, int matchPalette) {
    // An empty or inverted rectangle is an error. Compressed formats on any side are refused,
    // because this code works only on pixels.
    if (srcRight <= srcLeft || srcBottom <= srcTop) return -1;
    if (dstFormat->kind != 0 || srcFormat->kind != 0) return -1;
    if (alphaFormat != nullptr && alphaFormat->kind != 0) return -1;
    ConvertArgs c{static_cast<unsigned char*>(dst), dstPitch, dstFormat,
                  static_cast<const unsigned char*>(src), srcPitch, srcFormat,
                  static_cast<const unsigned char*>(alpha), alphaPitch, alphaFormat,
                  dstX, dstY, srcLeft, srcTop, srcRight, srcBottom, keyToAlpha, colourKey,
                  matchPalette};
    // Always takes the general path. It returns -1 when the formats are not supported, the largest
    // index for a plain palette index copy, and 0 otherwise.
    return ConvertGenericPath(c);
}

int ConvertPixels(void* dst, int dstPitch, const PixelFormat* dstFormat, const void* src,
                  int srcPitch, const PixelFormat* srcFormat, const void* alpha, int alphaPitch,
                  const PixelFormat* alphaFormat, int dstX, int dstY, int srcLeft, int srcTop,
                  int srcRight, int srcBottom, int keyToAlpha, uint32_t colourKey,
                  int matchPalette) {
    if (srcRight <= srcLeft || srcBottom <= srcTop) return -1;
    if (dstFormat->kind != 0 || srcFormat->kind != 0) return -1;
    if (alphaFormat != nullptr && alphaFormat->kind != 0) return -1;
    ConvertArgs c{static_cast<unsigned char*>(dst), dstPitch, dstFormat,
                  static_cast<const unsigned char*>(src), srcPitch, srcFormat,
                  static_cast<const unsigned char*>(alpha), alphaPitch, alphaFormat,
                  dstX, dstY, srcLeft, srcTop, srcRight, srcBottom, keyToAlpha, colourKey,
                  matchPalette};
    const PixelFormat* sf = srcFormat;
    const PixelFormat* df = dstFormat;
    const bool srcPalette = IsPaletteFormat(sf) != 0;

    // Identical formats are copied byte for byte. A palette source without matchPalette goes on to
    // the general path instead, which copies the indices and returns the largest one.
    if (IsSameFormat(sf, df) && (!srcPalette || c.matchPalette)) {
        CopyRows(c);
        return 0;
    }
    if (IsR5G6B5(sf) && IsX1R5G5B5(df)) {
        R565ToX555(c);
        return 0;
    }
    if (IsX1R5G5B5(sf) && IsR5G6B5(df)) {
        X555ToR565(c);
        return 0;
    }
    // 24-bit RGB into either 16-bit format has its own truncating loop.
    if (IsR8G8B8(sf) && (IsR5G6B5(df) || IsX1R5G5B5(df))) {
        Rgb24To16(c, IsR5G6B5(df));
        return 0;
    }
    // The keyed loop handles only palette, R5G6B5 and 24-bit sources going into A8R8G8B8 or
    // A1R5G5B5 with no alpha image. Everything else falls through to the general path.
    if (keyToAlpha && alpha == nullptr && (IsA8R8G8B8(df) || IsA1R5G5B5(df))) {
        const int source = srcPalette ? 0 : IsR5G6B5(sf) ? 1 : IsR8G8B8(sf) ? 2 : -1;
        if (source >= 0) {
            KeyedToAlpha(c, source, IsA8R8G8B8(df));
            return 0;
        }
    }
    return ConvertGenericPath(c);
}

int BlitBaseImage(int srcLeft, int srcTop, int width, int height, int dstX, int dstY,
                  BaseImage* source, BaseImage* dest) {
    if (source->pixels == nullptr || dest->pixels == nullptr) return -1;
    // Both images are decoded to ARGB8 in place first, so a blit changes the format of a
    // compressed image.
    if (source->format.kind != 0 && DecompressBaseImage(source) != 0) return -1;
    if (dest->format.kind != 0 && DecompressBaseImage(dest) != 0) return -1;
    int64_t sl = srcLeft, st = srcTop, dx = dstX, dy = dstY, w = width, h = height;
    // A negative origin on either side moves the other origin and shrinks the rectangle.
    if (sl < 0) { dx -= sl; w += sl; sl = 0; }
    if (st < 0) { dy -= st; h += st; st = 0; }
    if (dx < 0) { sl -= dx; w += dx; dx = 0; }
    if (dy < 0) { st -= dy; h += dy; dy = 0; }
    // The rectangle is then cut to fit both images. What remains may be empty, which counts as
    // success.
    if (sl + w > source->width) w = source->width - sl;
    if (st + h > source->height) h = source->height - st;
    if (dx + w > dest->width) w = dest->width - dx;
    if (dy + h > dest->height) h = dest->height - dy;
    if (w <= 0 || h <= 0) return 0;
    // Blits pass matchPalette 1 and no colour key, so equal palette images copy indices directly
    // and other palette destinations get the nearest colours.
    const int r = ConvertPixels(dest->pixels, dest->pitch, &dest->format, source->pixels,
                                source->pitch, &source->format, nullptr, 0, nullptr,
                                static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(sl),
                                static_cast<int>(st), static_cast<int>(sl + w),
                                static_cast<int>(st + h), 0, 0, 1);
    return r < 0 ? -1 : 0;
}

int BlitWholeBaseImage(int dstX, int dstY, BaseImage* source, BaseImage* dest) {
    return BlitBaseImage(0, 0, source->width, source->height, dstX, dstY, source, dest);
}

// The sign moves from bit 15 to bit 31. The exponent and mantissa shift up by 13, and 0x38000000
// adds 112 to the exponent (127 - 15). Example: 0x3C00 becomes 0x07800000 + 0x38000000 =
// 0x3F800000, which is 1.0f.
float HalfToFloat(uint16_t half) {
    const uint32_t bits = (static_cast<uint32_t>(half & 0x8000) << 16) +
                          ((static_cast<uint32_t>(half & 0x7FFF) << 13) + 0x38000000u);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// ---------------------------------------------------------------- YUV

namespace {

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fixed point with 15 fraction bits; Y without the offset of 16.
inline void StoreYuv(unsigned char* p, int y, int u, int v) {
    const int yy = y * 32768;
    const int du = u - 128, dv = v - 128;
    // The coefficients are ratios to 32768. For blue, 58064 / 32768 is about 1.772. For red, 45940
    // / 32768 is about 1.402. For green, 11272 and 23396 give about 0.344 and 0.714. Results are
    // clamped, and the bytes come out as B, G, R, A with A 255.
    p[0] = Clamp255((yy + 58064 * du) >> 15);
    p[1] = Clamp255((yy - 11272 * du - 23396 * dv) >> 15);
    p[2] = Clamp255((yy + 45940 * dv) >> 15);
    p[3] = 255;
}

bool YuvDestOk(const unsigned char* source, int width, int height, const BaseImage* dest) {
    // The destination must be an uncompressed 4-byte image of exactly the source's size. Its pitch
    // is used as given.
    return source != nullptr && width > 0 && height > 0 && dest->pixels != nullptr &&
           dest->format.kind == 0 && dest->format.bytesPerPixel == 4 && dest->width == width &&
           dest->height == height;
}

inline unsigned char* DestRow(BaseImage* dest, int y) {
    return dest->pixels + static_cast<ptrdiff_t>(y) * dest->pitch;
}

// Packed 4:2:2 layouts, by the byte offsets of Y0, U, Y1, V within a pair.
int Packed422(const unsigned char* source, int width, int height, BaseImage* dest, int y0, int u,
              int y1, int v) {
    if (!YuvDestOk(source, width, height, dest)) return -1;
    // Each pair of pixels takes 4 bytes, and an odd width still stores a whole last pair. For
    // example, width 5 gives 3 pairs, which is 12 bytes per row.
    const ptrdiff_t rowBytes = static_cast<ptrdiff_t>((width + 1) / 2) * 4;
    for (int y = 0; y < height; ++y) {
        const unsigned char* s = source + rowBytes * y;
        unsigned char* d = DestRow(dest, y);
        for (int x = 0; x < width; x += 2, s += 4, d += 8) {
            StoreYuv(d, s[y0], s[u], s[v]);
            // Both pixels of a pair share one U and one V. For an odd width, the second pixel of
            // the last pair is skipped.
            if (x + 1 < width) StoreYuv(d + 4, s[y1], s[u], s[v]);
        }
    }
    return 0;
}

}  // namespace

int YuvToBgraBlitYV12(const unsigned char* source, int width, int height, BaseImage* dest) {
    if (!YuvDestOk(source, width, height, dest)) return -1;
    // The Y plane (width x height) is followed by the V plane and then the U plane, each at half
    // size rounded up. Example 5x3: V starts at 15, takes 3 x 2 bytes, and U starts at 21.
    const ptrdiff_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const unsigned char* vPlane = source + static_cast<ptrdiff_t>(width) * height;
    const unsigned char* uPlane = vPlane + cw * ch;
    for (int y = 0; y < height; ++y) {
        const unsigned char* ys = source + static_cast<ptrdiff_t>(y) * width;
        const unsigned char* vs = vPlane + (y / 2) * cw;
        const unsigned char* us = uPlane + (y / 2) * cw;
        unsigned char* d = DestRow(dest, y);
        // Each chroma sample covers a 2x2 block of pixels.
        for (int x = 0; x < width; ++x) StoreYuv(d + 4 * x, ys[x], us[x / 2], vs[x / 2]);
    }
    return 0;
}

int YuvToBgraBlitNV12(const unsigned char* source, int width, int height, BaseImage* dest) {
    if (!YuvDestOk(source, width, height, dest)) return -1;
    // After the Y plane comes one row of interleaved U, V pairs for each two luma rows, with half
    // the width rounded up. For example, width 5 gives 3 pairs, which is 6 bytes per row.
    const ptrdiff_t chromaRow = static_cast<ptrdiff_t>((width + 1) / 2) * 2;
    const unsigned char* uv = source + static_cast<ptrdiff_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        const unsigned char* ys = source + static_cast<ptrdiff_t>(y) * width;
        const unsigned char* cs = uv + (y / 2) * chromaRow;
        unsigned char* d = DestRow(dest, y);
        for (int x = 0; x < width; ++x) {
            StoreYuv(d + 4 * x, ys[x], cs[(x / 2) * 2], cs[(x / 2) * 2 + 1]);
        }
    }
    return 0;
}

int YuvToBgraBlitNV11(const unsigned char* source, int width, int height, BaseImage* dest) {
    if (!YuvDestOk(source, width, height, dest)) return -1;
    // Here chroma is interleaved U, V with one pair per four pixels across, and one chroma row for
    // every luma row. For example, width 5 gives 2 pairs, which is 4 bytes per row.
    const ptrdiff_t chromaRow = static_cast<ptrdiff_t>((width + 3) / 4) * 2;
    const unsigned char* uv = source + static_cast<ptrdiff_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        const unsigned char* ys = source + static_cast<ptrdiff_t>(y) * width;
        const unsigned char* cs = uv + y * chromaRow;
        unsigned char* d = DestRow(dest, y);
        for (int x = 0; x < width; ++x) {
            StoreYuv(d + 4 * x, ys[x], cs[(x / 4) * 2], cs[(x / 4) * 2 + 1]);
        }
    }
    return 0;
}

int YuvToBgraBlitYUY2(const unsigned char* source, int width, int height, BaseImage* dest) {
    // Each pair is stored in the byte order Y0, U, Y1, V.
    return Packed422(source, width, height, dest, 0, 1, 2, 3);
}
int YuvToBgraBlitUYVY(const unsigned char* source, int width, int height, BaseImage* dest) {
    // Each pair is stored in the byte order U, Y0, V, Y1.
    return Packed422(source, width, height, dest, 1, 0, 3, 2);
}
int YuvToBgraBlitYVYU(const unsigned char* source, int width, int height, BaseImage* dest) {
    // Each pair is stored in the byte order Y0, V, Y1, U.
    return Packed422(source, width, height, dest, 0, 3, 2, 1);
}

// ---------------------------------------------------------------- layer

int InitBaseImages() {
    // A second start without an end in between returns -1 and leaves the flag set.
    if (g_LayerStarted) return -1;
    g_LayerStarted = 1;
    return 0;
}

int EndBaseImages() {
    // Ending a layer that was not started returns -1.
    if (!g_LayerStarted) return -1;
    g_LayerStarted = 0;
    return 0;
}

int IsBaseImageLayerStarted() { return g_LayerStarted; }

}  // namespace Kelvra
