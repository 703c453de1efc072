// KvImageFile.cpp — the decoder chain, the BMP, TGA, DDS and raw "BGRA" decoders, and the
// companion alpha images.
//
// Limits: BMP core (OS/2) headers, 2-bit and JPEG/PNG-compressed BMPs, TGA colour maps of 15 bits
// and DDS files with a DX10 header are refused.  Run-length codes that leave the image are cut.

#include "KvImageFile.h"

#include <string.h>

#include "KvLog.h"
#include "KvMemory.h"
#include "KvString.h"

namespace Kelvra {

// ---------------------------------------------------------------- reading

bool ImageStreamRead(ImageStream* s, void* out, size_t size) {
    // A zero-length read succeeds without touching the stream. Any other read succeeds only when
    // the stream's Read returns the full count; a short read counts as failure, so decoders never
    // work on partly filled headers.
    if (size == 0) return true;
    return s->ops->Read(out, 1, size, s->data) == size;
}

// Success is a zero return from the stream's Seek. ImageStreamSize relies on origin 0 moving from
// the start and origin 2 moving from the end.
bool ImageStreamSeek(ImageStream* s, int64_t position) { return s->ops->Seek(s->data, position, 0) == 0; }

int64_t ImageStreamTell(ImageStream* s) { return s->ops->Tell(s->data); }

// Seeks to the end to read the size, then rewinds to the start. The earlier position is not
// restored, which is why DecodeBmp and DecodeTga call it before reading any header. Returns -1
// when either seek fails.
int64_t ImageStreamSize(ImageStream* s) {
    if (s->ops->Seek(s->data, 0, 2) != 0) return -1;
    const int64_t size = s->ops->Tell(s->data);
    if (s->ops->Seek(s->data, 0, 0) != 0) return -1;
    return size;
}

namespace {

// The largest block in bytes that AllocPixels, ReadRest and ImageSizeFits accept. Every decoder
// here allocates through them, so lowering it with SetImageByteLimit makes larger images fail to
// load instead of allocating.
size_t g_ByteLimit = 0x7FFF0000u;

// Little-endian reads from raw header bytes, so results do not depend on the host byte order.
inline uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Non-positive and oversized requests return null without allocating. A size computed wrongly as
// negative or huge therefore fails the same way as an out-of-memory condition.
unsigned char* AllocPixels(int64_t bytes) {
    if (bytes <= 0 || static_cast<uint64_t>(bytes) > g_ByteLimit) return nullptr;
    return static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(bytes)));
}

// Reads everything from the current position to `end` into a new tracked block.
unsigned char* ReadRest(ImageStream* s, int64_t end, int64_t* length) {
    // Rejects three cases: an unreadable position, an end that is not past the position, and a
    // span above the byte limit. `length` is written only on success.
    const int64_t at = ImageStreamTell(s);
    if (at < 0 || end <= at || static_cast<uint64_t>(end - at) > g_ByteLimit) return nullptr;
    unsigned char* data = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(end - at)));
    if (data == nullptr) return nullptr;
    // On a short read the block is freed, so the caller sees only null and owns nothing.
    if (!ImageStreamRead(s, data, static_cast<size_t>(end - at))) {
        KV_FREE(data);
        return nullptr;
    }
    *length = end - at;
    return data;
}

}  // namespace

// The limit is read on every check, so a new value applies to the next allocation.
// SetImageByteLimit does not validate its argument.
size_t ImageByteLimit() { return g_ByteLimit; }
void SetImageByteLimit(size_t bytes) { g_ByteLimit = bytes; }

// Computes the row pitch rounded up to `rowAlign` and the total size. Example: width 3 at 3 bytes
// per pixel with alignment 4 gives a 9-byte row rounded to 12; height 2 then gives 24. `pitch` and
// `total` are written only when the result fits the byte limit.
bool ImageSizeFits(int64_t width, int64_t height, int64_t bytesPerPixel, int rowAlign,
                   int64_t* pitch, int64_t* total) {
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0) return false;
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
    int64_t row = width * bytesPerPixel;  // below 2^35, no overflow
    if (rowAlign > 1) row = (row + rowAlign - 1) / rowAlign * rowAlign;
    if (row > 0x7FFFFFFF || row > static_cast<int64_t>(g_ByteLimit)) return false;
    // Comparing height against limit/row proves row*height stays within the limit without
    // computing a product that could overflow.
    if (height > static_cast<int64_t>(g_ByteLimit) / row) return false;
    *pitch = row;
    *total = row * height;
    return true;
}

// ---------------------------------------------------------------- BMP

