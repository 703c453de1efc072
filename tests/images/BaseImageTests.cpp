// Pixel formats and base images: packing, reading, DXT, the conversion blit and its dedicated
// loops, clipped blits, half floats and the YUV frame conversions.

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "KvBaseImage.h"
#include "KvMemory.h"

using namespace Kelvra;

namespace {

// Builds a format from a bit depth and the red, green, blue and alpha masks, leaving the three
// trailing arguments of MakeFormatFromMasks at zero, and returns it by value so each case gets a
// fresh format.
PixelFormat Masks(int bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    PixelFormat f;
    MakeFormatFromMasks(&f, bits, r, g, b, a, 0, 0, 0);
    return f;
}

// An image over a caller-owned block (not released through ReleaseBaseImage).
BaseImage View(const PixelFormat& f, int w, int h, std::vector<unsigned char>& pixels) {
    BaseImage image{};
    image.format = f;
    image.width = w;
    image.height = h;
    // Rows have no padding: the pitch is width times bytes per pixel, so 3 x555 pixels give a
    // 6-byte row.
    image.pitch = w * f.bytesPerPixel;
    // The caller's vector is resized and zeroed to pitch x height, so it must outlive the returned
    // image, and an earlier view over the same vector is not to be used once it is reused.
    pixels.assign(static_cast<size_t>(image.pitch) * h, 0);
    image.pixels = pixels.data();
    return image;
}

// Records the live count of tracked allocations before each test and expects the same count
// afterwards, so each test must release every image it creates, including DXT images built by
// DxtImage.
class BaseImageTest : public ::testing::Test {
protected:
    void SetUp() override { live = AllocLiveCount(); }
    void TearDown() override { EXPECT_EQ(AllocLiveCount(), live) << "tracked blocks leaked"; }
    int live = 0;
};

}  // namespace

TEST_F(BaseImageTest, StandardFormatsAndMaskDerivation) {
    PixelFormat f;
    // X8R8G8B8 puts its unused byte at the top of the pixel as an 8-bit X mask at shift 24, and
    // reports no alpha.
    MakeXrgb8Format(&f);
    EXPECT_EQ(f.bitsPerPixel, 32);
    EXPECT_EQ(f.xMask, 0xFF000000u);
    EXPECT_EQ(f.xShift, 24);
    EXPECT_EQ(f.xBits, 8);
    EXPECT_EQ(f.alphaBits, 0);
    MakeArgb8Format(&f);
    EXPECT_EQ(f.alphaMask, 0xFF000000u);
    EXPECT_EQ(f.alphaShift, 24);
    EXPECT_EQ(f.xMask, 0u);
    MakeRgb8Format(&f);
    EXPECT_EQ(f.bytesPerPixel, 3);
    EXPECT_EQ(f.redMask, 0x00FF0000u);
    // The grey format is a palette whose entry i holds grey level i in every colour field and 0 in
    // the reserved byte.
    MakeGrayFormat(&f);
    EXPECT_TRUE(IsPaletteFormat(&f));
    EXPECT_EQ(f.palette[200].red, 200);
    EXPECT_EQ(f.palette[200].blue, 200);
    EXPECT_EQ(f.palette[200].reserved, 0);

    // Shifts and widths from masks; X bits are what the masks leave of the pixel.
    f = Masks(32, 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000);
    // 0x3FF00000 starts at bit 20 and is ten bits wide, 0xC0000000 gives two alpha bits, and the
    // four masks cover all 32 bits, so no X mask is left.
    EXPECT_EQ(f.redShift, 20);
    EXPECT_EQ(f.redBits, 10);
    EXPECT_EQ(f.alphaBits, 2);
    EXPECT_EQ(f.xMask, 0u);
    // The 5-5-5 masks cover bits 0..14 of a 16-bit pixel, which leaves bit 15 as a one-bit X mask
    // at shift 15.
    f = Masks(16, 0x7C00, 0x03E0, 0x001F, 0);
    EXPECT_EQ(f.xMask, 0x8000u);
    EXPECT_EQ(f.xShift, 15);
    EXPECT_EQ(f.xBits, 1);
    // With a zero bit depth and zero masks, the trailing arguments alone give an 8-byte pixel and
    // no red mask; only those two fields are checked.
    MakeFormatFromMasks(&f, 0, 0, 0, 0, 0, 4, 16, 1);
    EXPECT_EQ(f.bytesPerPixel, 8);
    EXPECT_EQ(f.redMask, 0u);
    // 5-6-5 masks fill all 16 bits, so ComputeXMask has to replace the stale 0x1234 with 0 rather
    // than keep it.
    f = Masks(16, 0xF800, 0x07E0, 0x001F, 0);
    f.xMask = 0x1234;
    ComputeXMask(&f);
    EXPECT_EQ(f.xMask, 0u);
}

