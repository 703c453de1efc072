// Fonts and text over the null device and the stand-in rasteriser: the default font and its
// geometry, every font type's cache texture and pixels, FIFO eviction, strings larger than the
// cache, the fonts' limit, face fall-back, the format buffer, edge-before-body quads with their
// tints, and fonts after the device was rebuilt.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "graphics/DrawingSupport.h"
#include "Host/KvFontHost.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvFont.h"
#include "KvFontRaster.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "Kelvra.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvDrawTest;

namespace {

class FontTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        HostFontReset();
        SetDefaultFontStyle(FONT_NORMAL);
    }
    void StartOnBackBuffer() {
        ASSERT_EQ(Start(), 0);
        SetDrawTarget(TARGET_BACK_BUFFER);
        FlushBatch();
        NullDeviceClearCalls();
    }
};

// The batch's vertices since the last flush.
std::vector<BatchVertex1> BatchVertices() {
    std::vector<BatchVertex1> out;
    const auto* v = reinterpret_cast<const BatchVertex1*>(g_Batch.write) - g_Batch.count;
    out.assign(v, v + g_Batch.count);
    return out;
}

// Triangles drawn by every DrawPrimitiveUP since the calls were cleared.
long TrianglesDrawn() {
    FlushBatch();
    long n = 0;
    for (const NullDeviceCall& c : CallsOf(NullOpDrawPrimitiveUP)) n += c.b;
    return n;
}

// n distinct double-byte Shift-JIS characters (kanji rows 0x89..0x9F).
std::string DistinctKanji(int n, int from = 0) {
    std::string s;
    int made = 0, index = 0;
    for (int lead = 0x89; lead <= 0x9F && made < n; ++lead) {
        for (int trail = 0x40; trail <= 0xFC && made < n; ++trail) {
            if (trail == 0x7F) continue;
            if (index++ < from) continue;
            s += static_cast<char>(lead);
            s += static_cast<char>(trail);
            ++made;
        }
    }
    return s;
}

uint16_t CodeAt(const std::string& s, int character) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[character * 2]) |
                                 static_cast<unsigned char>(s[character * 2 + 1]) << 8);
}

TEST_F(FontTest, DefaultFontHasSquareCellsInA512Texture) {
    StartOnBackBuffer();
    FontRecord* f = GetFont(DEFAULT_FONT);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 16);
    EXPECT_EQ(f->thickness, 6);
    EXPECT_EQ(f->type, FONT_NORMAL);
    EXPECT_EQ(f->cellWidth, f->cellHeight);
    EXPECT_GE(f->cellWidth, 16);
    EXPECT_EQ(f->textureWidth, 512);
    EXPECT_EQ(f->textureHeight, 512);
    EXPECT_EQ(f->capacity, (512 / f->cellWidth) * (512 / f->cellWidth));
    EXPECT_STREQ(HostFontSetup()->lastFace, "ＭＳ ゴシック");
    EXPECT_EQ(HostFontSetup()->lastCharSet, kGdiShiftJisCharSet);
    // The height is chosen so that the characters without leading are 16 pixels.
    EXPECT_GT(HostFontSetup()->lastHeight, 16);
    EXPECT_TRUE(KvTest::LogContains("フォントの初期化は正常に終了しました"));

    // Setting the style after start-up replaces the default font at once; the same style again
    // keeps it.
    const int before = EnsureDefaultFont();
    ASSERT_EQ(SetDefaultFontStyle(FONT_EDGE), 0);
    const int edged = EnsureDefaultFont();
    EXPECT_NE(edged, before);
    EXPECT_EQ(IsFontHandle(before), 0);
    EXPECT_EQ(GetFont(DEFAULT_FONT)->type, FONT_EDGE);
    EXPECT_EQ(GetFont(DEFAULT_FONT)->edgeSize, 1);
    ASSERT_EQ(SetDefaultFontStyle(FONT_EDGE), 0);
    EXPECT_EQ(EnsureDefaultFont(), edged);
}

