// The image decoders: ImageMagick's variants of every format and PngSuite against the pixels a
// reference decoder reads, broken and truncated files, the edge cases of each decoder, the chain
// and the companion alpha images.

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "KvImageFile.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvImageTest;

namespace {

struct Entry {
    std::string name;
    int width, height, tolerance, alpha;
};

std::vector<Entry> Manifest() {
    std::vector<Entry> entries;
    const std::vector<unsigned char> bytes = ReadBytes(DataPath("manifest.txt"));
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    Entry e;
    while (in >> e.name >> e.width >> e.height >> e.tolerance >> e.alpha) entries.push_back(e);
    return entries;
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        live = AllocLiveCount();
    }
    void TearDown() override { EXPECT_EQ(AllocLiveCount(), live) << "tracked blocks leaked"; }
    int live = 0;
};

// Little-endian builders for hand-made files.
struct Bytes {
    std::vector<unsigned char> v;
    Bytes& u8(int x) {
        v.push_back(static_cast<unsigned char>(x));
        return *this;
    }
    Bytes& u16(int x) { return u8(x & 0xFF).u8((x >> 8) & 0xFF); }
    Bytes& u32(uint32_t x) { return u16(static_cast<int>(x & 0xFFFF)).u16(static_cast<int>(x >> 16)); }
    Bytes& text(const char* s) {
        while (*s) u8(*s++);
        return *this;
    }
    Bytes& fill(size_t n, int x) {
        v.insert(v.end(), n, static_cast<unsigned char>(x));
        return *this;
    }
};

// BMP with a 40-byte info header; colours (BGRA quads) follow the header, then the pixel data.
std::vector<unsigned char> Bmp(int width, int height, int bits, int compression,
                               const std::vector<uint32_t>& colours,
                               const std::vector<unsigned char>& data) {
    Bytes b;
    const uint32_t offset = 54 + static_cast<uint32_t>(colours.size()) * 4;
    b.text("BM").u32(offset + static_cast<uint32_t>(data.size())).u32(0).u32(offset);
    b.u32(40).u32(static_cast<uint32_t>(width)).u32(static_cast<uint32_t>(height)).u16(1).u16(bits);
    b.u32(static_cast<uint32_t>(compression)).u32(static_cast<uint32_t>(data.size())).u32(0).u32(0);
    b.u32(static_cast<uint32_t>(colours.size())).u32(0);
    for (uint32_t c : colours) b.u32(c);
    b.v.insert(b.v.end(), data.begin(), data.end());
    return b.v;
}

// TGA header; pixels follow.
Bytes TgaHeader(int type, int width, int height, int depth, int descriptor, int mapLength = 0,
                int mapBits = 0, int mapFirst = 0) {
    Bytes b;
    b.u8(0).u8(mapLength > 0 ? 1 : 0).u8(type).u16(mapFirst).u16(mapLength).u8(mapBits);
    b.u16(0).u16(0).u16(width).u16(height).u8(depth).u8(descriptor);
    return b;
}

// DDS header (124 bytes after the magic) for uncompressed or fourCC data.
Bytes DdsHeader(int width, int height, uint32_t pfFlags, uint32_t fourCC, int bits, uint32_t r,
                uint32_t g, uint32_t b, uint32_t a, int mips, uint32_t caps2) {
    Bytes h;
    const uint32_t flags = 0x1007 | (mips > 0 ? 0x20000 : 0);
    h.text("DDS ").u32(124).u32(flags).u32(static_cast<uint32_t>(height)).u32(static_cast<uint32_t>(width));
    h.u32(0).u32(0).u32(static_cast<uint32_t>(mips)).fill(44, 0);
    h.u32(32).u32(pfFlags).u32(fourCC).u32(static_cast<uint32_t>(bits)).u32(r).u32(g).u32(b).u32(a);
    h.u32(0x1000 | (mips > 0 ? 0x400008 : 0) | (caps2 != 0 ? 0x8 : 0)).u32(caps2).fill(12, 0);
    return h;
}