TEST_F(BaseImageTest, PackAndUnpackSinglePixels) {
    PixelFormat xrgb, argb, x555, rgb, a4444;
    MakeXrgb8Format(&xrgb);
    MakeArgb8Format(&argb);
    MakeX1r5g5b5Format(&x555);
    MakeRgb8Format(&rgb);
    a4444 = Masks(16, 0x0F00, 0x00F0, 0x000F, 0xF000);
    // Packing sets the X bits even for black: X8R8G8B8 black is 0xFF000000, and x555 white has bit
    // 15 set, giving 0xFFFF.
    EXPECT_EQ(PackPixelColor(&xrgb, 0, 0, 0, 0), 0xFF000000u);
    EXPECT_EQ(PackPixelColor(&x555, 255, 255, 255, 0), 0xFFFFu);
    EXPECT_EQ(PackPixelColor(&argb, 0x12, 0x34, 0x56, 0x78), 0x78123456u);
    // Four-bit channels keep the top nibble of each 8-bit value: alpha 0x7F gives 7, red 0xFF
    // gives F, green 0x80 gives 8 and blue 0x0F gives 0, so 0x7F80.
    EXPECT_EQ(PackPixelColor(&a4444, 0xFF, 0x80, 0x0F, 0x7F), 0x7F80u);

    int r = -1, g = -1, b = -1, a = 77;
    UnpackPixelColor(&rgb, 0x123456, &r, &g, &b, &a);
    EXPECT_EQ(r, 0x12);
    EXPECT_EQ(b, 0x56);
    EXPECT_EQ(a, 77) << "8-bit colour without alpha leaves alpha alone";
    // Five-bit channels widen by v * 255 / 31: red 31 gives 255, green 16 gives 131 and blue 1
    // gives 8.
    UnpackPixelColor(&x555, 0x7C00 | (16 << 5) | 1, &r, &g, &b, &a);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 16 * 255 / 31);
    EXPECT_EQ(b, 8);
    EXPECT_EQ(a, 0) << "narrow colour without alpha stores 0";
    // Null channel pointers are skipped; the 4-bit alpha 0xA widens by 17 to 0xAA.
    UnpackPixelColor(&a4444, 0xA000, nullptr, nullptr, nullptr, &a);
    EXPECT_EQ(a, 0xAA);
    // A format with an absent channel reads it as 0 instead of dividing by zero.
    const PixelFormat redOnly = Masks(8, 0xE0, 0, 0, 0);
    UnpackPixelColor(&redOnly, 0xE0, &r, &g, &b, &a);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 0);

    // Nearest palette entry by squared distance; of equal entries the lowest index wins.
    PixelFormat pal;
    MakePaletteFormat(&pal);
    memset(pal.palette, 0, sizeof(pal.palette));
    // Every entry is white except 7 and 9, which both hold blue 10, green 20 and red 30. (31, 21,
    // 11) is at squared distance 3 from them, so index 7 wins.
    for (int i = 0; i < 256; ++i) pal.palette[i] = PaletteEntry{255, 255, 255, 0};
    pal.palette[7] = PaletteEntry{10, 20, 30, 0};
    pal.palette[9] = PaletteEntry{10, 20, 30, 0};
    EXPECT_EQ(PackPixelColor(&pal, 31, 21, 11, 255), 7u);
    // (250, 250, 250) is at squared distance 75 from every white entry, so the lowest white index,
    // 0, wins.
    EXPECT_EQ(PackPixelColor(&pal, 250, 250, 250, 0), 0u);
}

