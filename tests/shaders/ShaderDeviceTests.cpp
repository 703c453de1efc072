// The shaders on the real Direct3D 9 device of Wine: the library starts them from the archives
// the build assembled, every file of both archives is code the device accepts, the built-in
// pixel shaders draw what the texture-stage recipes they replace draw, and a rebuilt device has
// them again.  Drawing goes straight through the device block into an A8R8G8B8 render target
// (read back whole, alpha included), so each recipe and its shader meet the same vertices and
// texture.

#include <gtest/gtest.h>

#include <windows.h>

#include <d3d9types.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvDevice.h"
#include "KvGraphicsBase.h"
#include "KvShaderCode.h"
#include "KvShaderConstants.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

using namespace Kelvra;

namespace {

constexpr int kSize = 64;
constexpr uint32_t kFvfDiffuseTex1 = 0x144;
constexpr uint32_t kTextureFactor = 0x80C04020;  // a, r, g, b

struct Vertex {
    float x, y, z, rhw;
    uint32_t diffuse;
    float u, v;
};

// Pixels of a render target as 0xAARRGGBB, rows top to bottom.
using Pixels = std::vector<uint32_t>;

// Sets a texture-stage state by Direct3D's own numbers.
void Stage(uint32_t stage, D3DTEXTURESTAGESTATETYPE type, uint32_t value) {
    DevSetTextureStageState(stage, static_cast<int>(type), value);
}

void SetColourStage(uint32_t stage, uint32_t op, uint32_t arg1, uint32_t arg2) {
    Stage(stage, D3DTSS_COLOROP, op);
    Stage(stage, D3DTSS_COLORARG1, arg1);
    Stage(stage, D3DTSS_COLORARG2, arg2);
}

void SetAlphaStage(uint32_t stage, uint32_t op, uint32_t arg1, uint32_t arg2) {
    Stage(stage, D3DTSS_ALPHAOP, op);
    Stage(stage, D3DTSS_ALPHAARG1, arg1);
    Stage(stage, D3DTSS_ALPHAARG2, arg2);
}

// A texture of the given pixels (0xAARRGGBB); dynamic, since the 9Ex device has no managed pool.
DevTexture* MakeTexture(int width, int height, uint32_t (*pixel)(int x, int y)) {
    DevTexture* texture = nullptr;
    if (DevFailed(DevCreateTexture(width, height, 1, UsageDynamic, FmtA8R8G8B8, PoolDefault,
                                   &texture))) {
        return nullptr;
    }
    DevLockedRect locked;
    if (DevFailed(TextureLockRect(texture, 0, &locked, nullptr, LockDiscard))) {
        ReleaseAndClear(texture);
        return nullptr;
    }
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(static_cast<char*>(locked.bits) + y * locked.pitch);
        for (int x = 0; x < width; ++x) row[x] = pixel(x, y);
    }
    TextureUnlockRect(texture, 0);
    return texture;
}

uint32_t Pattern(int x, int y) {
    const uint32_t a = static_cast<uint32_t>((x * 4 + y * 3) & 0xFF);
    const uint32_t r = static_cast<uint32_t>(x * 4);
    const uint32_t g = static_cast<uint32_t>(255 - y * 4);
    const uint32_t b = static_cast<uint32_t>((x * y) & 0xFF);
    return a << 24 | r << 16 | g << 8 | b;
}

uint32_t White(int, int) { return 0xFFFFFFFFu; }

