// The device-state cache, the vertex batch, draw preparation with the blend table, the draw
// settings and their clamps, the camera's numbers, and indexed 3D drawing, over the null device.

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "DrawingSupport.h"
#include "Host/KvDeviceNull.h"
#include "Host/KvWindowHost.h"
#include "Kelvra.h"
#include "KvBaseImage.h"
#include "KvBuffers.h"
#include "KvCamera.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvDrawTest;

namespace {

const Vec3 kFacingCamera = {0.0f, 0.0f, -1.0f};

// A graphic of a 32 x 32 picture with alpha.
int LoadAlphaGraphic() {
    std::vector<uint32_t> pixels = Pattern(32, 32);
    for (uint32_t& p : pixels) p = (p & 0x00FFFFFFu) | 0x80000000u;
    if (!WriteTga("alpha.tga", 32, 32, pixels, true)) return -1;
    return LoadGraphicFile("alpha.tga", 0);
}

// Writes one screen-space quad of the graphic's first texture into the batch.
void BatchQuad(DevBaseTexture* texture, float x, float y) {
    // Sets up the draw for this texture with alpha testing kept; the BatchBlendFlush test relies
    // on this call flushing the queued quads before a changed blend reaches the device.
    PrepareDrawIfNeeded(texture, DrawKeepAlphaTest);
    // Reserves six triangle-list vertices of format 1, which the test later expects as
    // kBatchFvf[1]. A null return fails the assertion and leaves the function before any vertex is
    // written.
    auto* v = static_cast<BatchVertex1*>(ReserveBatchVertices(1, PrimitiveTriangleList, 6));
    ASSERT_NE(v, nullptr);
    // Two triangles that share the (32,0)-(0,32) diagonal, in pixels. Dividing by 32 gives the
    // texture coordinates 0..1.
    const float corners[6][2] = {{0, 0}, {32, 0}, {0, 32}, {32, 32}, {0, 32}, {32, 0}};
    for (int i = 0; i < 6; ++i) {
        // Shifts the screen-space corners by half a pixel.
        v[i].x = x + corners[i][0] - 0.5f;
        v[i].y = y + corners[i][1] - 0.5f;
        v[i].z = 0.2f;
        v[i].rhw = 1.0f;
        v[i].diffuse = g_DrawSettings.diffuse;
        v[i].u = corners[i][0] / 32.0f;
        v[i].v = corners[i][1] / 32.0f;
    }
    // Commits exactly the six vertices reserved above, so the batch count grows by one quad.
    CommitBatchVertices(6);
}

// Returns the position of the first recorded call with this op at or after from, or -1 if there is
// none. Passing from lets a caller find a second occurrence after the first.
int IndexOfCall(int op, int from = 0) {
    for (int i = from; i < NullDeviceCallCount(); ++i) {
        if (NullDeviceCallAt(i)->op == op) return i;
    }
    return -1;
}

}  // namespace

// A draw that repeats the previous one sends nothing but the draw; a moved copy adds only its
// world matrix.  This is what keeps N x N copies of a mesh cheap.
TEST_F(DrawingTest, RepeatedDrawWithUnchangedSettingsSendsOnlyTheDraw) {
    // The first draw sets every state the mesh needs. This leaves the cache matching the device,
    // so the draws below show only what changes.
    ASSERT_EQ(Start(), 0);
    const int graphic = LoadAlphaGraphic();
    ASSERT_GE(graphic, 0);
    int vb, ib;
    MakeQuad(0, 0, 32, 32, 0, 1, 1, kFacingCamera, &vb, &ib);
    EnableDepthTest3D(1);
    EnableDepthWrite3D(1);
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 1), 0);

    // Clears the recorded calls but not the device's state. An identical draw must therefore find
    // nothing left to send except the draw itself.
    NullDeviceClearCalls();
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 1), 0);
    ASSERT_EQ(NullDeviceCallCount(), 1);
    EXPECT_EQ(NullDeviceCallAt(0)->op, NullOpDrawIndexedPrimitive);

    NullDeviceClearCalls();
    // Only the world matrix differs from the previous draw, so exactly one SetTransform goes ahead
    // of the draw.
    const Mat4 moved = GetTranslationMatrix(40, 0, 0);
    ASSERT_EQ(SetWorldTransform(&moved), 0);
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 1), 0);
    ASSERT_EQ(NullDeviceCallCount(), 2);
    EXPECT_EQ(NullDeviceCallAt(0)->op, NullOpSetTransform);
    EXPECT_EQ(NullDeviceCallAt(0)->a, TransformWorld);
    EXPECT_EQ(NullDeviceCallAt(1)->op, NullOpDrawIndexedPrimitive);

    // The sample's textured polygons: lit, depth-tested, alpha-blended, and modulated by the
    // diffuse colour in both colour and alpha.
    EXPECT_EQ(NullDeviceRenderState(RsLighting), 1u);
    // These read the null device's current state rather than the recorded calls. They hold even
    // though the clear above removed the calls that set them.
    EXPECT_EQ(NullDeviceRenderState(RsZEnable), 1u);
    EXPECT_EQ(NullDeviceRenderState(RsZWriteEnable), 1u);
    EXPECT_EQ(NullDeviceRenderState(RsAlphaBlendEnable), 1u);
    EXPECT_EQ(NullDeviceRenderState(RsSrcBlend), static_cast<uint32_t>(BlendSrcAlpha));
    EXPECT_EQ(NullDeviceRenderState(RsDestBlend), static_cast<uint32_t>(BlendInvSrcAlpha));
    EXPECT_EQ(NullDeviceRenderState(RsDiffuseMaterialSource), static_cast<uint32_t>(MaterialSourceColor1));
    EXPECT_EQ(NullDeviceTextureStageState(0, TssColorOp), static_cast<uint32_t>(TopModulate));
    EXPECT_EQ(NullDeviceTextureStageState(0, TssAlphaOp), static_cast<uint32_t>(TopModulate));
    EXPECT_EQ(NullDeviceTextureStageState(1, TssColorOp), static_cast<uint32_t>(TopDisable));
    EXPECT_EQ(NullDeviceTexture(0), GraphicFirstTexture(GetGraphic(graphic)));

    // The same value twice reaches the device once.
    NullDeviceClearCalls();
    // The second call sees the cached CmpLess and sends nothing, so only one SetRenderState is
    // recorded.
    SetDeviceZFunc(CmpLess);
    SetDeviceZFunc(CmpLess);
    EXPECT_EQ(RenderStatesSent().size(), 1u);
}

