// Software images: formats, pitches, views sharing one body, fills, copies, uploads and the
// product table.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "KvMemImg.h"
#include "KvMemory.h"
#include "TestSupport.h"

using namespace Kelvra;

namespace {

// Counts the tracked allocations before and after each test, so every image, view and base image a
// test makes must be released by its end.
class MemImgTest : public ::testing::Test {
protected:
    void SetUp() override { live = AllocLiveCount(); }
    void TearDown() override { EXPECT_EQ(AllocLiveCount(), live) << "tracked blocks leaked"; }
    int live = 0;
};

// Steps through rows by the body's pitch rather than the width, so it also reads views correctly;
// memcpy avoids unaligned loads.
uint32_t Pixel32(const MEMIMG& m, int x, int y) {
    uint32_t v;
    memcpy(&v, m.pixels + y * m.body->pitch + x * 4, 4);
    return v;
}

uint16_t Pixel16(const MEMIMG& m, int x, int y) {
    uint16_t v;
    memcpy(&v, m.pixels + y * m.body->pitch + x * 2, 2);
    return v;
}

}  // namespace

// Type 0 is 5-6-5 in 16 bits, or 32 bits with alpha in bits 16-23; type 1 is 32-bit XRGB or ARGB;
// palette mode gives 8 bits for either type.
TEST_F(MemImgTest, FormatsOfEachPixelTypeAndMode) {
    struct Case {
        int type, alpha, palette, bits;
        uint32_t red, alphaMask, xMask;
    } cases[] = {
        {0, 0, 0, 16, 0xF800, 0, 0},          {0, 1, 0, 32, 0xF800, 0x00FF0000, 0xFF000000},
        {0, 0, 1, 8, 0xF800, 0, 0},           {1, 0, 0, 32, 0x00FF0000, 0, 0xFF000000},
        {1, 1, 0, 32, 0x00FF0000, 0xFF000000, 0}, {1, 0, 1, 8, 0x00FF0000, 0, 0},
    };
    for (const Case& c : cases) {
        const PixelFormat* f = GetMemImgFormat(c.type, c.alpha, c.palette);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bitsPerPixel, c.bits) << c.type << c.alpha << c.palette;
        EXPECT_EQ(f->redMask, c.red);
        EXPECT_EQ(f->alphaMask, c.alphaMask);
        EXPECT_EQ(f->xMask, c.xMask);
        // A second call must return the same pointer, so each format is built only once and then
        // reused.
        EXPECT_EQ(GetMemImgFormat(c.type, c.alpha, c.palette), f) << "built once";
    }
    EXPECT_EQ(GetMemImgFormat(2, 0, 0), nullptr);
}

TEST_F(MemImgTest, CreationPitchesAndRefusals) {
    struct Case {
        int type, palette, alpha, pitch, bytesPerPixel;
    } cases[] = {{0, 0, 1, 48, 4}, {1, 0, 0, 48, 4}, {1, 1, 0, 16, 1}, {0, 0, 0, 32, 2},
                 {1, 1, 1, 16, 1}};  // palette mode switches alpha off
    for (const Case& c : cases) {
        MEMIMG m = {};
        // A pitch of -1 is computed and rounded up to a multiple of 16: 10 pixels take 40 bytes
        // and get a pitch of 48, 20 bytes get 32, and 10 bytes get 16.
        ASSERT_EQ(CreateMemImg(&m, 10, 3, -1, 0, c.type, c.palette, c.alpha, nullptr), 0);
        EXPECT_EQ(m.body->pitch, c.pitch);
        EXPECT_EQ(m.body->format->bytesPerPixel, c.bytesPerPixel);
        EXPECT_EQ(m.body->alphaMode, c.palette ? 0 : c.alpha);
        EXPECT_EQ(IsMemImgValid(&m), 1);
        const MEMIMG before = m;
        // Creating into an image that is already valid fails and leaves every byte of it as it
        // was.
        EXPECT_EQ(CreateMemImg(&m, 5, 5, -1, 0, 0, 0, 0, nullptr), -1) << "already valid";
        EXPECT_EQ(memcmp(&before, &m, sizeof(m)), 0);
        ReleaseMemImg(&m);
        EXPECT_EQ(IsMemImgValid(&m), 0);
        ReleaseMemImg(&m);  // ignored
    }
    // External pixels are used as given and never freed here.
    unsigned char block[64];
    MEMIMG m = {};
    // A pitch of 32 over 2 rows uses exactly the 64-byte block.
    ASSERT_EQ(CreateMemImg(&m, 4, 2, 32, 0, 1, 0, 0, block), 0);
    EXPECT_EQ(m.pixels, block);
    EXPECT_EQ(m.body->externalPixels, 1);
    ReleaseMemImg(&m);
    // A zero width is refused, and the image stays invalid.
    EXPECT_EQ(CreateMemImg(&m, 0, 2, -1, 0, 1, 0, 0, nullptr), -1);
    EXPECT_EQ(IsMemImgValid(&m), 0);
}

