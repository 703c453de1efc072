// The graphic filters on the real Direct3D 9 device of Wine: each filter's shader form and its
// software form run on the same picture and give the same pixels within a stated tolerance, on
// a plain graphic and on a drawable one; the start-up self-test allows drawing in place; a
// rebuilt device filters again.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "Kelvra.h"
#include "KvBaseImage.h"
#include "KvFilter.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

using namespace Kelvra;

namespace {

constexpr int kSize = 64;

// Colours, luminances and alphas all over their ranges, every pixel unlike its neighbours.
uint32_t SourcePixel(int x, int y) {
    const uint32_t r = static_cast<uint32_t>(x * 4 + y) & 0xFF;
    const uint32_t g = static_cast<uint32_t>(y * 4 + x * 3) & 0xFF;
    const uint32_t b = static_cast<uint32_t>((x ^ y) * 8 + x) & 0xFF;
    const uint32_t a = static_cast<uint32_t>((x + y * 5) * 3) & 0xFF;
    return (a << 24) | (r << 16) | (g << 8) | b;
}

int MakeGraphic(int width, int height, bool drawable, uint32_t (*pixel)(int, int)) {
    GraphicCreateParams p = *GraphicCreateDefaults();
    p.colourBits = 32;
    p.hasAlpha = 1;
    p.mipLevels = 1;
    p.drawable = drawable ? 1 : 0;
    p.drawableDepth = 0;
    p.transparentOn = 0;
    p.keepRestoreInfo = 0;
    const int handle = CreateBlankGraphic(&p, width, height, 0);
    if (handle == -1) return -1;
    BaseImage image;
    if (CreateArgb8Image(width, height, &image) != 0) return -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t c = pixel(x, y);
            memcpy(image.pixels + y * image.pitch + x * 4, &c, 4);
        }
    }
    const int r = UploadImageToGraphic(&image, nullptr, 0, 0, handle, 0);
    ReleaseBaseImage(&image);
    return r == 0 ? handle : -1;
}

std::vector<uint32_t> ReadBack(int graphic) {
    BaseImage image;
    std::vector<uint32_t> out;
    if (ReadGraphicRegion(graphic, nullptr, &image) != 0) return out;
    out.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        memcpy(&out[static_cast<size_t>(y) * image.width], image.pixels + y * image.pitch,
               static_cast<size_t>(image.width) * 4);
    }
    ReleaseBaseImage(&image);
    return out;
}

int Filter(int graphic, int type, const int (&p)[5]) {
    return FilterGraphic(graphic, type, p[0], p[1], p[2], p[3], p[4]);
}

struct Difference {
    int largest = 0;       // over the pixels within the tolerance
    long pixelsOff = 0;    // pixels with a channel beyond it
};
Difference Compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                   int tolerance = 255) {
    Difference d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int worst = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const int v = abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF));
            if (v > worst) worst = v;
        }
        if (worst > tolerance) {
            ++d.pixelsOff;
        } else if (worst > d.largest) {
            d.largest = worst;
        }
    }
    return d;
}

uint32_t GradientPixel(int x, int) {
    return 0xFF000000u | (static_cast<uint32_t>(x * 4) << 16) | (static_cast<uint32_t>(255 - x * 4) << 8) | 0x40u;
}

class FilterDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KvWindowTest::StartWindowed(0, 0, 0), 0);
        ASSERT_EQ(AreShadersInUse(), 1);
    }
    void TearDown() override {
        ForceFilterSoftwareForm(0);
        ASSERT_EQ(EndLibrary(), 0);
        EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0")) << "no tracked block left";
    }
};

TEST_F(FilterDeviceTest, TheSelfTestAllowsDrawingInPlace) {
    EXPECT_EQ(IsFilterInPlaceAllowed(), 1);
}