// 1000 quads of one graphic: the 36-byte batch takes 6 more vertices only while count + 6 stays
// below 1820, so it draws 303, 303, 303 and 91 quads.  A state change between two quads draws
// the first one before the state reaches the device.
TEST_F(DrawingTest, BatchDrawsThousandQuadsInFourCallsAndFlushesBeforeAStateChange) {
    // 1000 quads x 6 vertices are split by the 1820 limit. Each batch fills to 303 quads (1818
    // vertices), because 1818 + 6 = 1824 is not below 1820. That gives 3 x 303 = 909 quads and
    // leaves 91.
    ASSERT_EQ(Start(), 0);
    const int graphic = LoadAlphaGraphic();
    ASSERT_GE(graphic, 0);
    DevBaseTexture* texture = GraphicFirstTexture(GetGraphic(graphic));
    NullDeviceClearCalls();
    // Positions wrap every 25 quads. The layout does not matter; only the count of vertices does.
    for (int i = 0; i < 1000; ++i) BatchQuad(texture, static_cast<float>(i % 25) * 32, 0);
    ASSERT_EQ(FlushBatch(), 0);
    const std::vector<NullDeviceCall> draws = CallsOf(NullOpDrawPrimitiveUP);
    ASSERT_EQ(draws.size(), 4u);
    // Two triangles per quad: 303 x 2 = 606, and 91 x 2 = 182.
    const int64_t triangles[4] = {606, 606, 606, 182};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(draws[i].a, PrimitiveTriangleList);
        EXPECT_EQ(draws[i].b, triangles[i]) << "call " << i;
        // c is the vertex stride, 36 bytes per BatchVertex1.
        EXPECT_EQ(draws[i].c, 36);
    }
    // The vertex format is set once for all four draws, since the batch format never changes.
    EXPECT_EQ(CallsOf(NullOpSetFVF).size(), 1u);
    EXPECT_EQ(CallsOf(NullOpSetFVF)[0].a, static_cast<int64_t>(kBatchFvf[1]));

    NullDeviceClearCalls();
    BatchQuad(texture, 0, 0);
    // Committing does not draw; the quad stays queued until a flush or a state change.
    EXPECT_EQ(NullDeviceCallCount(), 0) << "a quad waits in the batch";
    // Changing the blend mode here only stores the setting. The device state changes inside the
    // next BatchQuad's draw preparation.
    ASSERT_EQ(SetDrawBlendMode(BLEND_ADD, 255), 0);
    BatchQuad(texture, 40, 0);
    const int firstDraw = IndexOfCall(NullOpDrawPrimitiveUP);
    const int blend = IndexOfCall(NullOpSetRenderState);
    ASSERT_GE(firstDraw, 0);
    ASSERT_GE(blend, 0);
    EXPECT_LT(firstDraw, blend) << "the first quad is drawn before the blend state changes";
    // The queued quad alone: 2 triangles.
    EXPECT_EQ(CallsOf(NullOpDrawPrimitiveUP)[0].b, 2);
    EXPECT_EQ(NullDeviceRenderState(RsDestBlend), static_cast<uint32_t>(BlendOne));
    ASSERT_EQ(FlushBatch(), 0);
    // After the clear, one draw came from the state change and one from this flush.
    EXPECT_EQ(CallsOf(NullOpDrawPrimitiveUP).size(), 2u);
}