// An explicit pitch must hold a whole row: a shorter one would let fills, copies and views run
// past the pixel block.  Refused with a line in the log; a pitch of exactly one row is accepted.
TEST_F(MemImgTest, APitchShorterThanARowIsRefused) {
    // Marks the log position so LogContains only sees lines written by this test.
    KvTest::StartLogHere();
    struct Case {
        int type, palette, alpha, row;  // row: bytes of 10 pixels
    } cases[] = {{1, 0, 0, 40}, {0, 0, 0, 20}, {0, 0, 1, 40}, {1, 1, 0, 10}};
    for (const Case& c : cases) {
        // The block holds exactly three rows, so a full fill at the accepted pitch reaches its
        // last byte; each case runs with internal pixels and with this external block.
        std::vector<unsigned char> block(static_cast<size_t>(c.row) * 3);
        for (void* pixels : {static_cast<void*>(nullptr), static_cast<void*>(block.data())}) {
            MEMIMG m = {};
            EXPECT_EQ(CreateMemImg(&m, 10, 3, c.row - 1, 0, c.type, c.palette, c.alpha, pixels), -1)
                << "type " << c.type << " palette " << c.palette << " alpha " << c.alpha;
            EXPECT_EQ(IsMemImgValid(&m), 0);
            ASSERT_EQ(CreateMemImg(&m, 10, 3, c.row, 0, c.type, c.palette, c.alpha, pixels), 0);
            EXPECT_EQ(FillMemImgRect(&m, nullptr, 0xFFFFFFFFu), 0);
            ReleaseMemImg(&m);
        }
    }
    // The expected line comes from the first case: a pitch of 39 against a 40-byte row.
    EXPECT_TRUE(KvTest::LogContains(
        "メモリイメージのピッチ 39 バイトは 1 ラインの 40 バイトより小さいため作成できません"))
        << KvTest::ReadLogBytes();
}

TEST_F(MemImgTest, ViewsShareTheBodyUntilTheLastRelease) {
    MEMIMG source = {}, view = {}, inner = {};
    ASSERT_EQ(CreateMemImg(&source, 10, 10, -1, 0, 1, 0, 0, nullptr), 0);
    ASSERT_EQ(source.body->pitch, 48);
    MakeMemImgView(&view, &source, 2, 3, 4, 5);
    ASSERT_EQ(IsMemImgValid(&view), 1);
    // 152 = 3 rows * 48 + 2 pixels * 4.
    EXPECT_EQ(view.pixels - source.pixels, 152);
    EXPECT_EQ(source.body->refCount, 2);
    MakeMemImgView(&inner, &view, 1, 1, 2, 2);
    EXPECT_EQ(inner.pixels - source.pixels, 152 + 48 + 4) << "a view of a view starts from its source";

    MEMIMG refused = {};
    MakeMemImgView(&refused, &source, 7, 0, 4, 1);  // x + width one past the edge
    EXPECT_EQ(IsMemImgValid(&refused), 0);
    // The count is source, view and inner; the refused view does not add a reference.
    EXPECT_EQ(source.body->refCount, 3);

    // The source goes first; the views' pixels stay usable.
    ReleaseMemImg(&source);
    // The body stays alive while the views hold it; inner (1,1) is view (2,2), which is inside the
    // filled view.
    FillMemImgRect(&view, nullptr, 0x11223344);
    EXPECT_EQ(Pixel32(inner, 1, 1), 0x11223344u);
    ReleaseMemImg(&inner);
    ReleaseMemImg(&view);
}