namespace {

// Fields taken from the BMP info header. `alphaMask` is filled only for bit-field files whose
// header is 56 bytes or longer.
struct BmpInfo {
    uint32_t headerSize;
    uint32_t alphaMask;  // bit-field files with a header that holds one
    int32_t width;
    int32_t height;
    int bitCount;
    uint32_t compression;
    uint32_t coloursUsed;
};

// The pixel area of a BMP with its geometry.
struct BmpPixels {
    // Points into the block DecodeBmp read with ReadRest; DecodeBmp frees it after decoding.
    const unsigned char* data;
    int64_t length;
    int width;
    int height;        // rows in the picture
    bool bottomUp;
    int64_t rowBytes;  // source row size
};

// Output row of the n-th row in file order.
inline int OutRow(const BmpPixels& p, int64_t fileRow) {
    // Bottom-up files store the last picture row first. Example: with height 4, file row 0 goes to
    // output row 3 and file row 3 to output row 0.
    return static_cast<int>(p.bottomUp ? p.height - 1 - fileRow : fileRow);
}

// RLE8 and RLE4 into one index per byte.  Codes that leave the image are cut at its edge.
void DecodeBmpRle(const BmpPixels& p, bool four, unsigned char* out, int64_t pitch) {
    // Decodes two-byte codes. A non-zero first byte repeats the second byte as a run, alternating
    // high and low nibble for RLE4. A zero first byte is an escape. Pixels never written stay 0
    // because the caller zero-fills the output.
    int64_t i = 0, x = 0, row = 0;
    auto put = [&](int value) {
        // Only pixels inside the picture are stored, but x still advances. Runs and moves past the
        // right edge or below the last row therefore drop pixels without writing outside the
        // buffer.
        if (x < p.width && row < p.height) out[OutRow(p, row) * pitch + x] = static_cast<unsigned char>(value);
        ++x;
    };
    // Each code needs two bytes. Decoding stops at the end of the data or once every row has been
    // passed.
    while (i + 1 < p.length && row < p.height) {
        const int n = p.data[i], v = p.data[i + 1];
        i += 2;
        if (n > 0) {
            // Example for RLE4: n 5 with v 0x12 gives the indices 1, 2, 1, 2, 1. The run also ends
            // at the right edge.
            for (int k = 0; k < n && x < p.width; ++k) put(four ? ((k & 1) ? v & 15 : v >> 4) : v);
            continue;
        }
        if (v == 0) {  // end of row
            x = 0;
            ++row;
        } else if (v == 1) {  // end of image
            break;
        } else if (v == 2) {  // move
            // A move needs two more bytes, a column offset and then a row offset; truncated data
            // ends decoding.
            if (i + 1 >= p.length) break;
            x += p.data[i];
            row += p.data[i + 1];
            i += 2;
        } else {  // v literal pixels, then the data continues at an even offset
            // For RLE4, v pixels take (v+1)/2 bytes, so 5 pixels use 3 bytes. Literal reads stop
            // at the end of the data.
            const int64_t bytes = four ? (v + 1) / 2 : v;
            for (int k = 0; k < v; ++k) {
                const int64_t at = i + (four ? k / 2 : k);
                if (at >= p.length) break;
                const int b = p.data[at];
                put(four ? ((k & 1) ? b & 15 : b >> 4) : b);
            }
            i += bytes;
            // Pads to an even offset from the start of the pixel data. Example: i of 5 after the
            // literals becomes 6, while 6 stays 6.
            i += i & 1;
        }
    }
}

// Expands w bits of a field to 8 by repeating its top bits (0 -> 0, all ones -> 255).
inline uint8_t FieldTo8(uint32_t value, uint32_t mask) {
    // A zero mask means the field is absent and yields 0. This is how pixels without an alpha mask
    // get alpha 0, and it also keeps the shift search below from looping forever.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    int width = 0;
    while (shift + width < 32 && ((mask >> (shift + width)) & 1u) != 0) ++width;
    uint32_t v = (value & mask) >> shift;
    // Fields of 8 bits or more keep only their top 8 bits; for example a 10-bit field drops its 2
    // lowest bits.
    if (width >= 8) return static_cast<uint8_t>(v >> (width - 8));
    uint32_t out = 0;
    int filled = 0;
    // Repeats the field until at least 8 bits are filled, then keeps the top 8. Example: 5-bit
    // value 1 becomes 00001 00001, shifted right by 2 to give 8; value 31 gives 255.
    while (filled < 8) {
        out = (out << width) | v;
        filled += width;
    }
    return static_cast<uint8_t>(out >> (filled - 8));
}

// The variants the library draws itself into 24-bit top-down pixels: 1 bit per pixel, 16 bits
// (5-5-5), and 16 or 32 bits with bit-field masks.  Bit-field files whose header declares an
// alpha mask keep their alpha in 32-bit pixels instead.
int DecodeBmpTo24(const BmpPixels& p, const BmpInfo& info, const PaletteEntry* colours,
                  const uint32_t masks[3], BaseImage* out) {
    // Output rows are aligned to 4 bytes. Pixels are 3 bytes (blue, green, red), or 4 bytes with
    // alpha last when the header declared an alpha mask.
    const bool alpha = info.alphaMask != 0;
    const int bpp = alpha ? 4 : 3;
    int64_t pitch, total;
    if (!ImageSizeFits(p.width, p.height, bpp, 4, &pitch, &total)) {
        LogWrite("ＤＩＢの作成に失敗しました3\n");
        return -1;
    }
    unsigned char* pixels = AllocPixels(total);
    if (pixels == nullptr) {
        LogWrite("２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\n");
        return -1;
    }
    for (int64_t fileRow = 0; fileRow < p.height; ++fileRow) {
        // DecodeBmp checks, before calling, that every source row lies inside the data, so `s`
        // stays within the block.
        const unsigned char* s = p.data + fileRow * p.rowBytes;
        unsigned char* d = pixels + OutRow(p, fileRow) * pitch;
        for (int x = 0; x < p.width; ++x, d += bpp) {
            uint8_t r, g, b, a = 0;
            if (info.bitCount == 1) {
                // One-bit pixels are taken most significant bit first. Example: x 9 reads byte 1,
                // bit 6, and selects palette entry 0 or 1.
                const PaletteEntry& e = colours[(s[x >> 3] >> (7 - (x & 7))) & 1];
                r = e.red;
                g = e.green;
                b = e.blue;
            } else {
                // Sixteen-bit pixels use the masks from the file, or the default 5-5-5 masks for
                // uncompressed files. Thirty-two-bit pixels arrive here only with bit-field
                // compression.
                const uint32_t v = info.bitCount == 16 ? Le16(s + 2 * x) : Le32(s + 4 * x);
                r = FieldTo8(v, masks[0]);
                g = FieldTo8(v, masks[1]);
                b = FieldTo8(v, masks[2]);
                a = FieldTo8(v, info.alphaMask);
            }
            d[0] = b;
            d[1] = g;
            d[2] = r;
            if (alpha) d[3] = a;
        }
    }
    // The output format follows the alpha decision above. DecodeBmp writes width and height again
    // after this returns.
    if (alpha) MakeArgb8Format(&out->format);
    else MakeRgb8Format(&out->format);
    out->width = p.width;
    out->height = p.height;
    out->pitch = static_cast<int>(pitch);
    out->pixels = pixels;
    return 0;
}

}  // namespace

