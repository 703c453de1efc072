// 2D image drawing over the null device: batching of quads, the geometric clipping of each form
// (corner positions and texture coordinates read from the batch), and four-corner drawing.

#include <gtest/gtest.h>

#include <vector>

#include "DrawingSupport.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "Kelvra.h"

using namespace Kelvra;
using namespace KvDrawTest;

namespace {

// The vertices the batch holds now.
std::vector<BatchVertex1> BatchVertices() {
    std::vector<BatchVertex1> out;
    if (g_Batch.format != 1) return out;
    const auto* v = reinterpret_cast<const BatchVertex1*>(g_Batch.write) - g_Batch.count;
    out.assign(v, v + g_Batch.count);
    return out;
}

int LoadPattern32() {
    if (!WriteTga("pattern.tga", 32, 32, Pattern(32, 32), false)) return -1;
    return LoadGraphicFile("pattern.tga", 0);
}

TEST_F(DrawingTest, TwoDrawsOfOneGraphicEndInOneDrawPrimitiveUP) {
    ASSERT_EQ(Start(), 0);
    const int g = LoadPattern32();
    ASSERT_GE(g, 0);
    SetDrawTarget(TARGET_BACK_BUFFER);
    FlushBatch();
    NullDeviceClearCalls();
    EXPECT_EQ(DrawGraphic(10, 10, g, 1), 0);
    EXPECT_EQ(DrawGraphic(100, 10, g, 1), 0);
    EXPECT_EQ(NullDeviceCountOf(NullOpDrawPrimitiveUP), 0) << "nothing drawn before the flush";
    FlushBatch();
    const std::vector<NullDeviceCall> draws = CallsOf(NullOpDrawPrimitiveUP);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].a, PrimitiveTriangleList);
    EXPECT_EQ(draws[0].b, 4) << "two quads of two triangles";
    EXPECT_EQ(draws[0].c, 36) << "the textured vertex format";
}

// One draw's quad as it lands in the batch: the top-left and bottom-right corners (positions
// and texel coordinates times the texture size).
struct QuadCase {
    const char* name;
    int (*draw)(int graphic);
    int result;
    int vertices;  // 0: nothing drawn
    float x0, y0, x1, y1;  // TL and BR positions
    float u0, v0, u1, v1;  // in texels
};