// Each type's cache: texture format, width (edged: two halves) and the alpha its pixels carry.
struct TypeCase {
    int type;
    int formatIndex;
    int edged;
    int supersample;
};
const TypeCase kTypes[] = {
    {FONT_NORMAL, TexAlphaTest16, 0, 1},         {FONT_EDGE, TexAlphaTest16, 1, 1},
    {FONT_ANTIALIAS, TexAlpha32, 0, 1},          {FONT_ANTIALIAS_EDGE, TexAlpha32, 1, 1},
    {FONT_ANTIALIAS_4X4, TexAlpha32, 0, 4},      {FONT_ANTIALIAS_4X4_EDGE, TexAlpha32, 1, 4},
    {FONT_ANTIALIAS_8X8, TexAlpha32, 0, 8},      {FONT_ANTIALIAS_8X8_EDGE, TexAlpha32, 1, 8},
};

TEST_F(FontTest, EveryTypeComposesItsGlyphsIntoItsCacheTexture) {
    StartOnBackBuffer();
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.type);
        const int font = CreateFontToHandle(nullptr, 20, -1, c.type, -1, -1, 0, -1);
        ASSERT_GE(font, 0);
        FontRecord* f = GetFont(font);
        EXPECT_EQ(f->supersample, c.supersample);
        const GraphicRecord* body = GetGraphic(f->bodyGraphic);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->set->formatIndex, c.formatIndex);
        EXPECT_EQ(body->width, c.edged ? 2 * f->textureWidth : f->textureWidth);
        EXPECT_EQ(f->edgeGraphic >= 0, c.edged != 0);
        const char text[] = "A\x8A\xBF";  // "A" and a kanji
        ASSERT_EQ(DrawStringWithFont(10, 10, text, PackColor(255, 255, 255), font, 0), 0);
        EXPECT_EQ(BatchVertices().size(), c.edged ? 24u : 12u) << "an edge and a body quad each";

        const uint16_t kanji = 0x8A | 0xBF << 8;
        ASSERT_EQ(f->codes[kanji].cached, 1);
        const GlyphRecord* g = f->codes[kanji].glyph;
        EXPECT_EQ(g->cell, 1);
        const int e = c.edged ? 1 : 0;
        // Walk the glyph's rectangle in the CPU image: body and edge never overlap at full
        // coverage, every edge pixel has a body pixel within the plus brush, and the alpha
        // follows the type's table.
        int bodyPixels = 0, edgePixels = 0, greyPixels = 0;
        const int x0 = (g->cell / f->cellsPerColumn) * f->cellWidth + 1;
        const int y0 = (g->cell % f->cellsPerColumn) * f->cellWidth + 1;
        auto alphaAt = [&](int x, int y) -> int {
            const unsigned char* p = f->cpuImage.pixels + y * f->cpuImage.pitch;
            if (f->colourBits == 16) return (p[x * 2 + 1] & 0x80) ? 255 : 0;
            return p[x * 4 + 3];
        };
        for (int y = y0; y < y0 + g->height; ++y) {
            for (int x = x0; x < x0 + g->width; ++x) {
                const int a = alphaAt(x, y);
                if (a > 0) ++bodyPixels;
                if (a > 0 && a < 250) ++greyPixels;
                if (f->colourBits == 32 && a > 0) {
                    EXPECT_EQ(c.edged ? (a + 1) % 4 : a % 4, 0) << "alpha " << a;
                }
                if (!c.edged) continue;
                const int edgeAlpha = alphaAt(x + f->textureWidth, y);
                if (edgeAlpha == 0) continue;
                ++edgePixels;
                EXPECT_LT(a, 255) << "no edge under a fully covered pixel";
                const bool near = alphaAt(x - 1, y) || alphaAt(x + 1, y) || alphaAt(x, y - 1) ||
                                  alphaAt(x, y + 1) || a > 0;
                EXPECT_TRUE(near) << x << "," << y;
            }
        }
        EXPECT_GT(bodyPixels, 10);
        if (c.edged) {
            EXPECT_GT(edgePixels, 10);
        }
        if (c.supersample > 1) {
            EXPECT_GT(greyPixels, 0) << "supersampling gives partial coverage";
        }
        // The glyph was uploaded: the edge margin is part of its size.
        EXPECT_GE(g->width, 2 * e + 1);
        EXPECT_EQ(DeleteFontToHandle(font), 0);
        FlushBatch();
    }
}