// Draws one kSize x kSize quad (vertex colours differing per corner, alpha included) with the
// states as they are into a new A8R8G8B8 render target cleared to clear, and reads it back.
Pixels DrawQuad(uint32_t clear) {
    Pixels out;
    DevSurface* target = nullptr;
    DevSurface* memory = nullptr;
    DevSurface* backBuffer = nullptr;
    if (DevFailed(DevCreateRenderTarget(kSize, kSize, FmtA8R8G8B8, kMultiSampleNone, 0, 0, &target)) ||
        DevFailed(DevCreateOffscreenPlainSurface(kSize, kSize, FmtA8R8G8B8, PoolSystemMem, &memory)) ||
        DevFailed(DevGetBackBuffer(0, 0, &backBuffer))) {
        ReleaseAndClear(target);
        ReleaseAndClear(memory);
        return out;
    }
    DevSetRenderTarget(0, target);
    DevClear(0, nullptr, ClearFlagTarget, clear, 1.0f, 0);
    const float e = kSize - 0.5f;
    const Vertex quad[4] = {
        {-0.5f, -0.5f, 0, 1, 0xFFFFFFFFu, 0, 0},
        {e, -0.5f, 0, 1, 0x80FF4010u, 1, 0},
        {-0.5f, e, 0, 1, 0xC0206080u, 0, 1},
        {e, e, 0, 1, 0x40E0E0E0u, 1, 1},
    };
    DevBeginScene();
    DevSetFVF(kFvfDiffuseTex1);
    DevDrawPrimitiveUP(PrimitiveTriangleStrip, 2, quad, sizeof(Vertex));
    DevEndScene();
    DevLockedRect locked;
    if (!DevFailed(DevGetRenderTargetData(target, memory)) &&
        !DevFailed(SurfaceLockRect(memory, &locked, nullptr, LockReadOnly))) {
        for (int y = 0; y < kSize; ++y) {
            const auto* row =
                reinterpret_cast<const uint32_t*>(static_cast<char*>(locked.bits) + y * locked.pitch);
            out.insert(out.end(), row, row + kSize);
        }
        SurfaceUnlockRect(memory);
    }
    DevSetRenderTarget(0, backBuffer);
    ReleaseAndClear(backBuffer);
    ReleaseAndClear(memory);
    ReleaseAndClear(target);
    return out;
}

// The largest difference of any channel of any pixel.
int LargestDifference(const Pixels& a, const Pixels& b) {
    if (a.size() != b.size() || a.empty()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            const int d = static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF);
            worst = std::max(worst, d < 0 ? -d : d);
        }
    }
    return worst;
}

// How many pixels differ from the clear colour (a draw that did not happen would match).
int Drawn(const Pixels& pixels, uint32_t clear) {
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(),
                                          [clear](uint32_t p) { return p != clear; }));
}

// The states both ways of drawing share: no depth test, no culling, no blending, point
// sampling, the texture factor (also as the shaders' register).
void CommonStates() {
    DevSetRenderState(RsZEnable, 0);
    DevSetRenderState(RsCullMode, 1);
    DevSetRenderState(RsAlphaBlendEnable, 0);
    DevSetRenderState(RsAlphaTestEnable, 0);
    DevSetRenderState(RsLighting, 0);
    DevSetRenderState(RsTextureFactor, kTextureFactor);
    for (uint32_t s = 0; s < 2; ++s) {
        DevSetSamplerState(s, SampMagFilter, FilterPoint);
        DevSetSamplerState(s, SampMinFilter, FilterPoint);
        DevSetSamplerState(s, SampMipFilter, FilterNone);
        DevSetSamplerState(s, SampAddressU, 3);
        DevSetSamplerState(s, SampAddressV, 3);
    }
    // The factor's bytes from the lowest, as the blend step writes it.
    const float factor[4] = {(kTextureFactor & 0xFF) / 255.0f, ((kTextureFactor >> 8) & 0xFF) / 255.0f,
                             ((kTextureFactor >> 16) & 0xFF) / 255.0f, (kTextureFactor >> 24) / 255.0f};
    WriteShaderConstants(SHADER_CONST_PS_FLOAT, SHADER_LAYER_LIBRARY, kPsConstTextureFactor,
                         factor, 1, 1);
}

// The texture stages of recipe r with diffuse modulation and the blending stage (what the
// built-in shaders stand for); alphaFromDiffuse: the alpha mode that takes the diffuse alpha
// alone (the igtalpha1 shaders).
void TexturedRecipe(int r, bool alphaFromDiffuse) {
    uint32_t op = D3DTOP_MODULATE, arg1 = D3DTA_TEXTURE;
    if (r == 2 || r == 5) arg1 |= D3DTA_COMPLEMENT;
    if (r == 3 || r == 6) op = D3DTOP_MODULATE4X;
    SetColourStage(0, op, arg1, D3DTA_DIFFUSE);
    if (alphaFromDiffuse) {
        SetAlphaStage(0, D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_DIFFUSE);
    } else {
        SetAlphaStage(0, D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE);
    }
    Stage(0, D3DTSS_TEXCOORDINDEX, 0);
    if (r == 1) {
        SetColourStage(1, D3DTOP_BLENDCURRENTALPHA, D3DTA_CURRENT, D3DTA_TFACTOR);
    } else if (r >= 4) {
        SetColourStage(1, D3DTOP_MODULATE, D3DTA_CURRENT, D3DTA_DIFFUSE | D3DTA_ALPHAREPLICATE);
    } else {
        SetColourStage(1, D3DTOP_DISABLE, 0, 0);
    }
    SetAlphaStage(1, r == 1 || r >= 4 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE, D3DTA_CURRENT, 0);
    Stage(1, D3DTSS_TEXCOORDINDEX, 1);
    SetColourStage(2, D3DTOP_DISABLE, 0, 0);
    SetAlphaStage(2, D3DTOP_DISABLE, 0, 0);
}