// Reads the 14-byte file header and the first 44 bytes of the info header, then uses seeks to
// reach the colour table, the masks and the pixel offset. Each path either leaves a decoded image
// in `out` or returns -1 with nothing allocated.
int DecodeBmp(ImageStream* s, BaseImage* out) {
    const int64_t size = ImageStreamSize(s);
    unsigned char fileHeader[14];
    unsigned char h[44];
    if (size < 0 || !ImageStreamRead(s, fileHeader, 14)) return -1;
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M') return -1;
    if (!ImageStreamRead(s, h, 44)) return -1;
    BmpInfo info;
    info.headerSize = Le32(h);
    info.width = static_cast<int32_t>(Le32(h + 4));
    info.height = static_cast<int32_t>(Le32(h + 8));
    info.bitCount = Le16(h + 14);
    info.compression = Le32(h + 16);
    info.coloursUsed = Le32(h + 32);
    // Core headers are laid out differently; the info header is at least 40 bytes.
    if (info.headerSize < 40 || info.width <= 0 || info.height == 0) return -1;

    // Colour table after the info header (larger headers put it further on); masks directly
    // after the 40 bytes, which is also where the larger headers keep them.
    PaletteEntry colours[256];
    // Zeroed so that palette entries beyond those the file supplies are black. All 256 entries are
    // later copied into palette formats.
    memset(colours, 0, sizeof(colours));
    int colourCount = 0;
    if (info.bitCount <= 8) {
        const int most = 1 << info.bitCount;
        // A count of 0, or one not below 2^bits, means the full table. Example: an 8-bit file with
        // coloursUsed 16 reads 16 four-byte entries, 64 bytes.
        colourCount = (info.coloursUsed > 0 && info.coloursUsed < static_cast<uint32_t>(most))
                          ? static_cast<int>(info.coloursUsed) : most;
        if (!ImageStreamSeek(s, 14 + static_cast<int64_t>(info.headerSize)) ||
            !ImageStreamRead(s, colours, static_cast<size_t>(colourCount) * 4)) {
            return -1;
        }
        // Clears the fourth byte of every entry, including entries read from the file, before the
        // table becomes the image palette.
        for (int i = 0; i < 256; ++i) colours[i].reserved = 0;
    }
    // Default 5-5-5 masks for uncompressed 16-bit pixels. Bit-field compression replaces them with
    // the masks stored in the file.
    uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
    info.alphaMask = 0;
    if (info.compression == 3) {
        unsigned char m[16];
        // Offset 54 is just past the 14-byte file header and the 40-byte info header. Headers of
        // 56 bytes or more also hold the alpha mask as a fourth word.
        const size_t maskBytes = info.headerSize >= 56 ? 16 : 12;
        if (!ImageStreamSeek(s, 54) || !ImageStreamRead(s, m, maskBytes)) return -1;
        masks[0] = Le32(m);
        masks[1] = Le32(m + 4);
        masks[2] = Le32(m + 8);
        if (maskBytes == 16) info.alphaMask = Le32(m + 12);
    }

    // The pixel offset must fall inside the file. Everything from there to the end is read into
    // one block, which is freed further down on every path.
    const int64_t offset = Le32(fileHeader + 10);
    if (offset >= size || !ImageStreamSeek(s, offset)) return -1;
    int64_t length = 0;
    unsigned char* data = ReadRest(s, size, &length);
    if (data == nullptr) return -1;

    BmpPixels p;
    p.data = data;
    p.length = length;
    p.width = info.width;
    p.bottomUp = info.height > 0;
    // A negative height marks a top-down file. Negating in 64 bits keeps the most negative 32-bit
    // height from overflowing; the check below then rejects a row count of 2^31.
    const int64_t rows = info.height > 0 ? static_cast<int64_t>(info.height)
                                         : -static_cast<int64_t>(info.height);
    // Source rows are padded to 4 bytes. Example: width 5 at 4 bits is 20 bits, rounded to 3 bytes
    // and then padded to 4; width 3 at 24 bits is 9 bytes, padded to 12.
    p.rowBytes = ((static_cast<int64_t>(info.width) * info.bitCount + 7) / 8 + 3) & ~int64_t{3};
    int result = -1;
    if (rows > 0x7FFFFFFF) {
        KV_FREE(data);
        return -1;
    }
    p.height = static_cast<int>(rows);

    // Run-length data is accepted only with its matching bit count: RLE8 with 8 bits, RLE4 with 4
    // bits. Both decode to one palette index per byte.
    const bool rle8 = info.compression == 1 && info.bitCount == 8;
    const bool rle4 = info.compression == 2 && info.bitCount == 4;
    int64_t pitch, total;
    if (rle8 || rle4) {
        if (ImageSizeFits(p.width, p.height, 1, 4, &pitch, &total)) {
            unsigned char* pixels = AllocPixels(total);
            if (pixels != nullptr) {
                // Zero-filled because run-length codes may move over or stop before pixels,
                // leaving them unwritten.
                memset(pixels, 0, static_cast<size_t>(total));
                DecodeBmpRle(p, rle4, pixels, pitch);
                MakePaletteFormat(&out->format);
                out->pixels = pixels;
                out->pitch = static_cast<int>(pitch);
                result = 0;
            }
        }
    } else if (info.compression == 0 && (info.bitCount == 4 || info.bitCount == 8 ||
                                          info.bitCount == 24 || info.bitCount == 32)) {
        const int bpp = info.bitCount == 4 ? 1 : info.bitCount / 8;
        if (ImageSizeFits(p.width, p.height, bpp, 4, &pitch, &total) &&
            p.height <= length / p.rowBytes) {
            unsigned char* pixels = AllocPixels(total);
            if (pixels != nullptr) {
                for (int64_t fileRow = 0; fileRow < p.height; ++fileRow) {
                    const unsigned char* src = data + fileRow * p.rowBytes;
                    unsigned char* dst = pixels + OutRow(p, fileRow) * pitch;
                    if (info.bitCount == 4) {
                        for (int x = 0; x < p.width; ++x) {
                            // Expands each 4-bit pixel to one byte, high nibble first. The padding
                            // after the width is zeroed.
                            dst[x] = static_cast<unsigned char>((x & 1) ? src[x / 2] & 15 : src[x / 2] >> 4);
                        }
                        memset(dst + p.width, 0, static_cast<size_t>(pitch - p.width));
                    } else {
                        // For 8, 24 and 32 bits the output pitch equals the source row size (the
                        // same width times bytes per pixel rounded to 4), so copying a whole pitch
                        // stays within the source row.
                        memcpy(dst, src, static_cast<size_t>(pitch));
                    }
                }
                // Uncompressed 32-bit pixels are taken as ARGB with their fourth byte as alpha.
                if (info.bitCount <= 8) MakePaletteFormat(&out->format);
                else if (info.bitCount == 24) MakeRgb8Format(&out->format);
                else MakeArgb8Format(&out->format);
                out->pixels = pixels;
                out->pitch = static_cast<int>(pitch);
                result = 0;
            }
        }
    } else if ((info.compression == 0 && (info.bitCount == 1 || info.bitCount == 16)) ||
               (info.compression == 3 && (info.bitCount == 16 || info.bitCount == 32))) {
        // Applies the same whole-rows check before the per-pixel conversion in DecodeBmpTo24.
        if (p.height <= length / p.rowBytes) result = DecodeBmpTo24(p, info, colours, masks, out);
    }
    KV_FREE(data);
    if (result != 0) return -1;
    // Only palette formats receive the colour table, all 256 entries of it, whatever count the
    // file declared.
    if (IsPaletteFormat(&out->format)) memcpy(out->format.palette, colours, sizeof(colours));
    out->width = p.width;
    out->height = p.height;
    return 0;
}

