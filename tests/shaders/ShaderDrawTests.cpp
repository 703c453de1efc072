// Drawing with shaders over the null device, with stand-in archives under the real names of
// Library/Shaders/Shaders.list: the built-in pixel shader each ordinary draw binds, shader
// handles and the application-shader state, and the filters' frame around their shader passes
// (what they bind, what they leave behind, how they fail).  The filters' pictures are checked on
// the real device (FilterDeviceTests); their software formulas here, exactly.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "DrawingSupport.h"
#include "Host/KvDeviceNull.h"
#include "Kelvra.h"
#include "KvDeviceState.h"
#include "KvFilter.h"
#include "KvGraphicsBase.h"
#include "KvHandle.h"
#include "KvShader.h"
#include "KvShaderCode.h"
#include "KvShaderConstants.h"
#include "ShaderStandIns.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvDrawTest::CallsOf;
using KvTest::LogContains;
using KvTest::StandInName;

namespace {

std::string NameOf(int64_t shader) {
    return StandInName(NullDeviceShaderCode(reinterpret_cast<const void*>(shader)));
}
// The same lookup for whatever pixel shader the null device has bound now, so a test can compare
// the binding with a file name.
std::string BoundPixelShader() { return StandInName(NullDeviceShaderCode(NullDevicePixelShader())); }

class ShaderDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        NullDeviceReset();
        ChangeWindowMode(1);
        SetScreenMode(800, 600, 32, 0);
        Archives();
    }
    void Archives(const std::vector<std::string>& omit = {}) {
        // The installed pointer refers to this member, so the archives stay valid until TearDown
        // uninstalls them; rebuilding them in place keeps that pointer good.
        archives_ = KvTest::MakeStandInArchives(omit);
        KvTest::InstallStandInArchives(&archives_);
    }
    void Start() {
        ASSERT_EQ(InitLibrary(), 0);
        // Start fails the test at once if the library fell back to the stage recipes.
        ASSERT_EQ(AreShadersInUse(), 1);
        ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
        // Clearing the recorded calls after start-up means later counts see only the test's own
        // calls.
        NullDeviceClearCalls();
    }
    void TearDown() override {
        // EndLibrary comes first so that its releases happen before live device objects and
        // tracked blocks are counted.
        EndLibrary();
        EXPECT_EQ(NullDeviceLiveObjects(), 0) << "every device object is released at the end";
        EXPECT_TRUE(LogContains("Total size:0(0.000kb)  Alloc num:0")) << "no tracked block left";
        // Uninstalling before the reset keeps no pointer to this fixture's archives for the next
        // test.
        KvTest::InstallStandInArchives(nullptr);
        NullDeviceReset();
    }
    // A 64 x 64 graphic with an alpha channel, from a TGA written here.
    static int Picture() {
        // The file is written with an alpha channel (last argument true). A failed write returns
        // -1 without loading, and a failed load returns whatever LoadGraphicFile gives, which
        // callers check against -1.
        const std::string path = "shader_draw_picture.tga";
        if (!KvDrawTest::WriteTga(path, 64, 64, KvDrawTest::Pattern(64, 64), true)) return -1;
        return LoadGraphicFile(path.c_str(), 0);
    }
    KvTest::StandInArchives archives_;
};