std::vector<unsigned char> Cut(std::vector<unsigned char> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

}  // namespace

// Every variant ImageMagick writes for the decoders reads back as ImageMagick reads it.
TEST_F(DecoderTest, ImageMagickVariantsMatchTheirReference) {
    const std::vector<Entry> entries = Manifest();
    ASSERT_GT(entries.size(), 30u) << "no test data in " << KV_IMAGE_DATA;
    int checked = 0;
    for (const Entry& e : entries) {
        if (e.name.compare(0, 6, "suite/") == 0) continue;
        SCOPED_TRACE(e.name);
        BaseImage image;
        ASSERT_EQ(DecodeMemory(ReadBytes(DataPath(e.name)), &image), 0);
        EXPECT_EQ(image.width, e.width);
        EXPECT_EQ(image.height, e.height);
        if (e.alpha == 2) {
            EXPECT_TRUE(HasAlphaChannel(&image.format));
        }
        EXPECT_EQ(CompareWithReference(&image, ReadBytes(DataPath(e.name + ".rgba")), e.tolerance,
                                       e.alpha != 0),
                  "");
        ReleaseBaseImage(&image);
        ++checked;
    }
    EXPECT_GT(checked, 30);
}

// PngSuite (libpng's copy, valid files only) against ImageMagick's reading of each file.
TEST_F(DecoderTest, PngSuiteMatchesTheReferenceDecoder) {
    int checked = 0;
    for (const Entry& e : Manifest()) {
        if (e.name.compare(0, 6, "suite/") != 0) continue;
        SCOPED_TRACE(e.name);
        BaseImage image;
        ASSERT_EQ(DecodeMemory(ReadBytes(DataPath(e.name)), &image), 0);
        EXPECT_EQ(CompareWithReference(&image, ReadBytes(DataPath(e.name + ".rgba")), e.tolerance,
                                       HasAlphaChannel(&image.format) != 0),
                  "");
        ReleaseBaseImage(&image);
        ++checked;
    }
    EXPECT_GE(checked, 50);
}