TEST_F(FontTest, The2025thGlyphOfA2024CellCacheEvictsTheFirst) {
    StartOnBackBuffer();
    // Size 6 of the stand-in gives 8-pixel cells: 64 x 64 of them, capped at 2024.
    const int font = CreateFontToHandle(nullptr, 6, -1, FONT_NORMAL, -1, -1, 0, -1);
    ASSERT_GE(font, 0);
    FontRecord* f = GetFont(font);
    ASSERT_EQ(f->cellWidth, 8);
    ASSERT_EQ(f->capacity, 2024);
    const std::string all = DistinctKanji(2025);
    const std::string first2024 = all.substr(0, 2024 * 2);
    ASSERT_EQ(DrawStringWithFont(0, 0, first2024.c_str(), PackColor(255, 255, 255), font, 0), 0);
    EXPECT_EQ(f->codes[CodeAt(all, 0)].cached, 1);
    EXPECT_EQ(f->codes[CodeAt(all, 2023)].glyph->cell, 2023);
    EXPECT_EQ(f->nextSlot, 0);

    ASSERT_EQ(DrawStringWithFont(0, 20, all.substr(2024 * 2).c_str(), PackColor(255, 255, 255), font, 0), 0);
    EXPECT_EQ(f->codes[CodeAt(all, 0)].cached, 0) << "the first one cached is evicted";
    EXPECT_EQ(f->codes[CodeAt(all, 1)].cached, 1);
    EXPECT_EQ(f->codes[CodeAt(all, 2024)].glyph->cell, 0);
}

TEST_F(FontTest, AStringWithMoreCharactersThanTheCacheDrawsWhole) {
    StartOnBackBuffer();
    const int font = CreateFontToHandle(nullptr, 100, -1, FONT_EDGE, -1, -1, 0, -1);
    ASSERT_GE(font, 0);
    const FontRecord* f = GetFont(font);
    ASSERT_LT(f->capacity, 40);
    const std::string text = DistinctKanji(40) + DistinctKanji(3);  // repeats evicted ones
    // A spacing that keeps every character on the screen, so that every quad is drawn.
    ASSERT_EQ(DrawStringWithFont(0, 0, text.substr(0, 2).c_str(), PackColor(255, 255, 255), font, 0), 0);
    SetFontSpacing(4 - f->codes[CodeAt(text, 0)].glyph->advance, font);
    FlushBatch();
    NullDeviceClearCalls();
    const int glyphsBefore = HostFontSetup()->glyphCalls;
    ASSERT_EQ(DrawStringWithFont(0, 0, text.c_str(), PackColor(255, 255, 255), font, 0), 0);
    EXPECT_EQ(TrianglesDrawn(), 43 * 2 * 2) << "an edge and a body quad for every character";
    EXPECT_GE(HostFontSetup()->glyphCalls - glyphsBefore, 43);
}