// The built-in shader an ordinary draw binds follows the blend step's inputs: the blend row's
// recipe and whether the texture's alpha takes part.
TEST_F(ShaderDrawTest, OrdinaryDrawsBindTheBuiltinShaderOfTheirBlendInputs) {
    Start();
    const int graphic = Picture();
    ASSERT_NE(graphic, -1);
    int vb = -1, ib = -1;
    KvDrawTest::MakeQuad(-1, -1, 1, 1, 5, 1, 1, Vec3{0, 0, -1}, &vb, &ib);
    struct Case {
        int blend, transparent, textured, depth;
        const char* shader;
    };
    const Case cases[] = {
        {BLEND_ALPHA, 1, 1, 0, "ps_blend0_type0_igcolor0_igtalpha0_ach0.pso"},
        {BLEND_ALPHA, 0, 1, 0, "ps_blend0_type0_igcolor0_igtalpha1_ach0.pso"},
        // The depth test makes the texture's alpha count again.
        {BLEND_ALPHA, 0, 1, 1, "ps_blend0_type0_igcolor0_igtalpha0_ach0.pso"},
        {BLEND_NONE, 0, 1, 0, "ps_blend0_type0_igcolor0_igtalpha1_ach0.pso"},
        {BLEND_ADD, 1, 1, 0, "ps_blend0_type0_igcolor0_igtalpha0_ach0.pso"},
        {BLEND_NONE, 0, 0, 0, "ps_nonetex_type0_ach0.pso"},
    };
    // Rows run one after another on the same state, so each row's expected shader must follow from
    // its own settings alone; the trace names the expected file in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shader);
        SetDrawBlendMode(c.blend, 255);
        EnableDepthTest3D(c.depth);
        ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, c.textured ? graphic : NO_GRAPHIC, c.transparent), 0);
        EXPECT_EQ(BoundPixelShader(), c.shader);
        EXPECT_EQ(IsBuiltinPixelShaderBound(), 1);
    }
    // The same draw again binds nothing and sends no stage recipe.
    NullDeviceClearCalls();
    // This repeats the last row (BLEND_NONE, untextured, no depth test), so the shader and stage
    // recipe are already in place: no SetPixelShader, no texture-stage state, just the one draw.
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    EXPECT_EQ(NullDeviceCountOf(NullOpSetPixelShader), 0);
    EXPECT_EQ(NullDeviceCountOf(NullOpSetTextureStageState), 0);
    EXPECT_EQ(NullDeviceCountOf(NullOpDrawIndexedPrimitive), 1);
}

// Without shaders the stage recipes draw and no pixel shader is bound.
TEST_F(ShaderDrawTest, WithoutShadersNoPixelShaderIsBound) {
    // Uninstalling the archives before InitLibrary makes the library start without shaders; Start
    // is not used because it asserts that shaders are on.
    KvTest::InstallStandInArchives(nullptr);
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(AreShadersInUse(), 0);
    int vb = -1, ib = -1;
    KvDrawTest::MakeQuad(-1, -1, 1, 1, 5, 1, 1, Vec3{0, 0, -1}, &vb, &ib);
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    EXPECT_EQ(NullDevicePixelShader(), nullptr);
    EXPECT_GT(NullDeviceCountOf(NullOpSetTextureStageState), 0);
    EXPECT_EQ(LoadFilterShader("Invert.pso", 0), -1) << "no shader handles without shaders";
    EXPECT_EQ(FilterGraphic(-1, FILTER_INVERT), -1);
}

// Shader handles: kinds, selection, textures, deletion, and what cannot be loaded.
TEST_F(ShaderDrawTest, ShaderHandlesSelectTexturesAndFailures) {
    Start();
    // Second argument 0 loads the file as a pixel shader; 1 asks for a vertex shader, as the
    // refusal further down shows.
    const int pixel = LoadFilterShader("Invert.pso", 0);
    ASSERT_NE(pixel, -1);
    EXPECT_EQ(HandleKindOf(pixel), KindShader);
    EXPECT_EQ(SelectPixelShader(pixel), 0);
    EXPECT_EQ(GetAppShaderState()->pixelShader, pixel);
    // Both 0 and NO_GRAPHIC clear the selection. A pixel-shader handle is refused as a vertex
    // shader, and a value that is no handle is refused.
    EXPECT_EQ(SelectPixelShader(0), 0);
    EXPECT_EQ(GetAppShaderState()->pixelShader, 0);
    EXPECT_EQ(SelectPixelShader(pixel), 0);
    EXPECT_EQ(SelectPixelShader(NO_GRAPHIC), 0);
    EXPECT_EQ(GetAppShaderState()->pixelShader, 0);
    EXPECT_EQ(SelectVertexShader(pixel), -1);
    EXPECT_EQ(SelectPixelShader(0x12345), -1);

    const int graphic = Picture();
    ASSERT_NE(graphic, -1);
    // Stages 16 and -1 are refused while 3 is taken. Passing -1 as the handle clears the stage to
    // 0 instead.
    EXPECT_EQ(SetShaderTexture(16, graphic), -1);
    EXPECT_EQ(SetShaderTexture(-1, graphic), -1);
    EXPECT_EQ(SetShaderTexture(3, graphic), 0);
    EXPECT_EQ(SetShaderTexture(3, pixel), -1) << "a shader is no graphic";
    EXPECT_EQ(GetAppShaderState()->textures[3], graphic) << "a refused handle keeps the stage";
    EXPECT_EQ(SetShaderTexture(3, -1), 0);
    EXPECT_EQ(GetAppShaderState()->textures[3], 0);

    // Deleting the current pixel shader leaves none; its handle stays invalid.
    ASSERT_EQ(SelectPixelShader(pixel), 0);
    // Releasing the selected shader's handle also resets the application state's pixel shader to
    // 0, and the freed handle is refused afterwards.
    ASSERT_EQ(ReleaseHandle(pixel), 0);
    EXPECT_EQ(GetAppShaderState()->pixelShader, 0);
    EXPECT_EQ(SelectPixelShader(pixel), -1);

    // The live count is read before the failed loads, so the check after them shows that neither
    // left a handle.
    const int live = GetHandleTable(KindShader)->liveCount;
    EXPECT_EQ(LoadFilterShader("NoSuchFilter.pso", 0), -1);
    // Pixel-shader code is refused as a vertex shader.
    EXPECT_EQ(LoadFilterShader("Invert.pso", 1), -1);
    // The failed vertex-shader creation is reported in the log.
    EXPECT_TRUE(LogContains("頂点シェーダーの作成に失敗しました"));
    EXPECT_EQ(GetHandleTable(KindShader)->liveCount, live) << "a refused shader leaves no handle";
}