TEST_F(DecoderTest, DecodedFormatsPerFamily) {
    struct Case {
        const char* name;
        int bytesPerPixel;
        bool palette;
        bool alpha;
    } cases[] = {
        {"bmp8.bmp", 1, true, false},          {"bmp24.bmp", 3, false, false},
        {"bmp32.bmp", 4, false, true},         {"bmp16r565.bmp", 3, false, false},
        {"tga24.tga", 3, false, false},        {"tgagrey.tga", 1, true, false},
        {"tgamap.tga", 3, false, false},       {"grey.jpg", 1, true, false},
        {"baseline.jpg", 3, false, false},     {"palette.png", 1, true, false},
        {"rgba.png", 4, false, true},          {"dds24.dds", 3, false, false},
        // A grey PNG with a transparency chunk: 16 bits, grey in the low byte, no alpha.
        {"suite/ftbbn0g04.png", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BaseImage image;
        ASSERT_EQ(DecodeMemory(ReadBytes(DataPath(c.name)), &image), 0);
        EXPECT_EQ(image.format.bytesPerPixel, c.bytesPerPixel);
        EXPECT_EQ(IsPaletteFormat(&image.format) != 0, c.palette);
        EXPECT_EQ(HasAlphaChannel(&image.format) != 0, c.alpha);
        if (c.palette) {
            int a = 99;
            ReadBaseImagePixel(&image, 0, 0, nullptr, nullptr, nullptr, &a);
            EXPECT_EQ(a, 0) << "palette entries read back with alpha 0";
        }
        if (c.bytesPerPixel == 2) {
            EXPECT_EQ(image.format.redMask, 0x00FFu);
            EXPECT_EQ(image.format.xMask, 0xFF00u);
            int a = 99;
            ReadBaseImagePixel(&image, 0, 0, nullptr, nullptr, nullptr, &a);
            EXPECT_EQ(a, 99) << "alpha left alone";
        }
        ReleaseBaseImage(&image);
    }
}

TEST_F(DecoderTest, DdsMipChainsFollowTheFileLayout) {
    struct Case {
        const char* name;
        int mipCount;
        int lastWidth, lastHeight;
    } cases[] = {{"dxt5mips.dds", 5, 1, 1}, {"dds24mips.dds", 4, 8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes = ReadBytes(DataPath(c.name));
        BaseImage image;
        ASSERT_EQ(DecodeMemory(bytes, &image), 0);
        EXPECT_EQ(image.mipCount, c.mipCount);
        BaseImageLevel last;
        ASSERT_EQ(GetBaseImageLevel(&image, 0, c.mipCount - 1, &last), 0);
        EXPECT_EQ(last.width, c.lastWidth);
        EXPECT_EQ(last.height, c.lastHeight);
        // The last level ends exactly where the file does.
        EXPECT_EQ(static_cast<size_t>(last.pixels - image.pixels + last.bytes), bytes.size() - 128);
        ReleaseBaseImage(&image);
    }
}

TEST_F(DecoderTest, BrokenPngsFailWithALogLine) {
    const std::vector<unsigned char> good = ReadBytes(DataPath("suite/basn6a08.png"));
    ASSERT_GT(good.size(), 100u);
    // Chunk offsets: signature 8, IHDR at 8 (25 bytes), then the rest.
    auto findChunk = [&good](const char* type) {
        for (size_t i = 8; i + 8 <= good.size();) {
            const uint32_t length = (good[i] << 24) | (good[i + 1] << 16) | (good[i + 2] << 8) | good[i + 3];
            if (memcmp(&good[i + 4], type, 4) == 0) return i;
            i += 12 + length;
        }
        return good.size();
    };
    const size_t idat = findChunk("IDAT");
    const size_t iend = findChunk("IEND");
    ASSERT_LT(idat, good.size());
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases;
    std::vector<unsigned char> b = good;
    b[8 + 8 + 13] ^= 0x55;  // IHDR's CRC
    cases.push_back({"bad IHDR CRC", b});
    b = good;
    b[iend - 1] ^= 0x55;  // the last IDAT's CRC
    cases.push_back({"bad IDAT CRC", b});
    b = good;
    b[idat] = 0x7F;  // IDAT length far beyond the file
    cases.push_back({"bad chunk length", b});
    b = good;
    b.erase(b.begin() + static_cast<long>(idat), b.begin() + static_cast<long>(iend));
    cases.push_back({"missing IDAT", b});
    cases.push_back({"cut after the signature", Cut(good, 8)});
    cases.push_back({"cut inside IHDR", Cut(good, 20)});
    cases.push_back({"cut inside IDAT", Cut(good, idat + 40)});
    cases.push_back({"cut before IEND", Cut(good, iend)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvTest::StartLogHere();
        BaseImage image;
        EXPECT_EQ(DecodeMemory(c.bytes, &image), -1);
        EXPECT_EQ(image.pixels, nullptr);
        EXPECT_TRUE(KvTest::LogContains("libpng エラー")) << KvTest::ReadLogBytes();
    }
}

// Cut files of every format: -1, except where the format loads what was there (a JPEG cut in its
// scan, run-length BMP data).
TEST_F(DecoderTest, TruncatedFilesOfEveryFormat) {
    struct Case {
        const char* name;
        double keep;  // fraction of the file kept
        int result;
    } cases[] = {
        {"bmp24.bmp", 0.5, -1},     {"bmp4.bmp", 0.9, -1},      {"bmp1.bmp", 0.7, -1},
        {"bmp16r565.bmp", 0.99, -1}, {"bmp8rle.bmp", 0.5, 0},   {"bmp8.bmp", 0.1, -1},
        {"tga24.tga", 0.5, -1},     {"tga24rle.tga", 0.5, -1},  {"tgamap.tga", 0.2, -1},
        {"tgamaprle.tga", 0.9, -1}, {"dxt1.dds", 0.9, -1},      {"dds32.dds", 0.5, -1},
        {"dxt5.dds", 0.03, -1},     {"palette.png", 0.5, -1},   {"rgba.png", 0.99, -1},
        {"baseline.jpg", 0.5, 0},   {"progressive.jpg", 0.6, 0}, {"baseline.jpg", 0.05, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(c.keep));
        KvTest::StartLogHere();
        const std::vector<unsigned char> bytes = ReadBytes(DataPath(c.name));
        BaseImage image;
        const int r = DecodeMemory(Cut(bytes, static_cast<size_t>(bytes.size() * c.keep)), &image);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            // Whatever was loaded can be read whole.
            BaseImage whole;
            ASSERT_EQ(CreateArgb8Image(image.width, image.height, &whole), 0);
            EXPECT_EQ(BlitWholeBaseImage(0, 0, &image, &whole), 0);
            ReleaseBaseImage(&whole);
        }
        if (std::string(c.name).find(".jpg") != std::string::npos && r == 0) {
            EXPECT_TRUE(KvTest::LogContains("libjpeg")) << "the premature end is reported";
        }
        ReleaseBaseImage(&image);
    }
}

TEST_F(DecoderTest, BmpRowsPalettesAndRunLengths) {
    // 8-bit bottom-up, 2 x 2: the file's first row is the picture's bottom row.  The palette's
    // reserved bytes are not alpha.
    const std::vector<uint32_t> colours = {0x7F000000, 0xFFFF0000, 0x0000FF00, 0x000000FF};
    BaseImage image;
    ASSERT_EQ(DecodeMemory(Bmp(2, 2, 8, 0, colours, {1, 2, 0, 0, 3, 0, 0, 0}), &image), 0);
    Rgba p = PixelOf(&image, 0, 0);
    EXPECT_EQ(p.b, 255);
    EXPECT_EQ(PixelOf(&image, 1, 0).a, 0) << "entry 0's reserved byte 0x7F is not alpha";
    p = PixelOf(&image, 1, 1);
    EXPECT_EQ(p.g, 255);
    ReleaseBaseImage(&image);

    // The same stored top-down (negative height).
    ASSERT_EQ(DecodeMemory(Bmp(2, -2, 8, 0, colours, {1, 2, 0, 0, 3, 0, 0, 0}), &image), 0);
    EXPECT_EQ(PixelOf(&image, 0, 0).r, 255);
    ReleaseBaseImage(&image);

    // RLE4, 5 x 3 (bottom-up): a run alternating nibbles, a literal of 3 (padded to an even
    // offset), end of row, a move of (1, 1), a run, end of image.
    const std::vector<unsigned char> rle4 = {
        5, 0x12,              // row 0: 1 2 1 2 1
        0, 0,                 // next row
        0, 3, 0x34, 0x50,     // row 1: 3 4 5 (literal of three nibbles, two bytes)
        0, 0,                 // next row (row 2)
        0, 2, 1, 0,           // move right by 1
        2, 0x77,              // row 2: _ 7 7
        0, 1,
    };
    std::vector<uint32_t> sixteen(16);
    for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<uint32_t>(i * 16);  // blue = index x 16
    ASSERT_EQ(DecodeMemory(Bmp(5, 3, 4, 2, sixteen, rle4), &image), 0);
    const int expected[3][5] = {{0, 7, 7, 0, 0}, {3, 4, 5, 0, 0}, {1, 2, 1, 2, 1}};
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(PixelOf(&image, x, y).b, expected[y][x] * 16) << x << "," << y;
    }
    ReleaseBaseImage(&image);

    // RLE8 codes that leave the image are cut at its edge.
    const std::vector<unsigned char> wild = {200, 1, 0, 2, 255, 255, 9, 2, 0, 7, 1, 2, 3, 4, 5, 6, 7};
    std::vector<uint32_t> grey(256);
    ASSERT_EQ(DecodeMemory(Bmp(3, 2, 8, 1, grey, wild), &image), 0);
    EXPECT_EQ(image.width, 3);
    ReleaseBaseImage(&image);

    // 16 bits without bit fields are 5-5-5; 2 x 1, bottom-up, rows padded to 4 bytes.
    ASSERT_EQ(DecodeMemory(Bmp(2, 1, 16, 0, {}, {0x00, 0x7C, 0xFF, 0x03}), &image), 0);
    p = PixelOf(&image, 0, 0);
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    p = PixelOf(&image, 1, 0);
    EXPECT_EQ(p.g, 255);
    EXPECT_EQ(p.b, 255);
    ReleaseBaseImage(&image);
}

TEST_F(DecoderTest, TgaOrientationSizeLimitAndRunLengthEnd) {
    // 1 x 2 true colour: descriptor 0x20 keeps the stored order, 0x00 flips it.
    for (int descriptor : {0x20, 0x00}) {
        Bytes b = TgaHeader(2, 1, 2, 24, descriptor);
        b.u8(0).u8(0).u8(255).u8(255).u8(0).u8(0);  // red, then blue
        BaseImage image;
        ASSERT_EQ(DecodeMemory(b.v, &image), 0);
        EXPECT_EQ(PixelOf(&image, 0, 0).r, descriptor == 0x20 ? 255 : 0) << descriptor;
        ReleaseBaseImage(&image);
    }
    // Right to left (bit 4), top-down.
    Bytes rtl = TgaHeader(2, 2, 1, 24, 0x30);
    rtl.u8(0).u8(0).u8(255).u8(255).u8(0).u8(0);
    BaseImage image;
    ASSERT_EQ(DecodeMemory(rtl.v, &image), 0);
    EXPECT_EQ(PixelOf(&image, 0, 0).b, 255);
    ReleaseBaseImage(&image);

    Bytes wide = TgaHeader(2, 8193, 1, 24, 0x20);
    wide.fill(8193 * 3, 0);
    EXPECT_EQ(DecodeMemory(wide.v, &image), -1);

    // Run-length data that fills the file to its last byte (no footer) decodes completely.
    Bytes rle = TgaHeader(10, 3, 1, 24, 0x20);
    rle.u8(0x81).u8(1).u8(2).u8(3).u8(0x00).u8(9).u8(8).u8(7);
    ASSERT_EQ(DecodeMemory(rle.v, &image), 0);
    EXPECT_EQ(PixelOf(&image, 2, 0).r, 7);
    ReleaseBaseImage(&image);
    // With a footer the data ends before it.
    rle.u32(0).u32(0).text("TRUEVISION-XFILE").u8('.').u8(0);
    ASSERT_EQ(DecodeMemory(rle.v, &image), 0);
    EXPECT_EQ(PixelOf(&image, 2, 0).r, 7);
    ReleaseBaseImage(&image);

    // A colour map running past entry 255 is cut; indices read their entries.
    Bytes mapped = TgaHeader(1, 2, 1, 8, 0x20, 3, 24, 254);
    mapped.u8(10).u8(20).u8(30).u8(40).u8(50).u8(60).u8(70).u8(80).u8(90);
    mapped.u8(254).u8(255);
    ASSERT_EQ(DecodeMemory(mapped.v, &image), 0);
    EXPECT_EQ(PixelOf(&image, 0, 0).r, 30);
    EXPECT_EQ(PixelOf(&image, 1, 0).b, 40);
    ReleaseBaseImage(&image);
}

TEST_F(DecoderTest, RawBgraAtBothDepths) {
    Bytes eight;
    eight.text("BGRA").u32(0x08080808).u32(2).u32(1).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8);
    BaseImage image;
    ASSERT_EQ(DecodeMemory(eight.v, &image), 0);
    EXPECT_EQ(image.pitch, 8);
    Rgba p = PixelOf(&image, 1, 0);
    EXPECT_EQ(p.b, 5);
    EXPECT_EQ(p.a, 8);
    ReleaseBaseImage(&image);

    // 16 bits per channel keep each channel's high byte.
    Bytes sixteen;
    sixteen.text("BGRA").u32(0x10101010).u32(1).u32(1).u16(0x1234).u16(0x5678).u16(0x9ABC).u16(0xDEF0);
    ASSERT_EQ(DecodeMemory(sixteen.v, &image), 0);
    p = PixelOf(&image, 0, 0);
    EXPECT_EQ(p.b, 0x12);
    EXPECT_EQ(p.g, 0x56);
    EXPECT_EQ(p.r, 0x9A);
    EXPECT_EQ(p.a, 0xDE);
    ReleaseBaseImage(&image);

    Bytes odd;
    odd.text("BGRA").u32(0x08081010).u32(1).u32(1).u32(0);
    EXPECT_EQ(DecodeMemory(odd.v, &image), -1);
    Bytes huge;
    huge.text("BGRA").u32(0x08080808).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0);
    EXPECT_EQ(DecodeMemory(huge.v, &image), -1) << "sizes pass checked arithmetic";
}