// Every row of the blend table as the device receives it for a textured, alpha-blended draw.
TEST_F(DrawingTest, BlendTableRowsReachTheDevice) {
    // The graphic has alpha 0x80 in every pixel, so its draws use the alpha-blended rows of the
    // table.
    ASSERT_EQ(Start(), 0);
    const int graphic = LoadAlphaGraphic();
    ASSERT_GE(graphic, 0);
    int vb, ib;
    MakeQuad(0, 0, 32, 32, 0, 1, 1, kFacingCamera, &vb, &ib);
    struct Row {
        int mode;
        int source, destination, op, blending;
    };
    // -1: the row leaves the factor as it is.  Mode 0 with an alpha-blended texture is row 1;
    // mode 3 on a device with subtractive blending is row 16.
    const Row rows[] = {
        {0, BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1},
        {1, BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1},
        {2, BlendSrcAlpha, BlendOne, BlendOpAdd, 1},
        {3, BlendSrcAlpha, BlendOne, BlendOpRevSubtract, 1},
        {4, BlendZero, BlendSrcColor, BlendOpAdd, 1},
        {5, BlendSrcAlpha, BlendOne, BlendOpAdd, 1},
        {6, -1, -1, BlendOpAdd, 0},
        {7, -1, -1, BlendOpAdd, 0},
        {8, BlendZero, BlendOne, BlendOpAdd, 1},
        {9, BlendInvDestColor, BlendZero, BlendOpAdd, 1},
        {10, BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1},
        {11, BlendZero, BlendSrcColor, BlendOpAdd, 1},
        {12, BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1},
        {13, BlendSrcAlpha, BlendOne, BlendOpAdd, 1},
        {14, BlendOne, BlendZero, BlendOpAdd, 1},
        {15, BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1},
        {16, BlendSrcAlpha, BlendOne, BlendOpRevSubtract, 1},
        {17, BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1},
        {18, BlendOne, BlendOne, BlendOpAdd, 1},
        {19, BlendOne, BlendOne, BlendOpRevSubtract, 1},
        {20, BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1},
        {21, BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1},
        {22, BlendOne, BlendOne, BlendOpAdd, 1},
    };
    // Each row first draws under BLEND_NONE, giving a known device state. It then records the
    // source factor from that draw, so rows marked -1 can be checked against it.
    for (const Row& r : rows) {
        SetDrawBlendMode(BLEND_NONE, 0);  // a known state before each row
        ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 1), 0);
        const uint32_t sourceBefore = NullDeviceRenderState(RsSrcBlend);
        // Param 200 keeps the diffuse alpha below 255 in every row, whatever the mode.
        ASSERT_EQ(SetDrawBlendMode(r.mode, 200), 0);
        ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 1), 0);
        // A -1 source means the mode leaves SrcBlend alone, so it must equal what the BLEND_NONE
        // draw set.
        const uint32_t source = r.source < 0 ? sourceBefore : static_cast<uint32_t>(r.source);
        EXPECT_EQ(NullDeviceRenderState(RsSrcBlend), source) << "mode " << r.mode;
        // A -1 destination is not checked, because the previous value is not recorded.
        if (r.destination >= 0) {
            EXPECT_EQ(NullDeviceRenderState(RsDestBlend), static_cast<uint32_t>(r.destination))
                << "mode " << r.mode;
        }
        EXPECT_EQ(NullDeviceRenderState(RsBlendOp), static_cast<uint32_t>(r.op)) << "mode " << r.mode;
        EXPECT_EQ(NullDeviceRenderState(RsAlphaBlendEnable), static_cast<uint32_t>(r.blending))
            << "mode " << r.mode;
    }
    // An opaque draw of mode 0 does not blend.
    SetDrawBlendMode(BLEND_NONE, 0);
    // The last argument 0 draws without alpha blending. Mode 0 then disables blending instead of
    // taking row 1.
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 0), 0);
    EXPECT_EQ(NullDeviceRenderState(RsAlphaBlendEnable), 0u);
    // A mode beyond the table draws as mode 0 rather than reading past it.
    SetDrawBlendMode(99, 255);
    // The test asks only that the call succeeds; the device state after it is not checked.
    EXPECT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 1), 0);
}

// Without hardware subtraction, mode 3 blends INVDESTCOLOR / ZERO around the draw: the area is
// inverted by a white quad before and after the draw, which itself adds (row 5).
TEST_F(DrawingTest, SubtractionWithoutHardwareSupportIsEmulated) {
    // Clearing this caps bit before Start makes the library report no subtractive blending, as the
    // next check confirms.
    NullDeviceSetup()->caps.primitiveMiscCaps &= ~kPrimitiveMiscCapsBlendOp;
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(GetGraphicsDeviceCaps()->subtractBlend, 0);
    int vb, ib;
    MakeQuad(0, 0, 32, 32, 0, 1, 1, kFacingCamera, &vb, &ib);
    SetDrawBlendMode(BLEND_SUB, 128);
    NullDeviceClearCalls();
    // NO_GRAPHIC keeps the draw untextured. The flush ensures the white quad queued after the mesh
    // reaches the device.
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    ASSERT_EQ(FlushBatch(), 0);
    // Expected order: a batched quad, then the indexed mesh, then a second batched quad found by
    // searching past the mesh.
    const int first = IndexOfCall(NullOpDrawPrimitiveUP);
    const int mesh = IndexOfCall(NullOpDrawIndexedPrimitive);
    const int second = IndexOfCall(NullOpDrawPrimitiveUP, mesh + 1);
    ASSERT_GE(first, 0);
    ASSERT_GT(mesh, first);
    ASSERT_GT(second, mesh);
    // Emulation leaves the stored settings as the caller gave them; only the device factors
    // change.
    EXPECT_EQ(g_DrawSettings.blendMode, BLEND_SUB);
    EXPECT_EQ(g_DrawSettings.blendParam, 128);
    // The device is left in the inverting blend of the second white quad.
    EXPECT_EQ(NullDeviceRenderState(RsSrcBlend), static_cast<uint32_t>(BlendInvDestColor));
    EXPECT_EQ(NullDeviceRenderState(RsDestBlend), static_cast<uint32_t>(BlendZero));
    // The mesh itself was added in between.
    bool added = false;
    // Scans only the calls between the first quad and the mesh for a switch of DestBlend to One.
    for (int i = first; i < mesh; ++i) {
        const NullDeviceCall* c = NullDeviceCallAt(i);
        if (c->op == NullOpSetRenderState && c->a == RsDestBlend && c->b == BlendOne) added = true;
    }
    EXPECT_TRUE(added);
}