TEST_F(BaseImageTest, ReadingAndWritingPixels) {
    std::vector<unsigned char> block;
    PixelFormat x555;
    MakeX1r5g5b5Format(&x555);
    BaseImage image = View(x555, 3, 2, block);
    // (255, 0, 64) is stored as 5-bit 31, 0, 8. Reading it back as ARGB shifts each value up three
    // bits without refilling the low bits, so 31 gives 0xF8 and 8 gives 0x40.
    EXPECT_EQ(WriteBaseImagePixel(&image, 2, 1, 255, 0, 64, 0), 0);
    EXPECT_EQ(ReadPixelAsArgb(&image, 2, 1), 0x00F80040u) << "5-bit channels move to the top of the byte";
    // x = 3 is one past the 3-pixel width, so the write is refused.
    EXPECT_EQ(WriteBaseImagePixel(&image, 3, 0, 1, 1, 1, 1), -1);
    int r, g, b, a = 5;
    // y = 2 is one past the 2-row height; a negative x is refused the same way.
    EXPECT_EQ(ReadBaseImagePixel(&image, 0, 2, &r, &g, &b, &a), -1);
    EXPECT_EQ(ReadBaseImagePixel(&image, -1, 0, &r, &g, &b, &a), -1);

    // Palette pixels report their entry, with the reserved byte as alpha.
    PixelFormat pal;
    MakePaletteFormat(&pal);
    memset(pal.palette, 0, sizeof(pal.palette));
    pal.palette[3] = PaletteEntry{1, 2, 3, 44};
    // The shared block is resized to 2 x 2 one-byte indices with a pitch of 2, so block[3] is
    // pixel (1, 1).
    BaseImage indexed = View(pal, 2, 2, block);
    block[3] = 3;
    // PaletteEntry fields run blue, green, red, reserved, as these reads show: {1, 2, 3, 44} comes
    // back as r 3, g 2, b 1, a 44.
    ASSERT_EQ(ReadBaseImagePixel(&indexed, 1, 1, &r, &g, &b, &a), 0);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(g, 2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(a, 44);
    EXPECT_EQ(ReadPixelAsArgb(&indexed, 1, 1), 0u) << "one-byte pixels are not read as ARGB";
}

TEST_F(BaseImageTest, CreateClearAndRelease) {
    BaseImage image;
    ASSERT_EQ(CreateXrgb8Image(3, 5, &image), 0);
    // 3 pixels x 4 bytes give a 12-byte pitch, and the 5 rows give the 60 bytes filled next.
    EXPECT_EQ(image.pitch, 12);
    EXPECT_EQ(image.format.xMask, 0xFF000000u);
    memset(image.pixels, 0xAB, 60);
    // The rectangle is cut to the image: the part outside is ignored.
    EXPECT_EQ(ClearBaseImageRect(&image, 1, 3, 10, 10), 0);
    // The clear covers columns 1..2 and rows 3..4. Byte 3*12+3 is the last byte of column 0 in row
    // 3 and is left alone; byte 3*12+4 starts column 1; byte 4*12+11 ends the last row; row 2
    // keeps 0xAB.
    EXPECT_EQ(image.pixels[3 * 12 + 3], 0xAB);
    EXPECT_EQ(image.pixels[3 * 12 + 4], 0);
    EXPECT_EQ(image.pixels[4 * 12 + 11], 0);
    EXPECT_EQ(image.pixels[2 * 12 + 11], 0xAB);
    ReleaseBaseImage(&image);
    // Release frees the block and zeroes the pointer and width, so a second release or stale use
    // is easy to spot.
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_EQ(image.width, 0);
    // A zero width fails with -1 and allocates nothing, leaving pixels null.
    EXPECT_EQ(CreateArgb8Image(0, 5, &image), -1);
    EXPECT_EQ(image.pixels, nullptr);
}

namespace {

// Writes one DXT colour block: both 5-6-5 endpoints little-endian, then 32 bits of 2-bit texel
// indices copied in host byte order. Index value 0xE4 gives texels 0..3 the indices 0, 1, 2, 3.
void PutDxtColours(unsigned char* p, uint16_t c0, uint16_t c1, uint32_t indices) {
    p[0] = static_cast<unsigned char>(c0);
    p[1] = static_cast<unsigned char>(c0 >> 8);
    p[2] = static_cast<unsigned char>(c1);
    p[3] = static_cast<unsigned char>(c1 >> 8);
    memcpy(p + 4, &indices, 4);
}

// A DXT image of one block per face over a fresh tracked block.
BaseImage DxtImage(int kind, int w, int h, const std::vector<unsigned char>& blocks, int faces = 0) {
    BaseImage image{};
    // Only the kind is switched from ARGB8 to a DXT kind, and the pitch stays 0. The data is in a
    // KV_ALLOC block so that ReleaseBaseImage balances the fixture's count.
    MakeArgb8Format(&image.format);
    image.format.kind = static_cast<uint8_t>(kind);
    image.width = w;
    image.height = h;
    image.cubeFaces = faces;
    image.pixels = static_cast<unsigned char*>(KV_ALLOC(blocks.size()));
    memcpy(image.pixels, blocks.data(), blocks.size());
    return image;
}

}  // namespace

TEST_F(BaseImageTest, Dxt1ColourRules) {
    // colour0 <= colour1: three colours and transparent black at index 3.
    std::vector<unsigned char> block(8);
    PutDxtColours(block.data(), 0x001F, 0xF800, 0xE4);  // texels 0..3 take indices 0, 1, 2, 3
    BaseImage image = DxtImage(PixelFormatDxt1, 4, 4, block);
    int r, g, b, a;
    // Reading a pixel of a compressed image first decompresses it in place. That is why the kind
    // reads 0 afterwards and the alpha mask is ARGB's.
    ASSERT_EQ(ReadBaseImagePixel(&image, 3, 0, &r, &g, &b, &a), 0);
    EXPECT_EQ(image.format.kind, 0) << "decompressed in place";
    EXPECT_EQ(image.format.alphaMask, 0xFF000000u);
    // Texel 3 uses index 3, which is transparent black in this mode, so every channel is 0.
    EXPECT_EQ(r + g + b + a, 0);
    ReadBaseImagePixel(&image, 2, 0, &r, &g, &b, &a);
    // Index 2 is the midpoint of blue 0x001F and red 0xF800. Each endpoint widens to 255, and (255
    // + 0) / 2 gives 127 for red and for blue.
    EXPECT_EQ(r, 127);
    EXPECT_EQ(b, 127);
    EXPECT_EQ(a, 255);
    ReleaseBaseImage(&image);

    // colour0 > colour1: four opaque colours, thirds of the way.
    PutDxtColours(block.data(), 0xF800, 0x001F, 0xE4);
    image = DxtImage(PixelFormatDxt1, 4, 4, block);
    ReadBaseImagePixel(&image, 2, 0, &r, &g, &b, &a);
    // Index 2 is (2 c0 + c1) / 3, so red is (2*255 + 0) / 3 = 170 and blue is 255 / 3 = 85; index
    // 3 is the mirror of it.
    EXPECT_EQ(r, 170);
    EXPECT_EQ(b, 85);
    ReadBaseImagePixel(&image, 3, 0, &r, &g, &b, &a);
    EXPECT_EQ(r, 85);
    EXPECT_EQ(b, 170);
    EXPECT_EQ(a, 255);
    ReleaseBaseImage(&image);

    // 6 x 2 pixels take two blocks; the decoder keeps to the image's own size.
    std::vector<unsigned char> two(16);
    PutDxtColours(two.data(), 0xFFFF, 0, 0);
    PutDxtColours(two.data() + 8, 0x07E0, 0, 0);
    image = DxtImage(PixelFormatDxt1, 6, 2, two);
    ASSERT_EQ(DecompressBaseImage(&image), 0);
    // The decompressed pitch follows the 6-pixel width, 6 x 4 = 24 bytes, not the two blocks' 8
    // texels.
    EXPECT_EQ(image.pitch, 24);
    // Pixel (5, 1) lies in the second block, whose colour0 0x07E0 is pure green and whose indices
    // are all 0.
    ReadBaseImagePixel(&image, 5, 1, &r, &g, &b, &a);
    EXPECT_EQ(g, 255);
    EXPECT_EQ(r, 0);
    ReleaseBaseImage(&image);
}

TEST_F(BaseImageTest, DxtAlphaRulesAndPremultipliedColour) {
    struct Case {
        int kind;
        unsigned char alphaBlock[8];
        int texel;
        int alpha;
    } cases[] = {
        {PixelFormatDxt3, {0x5F, 0, 0, 0, 0, 0, 0, 0}, 0, 15 * 17},
        {PixelFormatDxt3, {0x5F, 0, 0, 0, 0, 0, 0, 0}, 1, 5 * 17},
        // a0 > a1: eight values; index 2 is (6 a0 + a1) / 7.
        {PixelFormatDxt5, {200, 100, 2, 0, 0, 0, 0, 0}, 0, (6 * 200 + 100) / 7},
        // a0 <= a1: six values, then 0 and 255 at indices 6 and 7.
        {PixelFormatDxt5, {100, 200, 6 | (7 << 3), 0, 0, 0, 0, 0}, 0, 0},
        {PixelFormatDxt5, {100, 200, 6 | (7 << 3), 0, 0, 0, 0, 0}, 1, 255},
        {PixelFormatDxt5, {100, 200, 2, 0, 0, 0, 0, 0}, 0, (4 * 100 + 200) / 5},
    };
    // The colour half is white with index 0 throughout, so only alpha varies between the cases.
    for (const Case& c : cases) {
        std::vector<unsigned char> block(16);
        memcpy(block.data(), c.alphaBlock, 8);
        PutDxtColours(block.data() + 8, 0xFFFF, 0xFFFF, 0);
        BaseImage image = DxtImage(c.kind, 4, 4, block);
        int a = -1;
        ASSERT_EQ(ReadBaseImagePixel(&image, c.texel, 0, nullptr, nullptr, nullptr, &a), 0);
        EXPECT_EQ(a, c.alpha) << "kind " << c.kind << " texel " << c.texel;
        ReleaseBaseImage(&image);
    }

    // DXT2 colour is premultiplied: grey 0x84 (r 16 of 31) at alpha 8 x 17 = 136 turns back.
    std::vector<unsigned char> block(16);
    // The 4-bit DXT alpha for texel 0 is 8, which widens by 17 to 136; texel 1 gets the high
    // nibble, 0.
    block[0] = 0x08;
    block[1] = 0x00;  // texel 1 has alpha 0: its colour is kept, nothing divides by zero
    const uint16_t grey = static_cast<uint16_t>((16 << 11) | (32 << 5) | 16);
    PutDxtColours(block.data() + 8, grey, grey, 0);
    BaseImage image = DxtImage(PixelFormatDxt2, 4, 4, block);
    int r, g, b, a;
    ReadBaseImagePixel(&image, 0, 0, &r, &g, &b, &a);
    EXPECT_EQ(a, 136);
    // Red 16 widens to 131 and is then divided by the alpha: 131 * 255 / 136 = 245.
    EXPECT_EQ(r, (16 * 255 / 31) * 255 / 136);
    ReadBaseImagePixel(&image, 1, 0, &r, &g, &b, &a);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(r, 16 * 255 / 31);
    ReleaseBaseImage(&image);
}

TEST_F(BaseImageTest, DxtCubeMapFacesComeFromTheirOwnData) {
    // Six faces of one 4 x 4 level each, face f in colour f.
    std::vector<unsigned char> blocks(6 * 8);
    // Endpoint f + 1 is a blue value of f + 1 with red and green at 0, and every index is 0. Each
    // face therefore decodes to blue (f + 1) * 255 / 31, held in the first byte of its level.
    for (int f = 0; f < 6; ++f) PutDxtColours(blocks.data() + 8 * f, static_cast<uint16_t>(f + 1), 0, 0);
    BaseImage image = DxtImage(PixelFormatDxt1, 4, 4, blocks, 6);
    ASSERT_EQ(DecompressBaseImage(&image), 0);
    EXPECT_EQ(image.cubeFaces, 6);
    // The image has one level per face, so the mip count stays 0 after decompression.
    EXPECT_EQ(image.mipCount, 0);
    for (int f = 0; f < 6; ++f) {
        BaseImageLevel level;
        ASSERT_EQ(GetBaseImageLevel(&image, f, 0, &level), 0);
        EXPECT_EQ(level.pixels[0], (f + 1) * 255 / 31) << "face " << f;
    }
    ReleaseBaseImage(&image);
}

namespace {

// Formats shared by the conversion tests. The palette is random from a fixed seed, so runs repeat.
// Entry 5 is black, and entry 6 holds red 0x10, green 0x20 and blue 0x30, which matches the second
// colour key.
struct Formats {
    PixelFormat r565, x555, a555, rgb24, argb, xrgb, pal;
    Formats() {
        r565 = Masks(16, 0xF800, 0x07E0, 0x001F, 0);
        x555 = Masks(16, 0x7C00, 0x03E0, 0x001F, 0);
        a555 = Masks(16, 0x7C00, 0x03E0, 0x001F, 0x8000);
        MakeRgb8Format(&rgb24);
        MakeArgb8Format(&argb);
        MakeXrgb8Format(&xrgb);
        MakePaletteFormat(&pal);
        std::mt19937 random(7);
        for (int i = 0; i < 256; ++i) {
            pal.palette[i] = PaletteEntry{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                          static_cast<uint8_t>(random()), 0};
        }
        pal.palette[5] = PaletteEntry{0, 0, 0, 0};
        pal.palette[6] = PaletteEntry{0x30, 0x20, 0x10, 0};
    }
};

}  // namespace

// The dedicated loops must give exactly what the general path gives.
TEST_F(BaseImageTest, DedicatedLoopsMatchTheGeneralPath) {
    const Formats f;
    struct Case {
        const char* name;
        const PixelFormat* src;
        const PixelFormat* dst;
        int key;
    } cases[] = {
        {"565 to x555", &f.r565, &f.x555, 0},       {"x555 to 565", &f.x555, &f.r565, 0},
        {"rgb24 to 565", &f.rgb24, &f.r565, 0},     {"rgb24 to x555", &f.rgb24, &f.x555, 0},
        {"pal to argb", &f.pal, &f.argb, 1},        {"pal to a555", &f.pal, &f.a555, 1},
        {"565 to argb", &f.r565, &f.argb, 1},       {"565 to a555", &f.r565, &f.a555, 1},
        {"rgb24 to argb", &f.rgb24, &f.argb, 1},    {"rgb24 to a555", &f.rgb24, &f.a555, 1},
        {"argb to argb", &f.argb, &f.argb, 0},      {"pal to pal", &f.pal, &f.pal, 0},
    };
    // Black, and a colour that the palette holds and 5-6-5 can hold exactly.
    const uint32_t keys[] = {0x000000, 0x102030};
    // A fixed seed gives both paths, and every run, the same random source bytes.
    std::mt19937 random(1);
    for (const Case& c : cases) {
        for (uint32_t key : keys) {
            const int w = 13, h = 5;
            std::vector<unsigned char> src(static_cast<size_t>(w) * h * c.src->bytesPerPixel);
            for (unsigned char& v : src) v = static_cast<unsigned char>(random());
            // Plant key-coloured pixels so the keyed loops meet them.
            if (c.src == &f.pal) src[3] = 5, src[4] = 6;
            if (c.src == &f.r565) src[0] = src[1] = 0, src[2] = 0x04, src[3] = 0x11;  // 0x1104
            // R8G8B8 stores blue first, so the bytes 0x30, 0x20, 0x10 make pixel 1 the key
            // 0x102030, and pixel 0 is black.
            if (c.src == &f.rgb24) memset(src.data(), 0, 3), src[3] = 0x30, src[4] = 0x20, src[5] = 0x10;
            // Destination rows are two pixels wider and one row longer than the copy and are
            // pre-filled with 0xEE. The byte comparison therefore also covers bytes beyond the
            // rectangle.
            const int dstPitch = (w + 2) * c.dst->bytesPerPixel;
            std::vector<unsigned char> fast(static_cast<size_t>(dstPitch) * (h + 1), 0xEE);
            std::vector<unsigned char> general = fast;
            const int srcPitch = w * c.src->bytesPerPixel;
            // Both calls get identical arguments. Equal return values and equal bytes show that
            // whichever loop the dispatcher picks agrees with the general path.
            const int a = ConvertPixels(fast.data(), dstPitch, c.dst, src.data(), srcPitch, c.src,
                                        nullptr, 0, nullptr, 1, 1, 1, 0, w, h, c.key, key, 1);
            const int b = ConvertPixelsGeneric(general.data(), dstPitch, c.dst, src.data(), srcPitch,
                                               c.src, nullptr, 0, nullptr, 1, 1, 1, 0, w, h, c.key,
                                               key, 1);
            EXPECT_EQ(a, b) << c.name;
            EXPECT_EQ(fast, general) << c.name << " key " << std::hex << key;
        }
    }
}

TEST_F(BaseImageTest, ConversionRules) {
    const Formats f;
    // Widening is exact: 5-bit 31 and 6-bit 63 become 255, 1 becomes 8 and 4.
    const uint16_t src565[2] = {0xFFFF, static_cast<uint16_t>((1 << 11) | (1 << 5) | 1)};
    uint32_t out[2] = {0, 0};
    ASSERT_EQ(ConvertPixels(out, 8, &f.xrgb, src565, 4, &f.r565, nullptr, 0, nullptr, 0, 0, 0, 0, 2, 1,
                            0, 0, 0), 0);
    EXPECT_EQ(out[0], 0xFFFFFFFFu) << "X bits are set";
    // A 5-6-5 value of 1 in each channel widens to 8 for 5-bit red and blue and 4 for 6-bit green,
    // with the X byte set: 0xFF080408.
    EXPECT_EQ(out[1], 0xFF080408u);

    // Alpha: the source's own, else the alpha image's red channel, else the key, else full.
    const uint32_t argbSrc[2] = {0x80FF0000u, 0x00000000u};
    ConvertPixels(out, 8, &f.argb, argbSrc, 8, &f.argb, nullptr, 0, nullptr, 0, 0, 0, 0, 2, 1, 1, 0, 0);
    EXPECT_EQ(out[0] >> 24, 0x80u);
    const unsigned char rgb[6] = {0, 0, 0, 9, 9, 9};
    const unsigned char alphaImage[6] = {0, 0, 0x40, 0, 0, 0xC0};  // R8G8B8: red is the third byte
    // The alpha image's pixel 0 has red 0x40 and pixel 1 has 0xC0, so black gets alpha 0x40 and
    // (9, 9, 9) gets 0xC0.
    ConvertPixels(out, 8, &f.argb, rgb, 6, &f.rgb24, alphaImage, 6, &f.rgb24, 0, 0, 0, 0, 2, 1, 1, 0, 0);
    EXPECT_EQ(out[0], 0x40000000u);
    EXPECT_EQ(out[1], 0xC0090909u);
    // With no alpha image and the key on, black becomes fully transparent and other colours
    // opaque.
    ConvertPixelsGeneric(out, 8, &f.argb, rgb, 6, &f.rgb24, nullptr, 0, nullptr, 0, 0, 0, 0, 2, 1, 1, 0, 0);
    EXPECT_EQ(out[0], 0x00000000u) << "black is the key";
    EXPECT_EQ(out[1], 0xFF090909u);
    // The same input with the key argument at 0 leaves black opaque.
    ConvertPixels(out, 8, &f.argb, rgb, 6, &f.rgb24, nullptr, 0, nullptr, 0, 0, 0, 0, 2, 1, 0, 0, 0);
    EXPECT_EQ(out[0], 0xFF000000u);

    // Palette to palette without options copies indices and reports the largest.
    const unsigned char indices[4] = {3, 200, 7, 9};
    unsigned char copied[4] = {};
    EXPECT_EQ(ConvertPixels(copied, 4, &f.pal, indices, 4, &f.pal, nullptr, 0, nullptr, 0, 0, 0, 0, 4, 1,
                            0, 0, 0), 200);
    EXPECT_EQ(memcmp(copied, indices, 4), 0);
    // Into another palette with matching on: the nearest entry.
    PixelFormat other = f.pal;
    memset(other.palette, 0, sizeof(other.palette));
    other.palette[1] = f.pal.palette[200];
    // One pixel, index 200, goes into a palette whose entry 1 holds the same colour as entry 200
    // of the source.
    EXPECT_EQ(ConvertPixels(copied, 4, &other, indices + 1, 4, &f.pal, nullptr, 0, nullptr, 0, 0, 0, 0,
                            1, 1, 0, 0, 1), 0);
    EXPECT_EQ(copied[0], 1);

    EXPECT_EQ(ConvertPixels(out, 8, &f.argb, argbSrc, 8, &f.argb, nullptr, 0, nullptr, 0, 0, 1, 0, 1, 1,
                            0, 0, 0), -1) << "empty rectangle";
}

TEST_F(BaseImageTest, BlitsAreClippedAgainstBothImages) {
    BaseImage src, dst;
    ASSERT_EQ(CreateArgb8Image(4, 4, &src), 0);
    ASSERT_EQ(CreateArgb8Image(4, 4, &dst), 0);
    // Source pixel i holds 0xFF000000 | i, so each probe can name which source pixel landed where.
    for (int i = 0; i < 16; ++i) reinterpret_cast<uint32_t*>(src.pixels)[i] = 0xFF000000u | i;
    struct Probe {
        int x, y;
        int source;  // index of the source pixel expected there, -1 for untouched
    };
    struct Case {
        int sl, st, w, h, dx, dy;
        Probe probes[3];
    } cases[] = {
        {0, 0, 4, 4, 0, 0, {{0, 0, 0}, {3, 3, 15}, {1, 2, 9}}},
        // A negative source origin moves the destination origin and shrinks the rectangle.
        {-1, -2, 4, 4, 0, 0, {{1, 2, 0}, {0, 0, -1}, {3, 3, 6}}},
        // A negative destination origin moves the source origin; the far edges cut the rest.
        {1, 1, 9, 9, -1, 0, {{0, 0, 6}, {1, 0, 7}, {2, 0, -1}}},
        {0, 0, 4, 4, 4, 0, {{0, 0, -1}, {3, 3, -1}, {0, 3, -1}}},
    };
    for (const Case& c : cases) {
        // The destination is cleared before each case (64 bytes = 16 pixels), so pixels the blit
        // does not reach read 0.
        memset(dst.pixels, 0, 64);
        EXPECT_EQ(BlitBaseImage(c.sl, c.st, c.w, c.h, c.dx, c.dy, &src, &dst), 0);
        // Worked second case: source origin (-1, -2) moves the destination origin to (1, 2) and
        // cuts the rectangle to 3 x 2. Destination (3, 3) therefore gets source (2, 1), index 6.
        const uint32_t* d = reinterpret_cast<const uint32_t*>(dst.pixels);
        for (const Probe& p : c.probes) {
            // Third case: destination x of -1 moves the source origin to (2, 1), and the source's
            // right edge leaves 2 columns, so (2, 0) stays 0. In the last case the destination
            // starts past the right edge: nothing is written, yet the call still returns 0.
            const uint32_t expected = p.source < 0 ? 0u : 0xFF000000u | p.source;
            EXPECT_EQ(d[p.y * 4 + p.x], expected)
                << "blit from " << c.sl << "," << c.st << " to " << c.dx << "," << c.dy
                << ", pixel " << p.x << "," << p.y;
        }
    }
    ReleaseBaseImage(&src);
    ReleaseBaseImage(&dst);
}

// Within one image the source and destination rectangles may overlap: every pixel is read
// before the copy overwrites it, whichever way the rectangle moves.
TEST_F(BaseImageTest, OverlappingCopiesWithinOneImageKeepTheSource) {
    const int w = 9, h = 7;
    struct Case {
        int dx, dy;
    } cases[] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {2, 1}, {-1, -2}, {1, -1}};
    BaseImage image;
    ASSERT_EQ(CreateArgb8Image(w, h, &image), 0);
    uint32_t* pixels = reinterpret_cast<uint32_t*>(image.pixels);
    ASSERT_EQ(image.pitch, w * 4);
    for (const Case& c : cases) {
        std::vector<uint32_t> before(static_cast<size_t>(w) * h);
        // Each case starts from the same numbered pixels, so moves in every direction, including
        // diagonals, need both copy orders.
        for (int i = 0; i < w * h; ++i) before[i] = pixels[i] = 0xFF000000u | static_cast<uint32_t>(i);
        std::vector<uint32_t> expected = before;
        const int left = 2, top = 2, width = 5, height = 4;
        // The expected picture is the original with the 5 x 4 block at (2, 2) moved by (dx, dy);
        // the pixels it leaves behind keep their old values.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                expected[(top + c.dy + y) * w + left + c.dx + x] = before[(top + y) * w + left + x];
        EXPECT_EQ(BlitBaseImage(left, top, width, height, left + c.dx, top + c.dy, &image, &image), 0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels))
            << "moved by " << c.dx << "," << c.dy;
    }
    ReleaseBaseImage(&image);
}