// The untextured recipes: chosen by r alone, the alpha always the diffuse alpha; 3 and 6 read
// a white texture.
void UntexturedRecipe(int r) {
    const uint32_t d = D3DTA_DIFFUSE, da = D3DTA_DIFFUSE | D3DTA_ALPHAREPLICATE;
    switch (r) {
        case 0: SetColourStage(0, D3DTOP_SELECTARG2, D3DTA_TEXTURE, d); break;
        case 1: SetColourStage(0, D3DTOP_BLENDDIFFUSEALPHA, d, D3DTA_TFACTOR); break;
        case 2: SetColourStage(0, D3DTOP_SELECTARG1, d | D3DTA_COMPLEMENT, 0); break;
        case 4: SetColourStage(0, D3DTOP_MODULATE, d, da); break;
        case 5: SetColourStage(0, D3DTOP_MODULATE, d | D3DTA_COMPLEMENT, da); break;
        default: SetColourStage(0, D3DTOP_MODULATE4X, d, D3DTA_TEXTURE); break;
    }
    SetAlphaStage(0, D3DTOP_SELECTARG2, D3DTA_TEXTURE, d);
    Stage(0, D3DTSS_TEXCOORDINDEX, 0);
    if (r == 6) {
        SetColourStage(1, D3DTOP_MODULATE, D3DTA_CURRENT, da);
        SetAlphaStage(1, D3DTOP_SELECTARG1, D3DTA_CURRENT, 0);
    } else {
        SetColourStage(1, D3DTOP_DISABLE, 0, 0);
        SetAlphaStage(1, D3DTOP_DISABLE, 0, 0);
    }
}

class ShaderDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KvWindowTest::StartWindowed(0, 0, 0), 0); }
    void TearDown() override {
        ASSERT_EQ(EndLibrary(), 0);
        KvWindowTest::ExpectNoLeaks(KvWindowTest::UntabbedLog());
    }
};

TEST_F(ShaderDeviceTest, StartsTheAssembledShadersAndTheDeviceTakesEveryFile) {
    ASSERT_EQ(AreShadersInUse(), 1);
    const std::vector<std::string> lines = KvWindowTest::UntabbedLog();
    const size_t version = KvWindowTest::FindLine(lines, "ピクセルシェーダーバージョンコード：ffff0300");
    const size_t depth = KvWindowTest::FindLine(lines, "Ｚバッファを作成します.... 成功", version);
    const size_t on = KvWindowTest::FindLine(lines, "プログラマブルシェーダーを使用します", depth);
    EXPECT_LT(on, lines.size()) << "the shader line follows the device's lines";

    for (int i = 0; i < kUntexturedPixelShaderCount; ++i) EXPECT_NE(UntexturedPixelShader(i), nullptr) << i;
    for (int i = 0; i < kTexturedPixelShaderCount; ++i) EXPECT_NE(TexturedPixelShader(i), nullptr) << i;
    EXPECT_NE(MaskBlendPixelShader(), nullptr);
    for (int model = 2; model <= 3; ++model) {
        EXPECT_NE(DefaultVertexShader(model), nullptr);
        EXPECT_NE(DefaultPixelShader(model), nullptr);
    }

    // Every filter's file, as the filters name them, is pixel-shader code of model 2.0 that
    // the device accepts.
    const char* const filters[] = {
        "Mono.pso", "Gauss_08Pixel_PS.pso", "Gauss_16Pixel_PS.pso", "Gauss_32Pixel_PS.pso",
        "DownScaleX2.pso", "DownScaleX4.pso", "DownScaleX8.pso", "BrightClipLess.pso",
        "BrightClipFillLess.pso", "BrightClipGreater.pso", "BrightClipFillGreater.pso",
        "Hsb_RGB_TO_HSB.pso", "Hsb_HSB_TO_RGB.pso", "Hsb_HSB_HLOCK.pso", "Invert.pso", "Level.pso",
        "TwoColor.pso", "GradientMap.pso", "GradientMapRev.pso", "PremultipliedAlpha.pso",
        "InterpolatedAlpha.pso"};
    for (const char* name : filters) {
        const uint32_t* code = nullptr;
        ASSERT_EQ(FindShaderCode(ShaderArchiveFilter, name, &code, nullptr), 0) << name;
        EXPECT_EQ(code[0], 0xFFFF0200u) << name;
        DevPixelShader* shader = nullptr;
        EXPECT_FALSE(DevFailed(DevCreatePixelShader(code, &shader))) << name;
        ReleaseAndClear(shader);
    }
}