// The draw-area, blend-parameter and bright clamps, and the colour conversions.
TEST_F(DrawingTest, DrawSettingsAreClampedAsStored) {
    // Each case sets the area and then checks the stored rectangle, the empty flag and, when the
    // area is not empty, the viewport origin and width.
    ASSERT_EQ(Start(), 0);
    struct AreaCase {
        int x1, y1, x2, y2;
        Rect stored;
        int empty;
    };
    // Corners given in reverse order are swapped. Values outside 0..800 x 0..600 are clamped to
    // the target. A zero-width area is stored as given but flagged empty.
    const AreaCase areas[] = {
        {300, 200, 100, 50, {100, 50, 300, 200}, 0},
        {-20, -20, 5000, 5000, {0, 0, 800, 600}, 0},
        {10, 10, 10, 100, {10, 10, 10, 100}, 1},
        {0, 0, 800, 600, {0, 0, 800, 600}, 0},
    };
    for (const AreaCase& c : areas) {
        ASSERT_EQ(SetDrawArea(c.x1, c.y1, c.x2, c.y2), 0);
        const Rect& a = g_DrawState.drawArea;
        EXPECT_EQ(a.left, c.stored.left);
        EXPECT_EQ(a.top, c.stored.top);
        EXPECT_EQ(a.right, c.stored.right);
        EXPECT_EQ(a.bottom, c.stored.bottom);
        EXPECT_EQ(g_DrawState.drawAreaEmpty, c.empty) << c.x1 << "," << c.y1;
        if (!c.empty) {
            EXPECT_EQ(NullDeviceViewport()->x, static_cast<uint32_t>(c.stored.left));
            EXPECT_EQ(NullDeviceViewport()->width, static_cast<uint32_t>(c.stored.right - c.stored.left));
        }
    }
    // An empty area makes 3D drawing a no-op.
    int vb, ib;
    MakeQuad(0, 0, 32, 32, 0, 1, 1, kFacingCamera, &vb, &ib);
    // With an empty area the draw returns 0 yet sends no DrawIndexedPrimitive. The next
    // SetDrawArea restores the full target for the rest of the test.
    SetDrawArea(10, 10, 10, 100);
    NullDeviceClearCalls();
    EXPECT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    EXPECT_EQ(CallsOf(NullOpDrawIndexedPrimitive).size(), 0u);
    SetDrawArea(0, 0, 800, 600);

    struct BlendCase {
        int mode, param, stored;
        uint32_t diffuseAlpha;
    };
    // Params are clamped to 0..255: 300 gives 255 and -5 gives 0. BLEND_NONE stores its param but
    // keeps the diffuse alpha at 255. BLEND_ADD 77 puts 77 in the diffuse alpha.
    const BlendCase blends[] = {
        {BLEND_ALPHA, 300, 255, 255}, {BLEND_ALPHA, -5, 0, 0}, {BLEND_NONE, 128, 128, 255},
        {BLEND_ADD, 77, 77, 77},
    };
    for (const BlendCase& c : blends) {
        ASSERT_EQ(SetDrawBlendMode(c.mode, c.param), 0);
        EXPECT_EQ(g_DrawSettings.blendParam, c.stored) << c.param;
        EXPECT_EQ(g_DrawSettings.diffuse >> 24, c.diffuseAlpha) << c.mode << "," << c.param;
    }
    SetDrawBlendMode(BLEND_NONE, 0);

    struct BrightCase {
        int r, g, b;
        uint32_t stored;
    };
    // Each channel is clamped to 0..255 and packed as 0x00RRGGBB. For example, 300, -1, 128 become
    // FF, 00, 80, and -7, 1000, 3 become 00, FF, 03. The diffuse colour's low 24 bits follow the
    // bright.
    const BrightCase brights[] = {
        {300, -1, 128, 0x00FF0080u}, {255, 255, 255, 0x00FFFFFFu}, {-7, 1000, 3, 0x0000FF03u},
    };
    for (const BrightCase& c : brights) {
        ASSERT_EQ(SetDrawBright(c.r, c.g, c.b), 0);
        EXPECT_EQ(g_DrawSettings.bright, c.stored);
        EXPECT_EQ(g_DrawSettings.diffuse & 0x00FFFFFFu, c.stored);
    }
    SetDrawBrightColor(0xAB123456u);
    EXPECT_EQ(g_DrawSettings.bright, 0x00123456u) << "the top byte is ignored";
    // Only the reference is checked: 400 is clamped to 255.
    SetDrawAlphaTest(5, 400);
    EXPECT_EQ(g_DrawSettings.alphaTestRef, 255);
    // Mode 3 is refused with -1. Bilinear mode then puts a linear magnification filter on sampler
    // 0.
    EXPECT_EQ(SetDrawMode(3), -1);
    EXPECT_EQ(SetDrawMode(DRAW_MODE_BILINEAR), 0);
    EXPECT_EQ(NullDeviceSamplerState(0, SampMagFilter), static_cast<uint32_t>(FilterLinear));

    // On the 32-bit screen PackColor gives 0x00RRGGBB. For example, 255, 128, 0 gives 0x00FF8000,
    // and UnpackColor turns it back into the same three values.
    EXPECT_EQ(PackColor(255, 255, 255), 0x00FFFFFFu);
    EXPECT_EQ(PackColor(255, 128, 0), 0x00FF8000u);
    int r = 0, g = 0, b = 0;
    UnpackColor(0x00FF8000u, &r, &g, &b);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 128);
    EXPECT_EQ(b, 0);
    const ColorU8 white = MakeColorU8(255, 255, 255, 255);
    uint32_t word;
    memcpy(&word, &white, 4);
    EXPECT_EQ(word, 0xFFFFFFFFu);
    // MakeColorU8 stores its first three arguments in reverse byte order and the fourth last. So
    // (1, 2, 3, 4) lies in memory as 3, 2, 1, 4.
    const ColorU8 c = MakeColorU8(1, 2, 3, 4);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&c);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(bytes[3], 4);
}