TEST_F(BaseImageTest, HalfFloatsAreRebiasedWithoutSpecialCases) {
    EXPECT_EQ(HalfToFloat(0x3C00), 1.0f);
    // 0xC000 has the sign bit set and exponent field 16, which is rebiased to 128, giving -2.
    EXPECT_EQ(HalfToFloat(0xC000), -2.0f);
    // 0x3555 has exponent 13 and mantissa 341, so it is 2^-2 * (1 + 341/1024) = 0.333251953125.
    EXPECT_EQ(HalfToFloat(0x3555), 0.333251953125f);
    EXPECT_EQ(HalfToFloat(0x0000), ldexpf(1.0f, -15)) << "zero is not special-cased";
}

namespace {

// The conversion in floating point, as a reference for the fixed-point one (within 1).
void ReferenceYuv(int y, int u, int v, int out[3]) {
    // The output is in blue, green, red order, matching the byte order of the destination pixels;
    // each value is clamped to 0..255 and floored.
    const double b = y + 1.772 * (u - 128), g = y - 0.344 * (u - 128) - 0.714 * (v - 128),
                 r = y + 1.402 * (v - 128);
    const double c[3] = {b, g, r};
    for (int i = 0; i < 3; ++i) out[i] = c[i] < 0 ? 0 : c[i] > 255 ? 255 : static_cast<int>(floor(c[i]));
}

}  // namespace