// The snapshot puts shaders and textures back; BeginAppShaderDraw binds the application's
// shader and blend states, and the next ordinary draw binds a built-in shader again.
TEST_F(ShaderDrawTest, SnapshotAndApplicationShaderDraw) {
    Start();
    const int a = LoadFilterShader("Invert.pso", 0);
    const int b = LoadFilterShader("Mono.pso", 0);
    const int graphic = Picture();
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    ASSERT_EQ(SelectPixelShader(a), 0);
    ASSERT_EQ(SetShaderTexture(0, graphic), 0);
    // After SetConstantLayerMask(1), saving with 2 leaves the mask at 3, that is 1 | 2;
    // RestoreShaderState later undoes the shader and texture changes.
    ASSERT_EQ(SetConstantLayerMask(1), 0);
    ShaderStateSnapshot saved;
    ASSERT_EQ(SaveShaderState(&saved, 2), 0);
    EXPECT_EQ(GetShaderConstantStore()->layerMask, 3u);
    // These changes after the snapshot are what the restore must undo: a back, texture 0 back to
    // graphic, texture 1 back to 0.
    SelectPixelShader(b);
    SetShaderTexture(0, -1);
    SetShaderTexture(1, graphic);
    ASSERT_EQ(RestoreShaderState(&saved), 0);
    EXPECT_EQ(GetAppShaderState()->pixelShader, a);
    EXPECT_EQ(GetAppShaderState()->textures[0], graphic);
    EXPECT_EQ(GetAppShaderState()->textures[1], 0);

    // BLEND_ADD with 128 is expected to appear as alpha blending with source alpha and destination
    // one once BeginAppShaderDraw binds the selected shader.
    SetDrawBlendMode(BLEND_ADD, 128);
    NullDeviceClearCalls();
    ASSERT_EQ(BeginAppShaderDraw(), 0);
    EXPECT_EQ(BoundPixelShader(), "Invert.pso");
    EXPECT_EQ(IsBuiltinPixelShaderBound(), 0);
    EXPECT_EQ(NullDeviceRenderState(RsAlphaBlendEnable), 1u);
    EXPECT_EQ(NullDeviceRenderState(RsSrcBlend), static_cast<uint32_t>(BlendSrcAlpha));
    EXPECT_EQ(NullDeviceRenderState(RsDestBlend), static_cast<uint32_t>(BlendOne));
    EXPECT_NE(NullDeviceTexture(0), nullptr);
    // Exactly one vertex declaration is set, and the shader declaration exists afterwards.
    EXPECT_EQ(NullDeviceCountOf(NullOpSetVertexDeclaration), 1);
    EXPECT_NE(GetVertexDeclaration(VERTEX_DECL_SHADER), nullptr);

    int vb = -1, ib = -1;
    KvDrawTest::MakeQuad(-1, -1, 1, 1, 5, 1, 1, Vec3{0, 0, -1}, &vb, &ib);
    // The next ordinary draw replaces the application's shader with the built-in untextured one.
    ASSERT_EQ(DrawIndexedPolygons3D(vb, ib, NO_GRAPHIC, 0), 0);
    EXPECT_EQ(BoundPixelShader(), "ps_nonetex_type0_ach0.pso");

    SelectPixelShader(0);
    EXPECT_EQ(BeginAppShaderDraw(), -1) << "no pixel shader selected";
}

