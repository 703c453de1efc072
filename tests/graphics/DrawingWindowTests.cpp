// Drawing on the real Direct3D 9 device of Wine in a window under Xvfb, checked on screenshots:
// a PNG graphic on a lit quad mesh, a graphic divided over several textures, a picture in its
// power-of-two texture, the depth test, and graphics and meshes after the device is rebuilt.

#include <gtest/gtest.h>

#include <windows.h>

#include <png.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvWindow.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

using namespace Kelvra;
using namespace KvWindowTest;

namespace {

constexpr int kScreenHeight = 600;
// The default light shines along (1, -1, 1): a normal against it is lit fully.
const Vec3 kLitNormal = {-0.57735026f, 0.57735026f, -0.57735026f};
const Vec3 kAwayNormal = {0.57735026f, -0.57735026f, 0.57735026f};
const Vec3 kCameraNormal = {0.0f, 0.0f, -1.0f};

// A picture whose pixels all differ from their neighbours, opaque, never pure black.
std::vector<uint32_t> Pattern(int width, int height) {
    std::vector<uint32_t> out(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out[static_cast<size_t>(y) * width + x] =
                0xFF000000u | (static_cast<uint32_t>((x * 5 + 20) & 0xFF) << 16) |
                (static_cast<uint32_t>((y * 7 + 30) & 0xFF) << 8) |
                static_cast<uint32_t>(96 + ((x * 3 + y) & 127));
        }
    }
    return out;
}

bool WritePng(const char* path, int width, int height, const std::vector<uint32_t>& argb) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_BGRA;
    return png_image_write_to_file(&image, path, 0, argb.data(), 0, nullptr) != 0;
}

// A quad mesh on the screen rectangle (left, top, width x height pixels) of the default camera,
// which draws a point (x, y, 0) at pixel (x, 600 - y); half a pixel off so that texel centres
// fall on pixel centres.  u, v run 0..u1, 0..v1.
struct Mesh {
    int vb = -1, ib = -1;
};
Mesh ScreenQuad(float left, float top, float width, float height, float z, float u1, float v1,
                Vec3 normal, ColorU8 colour) {
    const float x0 = left - 0.5f, x1 = left + width - 0.5f;
    const float y0 = kScreenHeight - (top - 0.5f), y1 = kScreenHeight - (top + height - 0.5f);
    const ColorU8 black = MakeColorU8(0, 0, 0, 0);
    const Vertex3D v[4] = {
        {{x0, y0, z}, normal, colour, black, 0.0f, 0.0f, 0.0f, 0.0f},
        {{x1, y0, z}, normal, colour, black, u1, 0.0f, 0.0f, 0.0f},
        {{x0, y1, z}, normal, colour, black, 0.0f, v1, 0.0f, 0.0f},
        {{x1, y1, z}, normal, colour, black, u1, v1, 0.0f, 0.0f},
    };
    const uint16_t indices[6] = {0, 1, 2, 3, 2, 1};
    Mesh m;
    m.vb = MakeVertexBuffer(4, VERTEX_TYPE_STANDARD);
    m.ib = MakeIndexBuffer(6, INDEX_TYPE_16);
    FillVertexBuffer(0, v, 4, m.vb);
    FillIndexBuffer(0, indices, 6, m.ib);
    return m;
}

// Draws every piece of a graphic at (x, y) as screen-space quads through the vertex batch, as
// the 2D drawing calls do.
void DrawPieces(int graphic, int x, int y) {
    const GraphicRecord* g = GetGraphic(graphic);
    for (int i = 0; g != nullptr && i < g->drawPieceCount; ++i) {
        const DrawPiece& d = g->pieces[i];
        PrepareDrawIfNeeded(AsBaseTexture(d.piece->texture), DrawKeepAlphaTest);
        auto* v = static_cast<BatchVertex1*>(ReserveBatchVertices(1, PrimitiveTriangleList, 6));
        if (v == nullptr) return;
        static const int kCorner[6] = {0, 1, 2, 3, 2, 1};
        for (int k = 0; k < 6; ++k) {
            const int c = kCorner[k];
            v[k].x = static_cast<float>(x) - 0.5f + d.corners[c][0];
            v[k].y = static_cast<float>(y) - 0.5f + d.corners[c][1];
            v[k].z = 0.2f;
            v[k].rhw = 1.0f;
            v[k].diffuse = g_DrawSettings.diffuse;
            v[k].u = d.uv[c][0];
            v[k].v = d.uv[c][1];
        }
        CommitBatchVertices(6);
    }
}