TEST_F(BaseImageTest, YuvFramesToBgra) {
    // An 8 x 4 frame whose luma and chroma differ per pixel, laid out for each member.
    const int w = 8, h = 4;
    // Luma stays within 16..212, so the unsigned char casts never wrap it; chroma is masked to a
    // byte by design.
    auto Y = [](int x, int y) { return 16 + x * 25 + y * 7; };
    auto U = [](int cx, int cy) { return (40 + cx * 50 + cy * 30) & 0xFF; };
    auto V = [](int cx, int cy) { return (220 - cx * 45 - cy * 25) & 0xFF; };
    struct Member {
        const char* name;
        int (*blit)(const unsigned char*, int, int, BaseImage*);
        // One chroma sample covers chromaW x chromaH pixels, so YV12's 8 x 4 frame has a 4 x 2
        // chroma plane and NV11's has 2 x 4.
        int chromaW, chromaH;  // pixels per chroma sample
    } members[] = {
        {"YV12", YuvToBgraBlitYV12, 2, 2}, {"NV12", YuvToBgraBlitNV12, 2, 2},
        {"NV11", YuvToBgraBlitNV11, 4, 1}, {"YUY2", YuvToBgraBlitYUY2, 2, 1},
        {"UYVY", YuvToBgraBlitUYVY, 2, 1}, {"YVYU", YuvToBgraBlitYVYU, 2, 1},
    };
    BaseImage dest;
    ASSERT_EQ(CreateArgb8Image(w, h, &dest), 0);
    for (const Member& m : members) {
        std::vector<unsigned char> s;
        const std::string name = m.name;
        // Planar layouts put the full luma plane first. YV12 then has a V plane followed by a U
        // plane, while NV12 and NV11 interleave U and V pairs.
        if (name == "YV12" || name == "NV12" || name == "NV11") {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) s.push_back(static_cast<unsigned char>(Y(x, y)));
            const int cw = w / m.chromaW, ch = h / m.chromaH;
            if (name == "YV12") {
                for (int y = 0; y < ch; ++y)
                    for (int x = 0; x < cw; ++x) s.push_back(static_cast<unsigned char>(V(x, y)));
                for (int y = 0; y < ch; ++y)
                    for (int x = 0; x < cw; ++x) s.push_back(static_cast<unsigned char>(U(x, y)));
            } else {
                for (int y = 0; y < ch; ++y)
                    for (int x = 0; x < cw; ++x) {
                        s.push_back(static_cast<unsigned char>(U(x, y)));
                        s.push_back(static_cast<unsigned char>(V(x, y)));
                    }
            }
        } else {
            // Packed layouts hold two pixels in four bytes that share one U and one V; only the
            // byte order differs between YUY2, UYVY and YVYU.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; x += 2) {
                    const unsigned char y0 = static_cast<unsigned char>(Y(x, y)),
                                        y1 = static_cast<unsigned char>(Y(x + 1, y)),
                                        u = static_cast<unsigned char>(U(x / 2, y)),
                                        v = static_cast<unsigned char>(V(x / 2, y));
                    const unsigned char pair[3][4] = {{y0, u, y1, v}, {u, y0, v, y1}, {y0, v, y1, u}};
                    const int which = name == "YUY2" ? 0 : name == "UYVY" ? 1 : 2;
                    s.insert(s.end(), pair[which], pair[which] + 4);
                }
        }
        ASSERT_EQ(m.blit(s.data(), w, h, &dest), 0) << m.name;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int expected[3];
                // The reference takes the chroma sample under each pixel through integer division,
                // as the layouts above were built, and the fixed-point result must be within 1 of
                // it.
                ReferenceYuv(Y(x, y), U(x / m.chromaW, y / m.chromaH), V(x / m.chromaW, y / m.chromaH),
                             expected);
                const unsigned char* p = dest.pixels + y * dest.pitch + x * 4;
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(p[c], expected[c], 1) << m.name << " at " << x << "," << y << " channel " << c;
                }
                // The conversion always writes opaque alpha.
                EXPECT_EQ(p[3], 255);
            }
        }
    }
    BaseImage small;
    ASSERT_EQ(CreateArgb8Image(4, 4, &small), 0);
    unsigned char frame[64] = {};
    // An 8 x 4 frame into a 4 x 4 destination is refused with -1 rather than clipped.
    EXPECT_EQ(YuvToBgraBlitYV12(frame, 8, 4, &small), -1) << "destination of another size";
    ReleaseBaseImage(&small);
    ReleaseBaseImage(&dest);
}

TEST_F(BaseImageTest, LayerStartsAndEndsOnce) {
    // The layer state is global. The test ends the layer if it is running, checks that a second
    // end and a second start each fail, and then restores the state it found for later tests.
    const int started = IsBaseImageLayerStarted();
    if (started) {
        ASSERT_EQ(EndBaseImages(), 0);
    }
    EXPECT_EQ(EndBaseImages(), -1);
    EXPECT_EQ(InitBaseImages(), 0);
    EXPECT_EQ(InitBaseImages(), -1);
    EXPECT_EQ(EndBaseImages(), 0);
    if (started) InitBaseImages();
}