TEST_F(DrawingTest, PackColorOnASixteenBitScreen) {
    // The screen mode must be set before Start to take effect. SetUp's 800 x 600 x 32 is replaced
    // here by 640 x 480 x 16 full screen.
    ChangeWindowMode(0);
    SetScreenMode(640, 480, 16, 0);
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(GetScreenMode()->colourBits, 16);
    // On a 16-bit screen, 255, 128, 0 packs to 0xFC00: red 31 << 11 is 0xF800, green 128 >> 2 = 32
    // << 5 is 0x0400, and blue is 0.
    EXPECT_EQ(PackColor(255, 128, 0), 0xFC00u);
    EXPECT_EQ(PackColor(255, 255, 255), 0xFFFFu);
    int r = 0, g = 0, b = 0;
    UnpackColor(0xFFFF, &r, &g, &b);
    // A sum of 765 means each channel of 0xFFFF unpacks back to 255.
    EXPECT_EQ(r + g + b, 765);
}

// Targets: the front screen after start-up, drawable graphics resize the draw area, a graphic
// that is not drawable is refused, and deleting the target graphic hands back the front screen.
TEST_F(DrawingTest, DrawTargetsChangeTheAreaAndResetTheCamera) {
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(g_DrawState.target, TARGET_FRONT_BUFFER);
    EXPECT_EQ(HostWindowTimerPeriod(kFrontScreenTimerId), 32) << "the front screen refreshes";
    // The area and the world matrix are changed before switching target, to show what the switch
    // keeps and what it resets.
    SetDrawArea(100, 100, 300, 300);
    const Mat4 moved = GetTranslationMatrix(5, 5, 5);
    SetWorldTransform(&moved);
    ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
    // The back buffer has the front screen's size, so the 100..300 area survives the switch.
    EXPECT_EQ(g_DrawState.drawArea.right, 300) << "same size: the area stays";
    EXPECT_EQ(GetCameraState()->world.m[3][0], 0.0f) << "the world matrix is reset";
    EXPECT_EQ(DrawTargetIsBackBuffer(), 1);

    GraphicCreateParams params = *GraphicCreateDefaults();
    params.drawable = 1;
    params.drawableDepth = 0;
    // A drawable graphic without depth, 256 x 256, used as a render target.
    const int canvas = CreateBlankGraphic(&params, 256, 256, 0);
    ASSERT_GE(canvas, 0);
    ASSERT_EQ(SetDrawTarget(canvas), 0);
    EXPECT_EQ(g_DrawState.drawArea.right, 256);
    EXPECT_EQ(g_DrawState.drawArea.bottom, 256);
    EXPECT_EQ(NullDeviceRenderTarget(0), GetGraphic(canvas)->set->pieces[0].surfaces[0]);
    // The screen centre follows the new target: half of 256.
    EXPECT_FLOAT_EQ(GetCameraState()->screenCenter[0], 128.0f);
    ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
    // Returning to the back buffer brings back the full 800 x 600 area, not the earlier 100..300.
    EXPECT_EQ(g_DrawState.drawArea.right, 800);
    EXPECT_EQ(g_DrawState.drawArea.bottom, 600);

    const int plain = LoadAlphaGraphic();
    // A loaded graphic that is not drawable, and a handle that was never created, are both
    // refused. The target stays on the back buffer.
    EXPECT_EQ(SetDrawTarget(plain), -1) << "only drawable graphics are targets";
    EXPECT_EQ(SetDrawTarget(0x7C001234), -1);
    EXPECT_EQ(g_DrawState.target, TARGET_BACK_BUFFER);

    ASSERT_EQ(SetDrawTarget(canvas), 0);
    // Freeing the graphic that is the current target moves drawing back to the front screen.
    ASSERT_EQ(FreeGraphic(canvas, 0), 0);
    EXPECT_EQ(g_DrawState.target, TARGET_FRONT_BUFFER);

    // 40, 160, 220 are 0x28, 0xA0, 0xDC, so the clear colour is 0x28A0DC.
    SetClearColor(40, 160, 220);
    NullDeviceClearCalls();
    // A rectangle with a negative left edge clears the whole target instead of a part. The lock
    // below reads the far corner to prove it.
    const KvRect negative = {-1, 0, 10, 10};
    ASSERT_EQ(ClearTarget(&negative), 0);
    const std::vector<NullDeviceCall> clears = CallsOf(NullOpClear);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].b, static_cast<int64_t>(ClearFlagTarget | ClearFlagZBuffer));
    EXPECT_EQ(clears[0].c, 0x28A0DC);
    BaseImage view;
    const Rect corner = {790, 590, 800, 600};
    ASSERT_EQ(LockScreenImage(&corner, &view, TARGET_BACK_BUFFER, 0, 1), 0);
    // (9, 9) in the view of 790..800 x 590..600 is pixel (799, 599).
    EXPECT_EQ(ReadPixelAsArgb(&view, 9, 9) & 0xFFFFFF, 0x28A0DCu) << "a negative left clears all";
    UnlockScreenImage();
}