const QuadCase kQuadCases[] = {
    {"unscaled", [](int g) { return DrawGraphic(20, 30, g, 1); }, 0, 6,
     19.5f, 29.5f, 51.5f, 61.5f, 0, 0, 32, 32},
    {"left half clipped at the area's edge", [](int g) { return DrawGraphic(-16, 0, g, 1); }, 0, 6,
     0.0f, 0.0f, 15.5f, 31.5f, 16.5f, 0.5f, 32, 32},
    {"wholly outside", [](int g) { return DrawGraphic(900, 10, g, 1); }, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"scaled with reversed corners mirrors", [](int g) { return DrawGraphicScaled(100, 100, 50, 150, g, 1); },
     0, 6, 99.5f, 99.5f, 49.5f, 149.5f, 0, 0, 32, 32},
    {"mirrored", [](int g) { return DrawGraphicMirrored(10, 10, g, 1); }, 0, 6,
     41.5f, 9.5f, 9.5f, 41.5f, 0, 0, 32, 32},
    {"rectangle of the graphic", [](int g) { return DrawRectGraphic(10, 10, 8, 8, 16, 16, g, 1, 0); },
     0, 6, 10.0f, 10.0f, 26.0f, 26.0f, 8.5f, 8.5f, 24.5f, 24.5f},
    {"rectangle mirrored", [](int g) { return DrawRectGraphic(10, 10, 8, 8, 16, 16, g, 1, 1); },
     0, 6, 25.5f, 9.5f, 9.5f, 25.5f, 8, 8, 24, 24},
    {"rectangle of width 0", [](int g) { return DrawRectGraphic(10, 10, 8, 8, 0, 16, g, 1, 0); },
     -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"rectangle wholly off the screen", [](int g) { return DrawRectGraphic(-40, 10, 0, 0, 16, 16, g, 1, 0); },
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"scaled of zero width", [](int g) { return DrawGraphicScaled(10, 10, 10, 50, g, 1); },
     -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"not a graphic", [](int) { return DrawGraphic(10, 10, 12345, 1); }, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST_F(DrawingTest, EachFormPlacesAndClipsItsQuad) {
    ASSERT_EQ(Start(), 0);
    const int g = LoadPattern32();
    ASSERT_GE(g, 0);
    SetDrawTarget(TARGET_BACK_BUFFER);
    const Rect before = g_DrawState.drawArea;
    for (const QuadCase& c : kQuadCases) {
        SCOPED_TRACE(c.name);
        FlushBatch();
        EXPECT_EQ(c.draw(g), c.result);
        const std::vector<BatchVertex1> v = BatchVertices();
        ASSERT_EQ(static_cast<int>(v.size()), c.vertices);
        if (c.vertices == 0) continue;
        // The triangles are (TL, TR, BL) and (BR, BL, TR).
        const BatchVertex1& tl = v[0];
        const BatchVertex1& br = v[3];
        EXPECT_FLOAT_EQ(tl.x, c.x0);
        EXPECT_FLOAT_EQ(tl.y, c.y0);
        EXPECT_FLOAT_EQ(br.x, c.x1);
        EXPECT_FLOAT_EQ(br.y, c.y1);
        EXPECT_NEAR(tl.u * 32, c.u0, 1e-4);
        EXPECT_NEAR(tl.v * 32, c.v0, 1e-4);
        EXPECT_NEAR(br.u * 32, c.u1, 1e-4);
        EXPECT_NEAR(br.v * 32, c.v1, 1e-4);
        EXPECT_FLOAT_EQ(tl.z, 0.2f);
        EXPECT_EQ(tl.diffuse, 0xFFFFFFFFu);
    }
    const Rect after = g_DrawState.drawArea;
    EXPECT_EQ(memcmp(&before, &after, sizeof(Rect)), 0) << "the draw area is left as it was";

    // An empty draw area draws nothing and is no failure.
    SetDrawArea(10, 10, 10, 50);
    FlushBatch();
    EXPECT_EQ(DrawGraphic(10, 10, g, 1), 0);
    EXPECT_EQ(DrawRectGraphic(10, 10, 0, 0, 8, 8, g, 1, 0), 0);
    EXPECT_EQ(g_Batch.count, 0);
}

TEST_F(DrawingTest, QuadDrawsParallelogramsInTheBatchAndOtherShapesAsAGrid) {
    ASSERT_EQ(Start(), 0);
    const int g = LoadPattern32();
    ASSERT_GE(g, 0);
    SetDrawTarget(TARGET_BACK_BUFFER);
    FlushBatch();
    NullDeviceClearCalls();
    // A rotated square: two triangles appended to the batch.
    EXPECT_EQ(DrawGraphicQuad(100, 50, 150, 100, 100, 150, 50, 100, g, 1), 0);
    EXPECT_EQ(g_Batch.count, 6);
    const std::vector<BatchVertex1> v = BatchVertices();
    EXPECT_NEAR(v[0].u * 32, 0.0625, 1e-4) << "pulled in by 1/16 texel";
    EXPECT_EQ(NullDeviceCountOf(NullOpDrawIndexedPrimitiveUP), 0);

    // A trapezoid (top 100 pixels wide, bottom 200): the batch is flushed first, then the 8 x 8
    // grid in one indexed strip (7 rows of 14 triangles, joined by 12 empty ones).
    EXPECT_EQ(DrawGraphicQuad(250, 100, 350, 100, 400, 200, 200, 200, g, 1), 0);
    const std::vector<NullDeviceCall> plain = CallsOf(NullOpDrawPrimitiveUP);
    const std::vector<NullDeviceCall> indexed = CallsOf(NullOpDrawIndexedPrimitiveUP);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].b, 2);
    ASSERT_EQ(indexed.size(), 1u);
    EXPECT_EQ(indexed[0].a, PrimitiveTriangleStrip);
    EXPECT_EQ(indexed[0].b, 64) << "vertices";
    EXPECT_EQ(indexed[0].c, 98 + 12) << "primitives";
    EXPECT_EQ(indexed[0].d, FmtIndex16);
    EXPECT_EQ(g_Batch.count, 0);

    // Wholly off the screen: nothing.
    NullDeviceClearCalls();
    EXPECT_EQ(DrawGraphicQuad(-300, -300, -200, -300, -150, -200, -350, -200, g, 1), 0);
    EXPECT_EQ(NullDeviceCountOf(NullOpDrawIndexedPrimitiveUP), 0);
    EXPECT_EQ(g_Batch.count, 0);
}

TEST_F(DrawingTest, SubGraphicSharesTheTexturesAndIsCutToTheSource) {
    ASSERT_EQ(Start(), 0);
    const int g = LoadPattern32();
    ASSERT_GE(g, 0);
    const int sub = MakeSubGraphic(8, 4, 100, 10, g);
    ASSERT_GE(sub, 0);
    int w = 0, h = 0;
    QueryGraphicSize(sub, &w, &h);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(GetGraphic(sub)->set, GetGraphic(g)->set);
    EXPECT_FLOAT_EQ(GetGraphic(sub)->pieces[0].uv[0][0], 8.0f / 32.0f);
    EXPECT_EQ(MakeSubGraphic(32, 0, 4, 4, g), -1) << "a start outside the source";
    EXPECT_EQ(MakeSubGraphic(0, 0, 4, 4, 777), -1);
    // The source may go first; the shared textures stay until the last user.
    EXPECT_EQ(FreeGraphic(g, 0), 0);
    SetDrawTarget(TARGET_BACK_BUFFER);
    EXPECT_EQ(DrawGraphic(0, 0, sub, 1), 0);
    EXPECT_EQ(DrawRectGraphicScaled(0, 0, 48, 20, 0, 0, 24, 10, sub, 1), 0);
    EXPECT_EQ(FreeGraphic(sub, 0), 0);
}

}  // namespace