TEST_F(ShaderDeviceTest, BuiltinPixelShadersDrawWhatTheirStageRecipesDraw) {
    ASSERT_EQ(AreShadersInUse(), 1);
    DevTexture* pattern = MakeTexture(kSize, kSize, Pattern);
    DevTexture* white = MakeTexture(8, 8, White);
    ASSERT_NE(pattern, nullptr);
    ASSERT_NE(white, nullptr);
    CommonStates();
    for (int r = 0; r < 7; ++r) {
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE("textured recipe " + std::to_string(r) + ", igtalpha " + std::to_string(t));
            DevSetTexture(0, AsBaseTexture(pattern));
            DevSetPixelShader(nullptr);
            TexturedRecipe(r, t == 1);
            const Pixels fixed = DrawQuad(0x20406080u);
            DevSetPixelShader(TexturedPixelShader(8 * r + 2 * t));
            const Pixels shaded = DrawQuad(0x20406080u);
            ASSERT_EQ(fixed.size(), static_cast<size_t>(kSize * kSize));
            EXPECT_GT(Drawn(shaded, 0x20406080u), kSize * kSize * 9 / 10);
            EXPECT_LE(LargestDifference(fixed, shaded), 2);
        }
        SCOPED_TRACE("untextured recipe " + std::to_string(r));
        DevSetTexture(0, r == 3 || r == 6 ? AsBaseTexture(white) : nullptr);
        DevSetPixelShader(nullptr);
        UntexturedRecipe(r);
        const Pixels fixed = DrawQuad(0x20406080u);
        DevSetTexture(0, nullptr);
        DevSetPixelShader(UntexturedPixelShader(2 * r));
        const Pixels shaded = DrawQuad(0x20406080u);
        EXPECT_GT(Drawn(shaded, 0x20406080u), kSize * kSize * 9 / 10);
        EXPECT_LE(LargestDifference(fixed, shaded), 2);
    }
    DevSetPixelShader(nullptr);
    DevSetTexture(0, nullptr);
    ReleaseAndClear(pattern);
    ReleaseAndClear(white);
}

TEST_F(ShaderDeviceTest, ARebuiltDeviceHasItsShadersAgain) {
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    EXPECT_EQ(AreShadersInUse(), 0);
    ASSERT_EQ(RecoverLostDevice(), 0);
    ASSERT_EQ(AreShadersInUse(), 1);
    DevTexture* pattern = MakeTexture(kSize, kSize, Pattern);
    ASSERT_NE(pattern, nullptr);
    CommonStates();
    DevSetTexture(0, AsBaseTexture(pattern));
    TexturedRecipe(0, false);
    const Pixels fixed = DrawQuad(0);
    DevSetPixelShader(TexturedPixelShader(0));
    const Pixels shaded = DrawQuad(0);
    EXPECT_LE(LargestDifference(fixed, shaded), 2);
    DevSetPixelShader(nullptr);
    DevSetTexture(0, nullptr);
    ReleaseAndClear(pattern);
    int on = 0;
    for (const std::string& line : KvWindowTest::UntabbedLog()) {
        on += line == "プログラマブルシェーダーを使用します";
    }
    EXPECT_EQ(on, 2) << "once per device";
}

}  // namespace