TEST_F(DecoderTest, DdsCubeMapsTableFormatsAndLongHeaders) {
    // A cube map of 2 x 2 X8R8G8B8 faces with two levels each; face f, level l holds 0x10f+l.
    Bytes cube = DdsHeader(2, 2, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 2, 0x200 | 0xFC00);
    for (int f = 0; f < 6; ++f) {
        for (int i = 0; i < 4; ++i) cube.u32(static_cast<uint32_t>(0x100 + f * 16));
        cube.u32(static_cast<uint32_t>(0x101 + f * 16));
    }
    BaseImage image;
    ASSERT_EQ(DecodeMemory(cube.v, &image), 0);
    EXPECT_EQ(image.cubeFaces, 6);
    EXPECT_EQ(image.mipCount, 2);
    for (int f = 0; f < 6; ++f) {
        for (int l = 0; l < 2; ++l) {
            BaseImageLevel level;
            ASSERT_EQ(GetBaseImageLevel(&image, f, l, &level), 0);
            uint32_t v;
            memcpy(&v, level.pixels, 4);
            EXPECT_EQ(v, static_cast<uint32_t>(0x100 + f * 16 + l)) << "face " << f << " level " << l;
        }
    }
    ReleaseBaseImage(&image);

    // FOURCC alone with a Direct3D format number: 21 is A8R8G8B8.
    Bytes table = DdsHeader(1, 1, 4, 21, 0, 0, 0, 0, 0, 0, 0);
    table.u32(0x80112233);
    ASSERT_EQ(DecodeMemory(table.v, &image), 0);
    Rgba p = PixelOf(&image, 0, 0);
    EXPECT_EQ(p.r, 0x11);
    EXPECT_EQ(p.a, 0x80);
    ReleaseBaseImage(&image);

    // A header that says it is longer: its extra bytes are skipped, not taken as pixels.
    Bytes longer = DdsHeader(1, 1, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0);
    longer.v[4] = 128;
    longer.u32(0xDEADBEEF).u32(0xFF445566);
    ASSERT_EQ(DecodeMemory(longer.v, &image), 0);
    EXPECT_EQ(PixelOf(&image, 0, 0).r, 0x44);
    ReleaseBaseImage(&image);

    Bytes unknown = DdsHeader(1, 1, 4, 0x30315844 /* "DX10" */, 0, 0, 0, 0, 0, 0, 0);
    unknown.fill(64, 0);
    EXPECT_EQ(DecodeMemory(unknown.v, &image), -1);
}