// The frame around a filter's shader pass: its shader and registers while it draws, one quad of
// 40-byte vertices, and everything as it was afterwards.
TEST_F(ShaderDrawTest, AShaderFilterDrawsOneQuadAndLeavesTheStateAsItWas) {
    Start();
    const int graphic = Picture();
    ASSERT_NE(graphic, -1);
    // Non-default blend and draw modes are set and copied before the filter, so the checks
    // afterwards can show that the filter put them back.
    SetDrawBlendMode(BLEND_ALPHA, 100);
    SetDrawMode(DRAW_MODE_NEAREST);
    const DrawSettings before = g_DrawSettings;
    // The cached render target is noted so the test can tell whether the filter restored the
    // target it switched away from.
    DevSurface* target = CachedRenderTarget(0);
    NullDeviceClearCalls();
    // Two-colour parameters: threshold 128, low colour black with alpha 255, high colour white
    // with alpha 255.
    ASSERT_EQ(FilterGraphic(graphic, FILTER_TWO_COLOR, 128, PackColor(0, 0, 0), 255,
                            PackColor(255, 255, 255), 255),
              0);
    int quads = 0;
    // Counts DrawPrimitiveUP calls whose third recorded value is 40, the vertex size of the
    // filter's quad.
    for (const NullDeviceCall& c : CallsOf(NullOpDrawPrimitiveUP)) quads += c.c == 40;
    EXPECT_EQ(quads, 1);
    bool boundTwoColour = false;
    for (const NullDeviceCall& c : CallsOf(NullOpSetPixelShader)) boundTwoColour |= NameOf(c.a) == "TwoColor.pso";
    EXPECT_TRUE(boundTwoColour);
    EXPECT_EQ(g_DrawSettings.blendMode, before.blendMode);
    EXPECT_EQ(g_DrawSettings.blendParam, before.blendParam);
    EXPECT_EQ(g_DrawSettings.drawMode, before.drawMode);
    EXPECT_EQ(g_DrawSettings.alphaTestMode, before.alphaTestMode);
    EXPECT_EQ(CachedRenderTarget(0), target);
    EXPECT_EQ(GetAppShaderState()->pixelShader, 0);
    EXPECT_EQ(GetAppShaderState()->textures[0], 0);
    // The filter's registers are withdrawn from layer 1.
    const ShaderConstantStore* store = GetShaderConstantStore();
    // Float registers 0 to 2 of layer 1 must all be clear again after the filter.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(store->isSet[SHADER_CONST_PS_FLOAT][SHADER_LAYER_APP_2D][r], 0);

    // After a device rebuild the filter's shader is made again from its copy and draws.
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    // With the device released, no null-device object may still be alive.
    EXPECT_EQ(NullDeviceLiveObjects(), 0) << "nothing keeps the old device alive";
    ASSERT_EQ(RecoverLostDevice(), 0);
    // Calls are cleared after recovery, so any CreatePixelShader counted next would come from the
    // filter itself; zero means the shader already exists on the new device.
    NullDeviceClearCalls();
    ASSERT_EQ(FilterGraphic(graphic, FILTER_INVERT), 0);
    EXPECT_EQ(NullDeviceCountOf(NullOpCreatePixelShader), 0) << "loaded once, re-made by the rebuild";
    bool boundInvert = false;
    for (const NullDeviceCall& c : CallsOf(NullOpSetPixelShader)) boundInvert |= NameOf(c.a) == "Invert.pso";
    EXPECT_TRUE(boundInvert);
}