TEST_F(FontTest, TheFontsLimitAndFaceFallBack) {
    StartOnBackBuffer();
    // A face the system has for Shift-JIS keeps the set; one it lacks is asked for in the default
    // set and still made.
    const int mincho = CreateFontToHandle("ＭＳ 明朝", 16, -1, FONT_NORMAL, -1, -1, 0, -1);
    ASSERT_GE(mincho, 0);
    int charSet = -1;
    char face[FONT_FACE_NAME_SIZE];
    ASSERT_EQ(QueryFontInfo(mincho, face, nullptr, nullptr, nullptr, &charSet, nullptr, nullptr), 0);
    EXPECT_STREQ(face, "ＭＳ 明朝");
    EXPECT_EQ(charSet, 1);
    const int missing = CreateFontToHandle("No Such Face", 16, -1, FONT_NORMAL, -1, -1, 0, -1);
    ASSERT_GE(missing, 0);
    ASSERT_EQ(QueryFontInfo(missing, nullptr, nullptr, nullptr, nullptr, &charSet, nullptr, nullptr), 0);
    EXPECT_EQ(charSet, 0);
    EXPECT_EQ(HostFontSetup()->lastCharSet, kGdiDefaultCharSet);
    // The vertical face is never offered, and a repeated name once.
    char names[16][64];
    const int n = EnumFontFaces(names, 16, kGdiShiftJisCharSet);
    EXPECT_EQ(n, 2);
    for (int i = 0; i < n; ++i) EXPECT_NE(names[i][0], '@');

    // With the default font and these two, 37 more fit; the 41st fails with its line.
    std::vector<int> fonts;
    for (int i = 0; i < 37; ++i) {
        const int h = CreateFontToHandle(nullptr, 8, -1, FONT_NORMAL, -1, -1, 0, -1);
        ASSERT_GE(h, 0) << i;
        fonts.push_back(h);
    }
    EXPECT_EQ(CreateFontToHandle(nullptr, 8, -1, FONT_NORMAL, -1, -1, 0, -1), -1);
    EXPECT_TRUE(KvTest::LogContains(
        "フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません"));

    // Bad arguments: -1, a line, nothing left behind.
    EXPECT_EQ(DeleteFontToHandle(fonts.back()), 0);
    EXPECT_EQ(CreateFontToHandle(nullptr, 0, -1, FONT_NORMAL, -1, -1, 0, -1), -1);
    EXPECT_EQ(CreateFontToHandle(nullptr, 16, -1, 77, -1, -1, 0, -1), -1);
    HostFontSetup()->failCreate = 1;
    EXPECT_EQ(CreateFontToHandle(nullptr, 16, -1, FONT_NORMAL, -1, -1, 0, -1), -1);
    EXPECT_TRUE(KvTest::LogContains("フォントの作成に失敗しました"));
    HostFontSetup()->failCreate = 0;
    EXPECT_EQ(DrawStringWithFont(0, 0, "A", 0, 0x12345, 0), -1);
    EXPECT_TRUE(KvTest::LogContains("フォントハンドル値が異常です"));
    EXPECT_EQ(DeleteFontToHandle(DEFAULT_FONT), -1);
}

TEST_F(FontTest, FormatOutputLongerThanTheBufferIsCut) {
    StartOnBackBuffer();
    ASSERT_EQ(DrawTextLine(0, 0, "A", PackColor(255, 255, 255), 0), 0);
    const int advance = GetFont(DEFAULT_FONT)->codes['A'].glyph->advance;
    // Drawn from far left, so that only characters 2040 onwards reach the screen: what lies
    // there shows where the text ends.
    struct Case {
        std::string tail;
        long visible;
    } cases[] = {
        {std::string(3000, 'A'), 7},
        // the cut falls inside a double-byte character, which is left out whole
        {std::string(2046, 'A') + "\x82\xA0" + std::string(10, 'A'), 6},
    };
    for (const Case& c : cases) {
        FlushBatch();
        NullDeviceClearCalls();
        ASSERT_EQ(DrawTextFormat(-2040 * advance, 0, PackColor(255, 255, 255), "%s", c.tail.c_str()), 0);
        EXPECT_EQ(TrianglesDrawn(), c.visible * 2);
    }
}