// Counts pixels of the screen rectangle (client coordinates) that differ from the expected
// colour by more than the tolerance in any channel.
long Mismatches(const Picture& shot, int left, int top, int width, int height,
                const std::function<uint32_t(int, int)>& expected, int tolerance) {
    const RECT client = ClientRectOnScreen(static_cast<HWND>(MainWindow()));
    long bad = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t got = shot.Pixel(client.left + left + x, client.top + top + y);
            const uint32_t want = expected(x, y);
            for (int shift : {16, 8, 0}) {
                if (abs(Channel(got, shift) - Channel(want, shift)) > tolerance) {
                    ++bad;
                    break;
                }
            }
        }
    }
    return bad;
}

class DrawingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StartWindowed(0, 0, 0), 0);
        ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
        g_Frame = nullptr;
    }
    void TearDown() override {
        g_Frame = nullptr;
        GraphicCreateDefaults()->maxTextureSize = 0;
        EXPECT_EQ(EndLibrary(), 0);
        ExpectNoLeaks(UntabbedLog());
    }
};

}  // namespace

// A PNG on a quad mesh shows its own pixels where the default light falls on it fully, and
// darker ones where it falls at an angle.
TEST_F(DrawingWindowTest, PngOnALitQuadMeshShowsItsPixels) {
    const std::vector<uint32_t> pixels = Pattern(64, 64);
    ASSERT_TRUE(WritePng("picture.png", 64, 64, pixels));
    const int graphic = LoadGraphicFile("picture.png", 0);
    ASSERT_GE(graphic, 0);
    const Mesh lit = ScreenQuad(100, 100, 64, 64, 0, 1, 1, kLitNormal, MakeColorU8(255, 255, 255, 255));
    const Mesh slanted = ScreenQuad(300, 100, 64, 64, 0, 1, 1, kCameraNormal, MakeColorU8(255, 255, 255, 255));
    const Mesh away = ScreenQuad(500, 100, 64, 64, 0, 1, 1, kAwayNormal, MakeColorU8(255, 255, 255, 255));
    g_Frame = [&] {
        EnableDepthTest3D(1);
        EnableDepthWrite3D(1);
        DrawIndexedPolygons3D(lit.vb, lit.ib, graphic, 1);
        DrawIndexedPolygons3D(slanted.vb, slanted.ib, graphic, 1);
        DrawIndexedPolygons3D(away.vb, away.ib, graphic, 1);
        EnableDepthTest3D(0);
        EnableDepthWrite3D(0);
    };
    const Picture shot = Shoot("mesh.png");
    ASSERT_TRUE(shot.Valid());
    auto file = [&](int x, int y) { return pixels[static_cast<size_t>(y) * 64 + x]; };
    EXPECT_EQ(Mismatches(shot, 100, 100, 64, 64, file, 2), 0) << "fully lit: the file's pixels";
    const float cosine = 0.57735026f;
    auto dimmed = [&](int x, int y) {
        const uint32_t c = file(x, y);
        uint32_t out = 0;
        for (int shift : {16, 8, 0}) {
            out |= static_cast<uint32_t>(Channel(c, shift) * cosine + 0.5f) << shift;
        }
        return out;
    };
    EXPECT_EQ(Mismatches(shot, 300, 100, 64, 64, dimmed, 3), 0) << "lit at 54.7 degrees";
    EXPECT_EQ(Mismatches(shot, 500, 100, 64, 64, [](int, int) { return 0u; }, 1), 0)
        << "unlit: no ambient light";
}

// With a forced maximum of 32 x 32 a 100 x 60 picture is held by 16 textures, and its pieces
// still draw the whole picture.
TEST_F(DrawingWindowTest, DividedGraphicStillDrawsWhole) {
    const std::vector<uint32_t> pixels = Pattern(100, 60);
    ASSERT_TRUE(WritePng("divided.png", 100, 60, pixels));
    GraphicCreateDefaults()->maxTextureSize = 32;
    const int graphic = LoadGraphicFile("divided.png", 0);
    ASSERT_GE(graphic, 0);
    EXPECT_EQ(GetGraphic(graphic)->set->pieceCount, 16);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicTextureSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 32);
    g_Frame = [&] { DrawPieces(graphic, 200, 150); };
    const Picture shot = Shoot("divided-shot.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(Mismatches(shot, 200, 150, 100, 60,
                         [&](int x, int y) { return pixels[static_cast<size_t>(y) * 100 + x]; }, 1),
              0);
}

// A 100 x 60 picture fills its 128 x 64 texture from the top-left, and its last column and row
// are repeated once: a mesh showing the whole texture shows them.
TEST_F(DrawingWindowTest, PictureFillsItsPowerOfTwoTexture) {
    const std::vector<uint32_t> pixels = Pattern(100, 60);
    ASSERT_TRUE(WritePng("texture.png", 100, 60, pixels));
    const int graphic = LoadGraphicFile("texture.png", 0);
    ASSERT_GE(graphic, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicTextureSize(graphic, &w, &h), 0);
    ASSERT_EQ(w, 128);
    ASSERT_EQ(h, 64);
    const Mesh whole = ScreenQuad(200, 200, 128, 64, 0, 1, 1, kLitNormal, MakeColorU8(255, 255, 255, 255));
    g_Frame = [&] { DrawIndexedPolygons3D(whole.vb, whole.ib, graphic, 1); };
    const Picture shot = Shoot("texture-shot.png");
    ASSERT_TRUE(shot.Valid());
    auto edge = [&](int x, int y) {
        return pixels[static_cast<size_t>(y < 60 ? y : 59) * 100 + (x < 100 ? x : 99)];
    };
    EXPECT_EQ(Mismatches(shot, 200, 200, 101, 61, edge, 2), 0);
}

