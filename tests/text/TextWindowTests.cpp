// 2D images and text on the real Direct3D 9 device of Wine in a window under Xvfb, checked on
// screenshots: images unscaled, scaled, mirrored, as a rectangle, clipped at the draw area and
// as a trapezoid against their expected pixels; text in every font type with the system's
// Japanese face; a string with more characters than its cache holds; the sample's three help
// lines in white with a black edge, again after the device was rebuilt.

#include <gtest/gtest.h>

#include <windows.h>

#include <png.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvDeviceState.h"
#include "KvFont.h"
#include "KvGraphicsBase.h"
#include "KvWindow.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

using namespace Kelvra;
using namespace KvWindowTest;

namespace {

// A picture whose pixels all differ from their neighbours, opaque, never pure black.
uint32_t PatternPixel(int x, int y) {
    return (static_cast<uint32_t>((x * 7 + 20) & 0xFF) << 16) |
           (static_cast<uint32_t>((y * 7 + 30) & 0xFF) << 8) | static_cast<uint32_t>(96 + ((x + y) & 63));
}

bool WritePatternPng(const char* path, int size) {
    std::vector<uint32_t> argb(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) argb[static_cast<size_t>(y) * size + x] = 0xFF000000u | PatternPixel(x, y);
    }
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_BGRA;
    return png_image_write_to_file(&image, path, 0, argb.data(), 0, nullptr) != 0;
}

// The screen pixel at client coordinates.
uint32_t At(const Picture& shot, int x, int y) {
    const RECT client = ClientRectOnScreen(static_cast<HWND>(MainWindow()));
    return shot.Pixel(client.left + x, client.top + y);
}

bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {16, 8, 0}) {
        if (abs(Channel(a, shift) - Channel(b, shift)) > tolerance) return false;
    }
    return true;
}

// Pixels of the client rectangle that differ from the expected colour.
long Mismatches(const Picture& shot, int left, int top, int width, int height,
                const std::function<uint32_t(int, int)>& expected, int tolerance = 2) {
    long bad = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!Near(At(shot, left + x, top + y), expected(x, y), tolerance)) ++bad;
        }
    }
    return bad;
}

// What a band of the screen holds: pixels of the background, white (body), the edge colour and
// anything between.
struct Band {
    long background = 0, white = 0, edge = 0, other = 0;
};
Band Count(const Picture& shot, int left, int top, int width, int height, uint32_t edgeColour) {
    Band b;
    for (int y = top; y < top + height; ++y) {
        for (int x = left; x < left + width; ++x) {
            const uint32_t p = At(shot, x, y);
            if (Near(p, kSky, 2)) {
                ++b.background;
            } else if (Near(p, 0xFFFFFF, 4)) {  // grey fonts without edge: alpha 252 at most
                ++b.white;
            } else if (Near(p, edgeColour, 2)) {
                ++b.edge;
            } else {
                ++b.other;
            }
        }
    }
    return b;
}

class TextWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StartWindowed(40, 160, 220), 0);
        ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
        g_Frame = nullptr;
    }
    void TearDown() override {
        g_Frame = nullptr;
        EXPECT_EQ(EndLibrary(), 0);
        ExpectNoLeaks(UntabbedLog());
    }
};

}  // namespace