// The camera's numbers on an 800 x 600 target.
TEST_F(DrawingTest, CameraOfAnEightHundredBySixHundredTarget) {
    ASSERT_EQ(Start(), 0);
    const CameraState& c = *GetCameraState();
    // d is 300 x 1.7320508: the eye sits at the target's centre, half the height times the m[1][1]
    // checked below.
    const float d = 519.6152f;
    EXPECT_NEAR(c.eye.x, 400.0f, 1e-3);
    EXPECT_NEAR(c.eye.y, 300.0f, 1e-3);
    EXPECT_NEAR(c.eye.z, -d, 1e-2);
    EXPECT_NEAR(c.target.z - c.eye.z, 1.0f, 1e-3) << "looking along +z";
    // zNear is d / 10 and zFar is d + 20000.
    EXPECT_NEAR(c.zNear, 51.96152f, 1e-2);
    EXPECT_NEAR(c.zFar, 20519.615f, 1e-1);

    // Transforms by the combined world-view-projection-screen matrix and divides by w, giving
    // screen x, y and depth.
    auto project = [&c](Vec3 p) {
        Vec3 out;
        float w = 0;
        const float one = 1.0f;
        VecTransform4(&out, &w, &p, &one, &c.worldViewProjScreen);
        return Vec3{out.x / w, out.y / w, out.z / w};
    };
    const Vec3 centre = project(Vec3{400, 300, 0});
    EXPECT_NEAR(centre.x, 400.0f, 0.01);
    EXPECT_NEAR(centre.y, 300.0f, 0.01);
    const Vec3 origin = project(Vec3{0, 0, 0});
    EXPECT_NEAR(origin.x, 0.0f, 0.01);
    // World (0, 0) lands at the bottom-left of the 800 x 600 screen.
    EXPECT_NEAR(origin.y, 600.0f, 0.01) << "world +y points up the screen";
    const Vec3 near = ScreenToWorld(Vec3{400, 300, 0});
    EXPECT_NEAR(near.x, 400.0f, 0.05);
    EXPECT_NEAR(near.y, 300.0f, 0.05);
    // -467.65 is the eye's z plus zNear: -519.615 + 51.962.
    EXPECT_NEAR(near.z, -467.65f, 0.05) << "z 0 is the near plane";

    // The projection on the device is the camera's (the draw area is the whole target).
    const DevMatrix* sent = NullDeviceTransform(TransformProjection);
    EXPECT_NEAR(sent->m[0][0], c.projection.m[0][0], 1e-4);
    EXPECT_NEAR(sent->m[1][1], c.projection.m[1][1], 1e-4);

    // The sample's clip planes keep the field of view and the aspect (0.75).
    ASSERT_EQ(SetCameraClipPlanes(10, 10000), 0);
    // m[1][1] keeps 1.7320508 with the new planes, and m[0][0] / m[1][1] stays 600 / 800.
    EXPECT_NEAR(c.projection.m[1][1], 1.7320508f, 1e-4);
    EXPECT_NEAR(c.projection.m[0][0] / c.projection.m[1][1], 0.75f, 1e-5);
    const Mat4 before = c.projection;
    // Equal near and far planes give no projection, so the call succeeds and changes nothing.
    ASSERT_EQ(SetCameraClipPlanes(10, 10), 0);
    EXPECT_EQ(memcmp(&before, &c.projection, sizeof(Mat4)), 0) << "no projection: the old one stays";

    // Looking from (0, 0, -100) at the origin along +z gives the identity rotation with a z
    // translation of +100. The same matrix is sent to the device.
    ASSERT_EQ(PlaceCameraLookAt(Vec3{0, 0, -100}, Vec3{0, 0, 0}), 0);
    const float view[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 100, 1}};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(c.view.m[i][j], view[i][j], 1e-5) << i << "," << j;
    }
    EXPECT_NEAR(NullDeviceTransform(TransformView)->m[3][2], 100.0f, 1e-4);

    // Moving the screen centre to the top-left corner moves the point looked at there.
    ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
    // With the screen centre at (0, 0), the point the camera looks at, (400, 300, 0), projects to
    // the top-left corner.
    ASSERT_EQ(SetCameraScreenCenter(0, 0), 0);
    const Vec3 looked = project(Vec3{400, 300, 0});
    EXPECT_NEAR(looked.x, 0.0f, 0.01);
    EXPECT_NEAR(looked.y, 0.0f, 0.01);

    // Lights: the default light is slot 0; the next one is slot 1 of kind 11.
    const int light = CreateDirectionalLight(Vec3{0, 0, 1});
    ASSERT_GE(light, 0);
    // The handle holds 11 in bits 26..30 and the slot, 1, in its low 16 bits.
    EXPECT_EQ((light >> 26) & 0x1F, 11);
    EXPECT_EQ(light & 0xFFFF, 1);
    EXPECT_EQ(DeleteLight(light), 0);
    // Deleting twice fails the second time, and so does deleting a handle never returned.
    EXPECT_EQ(DeleteLight(light), -1) << "a deleted light's handle stays invalid";
    EXPECT_EQ(DeleteLight(0x12345), -1);
}

