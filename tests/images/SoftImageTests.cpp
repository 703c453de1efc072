// Soft images: handles over decoded files, the alpha each format family reports, stale and
// foreign handles, failed loads, and releasing everything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "Kelvra.h"
#include "KvHandle.h"
#include "KvMemory.h"
#include "KvSoftImage.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvImageTest;

namespace {

// Each test starts the log afresh, notes the tracked-block count before opening the soft-image
// kind, and on teardown closes the kind and demands the count be back, so an image a test forgets
// to free shows up as a leak.
class SoftImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        live = AllocLiveCount();
        ASSERT_EQ(InitSoftImages(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(EndSoftImages(), 0);
        EXPECT_EQ(AllocLiveCount(), live) << "tracked blocks leaked";
    }
    // Reads the soft-image handle table's live count directly, so tests can see how many handles
    // exist without going through the public calls.
    int Live() { return GetHandleTable(KindSoftImage)->liveCount; }
    int live = 0;
};

}  // namespace

// A second InitSoftImages or EndSoftImages fails with -1; the last line reopens the kind so
// TearDown's EndSoftImages still returns 0.
TEST_F(SoftImageTest, KindOpensOnceAndClosesOnce) {
    EXPECT_EQ(InitSoftImages(), -1);
    EXPECT_EQ(EndSoftImages(), 0);
    EXPECT_EQ(EndSoftImages(), -1);
    EXPECT_EQ(InitSoftImages(), 0);
}

TEST_F(SoftImageTest, ReadsPixelsInsideTheImageOnly) {
    const int h = LoadSoftImageFile(DataPath("rgba.png").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(HandleKindOf(h), KindSoftImage);
    int r, g, b, a;
    // Going by these bounds the image is 70 by 46: x 70 and y 46 are out, and (69, 45) is the last
    // pixel read.
    EXPECT_EQ(ReadSoftImagePixel(h, 70, 0, &r, &g, &b, &a), -1);
    EXPECT_EQ(ReadSoftImagePixel(h, 0, 46, &r, &g, &b, &a), -1);
    EXPECT_EQ(ReadSoftImagePixel(h, -1, 0, &r, &g, &b, &a), -1);
    EXPECT_EQ(ReadSoftImagePixel(h, 69, 45, &r, &g, &b, &a), 0);
    // All four outputs may be null; the read still succeeds and writes nothing.
    EXPECT_EQ(ReadSoftImagePixel(h, 69, 45, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(FreeSoftImage(h), 0);
}

// Alpha per format family: stored alpha; palette entries (0); untouched for 8-bit colour without
// alpha; 0 for narrower colour without alpha.  Only alpha is asked for.
TEST_F(SoftImageTest, AlphaPerFormatFamily) {
    // A 16-bit true-colour TGA (X1R5G5B5), 1 x 1, top-down.
    const std::vector<unsigned char> tga16 = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 16, 0x20,
                                              0xFF, 0x7F};
    // Written to the working directory, so its case below names it without DataPath.
    WriteBytes("x555.tga", tga16);
    const std::vector<unsigned char> rgba = ReadBytes(DataPath("rgba.png.rgba"));
    ASSERT_FALSE(rgba.empty());
    struct Case {
        std::string path;
        int x;
        // Any other value is compared exactly.
        int expected;  // -2: the stored alpha of the reference at (x, 0)
    } cases[] = {
        {DataPath("rgba.png"), 35, -2},       {DataPath("bmp8.bmp"), 3, 0},
        {DataPath("grey.jpg"), 3, 0},         {DataPath("palette.png"), 3, 0},
        {DataPath("baseline.jpg"), 3, 77},    {DataPath("tga24.tga"), 3, 77},
        {DataPath("suite/ftbbn0g04.png"), 3, 77},  {"x555.tga", 0, 0},
        {DataPath("dxt5.dds"), 60, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int h = LoadSoftImageFile(c.path.c_str());
        ASSERT_GE(h, 0);
        // Seeded with 77 so the cases expecting 77 prove the call left alpha unwritten.
        int a = 77;
        ASSERT_EQ(ReadSoftImagePixel(h, c.x, 0, nullptr, nullptr, nullptr, &a), 0);
        if (c.expected == -2) {
            // Index is x * 4 + 3, e.g. x 35 gives byte 143; the tolerance of 8 allows for the
            // DDS's block compression.
            EXPECT_NEAR(a, rgba[static_cast<size_t>(c.x) * 4 + 3], 8);
        } else {
            EXPECT_EQ(a, c.expected);
        }
        EXPECT_EQ(FreeSoftImage(h), 0);
    }
}

TEST_F(SoftImageTest, StaleForeignAndFailedHandles) {
    const int h = LoadSoftImageFile(DataPath("tga24.tga").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(FreeSoftImage(h), 0);
    EXPECT_EQ(FreeSoftImage(h), -1);
    int r;
    EXPECT_EQ(ReadSoftImagePixel(h, 0, 0, &r, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(FreeSoftImage(-1), -1);
    // Keeps the handle's other bits but sets the graphic kind, so the kind check rejects it.
    EXPECT_EQ(FreeSoftImage((h & ~kHandleKindMask) | (KindGraphic << kHandleKindShift)), -1);
    EXPECT_EQ(ReadSoftImagePixel(0x7FFFFFFF, 0, 0, &r, nullptr, nullptr, nullptr), -1);

    // A failed load leaves no handle behind and says so in the log.
    WriteBytes("junk.png", std::vector<unsigned char>(64, 0x42));
    // Two failed loads, unreadable bytes and a missing file, must leave this count unchanged.
    const int before = Live();
    EXPECT_EQ(LoadSoftImageFile("junk.png"), -1);
    EXPECT_EQ(LoadSoftImageFile("no such file.png"), -1);
    EXPECT_EQ(Live(), before);
    EXPECT_TRUE(KvTest::LogContains("画像ファイル junk.png の読み込みに失敗しました"));
}

TEST_F(SoftImageTest, FreeAllReleasesEveryImage) {
    int handles[3];
    for (int& h : handles) {
        h = LoadSoftImageFile(DataPath("bmp24.bmp").c_str());
        ASSERT_GE(h, 0);
    }
    // Three loads of the same file give three separate handles.
    EXPECT_EQ(Live(), 3);
    EXPECT_EQ(FreeAllSoftImages(), 0);
    EXPECT_EQ(Live(), 0);
    // After FreeAllSoftImages every old handle is stale.
    for (int h : handles) EXPECT_EQ(FreeSoftImage(h), -1);
}