TEST_F(TextWindowTest, ImagesDrawTheirExpectedPixels) {
    ASSERT_TRUE(WritePatternPng("pattern.png", 32));
    const int g = LoadGraphicFile("pattern.png", 0);
    ASSERT_GE(g, 0);
    g_Frame = [&] {
        DrawGraphic(20, 20, g, 1);
        DrawGraphicScaled(80, 20, 144, 84, g, 1);    // twice the size
        DrawGraphicMirrored(180, 20, g, 1);
        DrawRectGraphic(240, 20, 8, 4, 16, 12, g, 1, 0);
        // clipped: the draw area's left and top edges cut the picture
        SetDrawArea(300, 30, 400, 200);
        DrawGraphic(290, 20, g, 1);
        SetDrawArea(0, 0, 800, 600);
        // a trapezoid: top edge 100 pixels wide, bottom edge 200
        DrawGraphicQuad(550, 100, 650, 100, 700, 200, 500, 200, g, 1);
    };
    const Picture shot = Shoot("images.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(Mismatches(shot, 20, 20, 32, 32, [](int x, int y) { return PatternPixel(x, y); }), 0)
        << "unscaled";
    EXPECT_EQ(Mismatches(shot, 80, 20, 64, 64, [](int x, int y) { return PatternPixel(x / 2, y / 2); }), 0)
        << "scaled";
    EXPECT_EQ(Mismatches(shot, 180, 20, 32, 32, [](int x, int y) { return PatternPixel(31 - x, y); }), 0)
        << "mirrored";
    EXPECT_EQ(Mismatches(shot, 236, 16, 24, 20, [](int x, int y) {
                  const bool in = x >= 4 && x < 20 && y >= 4 && y < 16;
                  return in ? PatternPixel(x - 4 + 8, y - 4 + 4) : kSky;
              }),
              0)
        << "the rectangle and nothing around it";
    EXPECT_EQ(Mismatches(shot, 286, 16, 40, 40, [](int x, int y) {
                  const int sx = x - 4, sy = y - 4;  // picture coordinates
                  const bool in = x >= 14 && y >= 14 && sx < 32 && sy < 32;
                  return in ? PatternPixel(sx, sy) : kSky;
              }),
              0)
        << "clipped at the draw area";
    // The trapezoid: the picture inside its edges, the background outside them.
    EXPECT_TRUE(Near(At(shot, 600, 102), PatternPixel(16, 0), 40)) << "top edge, middle";
    EXPECT_TRUE(Near(At(shot, 545, 102), kSky, 2)) << "left of the top edge";
    EXPECT_TRUE(Near(At(shot, 655, 102), kSky, 2)) << "right of the top edge";
    EXPECT_FALSE(Near(At(shot, 505, 197), kSky, 2)) << "the wide bottom edge";
    EXPECT_FALSE(Near(At(shot, 695, 197), kSky, 2));
    EXPECT_TRUE(Near(At(shot, 520, 150), kSky, 2)) << "outside the slanted left edge";
}

TEST_F(TextWindowTest, EveryFontTypeDrawsJapaneseText) {
    const int types[] = {FONT_NORMAL,        FONT_EDGE,         FONT_ANTIALIAS,
                         FONT_ANTIALIAS_EDGE, FONT_ANTIALIAS_4X4, FONT_ANTIALIAS_4X4_EDGE,
                         FONT_ANTIALIAS_8X8, FONT_ANTIALIAS_8X8_EDGE};
    int fonts[8];
    for (int i = 0; i < 8; ++i) {
        fonts[i] = CreateFontToHandle(nullptr, 24, -1, types[i], -1, -1, 0, -1);
        ASSERT_GE(fonts[i], 0) << types[i];
    }
    const uint32_t red = 0xFF0000;
    g_Frame = [&] {
        for (int i = 0; i < 8; ++i) {
            DrawStringWithFont(10, 10 + i * 40, "漢字かなカナABC", PackColor(255, 255, 255), fonts[i],
                               PackColor(255, 0, 0));
        }
    };
    const Picture shot = Shoot("fonts.png");
    ASSERT_TRUE(shot.Valid());
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(types[i]);
        const Band b = Count(shot, 0, 6 + i * 40, 400, 36, red);
        const bool edged = (types[i] & 1) != 0, grey = (types[i] & 2) != 0;
        EXPECT_GT(b.white, 150) << "the characters' bodies";
        if (edged) {
            EXPECT_GT(b.edge, 50) << "the outline";
        } else {
            EXPECT_EQ(b.edge, 0);
        }
        if (grey) {
            EXPECT_GT(b.other, 30) << "partly covered pixels";
        } else {
            EXPECT_EQ(b.other, 0) << "only whole pixels";
        }
    }
    // Nothing outside the lines.
    EXPECT_EQ(Count(shot, 420, 0, 300, 330, red).background, 300L * 330);
}