// Of two overlapping meshes the nearer one, drawn first, hides the farther one with the depth
// test on; without it the one drawn last covers the other.
TEST_F(DrawingWindowTest, DepthTestHidesTheFartherMesh) {
    const Mesh nearMesh = ScreenQuad(300, 200, 200, 200, -50, 1, 1, kLitNormal, MakeColorU8(255, 0, 0, 255));
    // Larger, so that it shows around the nearer one.
    const Mesh farMesh = ScreenQuad(200, 100, 400, 400, 50, 1, 1, kLitNormal, MakeColorU8(0, 255, 0, 255));
    int depth = 1;
    g_Frame = [&] {
        EnableDepthTest3D(depth);
        EnableDepthWrite3D(depth);
        DrawIndexedPolygons3D(nearMesh.vb, nearMesh.ib, NO_GRAPHIC, 0);
        DrawIndexedPolygons3D(farMesh.vb, farMesh.ib, NO_GRAPHIC, 0);
        EnableDepthTest3D(0);
        EnableDepthWrite3D(0);
    };
    Picture shot = Shoot("depth-on.png");
    ASSERT_TRUE(shot.Valid());
    const RECT client = ClientRectOnScreen(static_cast<HWND>(MainWindow()));
    EXPECT_EQ(shot.Pixel(client.left + 400, client.top + 300), 0xFF0000u) << "the nearer mesh";
    EXPECT_EQ(shot.Pixel(client.left + 400, client.top + 140), 0x00FF00u) << "the farther one around it";
    depth = 0;
    shot = Shoot("depth-off.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(shot.Pixel(client.left + 400, client.top + 300), 0x00FF00u) << "the last drawn";
}

// After the device is released and rebuilt, graphics from files show their pixels again, meshes
// draw without being filled again, and a graphic marked to go on a device loss is gone.
TEST_F(DrawingWindowTest, GraphicsAndMeshesComeBackAfterTheDeviceIsRebuilt) {
    const std::vector<uint32_t> first = Pattern(64, 64);
    std::vector<uint32_t> second = Pattern(32, 32);
    for (uint32_t& p : second) p ^= 0x00FFFF00u;
    ASSERT_TRUE(WritePng("first.png", 64, 64, first));
    ASSERT_TRUE(WritePng("second.png", 32, 32, second));
    const int a = LoadGraphicFile("first.png", 0);
    const int b = LoadGraphicFile("second.png", 0);
    const int marked = LoadGraphicFile("second.png", 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(marked, 0);
    int deleted = -1;
    ASSERT_EQ(SetGraphicDeletedFlag(marked, &deleted), 0);
    ASSERT_EQ(SetDeleteOnDeviceLoss(marked, 1), 0);
    const Mesh meshA = ScreenQuad(100, 100, 64, 64, 0, 1, 1, kLitNormal, MakeColorU8(255, 255, 255, 255));
    const Mesh meshB = ScreenQuad(300, 100, 32, 32, 0, 1, 1, kLitNormal, MakeColorU8(255, 255, 255, 255));
    g_Frame = [&] {
        DrawIndexedPolygons3D(meshA.vb, meshA.ib, a, 1);
        DrawIndexedPolygons3D(meshB.vb, meshB.ib, b, 1);
    };
    for (int i = 0; i < 3; ++i) PresentTheFrame();

    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    ASSERT_EQ(RecoverLostDevice(), 0);
    ASSERT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(QueryGraphicSize(marked, nullptr, nullptr), -1) << "the marked graphic is gone";
    EXPECT_EQ(deleted, 1);

    const Picture shot = Shoot("rebuilt.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(Mismatches(shot, 100, 100, 64, 64,
                         [&](int x, int y) { return first[static_cast<size_t>(y) * 64 + x]; }, 2),
              0);
    EXPECT_EQ(Mismatches(shot, 300, 100, 32, 32,
                         [&](int x, int y) { return second[static_cast<size_t>(y) * 32 + x]; }, 2),
              0);
    const std::vector<std::string> lines = UntabbedLog();
    EXPECT_LT(FindLine(lines, "グラフィックを復帰します"), lines.size());
    EXPECT_LT(FindLine(lines, "グラフィックの復帰が完了しました"), lines.size());
}