// Calls FilterGraphic rejects, and a filter whose shader is missing: -1, its line, and the draw
// state as it was.
TEST_F(ShaderDrawTest, RejectedCallsAndAMissingShader) {
    // Invert.pso is left out of the archives before Start, so only that filter lacks its shader.
    Archives({"Invert.pso"});
    Start();
    const int graphic = Picture();
    ASSERT_NE(graphic, -1);
    // 11 is refused as a filter type, as ConvertFilterParams also does with 11 below.
    EXPECT_EQ(FilterGraphic(graphic, 11), -1);
    EXPECT_EQ(FilterGraphic(graphic, -1), -1);
    EXPECT_EQ(FilterGraphic(0x12345, FILTER_INVERT), -1);
    // Compare mode 3 is refused; the message allows only 2 or 5.
    EXPECT_EQ(FilterGraphic(graphic, FILTER_BRIGHT_CLIP, 3, 128, 0), -1) << "compare 2 or 5 only";
    // The fill flag 1 with colour -1 is refused.
    EXPECT_EQ(FilterGraphic(graphic, FILTER_BRIGHT_CLIP, FILTER_COMPARE_LESS, 128, 1, -1, 255), -1)
        << "a fill without a colour";
    EXPECT_EQ(FilterGraphic(graphic, FILTER_GRADIENT_MAP, 0x12345, 0), -1);
    const int none[5] = {0, 0, 0, 0, 0};
    // The rectangle from x 10 to x 10 has zero width and fails. From 100 to 120 lies outside the
    // 64-pixel graphic, so it is clipped to nothing and returns 0.
    EXPECT_EQ(RunFilter(graphic, graphic, FILTER_INVERT, 10, 0, 10, 64, 0, 0, none), -1)
        << "a rectangle of zero width";
    EXPECT_EQ(RunFilter(graphic, graphic, FILTER_MONO, 100, 0, 120, 64, 0, 0, none), 0)
        << "clipped away: nothing to do";

    SetDrawBlendMode(BLEND_ADD, 77);
    const DrawSettings before = g_DrawSettings;
    // The failure logs a line ending in the missing file name, and the draw settings compare equal
    // to the copy taken before.
    EXPECT_EQ(FilterGraphic(graphic, FILTER_INVERT), -1);
    EXPECT_TRUE(LogContains("フィルター用シェーダーの作成に失敗しました Invert.pso"));
    EXPECT_EQ(g_DrawSettings.blendMode, before.blendMode);
    EXPECT_EQ(g_DrawSettings.blendParam, before.blendParam);
    EXPECT_EQ(g_DrawSettings.drawMode, before.drawMode);
    EXPECT_EQ(g_DrawSettings.lightingOff, before.lightingOff);
    // Premultiply still succeeds, so only the filter whose shader is missing fails.
    EXPECT_EQ(FilterGraphic(graphic, FILTER_PREMUL_ALPHA), 0) << "other filters still run";
}

// ---------------------------------------------------------------- software formulas

struct Pixel {
    int r, g, b, a;
};

// Runs a filter's software form on one pixel (a 1 x 1 region).
Pixel Soft(int type, std::vector<int> params, Pixel in) {
    // Pads the parameters with zeros to the five entries the other callers pass, so a case may
    // list fewer.
    params.resize(5, 0);
    FilterSettings s;
    EXPECT_EQ(ConvertFilterParams(type, params.data(), &s), 0);
    // Source bytes go in B, G, R, A order, the memory order of a 0xAARRGGBB pixel on a
    // little-endian machine; the result is read back the same way.
    unsigned char src[4] = {static_cast<unsigned char>(in.b), static_cast<unsigned char>(in.g),
                            static_cast<unsigned char>(in.r), static_cast<unsigned char>(in.a)};
    // The destination starts as 1, 2, 3, 4, so a filter that leaves it alone shows: "bright clip
    // without fill keeps" expects r = dst[2] = 3, g = 2, b = 1, a = 4.
    unsigned char dst[4] = {1, 2, 3, 4};
    // FilterImage fields are pointer, pitch in bytes, width and height: one pixel, pitch 4.
    const FilterImage a = {src, 4, 1, 1}, b = {dst, 4, 1, 1};
    EXPECT_EQ(RunSoftwareFilter(s, a, b, nullptr), 0);
    return Pixel{dst[2], dst[1], dst[0], dst[3]};
}