namespace {

// A memory reader that records where each read starts.
std::vector<int64_t> g_ReadStarts;
size_t RecordingRead(void* destination, size_t blockSize, size_t blockCount, uintptr_t data) {
    g_ReadStarts.push_back(MemoryStreamOps.Tell(data));
    return MemoryStreamOps.Read(destination, blockSize, blockCount, data);
}

}  // namespace

TEST_F(DecoderTest, TheChainTriesEveryDecoderFromTheStart) {
    ImageLoadParams params;
    MakeImageLoadParams(&params);
    params.memoryOps.Read = RecordingRead;
    std::vector<unsigned char> junk(100, 0x01);
    g_ReadStarts.clear();
    BaseImage image;
    EXPECT_EQ(LoadBaseImage(&params, nullptr, junk.data(), junk.size(), 1, &image), -1);
    int fromStart = 0;
    for (int64_t at : g_ReadStarts) fromStart += at == 0 ? 1 : 0;
    EXPECT_EQ(fromStart, 6) << "each of the six decoders reads from position 0";

    // A first byte of 0xFF that is no JPEG goes on to the other decoders: here a TGA whose
    // image ID is 255 bytes long.
    Bytes tga = TgaHeader(2, 1, 1, 24, 0x20);
    tga.v[0] = 0xFF;
    tga.fill(255, 0).u8(1).u8(2).u8(3);
    ASSERT_EQ(DecodeMemory(tga.v, &image), 0);
    EXPECT_EQ(PixelOf(&image, 0, 0).r, 3);
    EXPECT_TRUE(KvTest::LogContains("libjpeg")) << "the JPEG decoder refused it";
    ReleaseBaseImage(&image);
}