// ---------------------------------------------------------------- raw "BGRA"

int DecodeRawBgra(ImageStream* s, BaseImage* out) {
    // Reads a 16-byte header: the tag, a depth word, then width and height as little-endian words.
    // The rows that follow are packed without padding.
    unsigned char h[16];
    if (!ImageStreamRead(s, h, 16) || memcmp(h, "BGRA", 4) != 0) return -1;
    const uint32_t depth = Le32(h + 4);
    // Only the two depth words compared here are accepted: one byte per channel, or two bytes per
    // channel.
    if (depth != 0x08080808u && depth != 0x10101010u) return -1;
    int64_t pitch, total;
    // Width and height are checked while still 32-bit unsigned values, before the int casts below.
    if (!ImageSizeFits(Le32(h + 8), Le32(h + 12), 4, 1, &pitch, &total)) return -1;
    const int width = static_cast<int>(Le32(h + 8));
    const int height = static_cast<int>(Le32(h + 12));
    unsigned char* pixels = AllocPixels(total);
    if (pixels == nullptr) return -1;
    bool ok = true;
    if (depth == 0x08080808u) {
        // One-byte channels are read straight into the pixel block.
        ok = ImageStreamRead(s, pixels, static_cast<size_t>(total));
    } else {
        unsigned char* row = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(pitch) * 2));
        ok = row != nullptr;
        for (int y = 0; ok && y < height; ++y) {
            ok = ImageStreamRead(s, row, static_cast<size_t>(pitch) * 2);
            unsigned char* d = pixels + y * pitch;
            // Two-byte channels keep their high byte, the second of each little-endian pair.
            // Example: bytes 0x34 0x12 give 0x12. The loop stops at the first failed row read.
            for (int64_t i = 0; ok && i < pitch; ++i) d[i] = row[2 * i + 1];
        }
        KV_FREE(row);
    }
    if (!ok) {
        KV_FREE(pixels);
        return -1;
    }
    MakeArgb8Format(&out->format);
    out->width = width;
    out->height = height;
    out->pitch = static_cast<int>(pitch);
    out->pixels = pixels;
    return 0;
}