// After a device rebuild the projection is put back as the program's own matrix: clip planes
// then leave it alone until the next target is chosen.
TEST_F(DrawingTest, RebuiltDeviceKeepsTheProjectionUntilTheNextTarget) {
    ASSERT_EQ(Start(), 0);
    // Choosing the target first and then setting the planes gives the projection that must survive
    // the rebuild.
    ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
    SetCameraClipPlanes(10, 10000);
    const Mat4 before = GetCameraState()->projection;
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(memcmp(&before, &GetCameraState()->projection, sizeof(Mat4)), 0);
    // After the rebuild the planes succeed but leave the projection unchanged.
    ASSERT_EQ(SetCameraClipPlanes(10, 5000), 0);
    EXPECT_EQ(memcmp(&before, &GetCameraState()->projection, sizeof(Mat4)), 0);
    ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
    // Choosing a target again rebuilds the projection from the planes last set, 10 and 5000, so it
    // now differs.
    EXPECT_NE(memcmp(&before, &GetCameraState()->projection, sizeof(Mat4)), 0);
}

// Vertex and index buffers: their types, ranges and primitive counts.
TEST_F(DrawingTest, BuffersRefuseBadTypesAndRangesAndCountPrimitives) {
    ASSERT_EQ(Start(), 0);
    // Type 2 is not a vertex type. The refusal is logged, and the test checks for the logged
    // message.
    EXPECT_EQ(MakeVertexBuffer(4, 2), -1);
    EXPECT_TRUE(KvTest::LogContains("頂点タイプの値が不正です"));
    EXPECT_EQ(MakeVertexBuffer(4, VERTEX_TYPE_SHADER), -1) << "no shaders on this device";
    EXPECT_EQ(MakeIndexBuffer(4, 7), -1);
    EXPECT_TRUE(KvTest::LogContains("インデックスタイプの値が不正です"));
    EXPECT_EQ(MakeVertexBuffer(-1, VERTEX_TYPE_STANDARD), -1);

    // Four standard vertices and ten 16-bit indices. The indices are used below to test primitive
    // counts, not to draw a mesh.
    const int vb = MakeVertexBuffer(4, VERTEX_TYPE_STANDARD);
    const int ib = MakeIndexBuffer(10, INDEX_TYPE_16);
    ASSERT_GE(vb, 0);
    ASSERT_GE(ib, 0);
    const BufferRecord* v = GetBuffer(vb, KindVertexBuffer);
    // The main-memory copy is 32-byte aligned, and a device buffer also exists.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v->data) % 32, 0u);
    EXPECT_NE(v->vertexBuffer, nullptr);
    Vertex3D vertices[5] = {};
    // Start + count must stay within the 4 vertices: 0 + 5 is refused, while 4 + 0 copies nothing
    // and succeeds. A negative start or a handle of the wrong kind is refused.
    EXPECT_EQ(FillVertexBuffer(0, vertices, 5, vb), -1);
    EXPECT_EQ(FillVertexBuffer(4, vertices, 0, vb), 0) << "nothing to copy";
    EXPECT_EQ(FillVertexBuffer(-1, vertices, 1, vb), -1);
    EXPECT_EQ(FillVertexBuffer(0, vertices, 4, ib), -1) << "an index buffer is no vertex buffer";
    vertices[2].pos.x = 7.0f;
    // Writing one vertex at start 2 lands it at element 2 of the main-memory copy.
    ASSERT_EQ(FillVertexBuffer(2, &vertices[2], 1, vb), 0);
    EXPECT_EQ(reinterpret_cast<const Vertex3D*>(v->data)[2].pos.x, 7.0f);
    const uint16_t indices[10] = {0, 1, 2, 2, 1, 3, 0, 2, 3, 1};
    ASSERT_EQ(FillIndexBuffer(0, indices, 10, ib), 0);

    NullDeviceClearCalls();
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    std::vector<NullDeviceCall> draws = CallsOf(NullOpDrawIndexedPrimitive);
    ASSERT_EQ(draws.size(), 1u);
    // d is the primitive count: 10 / 3 is 3 triangles, with the last index unused. b is the
    // buffer's vertex count.
    EXPECT_EQ(draws[0].d, 3) << "10 indices are 3 triangles";
    EXPECT_EQ(draws[0].b, 4) << "every vertex of the buffer";
    EXPECT_EQ(NullDeviceTexture(0), nullptr) << "NO_GRAPHIC draws untextured";
    EXPECT_EQ(NullDeviceRenderState(RsLighting), 1u) << "lights still apply";

    struct PrimitiveCase {
        int type;
        int64_t primitives;
    };
    const PrimitiveCase primitives[] = {{PRIMITIVE_POINT_LIST, 10}, {PRIMITIVE_LINE_LIST, 5},
                                        {PRIMITIVE_LINE_STRIP, 9},  {PRIMITIVE_TRIANGLE_STRIP, 8},
                                        {PRIMITIVE_TRIANGLE_FAN, 8}};
    for (const PrimitiveCase& c : primitives) {
        NullDeviceClearCalls();
        ASSERT_EQ(DrawIndexedPrimitive3D(vb, ib, c.type, NO_GRAPHIC, 0), 0);
        ASSERT_EQ(CallsOf(NullOpDrawIndexedPrimitive).size(), 1u);
        EXPECT_EQ(CallsOf(NullOpDrawIndexedPrimitive)[0].d, c.primitives) << "type " << c.type;
    }
    EXPECT_EQ(DrawIndexedPrimitive3D(vb, ib, 7, NO_GRAPHIC, 0), -1);
    EXPECT_TRUE(KvTest::LogContains("プリミティブタイプの値が不正です"));
    // Swapped handles are refused, because each handle is checked against its kind.
    EXPECT_EQ(DrawIndexedPolygons3D(ib, vb, NO_GRAPHIC, 0), -1);
    EXPECT_EQ(DrawIndexedPolygons3D(vb, ib, 0x04001234, 0), -1) << "no such graphic";
    // Either free function accepts either kind. Once ib is freed, freeing it again fails.
    EXPECT_EQ(FreeIndexBuffer(vb), 0) << "either function frees either kind";
    EXPECT_EQ(FreeVertexBuffer(ib), 0);
    EXPECT_EQ(FreeVertexBuffer(ib), -1);
}