TEST_F(TextWindowTest, AStringWithMoreCharactersThanTheCacheDrawsWhole) {
    const int font = CreateFontToHandle(nullptr, 110, -1, FONT_EDGE, -1, -1, 0, -1);
    ASSERT_GE(font, 0);
    const FontRecord* f = GetFont(font);
    // More distinct characters than cells; the last ones repeat the first (evicted by then).
    // Only the first few fit on the screen; the others still pass through the cache and evict
    // the first ones while their quads wait in the batch.
    const std::string text = "永東京都大阪府名古屋市北海道青森岩手宮城秋田山形福島";
    const int count = static_cast<int>(text.size() / 2);
    ASSERT_LT(f->capacity, count) << "the cache holds fewer cells than the string's characters";
    // Each character alone, placed by the advances the whole string uses.
    std::vector<int> at;
    g_Frame = [&] {
        SetDrawArea(0, 0, 800, 600);
        DrawStringWithFont(0, 0, text.c_str(), PackColor(255, 255, 255), font, 0);
        int pen = 0;
        at.clear();
        for (size_t i = 0; i < text.size(); i += 2) {
            const std::string one = text.substr(i, 2);
            at.push_back(pen);
            DrawStringWithFont(pen, 300, one.c_str(), PackColor(255, 255, 255), font, 0);
            const uint16_t code = static_cast<uint16_t>(static_cast<unsigned char>(one[0]) |
                                                        static_cast<unsigned char>(one[1]) << 8);
            pen += f->codes[code].glyph->advance + f->spacing;
        }
    };
    const Picture shot = Shoot("cache.png");
    ASSERT_TRUE(shot.Valid());
    long differ = 0, inked = 0;
    for (int y = 0; y < 130; ++y) {
        for (int x = 0; x < 800; ++x) {
            const uint32_t whole = At(shot, x, y), alone = At(shot, x, 300 + y);
            if (!Near(whole, alone, 2)) ++differ;
            if (!Near(whole, kSky, 2)) ++inked;
        }
    }
    EXPECT_GT(inked, 2000);
    EXPECT_EQ(differ, 0) << "the string drawn whole shows every character";
}

TEST_F(TextWindowTest, TheSampleHelpLinesAndAgainAfterTheDeviceIsRebuilt) {
    ASSERT_EQ(SetDefaultFontStyle(FONT_EDGE), 0);
    const unsigned white = PackColor(255, 255, 255);
    g_Frame = [&] {
        DrawTextFormat(0, 0, white, "DrawNum:%d  FPS:%d", 25, 0);
        DrawTextLine(0, 16, "上下左右キー:カメラ回転  左シフト＋上下キー:注視点距離変更", white, 0);
        DrawTextLine(0, 32, "ＺＸキー：描画数増減", white, 0);
    };
    const Picture before = Shoot("help.png");
    ASSERT_TRUE(before.Valid());
    const int widths[3] = {150, 580, 170};
    for (int line = 0; line < 3; ++line) {
        SCOPED_TRACE(line);
        const Band b = Count(before, 0, line * 16, widths[line], 16, 0x000000);
        EXPECT_GT(b.white, 40) << "white bodies";
        EXPECT_GT(b.edge, 80) << "black edges";
        EXPECT_EQ(b.other, 0);
        EXPECT_EQ(Count(before, widths[line] + 40, line * 16 + 4, 100, 8, 0).background, 800)
            << "nothing right of the line";
    }

    ASSERT_EQ(RecoverLostDevice(), 0);
    ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
    const Picture after = Shoot("help-after.png");
    ASSERT_TRUE(after.Valid());
    long differ = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 600; ++x) {
            if (!Near(At(before, x, y), At(after, x, y), 1)) ++differ;
        }
    }
    EXPECT_EQ(differ, 0) << "the same pixels after the rebuild";
}