// ---------------------------------------------------------------- TGA

int DecodeTga(ImageStream* s, BaseImage* out) {
    const int64_t size = ImageStreamSize(s);
    // A file shorter than the 18-byte header cannot be a TGA file.
    if (size < 18) return -1;
    // The footer counts only without an extension area, so run-length data ends before it.
    bool footer = false;
    // The 26-byte footer is looked for only when the file can hold both the header and the footer.
    if (size >= 26 + 18) {
        unsigned char f[26];
        if (ImageStreamSeek(s, size - 26) && ImageStreamRead(s, f, 26)) {
            footer = memcmp(f + 8, "TRUEVISION-XFILE", 16) == 0 && Le32(f) == 0;
        }
    }
    unsigned char h[18];
    if (!ImageStreamSeek(s, 0) || !ImageStreamRead(s, h, 18)) return -1;
    // Types 1 and 9 are colour-mapped, 3 and 11 grey, and 2 and 10 true colour; 9, 10 and 11 are
    // the run-length variants.
    const int type = h[2];
    const bool mapped = type == 1 || type == 9;
    const bool grey = type == 3 || type == 11;
    const bool rle = type == 9 || type == 10 || type == 11;
    if (!mapped && !grey && type != 2 && type != 10) return -1;
    const int mapFirst = Le16(h + 3), mapLength = Le16(h + 5), mapEntryBits = h[7];
    const int width = Le16(h + 12), height = Le16(h + 14);
    // For colour-mapped images the pixel depth is the map entry size, because each one-byte index
    // is expanded into a full map entry.
    const int depth = mapped ? mapEntryBits : h[16];
    // Only images whose origin words are both zero are accepted.
    if (Le16(h + 8) != 0 || Le16(h + 10) != 0) return -1;
    // Capping each side at 8192 keeps width times height times 4 at 256 MiB, well inside 64-bit
    // arithmetic.
    if (width == 0 || height == 0 || width > 8192 || height > 8192) return -1;
    if (grey ? depth != 8 : (depth != 16 && depth != 24 && depth != 32)) return -1;
    if (mapped && h[16] != 8) return -1;  // indices are one byte
    // Skips the image ID field, whose length is the first header byte.
    if (!ImageStreamSeek(s, 18 + h[0])) return -1;

    const int bpp = depth / 8;
    unsigned char map[256 * 4];
    memset(map, 0, sizeof(map));
    // A map present in a true-colour file is still read so that the stream moves past it, then
    // discarded.
    if (h[1] == 1 && mapLength > 0) {
        const int entryBytes = (mapEntryBits + 7) / 8;
        const size_t mapBytes = static_cast<size_t>(mapLength) * entryBytes;
        unsigned char* stored = static_cast<unsigned char*>(KV_ALLOC(mapBytes));
        if (stored == nullptr) return -1;
        if (!ImageStreamRead(s, stored, mapBytes)) {
            KV_FREE(stored);
            return -1;
        }
        // Entries past the 256 that one-byte indices reach are skipped.
        if (mapped) {
            // Example: mapFirst 250 with mapLength 10 copies only entries 250 to 255. The entry
            // size matches `bpp` because `depth` was taken from the map entry bits.
            for (int i = 0; i < mapLength && mapFirst + i < 256; ++i) {
                memcpy(map + (mapFirst + i) * bpp, stored + static_cast<size_t>(i) * bpp, bpp);
            }
        }
        KV_FREE(stored);
    } else if (mapped) {
        // A colour-mapped type without a map is refused.
        return -1;
    }

    // Output rows are packed with no padding. AllocPixels applies the byte limit to the product.
    const int64_t pitch = static_cast<int64_t>(width) * bpp;
    const int64_t count = static_cast<int64_t>(width) * height;
    unsigned char* pixels = AllocPixels(pitch * height);
    if (pixels == nullptr) return -1;
    const int valueBytes = mapped ? 1 : bpp;
    bool ok = true;
    if (!rle) {
        if (mapped) {
            unsigned char* indices = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(count)));
            ok = indices != nullptr && ImageStreamRead(s, indices, static_cast<size_t>(count));
            // Each index copies one map entry. Entries the file did not supply are zero.
            for (int64_t i = 0; ok && i < count; ++i) memcpy(pixels + i * bpp, map + indices[i] * bpp, bpp);
            KV_FREE(indices);
        } else {
            ok = ImageStreamRead(s, pixels, static_cast<size_t>(pitch * height));
        }
    } else {
        int64_t length = 0;
        // Run-length data stops before the footer when there is one, otherwise at the end of the
        // file.
        unsigned char* data = ReadRest(s, footer ? size - 26 : size, &length);
        ok = data != nullptr;
        int64_t i = 0, written = 0;
        while (ok && written < count && i < length) {
            // The low 7 bits hold the count minus one and the high bit marks a repeat. Example:
            // 0x83 writes one value 4 times; 0x02 is followed by 3 separate values.
            const int header = data[i++];
            const int64_t n = (header & 0x7F) + 1;
            const bool repeat = (header & 0x80) != 0;
            for (int64_t k = 0; k < n && written < count; ++k) {
                const int64_t at = repeat ? i : i + k * valueBytes;
                // A packet whose value bytes run past the data is cut short, and the completeness
                // check then fails the file.
                if (at + valueBytes > length) break;
                memcpy(pixels + written * bpp, mapped ? map + data[at] * bpp : data + at, bpp);
                ++written;
            }
            // A repeat packet holds one value; a raw packet holds n values.
            i += repeat ? valueBytes : n * valueBytes;
        }
        // Data that ends before the image is complete makes the file unusable.
        ok = ok && written == count;
        KV_FREE(data);
    }
    if (!ok) {
        KV_FREE(pixels);
        return -1;
    }

    // Bit 5 clear: the first stored row is the bottom one; bit 4 set: rows run right to left.
    const bool flipY = (h[17] & 0x20) == 0;
    const bool flipX = (h[17] & 0x10) != 0;
    if (flipY || flipX) {
        // Flips into a second buffer. Example: with height 3 and flipY, output row 0 comes from
        // stored row 2.
        unsigned char* turned = AllocPixels(pitch * height);
        if (turned == nullptr) {
            KV_FREE(pixels);
            return -1;
        }
        for (int y = 0; y < height; ++y) {
            const unsigned char* src = pixels + (flipY ? height - 1 - y : y) * pitch;
            unsigned char* dst = turned + y * pitch;
            if (!flipX) {
                memcpy(dst, src, static_cast<size_t>(pitch));
                continue;
            }
            for (int x = 0; x < width; ++x) memcpy(dst + x * bpp, src + (width - 1 - x) * bpp, bpp);
        }
        KV_FREE(pixels);
        pixels = turned;
    }

    // Grey images are 8 bits. Sixteen-bit pixels are taken as X1R5G5B5, and 32-bit pixels as ARGB,
    // including map entries of those sizes.
    if (grey) MakeGrayFormat(&out->format);
    else if (depth == 16) MakeX1r5g5b5Format(&out->format);
    else if (depth == 24) MakeRgb8Format(&out->format);
    else MakeArgb8Format(&out->format);
    out->width = width;
    out->height = height;
    out->pitch = static_cast<int>(pitch);
    out->pixels = pixels;
    return 0;
}