TEST_F(FontTest, EdgedLinesDrawOutlineThenBodyWithTheirTintsInOneDraw) {
    SetDefaultFontStyle(FONT_EDGE);
    StartOnBackBuffer();
    const FontRecord* f = GetFont(DEFAULT_FONT);
    ASSERT_EQ(f->type, FONT_EDGE);
    SetDrawBright(128, 128, 128);
    const uint32_t brightBefore = g_DrawSettings.bright;
    // "ＺＸ" and a full-width space, then "A A": spaces advance without drawing.
    const char text[] = "\x82\x79\x82\x77\x81\x40" "A A";
    ASSERT_EQ(DrawTextLine(0, 16, text, PackColor(255, 255, 255), PackColor(0, 0, 255)), 0);
    const std::vector<BatchVertex1> v = BatchVertices();
    ASSERT_EQ(v.size(), 4u * 12u);
    for (size_t q = 0; q < v.size() / 6; ++q) {
        const uint32_t want = (q % 2 == 0) ? 0xFF000080u : 0xFF808080u;
        EXPECT_EQ(v[q * 6].diffuse, want) << "quad " << q;
    }
    EXPECT_EQ(g_DrawSettings.bright, brightBefore) << "the bright is as it was";
    // The two "A" bodies lie apart by two advances (the space's and the first A's).
    const GlyphRecord* a = f->codes['A'].glyph;
    const GlyphRecord* space = f->codes[' '].glyph;
    EXPECT_FLOAT_EQ(v[3 * 12].x - v[2 * 12].x, static_cast<float>(a->advance + space->advance));
    // Double-byte characters advance by their own advance, not by bytes.
    const GlyphRecord* z = f->codes[0x82 | 0x79 << 8].glyph;
    EXPECT_FLOAT_EQ(v[12].x - v[0].x, static_cast<float>(z->advance));
    EXPECT_EQ(TrianglesDrawn(), 16);
    EXPECT_EQ(CallsOf(NullOpDrawPrimitiveUP).size(), 1u) << "the whole line in one draw";

    // Spacing adds to every advance.
    NullDeviceClearCalls();
    SetDefaultFontSpacing(3);
    ASSERT_EQ(DrawTextLine(0, 16, "AA", PackColor(255, 255, 255), 0), 0);
    const std::vector<BatchVertex1> spaced = BatchVertices();
    ASSERT_EQ(spaced.size(), 24u);
    EXPECT_FLOAT_EQ(spaced[12].x - spaced[0].x, static_cast<float>(a->advance + 3));
}

TEST_F(FontTest, ALoneLeadByteAtTheEndIsTheLastCharacter) {
    StartOnBackBuffer();
    const FontRecord* f = GetFont(DEFAULT_FONT);
    ASSERT_EQ(DrawTextLine(0, 0, "A\x82", PackColor(255, 255, 255), 0), 0);
    EXPECT_EQ(f->codes[0x82].cached, 1) << "the lead byte with the terminator as its code";
    EXPECT_EQ(TrianglesDrawn(), 4);
    // A character the system cannot render fails the draw, keeping what came before.
    HostFontSetup()->failCode = 0x8A40;
    NullDeviceClearCalls();
    EXPECT_EQ(DrawTextLine(0, 0, "B\x8A\x40" "C", PackColor(255, 255, 255), 0), -1);
    EXPECT_TRUE(KvTest::LogContains("GetGlyphOutline 関数が失敗しました"));
    EXPECT_TRUE(KvTest::LogContains("テキストキャッシュの作成に失敗しました"));
    EXPECT_EQ(TrianglesDrawn(), 2);
    // Empty strings and areas draw nothing and succeed.
    EXPECT_EQ(DrawTextLine(0, 0, "", 0, 0), 0);
    EXPECT_EQ(DrawTextLine(0, 0, nullptr, 0, 0), 0);
}

TEST_F(FontTest, FontsComeBackUnderTheirHandlesAfterTheDeviceIsRebuilt) {
    StartOnBackBuffer();
    const int font = CreateFontToHandle(nullptr, 24, -1, FONT_ANTIALIAS_EDGE, -1, 2, 0, -1);
    ASSERT_GE(font, 0);
    int deleted = -1;
    SetFontDeletedFlag(font, &deleted);
    SetFontSpacing(2, font);
    ASSERT_EQ(DrawStringWithFont(0, 0, "AB", PackColor(255, 255, 255), font, 0), 0);
    const int defaultBefore = EnsureDefaultFont();
    FlushBatch();

    RecoverLostDevice();
    SetDrawTarget(TARGET_BACK_BUFFER);
    EXPECT_EQ(IsFontHandle(font), 1);
    EXPECT_EQ(EnsureDefaultFont(), defaultBefore);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(GetFontSpacing(font), 2);
    FontRecord* f = GetFont(font);
    EXPECT_EQ(f->codes['A'].cached, 0) << "the cache starts empty";
    NullDeviceClearCalls();
    ASSERT_EQ(DrawStringWithFont(0, 0, "AB", PackColor(255, 255, 255), font, 0), 0);
    EXPECT_EQ(TrianglesDrawn(), 8);
    EXPECT_EQ(DeleteFontToHandle(font), 0);
    EXPECT_EQ(deleted, 1);
}

}  // namespace