// A device without hardware vertex processing or vertex shaders gets no device buffers: meshes
// draw from their copies in main memory.
TEST_F(DrawingTest, WithoutDeviceBuffersMeshesDrawFromMainMemory) {
    // These caps are set before Start, so the library finds them at start-up and creates no device
    // vertex buffer.
    NullDeviceSetup()->caps.vertexShaderVersion = 0xFFFE0101u;
    NullDeviceSetup()->caps.pixelShaderVersion = 0xFFFF0101u;
    ASSERT_EQ(Start(), 0);
    int vb, ib;
    MakeQuad(0, 0, 32, 32, 0, 1, 1, kFacingCamera, &vb, &ib);
    EXPECT_EQ(GetBuffer(vb, KindVertexBuffer)->vertexBuffer, nullptr);
    NullDeviceClearCalls();
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    // The draw goes through the UP call with the main-memory data: 4 vertices, 2 triangles and
    // 16-bit indices.
    const std::vector<NullDeviceCall> draws = CallsOf(NullOpDrawIndexedPrimitiveUP);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].b, 4);
    EXPECT_EQ(draws[0].c, 2);
    EXPECT_EQ(draws[0].d, FmtIndex16);
    EXPECT_EQ(CallsOf(NullOpDrawIndexedPrimitive).size(), 0u);
}

// A device rebuild recreates the device buffers from their copies: the meshes draw again
// without being filled again, and the cache sends the new buffers.
TEST_F(DrawingTest, MeshesDrawAfterADeviceRebuildWithoutBeingRefilled) {
    ASSERT_EQ(Start(), 0);
    int vb, ib;
    // The quad's corners are (1, 2) and (3, 4), so vertex 3 has y = 4, which the check after the
    // rebuild reads back.
    MakeQuad(1, 2, 3, 4, 5, 1, 1, kFacingCamera, &vb, &ib);
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    // Releasing the device drops the device buffer but keeps the main-memory copy.
    EXPECT_EQ(GetBuffer(vb, KindVertexBuffer)->vertexBuffer, nullptr);
    ASSERT_EQ(RecoverLostDevice(), 0);
    const BufferRecord* v = GetBuffer(vb, KindVertexBuffer);
    ASSERT_NE(v->vertexBuffer, nullptr);
    void* bits = nullptr;
    // Offset 0 and size 0 lock the whole buffer, so the fourth vertex can be read.
    ASSERT_EQ(VertexBufferLock(v->vertexBuffer, 0, 0, &bits, 0), DevOk);
    EXPECT_EQ(static_cast<const Vertex3D*>(bits)[3].pos.y, 4.0f) << "refilled from the copy";
    VertexBufferUnlock(v->vertexBuffer);
    NullDeviceClearCalls();
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    // The cached stream source still names the released buffer. The first draw after the rebuild
    // therefore sends the new pointer, exactly once.
    ASSERT_EQ(CallsOf(NullOpSetStreamSource).size(), 1u);
    EXPECT_EQ(CallsOf(NullOpSetStreamSource)[0].b, reinterpret_cast<int64_t>(v->vertexBuffer));
    EXPECT_EQ(CallsOf(NullOpDrawIndexedPrimitive).size(), 1u);
}