// The tolerance of each filter is what the shader's floating point can reach of the software
// form's integer steps: exact byte steps where the shader truncates as the software does, a
// level where luminance weights or bilinear averages round differently, more for the hue shift,
// whose first pass keeps hue, saturation and lightness in the 8 bits of a work target.  Filters
// that decide by luminance (clip, two colours, the gradient's entry) weigh it in floats on the
// device and with 12-bit weights in software: a few pixels right at the threshold may fall on
// the other side (pixelsOff), and the gradient entry may be its neighbour (4 apart here).
TEST_F(FilterDeviceTest, ShaderAndSoftwareFormsGiveTheSamePicture) {
    const int gradient = MakeGraphic(64, 1, false, GradientPixel);
    ASSERT_NE(gradient, -1);
    const unsigned white = PackColor(255, 255, 255), navy = PackColor(10, 20, 90);
    struct Case {
        const char* what;
        int type;
        int params[5];
        int tolerance;
        int pixelsOff;  // of 4096, on the other side of a luminance threshold
    };
    const Case cases[] = {
        {"mono", FILTER_MONO, {40, -60}, 1, 0},
        {"blur 8", FILTER_GAUSS, {8, 100}, 2, 0},
        {"blur 16", FILTER_GAUSS, {16, 400}, 2, 0},
        {"blur 32", FILTER_GAUSS, {32, 1200}, 2, 0},
        {"blur strength 0", FILTER_GAUSS, {8, 0}, 0, 0},
        {"down 2", FILTER_DOWN_SCALE, {2}, 1, 0},
        {"down 4", FILTER_DOWN_SCALE, {3}, 1, 0},
        {"down 8", FILTER_DOWN_SCALE, {8}, 1, 0},
        {"clip less fill", FILTER_BRIGHT_CLIP, {FILTER_COMPARE_LESS, 100, 1, (int)navy, 200}, 0, 4},
        {"clip greater fill", FILTER_BRIGHT_CLIP, {FILTER_COMPARE_GREATER, 128, 1, (int)white, 255}, 0, 4},
        {"hsb shift", FILTER_HSB, {0, 60, 80, -30}, 8, 0},
        {"hsb set", FILTER_HSB, {1, 200, -100, 40}, 2, 0},
        {"invert", FILTER_INVERT, {}, 0, 0},
        {"level", FILTER_LEVEL, {30, 220, 160, 10, 240}, 1, 0},
        {"two colour", FILTER_TWO_COLOR, {110, (int)navy, 40, (int)white, 255}, 0, 4},
        {"gradient map", FILTER_GRADIENT_MAP, {gradient, 0}, 4, 0},
        {"gradient map reversed", FILTER_GRADIENT_MAP, {gradient, 1}, 4, 0},
        {"premultiply", FILTER_PREMUL_ALPHA, {}, 1, 0},
        {"unpremultiply", FILTER_INTERP_ALPHA, {}, 1, 0},
    };
    for (const bool drawable : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (drawable ? " (drawable)" : " (plain)"));
            const int a = MakeGraphic(kSize, kSize, drawable, SourcePixel);
            const int b = MakeGraphic(kSize, kSize, drawable, SourcePixel);
            ASSERT_NE(a, -1);
            ASSERT_NE(b, -1);
            ForceFilterSoftwareForm(0);
            ASSERT_EQ(Filter(a, c.type, c.params), 0);
            ForceFilterSoftwareForm(1);
            ASSERT_EQ(Filter(b, c.type, c.params), 0);
            ForceFilterSoftwareForm(0);
            const std::vector<uint32_t> shader = ReadBack(a), software = ReadBack(b);
            ASSERT_EQ(shader.size(), static_cast<size_t>(kSize * kSize));
            ASSERT_EQ(software.size(), shader.size());
            const Difference d = Compare(shader, software, c.tolerance);
            EXPECT_LE(d.pixelsOff, c.pixelsOff) << "pixels beyond the tolerance of " << c.tolerance;
            // The filter did change the picture (the unblurred one excepted).
            if (c.type != FILTER_GAUSS || c.params[1] != 0) {
                std::vector<uint32_t> original(shader.size());
                for (int i = 0; i < kSize * kSize; ++i) original[i] = SourcePixel(i % kSize, i / kSize);
                EXPECT_GT(Compare(software, original).largest, 0);
            }
            FreeGraphic(a, 0);
            FreeGraphic(b, 0);
        }
    }
}

// Edge cases of the frame on the device: a reduction by 8 leaves all but its corner; the
// known pixel of the inversion; a rebuilt device filters again.
TEST_F(FilterDeviceTest, DownScaleWritesItsCornerAndARebuiltDeviceFiltersAgain) {
    const int g = MakeGraphic(kSize, kSize, false, SourcePixel);
    ASSERT_EQ(FilterGraphic(g, FILTER_DOWN_SCALE, 8), 0);
    const std::vector<uint32_t> after = ReadBack(g);
    ASSERT_EQ(after.size(), static_cast<size_t>(kSize * kSize));
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            if (x < kSize / 8 && y < kSize / 8) continue;
            ASSERT_EQ(after[y * kSize + x], SourcePixel(x, y)) << x << "," << y;
        }
    }
    auto known = [](int, int) { return 0x80CCA850u; };  // (204, 168, 80, 128)
    const int k = MakeGraphic(8, 8, true, known);
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    ASSERT_EQ(RecoverLostDevice(), 0);
    const int fresh = MakeGraphic(8, 8, true, known);
    ASSERT_NE(fresh, -1);
    ASSERT_EQ(FilterGraphic(fresh, FILTER_INVERT), 0);
    const std::vector<uint32_t> inverted = ReadBack(fresh);
    ASSERT_FALSE(inverted.empty());
    EXPECT_EQ(inverted[0], 0x803357AFu);  // (51, 87, 175, 128)
    (void)k;
}

}  // namespace