TEST(FilterSoftwareForms, MeetTheirFixedPointFormulas) {
    struct Case {
        const char* what;
        int type;
        std::vector<int> params;
        Pixel in, out;
    };
    const unsigned white = 0xFFFFFF, black = 0;  // packed as on a 32-bit screen
    // Worked rows: invert gives 255 - 204 = 51, 255 - 168 = 87 and 255 - 80 = 175 with alpha kept;
    // premultiply gives 200 * 128 >> 8 = 100; unpremultiply at alpha 0 gives all zero and caps at
    // 255.
    const Case cases[] = {
        {"invert", FILTER_INVERT, {}, {204, 168, 80, 77}, {51, 87, 175, 77}},
        {"premultiply: x a >> 8", FILTER_PREMUL_ALPHA, {}, {200, 100, 50, 128}, {100, 50, 25, 128}},
        {"unpremultiply", FILTER_INTERP_ALPHA, {}, {100, 50, 25, 128}, {199, 99, 49, 128}},
        {"unpremultiply alpha 0", FILTER_INTERP_ALPHA, {}, {100, 50, 25, 0}, {0, 0, 0, 0}},
        {"unpremultiply caps at 255", FILTER_INTERP_ALPHA, {}, {200, 10, 0, 100}, {255, 25, 0, 100}},
        {"mono untinted white", FILTER_MONO, {0, 0}, {255, 255, 255, 9}, {254, 254, 254, 9}},
        {"mono untinted grey", FILTER_MONO, {0, 0}, {100, 150, 200, 255}, {140, 140, 140, 255}},
        {"mono tinted red clips", FILTER_MONO, {0, 255}, {255, 255, 255, 255}, {255, 163, 254, 255}},
        {"level identity", FILTER_LEVEL, {0, 255, 100, 0, 255}, {200, 255, 0, 31}, {199, 254, 0, 31}},
        {"level narrowed", FILTER_LEVEL, {64, 192, 100, 0, 255}, {64, 128, 191, 255}, {0, 127, 253, 255}},
        {"level output range", FILTER_LEVEL, {0, 255, 100, 100, 200}, {0, 255, 128, 255}, {100, 199, 150, 255}},
        {"level min = max", FILTER_LEVEL, {100, 100, 100, 0, 255}, {99, 100, 101, 255}, {0, 0, 254, 255}},
        {"hsb keeps grey", FILTER_HSB, {0, 0, 0, 0}, {128, 128, 128, 255}, {128, 128, 128, 255}},
        {"hsb pure red", FILTER_HSB, {0, 0, 0, 0}, {255, 0, 0, 200}, {253, 0, 0, 200}},
        {"hsb hue shift 120", FILTER_HSB, {0, 120, 0, 0}, {255, 0, 0, 255}, {0, 253, 0, 255}},
        {"hsb hue set 240", FILTER_HSB, {1, 240, 0, 0}, {0, 255, 0, 255}, {0, 0, 253, 255}},
        {"hsb desaturate", FILTER_HSB, {0, 0, -255, 0}, {255, 0, 0, 255}, {127, 127, 127, 255}},
        {"hsb darken", FILTER_HSB, {0, 0, 0, -128}, {200, 200, 200, 255}, {100, 100, 100, 255}},
        {"two colour low", FILTER_TWO_COLOR, {128, (int)black, 10, (int)white, 250}, {100, 100, 100, 255}, {0, 0, 0, 10}},
        {"two colour high", FILTER_TWO_COLOR, {128, (int)black, 10, (int)white, 250}, {129, 129, 129, 255}, {255, 255, 255, 250}},
        {"bright clip fill greater", FILTER_BRIGHT_CLIP, {5, 128, 1, (int)white, 255}, {200, 200, 200, 7}, {255, 255, 255, 255}},
        {"bright clip copies the rest", FILTER_BRIGHT_CLIP, {5, 128, 1, (int)white, 255}, {128, 128, 128, 7}, {128, 128, 128, 7}},
        {"bright clip without fill keeps", FILTER_BRIGHT_CLIP, {2, 128, 0}, {10, 10, 10, 10}, {3, 2, 1, 4}},
        // Truncated 16.16 weights sum to a little under one: each pass can lose a level.
        {"blur of one pixel", FILTER_GAUSS, {8, 300}, {10, 20, 30, 40}, {8, 18, 28, 38}},
        {"blur of strength 0", FILTER_GAUSS, {8, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}},
    };
    // Channels are checked one by one, so a failure names the channel as well as the traced case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pixel p = Soft(c.type, c.params, c.in);
        EXPECT_EQ(p.r, c.out.r);
        EXPECT_EQ(p.g, c.out.g);
        EXPECT_EQ(p.b, c.out.b);
        EXPECT_EQ(p.a, c.out.a);
    }
}