TEST_F(DecoderTest, AlphaFileNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"chara.png", "chara_a.png"},
        {"chara", "chara_a"},
        {"dir.v2\\chara", "dir.v2\\chara_a"},
        {"a.b.c", "a.b_a.c"},
        // "表" and "ソ" end in 0x5C ('\\'), which is no separator inside them.
        {"a.表", "a_a.表"},
        {"ソ\\x.bmp", "ソ\\x_a.bmp"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_EQ(MakeAlphaFileName(out, sizeof(out), c.in), 0);
        EXPECT_STREQ(out, c.out);
    }
    char tiny[8];
    EXPECT_EQ(MakeAlphaFileName(tiny, sizeof(tiny), "long.png"), -1) << "does not fit";
}

TEST_F(DecoderTest, ColourImagesWithAlphaImages) {
    ImageLoadParams params;
    MakeImageLoadParams(&params);
    const std::vector<unsigned char> colour = ReadBytes(DataPath("tga24.tga"));
    const std::vector<unsigned char> alpha = ReadBytes(DataPath("grey.png"));
    BaseImage image, alphaImage;
    EXPECT_EQ(LoadBaseImageWithAlpha(&params, nullptr, colour.data(), colour.size(), 1, alpha.data(),
                                     alpha.size(), 1, &image, &alphaImage), 0);
    EXPECT_EQ(alphaImage.width, 70);
    ReleaseBaseImage(&image);
    ReleaseBaseImage(&alphaImage);
    const unsigned char junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(LoadBaseImageWithAlpha(&params, nullptr, colour.data(), colour.size(), 1, junk, 4, 1,
                                     &image, &alphaImage), 1);
    EXPECT_EQ(alphaImage.pixels, nullptr);
    ReleaseBaseImage(&image);
    EXPECT_EQ(LoadBaseImageWithAlpha(&params, nullptr, colour.data(), colour.size(), 1, nullptr, 0, 7,
                                     &image, &alphaImage), 1);
    ReleaseBaseImage(&image);
    EXPECT_EQ(LoadBaseImageWithAlpha(&params, nullptr, junk, 4, 1, alpha.data(), alpha.size(), 1,
                                     &image, &alphaImage), -1);

    // From files: the alpha file is found by its "_a" name.
    WriteBytes("chara.tga", colour);
    WriteBytes("chara_a.tga", alpha);  // the name keeps the extension; the content decides
    WriteBytes("lone.tga", colour);
    EXPECT_EQ(LoadBaseImageWithAlpha(&params, "chara.tga", nullptr, 0, 0, nullptr, 0, 0, &image,
                                     &alphaImage), 0);
    EXPECT_TRUE(IsPaletteFormat(&alphaImage.format));
    ReleaseBaseImage(&image);
    ReleaseBaseImage(&alphaImage);
    EXPECT_EQ(LoadBaseImageWithAlpha(&params, "lone.tga", nullptr, 0, 0, nullptr, 0, 0, &image,
                                     &alphaImage), 1);
    ReleaseBaseImage(&image);
    EXPECT_EQ(LoadBaseImageFile("missing.png", &image), -1);
}