TEST_F(MemImgTest, FillsAreCutToTheImage) {
    MEMIMG m = {};
    ASSERT_EQ(CreateScreenMemImg(&m, 5, 3, 0), 0);
    FillMemImgRect(&m, nullptr, 0);
    // Right and bottom are exclusive, and the right edge is cut from 9 to 5, so only columns 3 and
    // 4 of row 1 change.
    const Rect pastRight = {3, 1, 9, 2};
    EXPECT_EQ(FillMemImgRect(&m, &pastRight, 0xABCD), 0);
    EXPECT_EQ(Pixel16(m, 2, 1), 0);
    EXPECT_EQ(Pixel16(m, 3, 1), 0xABCD);
    EXPECT_EQ(Pixel16(m, 4, 1), 0xABCD);
    EXPECT_EQ(Pixel16(m, 4, 2), 0);
    const Rect empty = {2, 2, 2, 3};
    EXPECT_EQ(FillMemImgRect(&m, &empty, 0xFFFF), 0);
    EXPECT_EQ(Pixel16(m, 2, 2), 0);
    ReleaseMemImg(&m);
    MEMIMG invalid = {};
    EXPECT_EQ(FillMemImgRect(&invalid, nullptr, 1), -1);
}

TEST_F(MemImgTest, CopiesAndUploadsConvertPixels) {
    MEMIMG screen = {}, graphic = {};
    ASSERT_EQ(CreateScreenMemImg(&screen, 4, 4, 1), 0);
    ASSERT_EQ(CreateMemImg(&graphic, 4, 4, -1, 0, 0, 0, 0, nullptr), 0);  // 5-6-5
    // PackPixelColor gives the screen's native red, and the copy converts it to 5-6-5 red, 0xF800.
    FillMemImgRect(&screen, nullptr, PackPixelColor(screen.body->format, 255, 0, 0, 0));
    const Rect r = {1, 1, 3, 3};
    EXPECT_EQ(CopyMemImgRect(&graphic, &screen, &r, 0, 0), 0);
    EXPECT_EQ(Pixel16(graphic, 1, 1), 0xF800);

    // Upload with the key: black pixels become transparent in an alpha image.
    BaseImage image;
    ASSERT_EQ(CreateXrgb8Image(2, 1, &image), 0);
    const uint32_t pixels[2] = {0xFF000000u, 0xFF102030u};
    memcpy(image.pixels, pixels, 8);
    MEMIMG alpha = {};
    ASSERT_EQ(CreateMemImg(&alpha, 2, 1, -1, 0, 1, 0, 1, nullptr), 0);
    // The last argument turns on the colour key: black becomes fully transparent, and other pixels
    // keep alpha 0xFF.
    EXPECT_GE(UploadBaseImageToMemImg(&image, nullptr, &alpha, 0, 0, 2, 1, 0, 0, 1), 0);
    EXPECT_EQ(Pixel32(alpha, 0, 0), 0x00000000u);
    EXPECT_EQ(Pixel32(alpha, 1, 0), 0xFF102030u);
    // An alpha image lends its red channel.
    BaseImage alphaImage;
    ASSERT_EQ(CreateXrgb8Image(2, 1, &alphaImage), 0);
    const uint32_t reds[2] = {0xFF400000u, 0xFF800000u};
    memcpy(alphaImage.pixels, reds, 8);
    // Each pixel's alpha is taken from the alpha image's red channel, so 0x80 becomes the alpha of
    // the second pixel.
    EXPECT_GE(UploadBaseImageToMemImg(&image, &alphaImage, &alpha, 0, 0, 2, 1, 0, 0, 1), 0);
    EXPECT_EQ(Pixel32(alpha, 1, 0), 0x80102030u);
    // A zero-width upload is refused with a negative result.
    EXPECT_LT(UploadBaseImageToMemImg(&image, nullptr, &alpha, 0, 0, 0, 1, 0, 0, 0), 0);
    ReleaseBaseImage(&image);
    ReleaseBaseImage(&alphaImage);
    ReleaseMemImg(&alpha);
    ReleaseMemImg(&screen);
    ReleaseMemImg(&graphic);
}

TEST_F(MemImgTest, ProductTable) {
    // The expected values match a * b / 255 rounded down: 128 * 128 / 255 = 64.25 gives 64, and
    // 254 / 255 gives 0.
    BuildProductTable();
    EXPECT_EQ(ProductTable[255][255], 255);
    EXPECT_EQ(ProductTable[128][255], 128);
    EXPECT_EQ(ProductTable[128][128], 64);
    EXPECT_EQ(ProductTable[254][1], 0);
    EXPECT_EQ(ProductTable[0][200], 0);
}