// ---------------------------------------------------------------- DDS

namespace {

struct D3dFormatMask {
    int format;
    int bits;
    uint32_t red, green, blue, alpha;
};

const D3dFormatMask D3dFormatMaskTable[] = {
    {20, 24, 0x00FF0000, 0x0000FF00, 0x000000FF, 0},
    {21, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
    {22, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0},
    {23, 16, 0xF800, 0x07E0, 0x001F, 0},
    {24, 16, 0x7C00, 0x03E0, 0x001F, 0},
    {25, 16, 0x7C00, 0x03E0, 0x001F, 0x8000},
    {26, 16, 0x0F00, 0x00F0, 0x000F, 0xF000},
    {27, 8, 0xE0, 0x1C, 0x03, 0},
    {29, 16, 0xE0, 0x1C, 0x03, 0xFF00},
    {30, 16, 0x0F00, 0x00F0, 0x000F, 0},
    {31, 32, 0x000003FF, 0x000FFC00, 0x3FF00000, 0xC0000000},
    {32, 32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
    {33, 32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0},
    {35, 32, 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
    {-1, 0, 0, 0, 0, 0},
};

}  // namespace

int DecodeDds(ImageStream* s, BaseImage* out) {
    unsigned char magic[4];
    unsigned char h[124];
    // Reads the magic, then the header-size word, then the remaining 120 bytes of the standard
    // header.
    if (!ImageStreamRead(s, magic, 4) || memcmp(magic, "DDS", 3) != 0) return -1;
    if (!ImageStreamRead(s, h, 4)) return -1;
    const uint32_t headerSize = Le32(h);
    if (headerSize < 124 || !ImageStreamRead(s, h + 4, 120)) return -1;
    // A longer header's extra bytes are not pixels.
    if (headerSize > 124 && !ImageStreamSeek(s, 4 + static_cast<int64_t>(headerSize))) return -1;

    const uint32_t flags = Le32(h + 4);
    const int height = static_cast<int32_t>(Le32(h + 8));
    const int width = static_cast<int32_t>(Le32(h + 12));
    const uint32_t headerPitch = Le32(h + 16);
    const uint32_t pfFlags = Le32(h + 76);
    const uint32_t fourCC = Le32(h + 80);
    const uint32_t rgbBits = Le32(h + 84);
    const uint32_t caps = Le32(h + 104), caps2 = Le32(h + 108);
    if (width <= 0 || height <= 0) return -1;

    PixelFormat format;
    bool known = false;
    // Only when the pixel-format flags are exactly 4 is the fourCC word taken as a numeric code
    // and looked up in the table.
    if (pfFlags == 4) {
        for (const D3dFormatMask* row = D3dFormatMaskTable; row->format != -1; ++row) {
            if (static_cast<uint32_t>(row->format) == fourCC) {
                MakeFormatFromMasks(&format, row->bits, row->red, row->green, row->blue, row->alpha,
                                    0, 0, 0);
                known = true;
                break;
            }
        }
    }
    int kind = 0;
    // Any other fourCC must be one of the five tags DXT1 to DXT5. The digit becomes `format.kind`,
    // with 4 bits per pixel for DXT1 and 8 for the rest.
    if (!known && (pfFlags & 0x4) != 0) {
        if (memcmp(h + 80, "DXT", 3) != 0 || h[83] < '1' || h[83] > '5') return -1;
        kind = h[83] - '0';
        MakeArgb8Format(&format);
        format.kind = static_cast<uint8_t>(kind);
        format.bitsPerPixel = kind == 1 ? 4 : 8;
        known = true;
    } else if (!known && (pfFlags & 0x40) != 0) {
        if (rgbBits != 8 && rgbBits != 16 && rgbBits != 24 && rgbBits != 32) return -1;
        MakeFormatFromMasks(&format, static_cast<int>(rgbBits), Le32(h + 88), Le32(h + 92),
                            Le32(h + 96), Le32(h + 100), 0, 0, 0);
        known = true;
    }
    if (!known) return -1;

    int mipCount = 0;
    // The mip count at header offset 24 is used only when all three tested bits are set. Counts
    // above 32 are refused.
    if ((flags & 0x20000) != 0 && (caps & 0x400000) != 0 && (caps & 0x8) != 0) {
        const uint32_t count = Le32(h + 24);
        if (count > 32) return -1;
        mipCount = static_cast<int>(count);
    }
    // A cube map counts only when the cube bit and all six face bits are set. It then contributes
    // 6 faces to the size.
    const bool cube = (caps2 & 0x200) != 0 && (caps2 & 0xFC00) == 0xFC00;

    int64_t pitch = 0;
    if (kind == 0) {
        // Uncompressed images use the header pitch when its flag is set, otherwise bytes per pixel
        // times width. Compressed images keep pitch 0.
        pitch = (flags & 0x8) != 0 ? static_cast<int64_t>(headerPitch)
                                   : static_cast<int64_t>(format.bytesPerPixel) * width;
        // Rows shorter than their pixels would make readers run past the block.
        if (pitch < static_cast<int64_t>(format.bytesPerPixel) * width || pitch > 0x7FFFFFFF) return -1;
    }
    // BaseImageTotalBytes sizes the whole block from the format, mip count and faces. Exactly that
    // many bytes are read, and any trailing data is ignored.
    const int64_t total = BaseImageTotalBytes(&format, width, height, static_cast<int>(pitch),
                                              mipCount, cube ? 6 : 0);
    if (total <= 0) return -1;
    unsigned char* pixels = AllocPixels(total);
    if (pixels == nullptr) return -1;
    if (!ImageStreamRead(s, pixels, static_cast<size_t>(total))) {
        KV_FREE(pixels);
        return -1;
    }
    out->format = format;
    out->width = width;
    out->height = height;
    out->pitch = static_cast<int>(pitch);
    out->pixels = pixels;
    out->mipCount = mipCount;
    out->cubeFaces = cube ? 6 : 0;
    return 0;
}

// ---------------------------------------------------------------- the chain

namespace {

// The order of attempts; the first decoder returning 0 wins.
const ImageDecoder kDecoders[] = {DecodeBmp, DecodeJpeg, DecodePng, DecodeRawBgra, DecodeTga,
                                  DecodeDds};

int RunDecoders(ImageStream* s, BaseImage* image) {
    for (ImageDecoder decode : kDecoders) {
        // Each attempt starts from a zeroed image at stream position 0. A failed seek ends the
        // whole chain.
        memset(image, 0, sizeof(*image));
        if (!ImageStreamSeek(s, 0)) return -1;
        if (decode(s, image) == 0) return 0;
    }
    // When no decoder accepts the data, the image is left zeroed.
    memset(image, 0, sizeof(*image));
    return -1;
}

// Memory sources must fit a 32-bit size. The stream keeps a pointer to the ops held in `params`,
// so `params` must outlive the stream.
int OpenImageSource(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                    size_t memorySize, int fromMemory, ImageStream* s) {
    if (fromMemory) {
        if (memoryData == nullptr || memorySize > 0xFFFFFFFFu) return -1;
        MemoryStream* m = OpenMemoryStream(memoryData, static_cast<uint32_t>(memorySize));
        if (m == nullptr) return -1;
        s->ops = &params->memoryOps;
        s->data = reinterpret_cast<uintptr_t>(m);
        return 0;
    }
    if (fileName == nullptr) return -1;
    if (params->streamFunctions.Open == nullptr) return -1;
    const uintptr_t file = params->streamFunctions.Open(fileName, 0, 1, 0);
    if (file == 0) return -1;
    s->ops = &params->fileOps;
    s->data = file;
    return 0;
}

}  // namespace

// Takes a snapshot of the current stream functions and copies both sets of ops into `params`, so
// later loads use this snapshot.
void MakeImageLoadParams(ImageLoadParams* params) {
    params->streamFunctions = *CurrentStreamFunctions();
    params->fileOps = FileStreamOps;
    params->memoryOps = MemoryStreamOps;
}

// The image is zeroed before opening, so it is zeroed on every failure. The source is closed after
// decoding whether or not a decoder succeeded.
int LoadBaseImage(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                  size_t memorySize, int fromMemory, BaseImage* image) {
    memset(image, 0, sizeof(*image));
    ImageStream s;
    if (OpenImageSource(params, fileName, memoryData, memorySize, fromMemory, &s) != 0) return -1;
    const int result = RunDecoders(&s, image);
    s.ops->Close(s.data);
    return result;
}

// Returns -1 when the main image fails, 0 when both images load, and 1 when only the main image
// loads. Mode 0 reads the file named with `_a` before the extension, mode 1 reads the memory
// block, and any other mode loads no alpha image.
int LoadBaseImageWithAlpha(const ImageLoadParams* params, const char* fileName,
                           const void* memoryData, size_t memorySize, int fromMemory,
                           const void* alphaData, size_t alphaSize, int alphaMode,
                           BaseImage* image, BaseImage* alphaImage) {
    memset(alphaImage, 0, sizeof(*alphaImage));
    if (LoadBaseImage(params, fileName, memoryData, memorySize, fromMemory, image) != 0) return -1;
    if (alphaMode == 0) {
        char alphaName[1024];
        // A memory-only load has no file name, and a derived name that does not fit 1024 bytes
        // also yields 1 with the main image kept.
        if (fileName == nullptr || MakeAlphaFileName(alphaName, sizeof(alphaName), fileName) != 0) return 1;
        return LoadBaseImage(params, alphaName, nullptr, 0, 0, alphaImage) == 0 ? 0 : 1;
    }
    if (alphaMode == 1) {
        return LoadBaseImage(params, nullptr, alphaData, alphaSize, 1, alphaImage) == 0 ? 0 : 1;
    }
    return 1;
}

// Inserts `_a` before the extension. Example: "dir.v/pic.bmp" gives "dir.v/pic_a.bmp" and
// "dir/readme" gives "dir/readme_a". Needs room for the name, 2 more bytes and the terminator.
int MakeAlphaFileName(char* dst, size_t dstSize, const char* src) {
    const int kind = CurrentCharSetKind();
    // The extension starts at the last "." after the last folder separator.
    const char* dot = nullptr;
    for (const char* p = src; *p != '\0'; ++p) {
        // Skips the trail byte of each double-byte character, so a trail byte equal to '.', '\\'
        // or '/' is not taken for punctuation.
        if (IsLeadByte(static_cast<unsigned char>(*p), kind) && p[1] != '\0') {
            ++p;
            continue;
        }
        if (*p == '.') dot = p;
        else if (*p == '\\' || *p == '/') dot = nullptr;
    }
    const size_t stem = dot != nullptr ? static_cast<size_t>(dot - src) : strlen(src);
    const size_t rest = strlen(src + stem);
    if (dst == nullptr || stem + 2 + rest + 1 > dstSize) return -1;
    memmove(dst, src, stem);  // copied as a block: pairs of double-byte characters stay whole
    memcpy(dst + stem, "_a", 2);
    memcpy(dst + stem + 2, src + stem, rest + 1);
    return 0;
}

// Loads with a snapshot of the current stream functions and no alpha image.
int LoadBaseImageFile(const char* fileName, BaseImage* image) {
    ImageLoadParams params;
    MakeImageLoadParams(&params);
    return LoadBaseImage(&params, fileName, nullptr, 0, 0, image);
}

// Same as LoadBaseImageWithAlpha, using a snapshot of the current stream functions taken per call.
int LoadBaseImageWithAlphaDefault(const char* fileName, const void* memoryData, size_t memorySize,
                                  int fromMemory, const void* alphaData, size_t alphaSize,
                                  int alphaMode, BaseImage* image, BaseImage* alphaImage) {
    ImageLoadParams params;
    MakeImageLoadParams(&params);
    return LoadBaseImageWithAlpha(&params, fileName, memoryData, memorySize, fromMemory, alphaData,
                                  alphaSize, alphaMode, image, alphaImage);
}

}  // namespace Kelvra