TEST(FilterSoftwareForms, ParametersAreConverted) {
    FilterSettings s;
    // Blur widths round up: 9 becomes 16, 16 stays 16, and 17 becomes 32, which takes two shader
    // passes.
    const int gauss9[5] = {9, 100}, gauss16[5] = {16, 100}, gauss17[5] = {17, 100};
    ASSERT_EQ(ConvertFilterParams(FILTER_GAUSS, gauss9, &s), 0);
    EXPECT_EQ(s.gaussWidth, 16);
    ConvertFilterParams(FILTER_GAUSS, gauss16, &s);
    EXPECT_EQ(s.gaussWidth, 16);
    ConvertFilterParams(FILTER_GAUSS, gauss17, &s);
    EXPECT_EQ(s.gaussWidth, 32);
    EXPECT_EQ(s.shaderPasses, 2);
    const int down3[5] = {3};
    // Down-scale parameter 3 gives divisor 4.
    ConvertFilterParams(FILTER_DOWN_SCALE, down3, &s);
    EXPECT_EQ(s.divisor, 4);
    const int hsbSet[5] = {1, 90, 0, 0};
    ConvertFilterParams(FILTER_HSB, hsbSet, &s);
    EXPECT_EQ(s.shaderPasses, 1);
    const int badCompare[5] = {3, 0, 0};
    // An unknown compare mode and an unknown filter type both make the conversion fail.
    EXPECT_EQ(ConvertFilterParams(FILTER_BRIGHT_CLIP, badCompare, &s), -1);
    EXPECT_EQ(ConvertFilterParams(11, badCompare, &s), -1);
    // The weights are normalised: the middle one plus twice the rest make one.
    const float* w = GaussWeightsFor(16, 2.0f);
    float total = w[0];
    for (int j = 1; j < 8; ++j) total += 2 * w[j];
    EXPECT_NEAR(total, 1.0f, 1e-5f);
}

// Down-scaling sums each block and shifts; the blur reaches neighbours and repeats edge pixels.
TEST(FilterSoftwareForms, DownScaleAndBlurOverRegions) {
    // Byte c of pixel i is (4i + c) & 0xFF, so every blue byte is 4i.
    std::vector<unsigned char> src(8 * 8 * 4), dst(8 * 8 * 4, 0);
    for (int i = 0; i < 64; ++i) {
        for (int c = 0; c < 4; ++c) src[i * 4 + c] = static_cast<unsigned char>((i * 4 + c) & 0xFF);
    }
    FilterSettings s;
    const int by2[5] = {2};
    ConvertFilterParams(FILTER_DOWN_SCALE, by2, &s);
    // An 8 x 8 source (pitch 32) goes into a 4 x 4 destination (pitch 16). Block (1, 1) covers
    // pixels 18, 19, 26 and 27, whose blue bytes 72, 76, 104 and 108 sum to 360, and 360 >> 2 = 90
    // lands at row 1, byte 4.
    const FilterImage in = {src.data(), 32, 8, 8};
    const FilterImage out = {dst.data(), 16, 4, 4};
    ASSERT_EQ(RunSoftwareFilter(s, in, out, nullptr), 0);
    // Block (1, 1): pixels 18, 19, 26, 27; blue channel = 4 i.
    EXPECT_EQ(dst[1 * 16 + 4], (72 + 76 + 104 + 108) >> 2);

    // A single bright column spreads symmetrically; the edge column sees itself repeated.
    std::vector<unsigned char> line(8 * 4 * 1, 0), blurred(8 * 4, 0);
    // An 8 x 1 line in which only pixel 3's blue byte is 255.
    line[3 * 4] = 255;
    const int gauss[5] = {8, 100};
    ConvertFilterParams(FILTER_GAUSS, gauss, &s);
    ASSERT_EQ(RunSoftwareFilter(s, FilterImage{line.data(), 32, 8, 1}, FilterImage{blurred.data(), 32, 8, 1}, nullptr), 0);
    // Pixels 2 and 4 lie one step either side of 3, so they must match, and the green byte of
    // pixel 3 stays 0.
    EXPECT_EQ(blurred[2 * 4], blurred[4 * 4]);
    EXPECT_GT(blurred[3 * 4], blurred[2 * 4]);
    EXPECT_GT(blurred[2 * 4], 0);
    EXPECT_EQ(blurred[3 * 4 + 1], 0) << "channels are blurred apart";
}

}  // namespace
