// KvDeviceState.cpp — the device-state cache, draw preparation, the blend step and the vertex
// batch.
//
// Every cached value carries a known mark instead of a reserved "unknown" value, so any value a
// state can take (0xFFFFFFFF included) is cached.  Device objects the cache names (textures,
// targets, buffers) are forgotten when the device goes and when the object is released, so an
// address reused by a new object is never taken for the old one.

#include "KvDeviceState.h"

#include <string.h>

#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvScreen.h"
#include "KvShaderConstants.h"

namespace Kelvra {

// The batch starts with no write position, so ReserveBatchVertices cannot take its fast path until
// ResetBatch, run when the cache starts, points it at a buffer.
VertexBatch g_Batch = {1, PrimitiveTriangleList, 0, nullptr};
DrawPreparation g_DrawPrep = {1, nullptr, 0, 1};
// alphaTestMode -1 means no explicit alpha test, so RunBlendStep falls back to the colour-key or
// blending tests. Bright 0x00FFFFFF is white, which PrepareDraw treats as no diffuse modulation.
// Diffuse starts opaque white.
DrawSettings g_DrawSettings = [] {
    DrawSettings s{};
    s.alphaTestMode = -1;
    s.bright = 0x00FFFFFFu;
    s.diffuse = 0xFFFFFFFFu;
    s.maxAnisotropy = 1;
    s.fillMode = FillSolid;
    s.depth2D.compare = CmpLessEqual;
    s.depth3D.compare = CmpLessEqual;
    return s;
}();

namespace {

constexpr int kStages = 12;    // texture stages the library uses
constexpr int kSamplers = 16;
constexpr int kSamplerTypes = 14;
constexpr int kStageTypes = 33;
// The public setters reject a render state outside 0..255, since the cache holds one entry per
// state number below this bound.
constexpr int kRenderStates = 256;
constexpr int kTargets = 16;
// Light indices at or above this bound are still sent to the device, but are never cached.
constexpr int kLights = 8;  // lights whose enable the cache keeps

// A cached value with its own flag. While known is 0 the device's value is unknown, whatever value
// holds, so no value has to be reserved to mean unknown.
struct Known {
    uint32_t value;
    uint32_t known;
};

// The inputs of the blend step; it runs again only when one of them changes.
struct BlendInputs {
    // Compared by address. ForgetDeviceTexture drops the stored inputs when this texture is
    // released, so a new texture at the same address still reruns the blend step.
    DevBaseTexture* texture;
    int blendMode, blendParam;
    int alphaBlend, alphaTest;
    int modulate, blendStage;
    int alphaTestMode, alphaTestRef;
    int depthOn;
    // Whether the render target has an alpha channel. With blend mode 0 it selects row 14, so
    // draws replace the target's alpha.
    int targetAlpha;
};

// Every field must match for the blend step to be skipped. A difference in any one of them, even
// the alpha reference alone, reruns it.
bool SameInputs(const BlendInputs& a, const BlendInputs& b) {
    return a.texture == b.texture && a.blendMode == b.blendMode && a.blendParam == b.blendParam &&
           a.alphaBlend == b.alphaBlend && a.alphaTest == b.alphaTest &&
           a.modulate == b.modulate && a.blendStage == b.blendStage &&
           a.alphaTestMode == b.alphaTestMode && a.alphaTestRef == b.alphaTestRef &&
           a.depthOn == b.depthOn && a.targetAlpha == b.targetAlpha;
}

// All cached device state. A zeroed cache knows nothing, so the first call of each setter always
// reaches the device.
struct StateCache {
    Known renderStates[kRenderStates];
    // Indexed [sampler][type] by Direct3D's numeric sampler-state values. SetDeviceSamplerState
    // rejects types at or above kSamplerTypes.
    Known samplers[kSamplers][kSamplerTypes];
    Known stages[kStages][kStageTypes];
    // Parallel with textureKnown. A null entry with its flag set means the device is known to have
    // no texture in that slot.
    DevBaseTexture* textures[kSamplers];
    uint8_t textureKnown[kSamplers];
    DevSurface* targets[kTargets];
    uint8_t targetKnown[kTargets];
    DevSurface* depth;
    int depthKnown;
    DevViewport viewport;
    int viewportKnown;
    DevRect scissor;
    int scissorKnown;
    uint32_t fvf;
    int fvfKnown;
    DevVertexShader* vertexShader;
    DevPixelShader* pixelShader;
    // Bit 1 covers vertexShader and bit 2 covers pixelShader. Each bit is set once that slot has
    // been sent.
    int shadersKnown;
    int builtinBound;  // the bound pixel shader is a built-in one the blend step chose
    DevVertexDeclaration* declaration;
    int declarationKnown;
    DevVertexBuffer* stream;
    uint32_t streamStride;
    int streamKnown;
    DevIndexBuffer* indices;
    int indicesKnown;
    DevMaterial material;
    int materialKnown;
    Known lightEnable[kLights];
    // The inputs of the last blend step, valid only while inputsKnown is set.
    BlendInputs inputs;
    int inputsKnown;
    // The number of texture stages the last recipe-driven blend step enabled. RunBlendStep
    // disables the stages above it on its next run, and SamplersInUse reads it.
    int stagesInUse;
    // While set, every cached setter sends its value even when the cache matches, and
    // FlushBeforeChange does not flush. ReapplyDeviceStates sets it around its own sends.
    int reapply;
    // Set between a BeginScene and its EndScene.
    int sceneOpen;
};
StateCache g_Cache;

// The two batch buffers; z and rhw are set once when the cache starts.
alignas(16) unsigned char g_BatchBuffer0[kBatchCapacity[0] * kBatchStride[0]];
alignas(16) unsigned char g_BatchBuffer1[kBatchCapacity[1] * kBatchStride[1]];
// Indexed by g_Batch.format (0 or 1). ResetBatch points the write position at the start of the
// chosen buffer.
unsigned char* const kBatchBuffers[2] = {g_BatchBuffer0, g_BatchBuffer1};

// Called by PrepareDraw on a lit draw while the settings say the lights changed. While null, the
// lights are not refreshed there.
int (*g_LightRefresh)() = nullptr;
// Supplies the texture bound to stage 0 when an untextured recipe reads a texture. Without a
// routine, that stage gets null.
DevBaseTexture* (*g_WhiteTexture)() = nullptr;

// Every public entry checks this first; the raw cached sends below assume it has been checked.
bool Device() { return IsDirect3DInUse() != 0; }

// Render states that take floats carry the float's bit pattern in their uint32 value; memcpy
// copies the bits without breaking aliasing rules. For example, 1.0f gives 0x3F800000.
uint32_t FloatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// ---------------------------------------------------------------- raw cached sends
// Callers have checked for a device.  Each flushes before a change unless re-applying.

void FlushBeforeChange() {
    // Vertices already in the batch were written for the current state, so they are drawn before
    // that state changes. While reapplying, the caller has already flushed.
    if (!g_Cache.reapply && g_Batch.count > 0) FlushBatch();
}

// Skips the device call when the cache already holds this exact value. Otherwise it flushes,
// sends, caches and marks the draw preparation stale. The device's result is not checked and the
// state number is not range-checked here; SetDeviceRenderState does that check.
int RenderState(int state, uint32_t value) {
    Known& k = g_Cache.renderStates[state];
    if (k.known && k.value == value && !g_Cache.reapply) return 0;
    FlushBeforeChange();
    DevSetRenderState(state, value);
    k.value = value;
    k.known = 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// Same rule as RenderState, keyed by sampler and sampler-state type.
int SamplerState(int sampler, int type, uint32_t value) {
    Known& k = g_Cache.samplers[sampler][type];
    if (k.known && k.value == value && !g_Cache.reapply) return 0;
    FlushBeforeChange();
    DevSetSamplerState(static_cast<uint32_t>(sampler), type, value);
    k.value = value;
    k.known = 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// Same rule as RenderState, keyed by stage and stage-state type.
int StageState(int stage, int type, uint32_t value) {
    Known& k = g_Cache.stages[stage][type];
    if (k.known && k.value == value && !g_Cache.reapply) return 0;
    FlushBeforeChange();
    DevSetTextureStageState(static_cast<uint32_t>(stage), type, value);
    k.value = value;
    k.known = 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// Same rule for the texture of a stage. Null is cached as a known empty stage.
int Texture(int stage, DevBaseTexture* texture) {
    if (g_Cache.textureKnown[stage] && g_Cache.textures[stage] == texture && !g_Cache.reapply) {
        return 0;
    }
    FlushBeforeChange();
    DevSetTexture(static_cast<uint32_t>(stage), texture);
    g_Cache.textures[stage] = texture;
    g_Cache.textureKnown[stage] = 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// The FVF of the batch, sent while flushing (no flush of its own).
void BatchFvf(uint32_t fvf) {
    // Called from inside FlushBatch, so it must not flush. It sends nothing when the cached FVF
    // matches, even while reapplying. Sending an FVF leaves the declaration unknown.
    if (g_Cache.fvfKnown && g_Cache.fvf == fvf) return;
    DevSetFVF(fvf);
    g_Cache.fvf = fvf;
    g_Cache.fvfKnown = 1;
    g_Cache.declarationKnown = 0;
}

// At least four samplers get filter and anisotropy settings, more when the last recipe used more
// stages. For example, stagesInUse 2 gives 4 and 6 gives 6.
int SamplersInUse() { return g_Cache.stagesInUse > 4 ? g_Cache.stagesInUse : 4; }

// ---------------------------------------------------------------- the blend table

const BlendRow kBlendRows[kBlendRowCount] = {
    {-1, -1, BlendOpAdd, 0, 0},                               // 0 BLEND_NONE
    {BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1, 0},      // 1 BLEND_ALPHA
    {BlendSrcAlpha, BlendOne, BlendOpAdd, 1, 0},              // 2 BLEND_ADD
    {BlendInvDestColor, BlendZero, BlendOpAdd, 1, 0},         // 3 BLEND_SUB without hardware
    {BlendZero, BlendSrcColor, BlendOpAdd, 1, 0},             // 4 BLEND_MUL
    {BlendSrcAlpha, BlendOne, BlendOpAdd, 1, 0},              // 5
    {-1, -1, BlendOpAdd, 0, 0},                               // 6
    {-1, -1, BlendOpAdd, 0, 0},                               // 7
    {BlendZero, BlendOne, BlendOpAdd, 1, 0},                  // 8
    {BlendInvDestColor, BlendZero, BlendOpAdd, 1, 0},         // 9
    {BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1, 2},      // 10
    {BlendZero, BlendSrcColor, BlendOpAdd, 1, 1},             // 11
    {BlendSrcAlpha, BlendInvSrcAlpha, BlendOpAdd, 1, 3},      // 12
    {BlendSrcAlpha, BlendOne, BlendOpAdd, 1, 3},              // 13
    {BlendOne, BlendZero, BlendOpAdd, 1, 0},                  // 14 a target with alpha
    {BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1, 0},           // 15
    {BlendSrcAlpha, BlendOne, BlendOpRevSubtract, 1, 0},      // 16 BLEND_SUB in hardware
    {BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1, 4},           // 17
    {BlendOne, BlendOne, BlendOpAdd, 1, 4},                   // 18
    {BlendOne, BlendOne, BlendOpRevSubtract, 1, 4},           // 19
    {BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1, 5},           // 20
    {BlendOne, BlendInvSrcAlpha, BlendOpAdd, 1, 6},           // 21
    {BlendOne, BlendOne, BlendOpAdd, 1, 6},                   // 22
};

// One texture stage's operation; -1 leaves a value as it is.
struct StageRecipe {
    // Direct3D texture-operation and argument values. An argument of kNone is not sent, so the
    // device keeps its previous argument there.
    int colourOp, colourArg1, colourArg2;
    int alphaOp, alphaArg1, alphaArg2;
    // The texture-coordinate set the stage reads.
    int texCoord;
};

constexpr int kNone = -1;
// The diffuse alpha copied into every channel, so modulating by it scales the colour by the vertex
// alpha.
constexpr int kDiffAlpha = static_cast<int>(TaDiffuse | TaAlphaReplicate);

// The stages of a textured draw: recipe r, diffuse modulation d, blending stage b, alpha mode x
// (0 none, 1 blended, 2 tested or depth-tested).  Returns the number of stages.
int TexturedRecipe(int r, int d, int b, int x, StageRecipe out[2]) {
    // Recipes 2 and 5 read the texture's colour complemented (one minus each channel).
    const int base = (r == 2 || r == 5) ? static_cast<int>(TaTexture | TaComplement)
                                        : static_cast<int>(TaTexture);
    StageRecipe& s0 = out[0];
    s0.texCoord = 0;
    // Recipes 3 and 6 multiply texture by diffuse with the four-times modulate, whatever d is. For
    // other recipes, d chooses between the texture alone and texture times diffuse.
    if (r == 3 || r == 6) {
        s0.colourOp = TopModulate4x;
        s0.colourArg1 = base;
        s0.colourArg2 = TaDiffuse;
    } else if (d == 0) {
        s0.colourOp = TopSelectArg1;
        s0.colourArg1 = base;
        s0.colourArg2 = kNone;
    } else {
        s0.colourOp = TopModulate;
        s0.colourArg1 = base;
        s0.colourArg2 = TaDiffuse;
    }
    // With no alpha use, the stage passes the diffuse alpha. With a blending stage, texture alpha
    // is multiplied by diffuse alpha. Otherwise texture alpha alone is kept.
    if (x == 0) {
        s0.alphaOp = TopSelectArg2;
        s0.alphaArg1 = kNone;
        s0.alphaArg2 = TaDiffuse;
    } else if (b) {
        s0.alphaOp = TopModulate;
        s0.alphaArg1 = TaTexture;
        s0.alphaArg2 = TaDiffuse;
    } else {
        s0.alphaOp = TopSelectArg1;
        s0.alphaArg1 = TaTexture;
        s0.alphaArg2 = kNone;
    }
    // Without a blending stage one stage is enough. For example, r 3, d 0, b 0, x 1 gives stage 0
    // a four-times texture-by-diffuse colour and texture alpha, and returns 1.
    if (!b) return 1;
    const StageRecipe byDiffuseAlpha = {TopModulate, TaCurrent, kDiffAlpha,
                                        TopSelectArg1, TaCurrent, kNone, 0};
    switch (r) {
        case 1:
            // Recipe 1 adds stage 1, which blends the current colour with the texture factor by
            // the current alpha and reads coordinate set 1.
            out[1] = StageRecipe{TopBlendCurrentAlpha, TaCurrent, TaTFactor,
                                 TopSelectArg1, TaCurrent, kNone, 1};
            return 2;
        case 4:
        case 5:
            // Without diffuse modulation, recipes 4 and 5 fold the diffuse-alpha scaling into
            // stage 0 and stay at one stage. With modulation, a second stage multiplies by the
            // diffuse alpha.
            if (d == 0) {
                s0.colourOp = TopModulate;
                s0.colourArg2 = kDiffAlpha;
                return 1;
            }
            out[1] = byDiffuseAlpha;
            return 2;
        case 6:
            out[1] = byDiffuseAlpha;
            return 2;
        // Recipes 0, 2 and 3, and any recipe without a case, need no second stage even with a
        // blending stage.
        default:
            return 1;
    }
}

// The stages of an untextured draw, by recipe alone.  *needsWhite: stage 0 reads the white
// texture.
int UntexturedRecipe(int r, StageRecipe out[2], int* needsWhite) {
    // Starts from a stage that passes diffuse colour and alpha straight through. Recipe 0 and any
    // recipe without a case keep it as it is.
    StageRecipe& s0 = out[0];
    s0 = StageRecipe{TopSelectArg2, kNone, TaDiffuse, TopSelectArg2, kNone, TaDiffuse, 0};
    *needsWhite = 0;
    switch (r) {
        // Recipe 1 blends diffuse with the texture factor by the diffuse alpha.
        case 1:
            s0.colourOp = TopBlendDiffuseAlpha;
            s0.colourArg1 = TaDiffuse;
            s0.colourArg2 = TaTFactor;
            return 1;
        case 2:
            s0.colourOp = TopSelectArg1;
            s0.colourArg1 = static_cast<int>(TaDiffuse | TaComplement);
            return 1;
        // Recipes 3 and 6 name the texture in stage 0, so the caller binds the white texture
        // there. Recipe 6 adds a stage that multiplies by the diffuse alpha.
        case 3:
        case 6:
            s0.colourOp = TopModulate4x;
            s0.colourArg1 = TaDiffuse;
            s0.colourArg2 = TaTexture;
            *needsWhite = 1;
            if (r == 3) return 1;
            out[1] = StageRecipe{TopModulate, TaCurrent, kDiffAlpha, TopSelectArg1, TaCurrent,
                                 kNone, 0};
            return 2;
        // Recipes 4 and 5 scale diffuse by the diffuse alpha in one stage; recipe 5 uses the
        // complement of diffuse.
        case 4:
            s0.colourOp = TopModulate;
            s0.colourArg1 = TaDiffuse;
            s0.colourArg2 = kDiffAlpha;
            return 1;
        case 5:
            s0.colourOp = TopModulate;
            s0.colourArg1 = static_cast<int>(TaDiffuse | TaComplement);
            s0.colourArg2 = kDiffAlpha;
            return 1;
        default:
            return 1;
    }
}

// Sends one stage through the cache, so unchanged values cost no device call. The two operations
// and the coordinate index are always sent; the arguments only when the recipe names one.
void SendStage(int stage, const StageRecipe& s) {
    StageState(stage, TssColorOp, static_cast<uint32_t>(s.colourOp));
    if (s.colourArg1 != kNone) StageState(stage, TssColorArg1, static_cast<uint32_t>(s.colourArg1));
    if (s.colourArg2 != kNone) StageState(stage, TssColorArg2, static_cast<uint32_t>(s.colourArg2));
    StageState(stage, TssAlphaOp, static_cast<uint32_t>(s.alphaOp));
    if (s.alphaArg1 != kNone) StageState(stage, TssAlphaArg1, static_cast<uint32_t>(s.alphaArg1));
    if (s.alphaArg2 != kNone) StageState(stage, TssAlphaArg2, static_cast<uint32_t>(s.alphaArg2));
    StageState(stage, TssTexCoordIndex, static_cast<uint32_t>(s.texCoord));
    // On devices with the temporary register, the result is sent explicitly to the current
    // register, which the next stage reads.
    if (GetGraphicsDeviceCaps()->textureStageTemp) StageState(stage, TssResultArg, TaCurrent);
}

// A disabled colour operation ends Direct3D's stage cascade at this stage; alpha is disabled with
// it.
void DisableStage(int stage) {
    StageState(stage, TssColorOp, TopDisable);
    StageState(stage, TssAlphaOp, TopDisable);
}

// Like SetDevicePixelShader, but marks the bound shader as built-in afterwards. The next ordinary
// PrepareDraw therefore keeps it instead of unbinding it.
void BindBuiltinPixelShader(DevPixelShader* shader) {
    if (!((g_Cache.shadersKnown & 2) && g_Cache.pixelShader == shader) || g_Cache.reapply) {
        FlushBeforeChange();
        DevSetPixelShader(shader);
        g_Cache.pixelShader = shader;
        g_Cache.shadersKnown |= 2;
        g_DrawPrep.settingsChanged = 1;
    }
    g_Cache.builtinBound = 1;
}

// Turns the blend inputs into render states, then into either a built-in pixel shader or
// texture-stage recipes. The chosen row supplies the blend factors and the recipe number that both
// paths use.
void RunBlendStep(const BlendInputs& in) {
    int row = in.blendMode;
    if (row < 0 || row >= kBlendRowCount) row = 0;  // an unknown mode draws unblended
    // Mode 0 is promoted in two cases. A textured draw that needs alpha blending uses row 1;
    // otherwise a target with alpha uses row 14.
    if (row == 0) {
        if (in.texture != nullptr && in.alphaBlend) {
            row = 1;
        } else if (in.targetAlpha) {
            row = 14;
        }
    }
    // Row 3 emulates subtraction through the inverse destination colour. When the device can
    // subtract, row 16 uses reverse subtraction instead.
    if (row == 3 && GetGraphicsDeviceCaps()->subtractBlend) row = 16;
    const BlendRow& b = kBlendRows[row];

    // An explicit alpha-test mode wins. Otherwise a colour-key test passes alpha above 16, and a
    // blended row still tests alpha above 0. Only when none of these applies is the test switched
    // off.
    if (in.alphaTestMode != -1) {
        RenderState(RsAlphaTestEnable, 1);
        RenderState(RsAlphaFunc, static_cast<uint32_t>(in.alphaTestMode));
        RenderState(RsAlphaRef, static_cast<uint32_t>(in.alphaTestRef));
    } else if (in.alphaTest) {
        RenderState(RsAlphaTestEnable, 1);
        RenderState(RsAlphaFunc, CmpGreater);
        RenderState(RsAlphaRef, 16);
    } else if (b.blending) {
        // Fully transparent pixels are skipped, so they leave the depth buffer alone.
        RenderState(RsAlphaTestEnable, 1);
        RenderState(RsAlphaFunc, CmpGreater);
        RenderState(RsAlphaRef, 0);
    } else {
        RenderState(RsAlphaTestEnable, 0);
    }
    RenderState(RsAlphaBlendEnable, static_cast<uint32_t>(b.blending));
    // Recipe 1 fades towards white by the blend parameter.
    if (b.recipe == 1) {
        // For example, blendParam 128 gives 0x80FFFFFF, which is white with alpha 128, and the
        // shader constant (1, 1, 1, 128/255 ≈ 0.502).
        const uint32_t factor = (static_cast<uint32_t>(in.blendParam) << 24) | 0x00FFFFFFu;
        RenderState(RsTextureFactor, factor);
        // The built-in shaders read it from their register, its bytes from the lowest.
        const float bytes[4] = {1.0f, 1.0f, 1.0f, static_cast<float>(in.blendParam) / 255.0f};
        WriteShaderConstants(SHADER_CONST_PS_FLOAT, SHADER_LAYER_LIBRARY, kPsConstTextureFactor,
                             bytes, 1, 1);
    }
    // Rows with -1 factors (0, 6 and 7) leave the blend factors as they were; those rows switch
    // blending off.
    if (b.sourceFactor >= 0) RenderState(RsSrcBlend, static_cast<uint32_t>(b.sourceFactor));
    if (b.destinationFactor >= 0) RenderState(RsDestBlend, static_cast<uint32_t>(b.destinationFactor));
    RenderState(RsBlendOp, static_cast<uint32_t>(b.op));
    RenderState(RsSeparateAlphaBlendEnable, 0);

    // x is the alpha use passed to the recipes: 1 blended, 2 tested or depth-tested, 0 none.
    // Blending wins over testing.
    const int x = in.alphaBlend ? 1 : (in.alphaTest || in.depthOn) ? 2 : 0;
    // Shader index for a textured draw: 8 × recipe, plus 2 with no alpha use, so recipe 3 with x 0
    // gives 26. For an untextured draw it is 2 × recipe.
    if (AreShadersInUse()) {
        // A built-in pixel shader does what the stage recipe would; the recipe is not sent.
        DevPixelShader* shader = in.texture != nullptr
                                     ? TexturedPixelShader(8 * b.recipe + (x == 0 ? 2 : 0))
                                     : UntexturedPixelShader(2 * b.recipe);
        // When no built-in shader exists for the index, the recipe path below runs instead.
        if (shader != nullptr) {
            // The shader path returns before the stage loop, so stage states and stagesInUse stay
            // as the last recipe left them.
            BindBuiltinPixelShader(shader);
            g_DrawPrep.batchFormat = in.texture != nullptr ? 1 : 0;
            Texture(0, in.texture);
            return;
        }
    }

    StageRecipe stages[2];
    int used;
    DevBaseTexture* stage0 = in.texture;
    if (in.texture != nullptr) {
        used = TexturedRecipe(b.recipe, in.modulate, in.blendStage, x, stages);
        g_DrawPrep.batchFormat = 1;
    } else {
        int needsWhite = 0;
        used = UntexturedRecipe(b.recipe, stages, &needsWhite);
        // An untextured recipe that reads a texture gets the white texture on stage 0.
        if (needsWhite) stage0 = g_WhiteTexture != nullptr ? g_WhiteTexture() : nullptr;
        g_DrawPrep.batchFormat = 0;
    }
    for (int s = 0; s < used; ++s) SendStage(s, stages[s]);
    // Disables the stages the previous recipe used above the new count, plus the first stage past
    // the new count, which ends the cascade. For example, previous 2 and now 1 disables stages 1
    // and 2; previous 0 and now 1 disables stage 1.
    const int before = g_Cache.stagesInUse;
    for (int s = used; s <= before && s < kStages; ++s) DisableStage(s);
    if (used >= before) DisableStage(used);
    Texture(0, stage0);
    // Stages above 0 in these recipes read the current result and the texture factor, not a
    // texture, so their textures are cleared.
    for (int s = 1; s < used; ++s) Texture(s, nullptr);
    g_Cache.stagesInUse = used;
}

// ---------------------------------------------------------------- life of the cache

void ForgetObjects() {
    // Drops every cached object name while keeping plain values such as render states, so nothing
    // released can be matched by address later. The blend inputs are dropped too, because they
    // hold a texture.
    memset(g_Cache.textures, 0, sizeof(g_Cache.textures));
    memset(g_Cache.textureKnown, 0, sizeof(g_Cache.textureKnown));
    memset(g_Cache.targets, 0, sizeof(g_Cache.targets));
    memset(g_Cache.targetKnown, 0, sizeof(g_Cache.targetKnown));
    g_Cache.depth = nullptr;
    g_Cache.depthKnown = 0;
    g_Cache.vertexShader = nullptr;
    g_Cache.pixelShader = nullptr;
    g_Cache.shadersKnown = 0;
    g_Cache.builtinBound = 0;
    g_Cache.declaration = nullptr;
    g_Cache.declarationKnown = 0;
    g_Cache.stream = nullptr;
    g_Cache.streamKnown = 0;
    g_Cache.indices = nullptr;
    g_Cache.indicesKnown = 0;
    g_Cache.inputsKnown = 0;
    g_Cache.fvfKnown = 0;
    // Light enables are forgotten as well, so each is sent again on its next call.
    memset(g_Cache.lightEnable, 0, sizeof(g_Cache.lightEnable));
    g_DrawPrep.texture = nullptr;
    g_DrawPrep.settingsChanged = 1;
}

// Rewinds the batch into the buffer of the current format, so the format must be set first.
void ResetBatch() {
    g_Batch.count = 0;
    g_Batch.write = kBatchBuffers[g_Batch.format];
}

// Runs on the device's start step. Every cached value is dropped, then each default is sent, so
// the cache and the device agree from here on.
void StartStateCache() {
    memset(&g_Cache, 0, sizeof(g_Cache));
    ForgetObjects();
    // Both formats' slots are written through the format-0 vertex type, each at its own format's
    // stride.
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < kBatchCapacity[f]; ++i) {
            auto* v = reinterpret_cast<BatchVertex0*>(kBatchBuffers[f] + i * kBatchStride[f]);
            v->z = 0.0f;
            v->rhw = 1.0f;
        }
    }
    g_Batch.format = 1;
    g_Batch.primitiveType = PrimitiveTriangleList;
    ResetBatch();

    static const uint32_t kFilters[3][3] = {{FilterPoint, FilterPoint, FilterPoint},
                                            {FilterLinear, FilterLinear, FilterLinear},
                                            {FilterAnisotropic, FilterAnisotropic, FilterLinear}};
    // A drawMode outside 0..2 falls back to the point-filter row.
    const int mode = g_DrawSettings.drawMode >= 0 && g_DrawSettings.drawMode <= 2 ? g_DrawSettings.drawMode : 0;
    // All twelve stages start clamped with the mode's filters. Later filter changes through
    // SetDeviceTextureFilter reach only the SamplersInUse samplers.
    for (int s = 0; s < kStages; ++s) {
        SamplerState(s, SampAddressU, AddressClamp);
        SamplerState(s, SampAddressV, AddressClamp);
        SamplerState(s, SampAddressW, AddressClamp);
        SamplerState(s, SampMinFilter, kFilters[mode][0]);
        SamplerState(s, SampMagFilter, kFilters[mode][1]);
        SamplerState(s, SampMipFilter, kFilters[mode][2]);
    }
    RenderState(RsCullMode, CullNone);
    RenderState(RsLighting, 1);
    RenderState(RsShadeMode, ShadeFlat);
    RenderState(RsDitherEnable, 0);
    RenderState(RsSpecularEnable, 1);
    RenderState(RsAmbientMaterialSource, MaterialSourceMaterial);
    RenderState(RsNormalizeNormals, 1);
    RenderState(RsFogEnable, 0);
    RenderState(RsFogVertexMode, FogNone);
    RenderState(RsFogColor, 0);
    RenderState(RsFogStart, FloatBits(0.0f));
    RenderState(RsFogEnd, FloatBits(1.0f));
    // The device's current material is read back so an identical SetDeviceMaterial can be skipped.
    // If the read fails, the material stays unknown.
    if (!DevFailed(DevGetMaterial(&g_Cache.material))) g_Cache.materialKnown = 1;
}

// Sends every value the cache holds again, as the device may not have it.
void SendEveryCachedValue() {
    // Sent directly, bypassing the cache's compare and flush, because the device may have lost
    // values the cache still holds. Only values flagged known are sent. Objects are not sent; they
    // were forgotten when they were released.
    for (int s = 0; s < kRenderStates; ++s) {
        if (g_Cache.renderStates[s].known) DevSetRenderState(s, g_Cache.renderStates[s].value);
    }
    for (int i = 0; i < kSamplers; ++i) {
        for (int t = 0; t < kSamplerTypes; ++t) {
            const Known& k = g_Cache.samplers[i][t];
            if (k.known) DevSetSamplerState(static_cast<uint32_t>(i), t, k.value);
        }
    }
    for (int i = 0; i < kStages; ++i) {
        for (int t = 0; t < kStageTypes; ++t) {
            const Known& k = g_Cache.stages[i][t];
            if (k.known) DevSetTextureStageState(static_cast<uint32_t>(i), t, k.value);
        }
    }
    if (g_Cache.materialKnown) DevSetMaterial(&g_Cache.material);
    if (g_Cache.viewportKnown) DevSetViewport(&g_Cache.viewport);
    if (g_Cache.scissorKnown) DevSetScissorRect(&g_Cache.scissor);
}

// Listener for the device's life steps, registered for the state-cache layer by
// RegisterStateCacheLayer.
void OnDeviceStep(int step) {
    switch (step) {
        case StepStartStateCache:
            StartStateCache();
            break;
        case StepReleaseObjects:
            // The device is about to lose its objects: draw what is pending with it, and stop
            // naming objects that are going.
            FlushBatch();
            EndSceneIfOpen();
            ResetBatch();
            // Nothing stays bound to the device: one released with objects still bound lets
            // go of them only after d3d9.dll may have been unloaded.
            if (Device()) {
                // Unbinds textures and render targets 1 and up. Target 0 is left, since Direct3D 9
                // does not accept a null render target 0.
                for (int i = 0; i < kSamplers; ++i) {
                    if (g_Cache.textureKnown[i] && g_Cache.textures[i] != nullptr) DevSetTexture(static_cast<uint32_t>(i), nullptr);
                }
                for (int i = 1; i < kTargets; ++i) {
                    if (g_Cache.targetKnown[i] && g_Cache.targets[i] != nullptr) DevSetRenderTarget(static_cast<uint32_t>(i), nullptr);
                }
                if (g_Cache.streamKnown && g_Cache.stream != nullptr) DevSetStreamSource(0, nullptr, 0, 0);
                if (g_Cache.indicesKnown && g_Cache.indices != nullptr) DevSetIndices(nullptr);
            }
            // Forgetting comes after the unbinding, which needs the known flags.
            ForgetObjects();
            g_Cache.sceneOpen = 0;
            break;
        // The scene is marked closed, so the next flush begins a new one.
        case StepSendCachedStates:
            g_Cache.sceneOpen = 0;
            SendEveryCachedValue();
            g_DrawPrep.settingsChanged = 1;
            break;
        case StepReapplyStates:
            ReapplyDeviceStates();
            break;
        case StepFlush:
            FlushBatch();
            EndSceneIfOpen();
            break;
        // The batch is emptied without drawing and every cached value is dropped.
        case StepEndWork:
            ResetBatch();
            memset(&g_Cache, 0, sizeof(g_Cache));
            ForgetObjects();
            break;
        default:
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------- the batch

int FlushBatch() {
    // Draws the pending vertices in one DrawPrimitiveUP call with count / 3 primitives; for
    // example, 12 vertices give 4. While the library is ending they are dropped undrawn. In both
    // cases the batch is rewound.
    if (!Device()) return -1;
    if (g_Batch.count > 0) {
        if (!IsLibraryEnding()) {
            // Opens a scene lazily; this is where batch vertices reach the device.
            EnsureSceneOpen();
            BatchFvf(kBatchFvf[g_Batch.format]);
            DevDrawPrimitiveUP(g_Batch.primitiveType, static_cast<uint32_t>(g_Batch.count / 3),
                               kBatchBuffers[g_Batch.format],
                               static_cast<uint32_t>(kBatchStride[g_Batch.format]));
            // Direct3D leaves stream 0 unbound after an UP draw. The cache then records stream and
            // indices as bound to nothing, so the next bind of a buffer is sent again.
            ForgetStreamBindings();
        }
        ResetBatch();
    }
    return 0;
}

// Returns where the caller writes n vertices of the given format and primitive type, or null. The
// fast path needs the same format and type and count + n below capacity. Any other request flushes
// the batch and starts a fresh one.
void* ReserveBatchVertices(int format, int primitiveType, int n) {
    if (format == g_Batch.format && primitiveType == g_Batch.primitiveType &&
        g_Batch.count + n < kBatchCapacity[format] && g_Batch.write != nullptr) {
        return g_Batch.write;
    }
    // n must be below its format's capacity, so a request for a whole buffer or more returns null.
    // An unknown format or a missing device also returns null.
    if (!Device() || (format != 0 && format != 1) || n < 0 || n >= kBatchCapacity[format]) {
        return nullptr;
    }
    if (g_Batch.count > 0) FlushBatch();
    g_Batch.format = format;
    g_Batch.primitiveType = primitiveType;
    ResetBatch();
    return g_Batch.write;
}

// Sends BeginScene once per open scene. FlushBatch calls it before drawing.
void EnsureSceneOpen() {
    if (g_Cache.sceneOpen) return;
    DevBeginScene();
    g_Cache.sceneOpen = 1;
}

// Pending vertices are drawn inside the scene before EndScene closes it.
void EndSceneIfOpen() {
    if (!g_Cache.sceneOpen) return;
    if (g_Batch.count > 0) FlushBatch();
    DevEndScene();
    g_Cache.sceneOpen = 0;
}

// ---------------------------------------------------------------- draw preparation

int PrepareDraw(DevBaseTexture* texture, uint32_t flags) {
    // Brings device state into line with one draw: shaders, lighting, depth, fog, the blend step,
    // filters, culling and addressing. The flags pick which draw settings apply. Returns -1
    // without a device, else 0.
    if (!Device()) return -1;
    const DrawSettings& ds = g_DrawSettings;

    // An ordinary draw (no DrawKeepShaders) unbinds any vertex shader, and any pixel shader that
    // is not built-in.
    const bool ordinary = !(flags & DrawKeepShaders);
    if (ordinary) {
        if (!(g_Cache.shadersKnown & 1) || g_Cache.vertexShader != nullptr) {
            SetDeviceVertexShader(nullptr);
            // FVF and declaration become unknown after the vertex-shader change, so the batch's
            // FVF is sent again at the next flush.
            g_Cache.declarationKnown = 0;
            g_Cache.fvfKnown = 0;
        }
        if (!g_Cache.builtinBound) SetDevicePixelShader(nullptr);
    }
    // Lighting follows the flag unless the settings switch lighting off. A lit draw takes diffuse
    // and specular from vertex colours 1 and 2.
    if ((flags & DrawLighting) && !ds.lightingOff) {
        RenderState(RsLighting, 1);
        if (ds.lightsChanged && g_LightRefresh != nullptr) g_LightRefresh();
        if (ds.materialChanged) {
            SetDeviceMaterial(&ds.material);
            // The material-changed flag is cleared only here, after the material has been sent.
            g_DrawSettings.materialChanged = 0;
        }
        RenderState(RsDiffuseMaterialSource, MaterialSourceColor1);
        RenderState(RsSpecularMaterialSource, MaterialSourceColor2);
    } else {
        RenderState(RsLighting, 0);
    }
    RenderState(RsSpecularEnable, (flags & DrawSpecular) ? 1 : 0);
    // DrawDepth3D chooses the 3D depth settings over the 2D ones. Only enable value 1 turns depth
    // on.
    const DepthSettings& depth = (flags & DrawDepth3D) ? ds.depth3D : ds.depth2D;
    RenderState(RsZEnable, depth.enable == 1 ? 1 : 0);
    RenderState(RsZWriteEnable, static_cast<uint32_t>(depth.write));
    RenderState(RsZFunc, static_cast<uint32_t>(depth.compare));
    RenderState(RsDepthBias, static_cast<uint32_t>(depth.bias));
    RenderState(RsFogEnable, (flags & DrawFog) ? static_cast<uint32_t>(ds.fogEnable) : 0);

    // With DrawKeepBlend, blending and stages stay as another caller set them.
    if (!(flags & DrawKeepBlend)) {
        BlendInputs in;
        in.texture = texture;
        in.alphaBlend = 0;
        in.alphaTest = 0;
        // Alpha matters only for a transparent textured draw whose texture has alpha or a colour
        // key. Blending is forced by any blend mode other than none and 8, or by bilinear drawing
        // unless alpha testing is to be kept. Otherwise the colour key is tested and texture alpha
        // is blended.
        if (texture != nullptr && (flags & DrawTransparent) &&
            (flags & (DrawTextureAlpha | DrawColourKey))) {
            if ((ds.blendMode != BLEND_NONE && ds.blendMode != 8) ||
                (!(flags & DrawKeepAlphaTest) && ds.drawMode == DRAW_MODE_BILINEAR)) {
                in.alphaBlend = 1;
            } else {
                in.alphaTest = (flags & DrawColourKey) ? 1 : 0;
                in.alphaBlend = (flags & DrawTextureAlpha) ? 1 : 0;
            }
        }
        // Diffuse modulation is needed when the flag asks for it or when bright is not white, for
        // example 0x00FF8080.
        in.modulate = ((flags & DrawModulate) || ds.bright != 0x00FFFFFFu) ? 1 : 0;
        in.blendStage = ((flags & DrawBlendStage) || ds.blendMode != BLEND_NONE) ? 1 : 0;
        in.blendMode = ds.blendMode;
        in.blendParam = ds.blendParam;
        in.alphaTestMode = ds.alphaTestMode;
        in.alphaTestRef = ds.alphaTestRef;
        in.depthOn = depth.enable == 1 ? 1 : 0;
        in.targetAlpha = ds.targetHasAlpha;
        // With shaders an ordinary draw needs a built-in one bound, whatever else changed.
        const bool needBuiltin = ordinary && !g_Cache.builtinBound && AreShadersInUse();
        // The step runs on changed inputs, while reapplying, or when a built-in shader must be
        // bound. The inputs are stored first, so later draws compare against them.
        if (!g_Cache.inputsKnown || !SameInputs(in, g_Cache.inputs) || g_Cache.reapply ||
            needBuiltin) {
            g_Cache.inputs = in;
            g_Cache.inputsKnown = 1;
            RunBlendStep(in);
        }
    }

    // These run for every prepared draw; the cache makes unchanged values cost no device call.
    SetDeviceTextureFilter(ds.drawMode);
    SetDeviceMaxAnisotropy(ds.maxAnisotropy);
    SetDeviceCullMode((flags & DrawCull3D) ? ds.cull3D : 0);
    RenderState(RsShadeMode, (flags & DrawGouraud) ? ShadeGouraud : ShadeFlat);
    // Texture transforms are switched off on stage 0 for every prepared draw.
    StageState(0, TssTextureTransformFlags, kTextureTransformDisable);
    for (int s = 0; s < 4; ++s) {
        for (int a = 0; a < 3; ++a) {
            // Samplers 0..3 use the application's addressing only with DrawAppAddress, otherwise
            // clamp. The loop relies on Direct3D's U, V and W address types being consecutive
            // numbers.
            const int mode = (flags & DrawAppAddress) ? ds.address[s][a] : AddressClamp;
            SamplerState(s, SampAddressU + a, static_cast<uint32_t>(mode));
        }
    }
    g_DrawPrep.texture = texture;
    g_DrawPrep.flags = flags;
    // The states just sent are the ones this draw wants: only later changes count.
    g_DrawPrep.settingsChanged = 0;
    return 0;
}

// Restores the library's state after outside code used the device directly, for example through
// DeviceNativeInterface. Pending vertices are drawn first. Then, with reapply set, each setter
// sends its value whether or not the cache matches.
int ReapplyDeviceStates() {
    if (!Device()) return -1;
    const DrawSettings& ds = g_DrawSettings;
    if (g_Batch.count > 0) FlushBatch();
    g_Cache.reapply = 1;
    g_DrawPrep.settingsChanged = 1;

    // Cached values go back as cached. A state never set sends its zeroed value, 0.
    RenderState(RsFogEnable, g_Cache.renderStates[RsFogEnable].value);
    if (g_Cache.viewportKnown) DevSetViewport(&g_Cache.viewport);
    if (g_Cache.scissorKnown) DevSetScissorRect(&g_Cache.scissor);
    Texture(0, g_Cache.textureKnown[0] ? g_Cache.textures[0] : nullptr);
    // Stages 0..3 get texture-coordinate sets 0, 1, 1 and 0, and clamp addressing wherever none is
    // cached.
    static const int kTexCoords[4] = {0, 1, 1, 0};
    for (int s = 0; s < 4; ++s) {
        for (int t = SampAddressU; t <= SampAddressW; ++t) {
            const Known& k = g_Cache.samplers[s][t];
            SamplerState(s, t, k.known ? k.value : static_cast<uint32_t>(AddressClamp));
        }
        StageState(s, TssTexCoordIndex, static_cast<uint32_t>(kTexCoords[s]));
        if (GetGraphicsDeviceCaps()->textureStageTemp) StageState(s, TssResultArg, TaCurrent);
    }
    RenderState(RsShadeMode, ShadeFlat);
    RenderState(RsLighting, g_Cache.renderStates[RsLighting].known
                                ? g_Cache.renderStates[RsLighting].value
                                : 1u);
    RenderState(RsCullMode, CullNone);
    RenderState(RsDitherEnable, 0);
    SetDeviceVertexShader(nullptr);
    SetDevicePixelShader(nullptr);
    SetDeviceTextureFilter(ds.drawMode);
    // Replays the stored blend inputs, restoring blend states, alpha test and either stages or the
    // built-in shader. Without stored inputs, the next PrepareDraw runs the step.
    if (g_Cache.inputsKnown) RunBlendStep(g_Cache.inputs);
    // Depth returns to the 2D settings.
    RenderState(RsZEnable, ds.depth2D.enable == 1 ? 1 : 0);
    RenderState(RsZWriteEnable, static_cast<uint32_t>(ds.depth2D.write));
    RenderState(RsZFunc, static_cast<uint32_t>(ds.depth2D.compare));
    RenderState(RsDepthBias, static_cast<uint32_t>(ds.depth2D.bias));
    RenderState(RsFillMode, static_cast<uint32_t>(ds.fillMode));
    RenderState(RsCullMode, CullNone);
    RenderState(RsShadeMode, ShadeFlat);
    if (g_Cache.materialKnown) SetDeviceMaterial(&g_Cache.material);
    RenderState(RsSpecularEnable, g_Cache.renderStates[RsSpecularEnable].known
                                      ? g_Cache.renderStates[RsSpecularEnable].value
                                      : 1u);
    RenderState(RsDiffuseMaterialSource, g_Cache.renderStates[RsDiffuseMaterialSource].value);
    RenderState(RsSpecularMaterialSource, g_Cache.renderStates[RsSpecularMaterialSource].value);
    // The buffers bound for 3D drawing are bound again at the next draw.
    g_Cache.streamKnown = 0;
    g_Cache.indicesKnown = 0;
    g_Cache.fvfKnown = 0;
    g_Cache.declarationKnown = 0;
    // From here on the cache compares again before sending.
    g_Cache.reapply = 0;
    return 0;
}

// ---------------------------------------------------------------- the cached setters

int BindRenderTarget(DevSurface* surface, int index) {
    // Binds a render target to slot 0..15 and caches it. A device failure returns -1 and leaves
    // the cache as it was.
    if (index < 0 || index >= kTargets || !Device()) return -1;
    if (g_Cache.targetKnown[index] && g_Cache.targets[index] == surface && !g_Cache.reapply) {
        return 0;
    }
    if (g_Batch.count > 0) FlushBatch();
    if (DevFailed(DevSetRenderTarget(static_cast<uint32_t>(index), surface))) return -1;
    g_Cache.targets[index] = surface;
    g_Cache.targetKnown[index] = 1;
    g_DrawPrep.settingsChanged = 1;
    if (index == 0 && surface != nullptr) {
        DevSurfaceDesc desc;
        if (!DevFailed(SurfaceGetDesc(surface, &desc))) {
            // The device set its viewport to the whole surface with the target.
            g_Cache.viewport = DevViewport{0, 0, desc.width, desc.height, 0.0f, 1.0f};
            g_Cache.viewportKnown = 1;
        }
    }
    return 0;
}

// Unlike the other object setters, this one does not mark the draw preparation stale, and the
// device's result is not checked.
int BindDepthStencilSurface(DevSurface* surface) {
    if (!Device()) return -1;
    if (g_Cache.depthKnown && g_Cache.depth == surface && !g_Cache.reapply) return 0;
    if (g_Batch.count > 0) FlushBatch();
    DevSetDepthStencilSurface(surface);
    g_Cache.depth = surface;
    g_Cache.depthKnown = 1;
    return 0;
}

int SetDeviceViewport(int x, int y, int width, int height) {
    // Negative values are rejected. The z range is fixed at 0..1, so only position and size are
    // compared with the cache.
    if (!Device() || x < 0 || y < 0 || width < 0 || height < 0) return -1;
    const DevViewport v = {static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                           static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0.0f, 1.0f};
    const DevViewport& c = g_Cache.viewport;
    if (g_Cache.viewportKnown && c.x == v.x && c.y == v.y && c.width == v.width &&
        c.height == v.height && !g_Cache.reapply) {
        return 0;
    }
    if (g_Batch.count > 0) FlushBatch();
    if (HasDirect3DDeviceEx()) EndSceneIfOpen();
    const DevResult r = DevSetViewport(&v);
    // On failure the error code is logged and the cache keeps the previous viewport.
    if (DevFailed(r)) {
        LogWriteFormat("ビューポートのセットに失敗しました ErrorCode %x", static_cast<unsigned>(r));
        return -1;
    }
    g_Cache.viewport = v;
    g_Cache.viewportKnown = 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// The rectangle is cached and sent as given, and the draw preparation is not marked stale.
int SetDeviceScissorRect(int left, int top, int right, int bottom) {
    if (!Device()) return -1;
    const DevRect r = {left, top, right, bottom};
    const DevRect& c = g_Cache.scissor;
    if (g_Cache.scissorKnown && c.left == left && c.top == top && c.right == right &&
        c.bottom == bottom && !g_Cache.reapply) {
        return 0;
    }
    if (g_Batch.count > 0) FlushBatch();
    DevSetScissorRect(&r);
    g_Cache.scissor = r;
    g_Cache.scissorKnown = 1;
    return 0;
}

// Defines a public setter that checks for a device, maps value through the expression and sends
// the result through the cache.
#define KV_CACHED_RENDER_STATE(name, state, expression)   \
    int name(int value) {                                  \
        if (!Device()) return -1;                          \
        return RenderState(state, static_cast<uint32_t>(expression)); \
    }
// Only 1 enables depth; 2, for example, sends 0.
KV_CACHED_RENDER_STATE(SetDeviceZEnable, RsZEnable, value == 1)
KV_CACHED_RENDER_STATE(SetDeviceZWrite, RsZWriteEnable, value)
KV_CACHED_RENDER_STATE(SetDeviceZFunc, RsZFunc, value)
KV_CACHED_RENDER_STATE(SetDeviceDepthBias, RsDepthBias, value)
KV_CACHED_RENDER_STATE(SetDeviceFillMode, RsFillMode, value)
KV_CACHED_RENDER_STATE(SetDeviceShadeMode, RsShadeMode, value)
KV_CACHED_RENDER_STATE(SetDeviceCullMode, RsCullMode,
                       value == 2 ? CullCw : value != 0 ? CullCcw : CullNone)
KV_CACHED_RENDER_STATE(SetDeviceLighting, RsLighting, value)
KV_CACHED_RENDER_STATE(SetDeviceDiffuseMaterialSource, RsDiffuseMaterialSource,
                       value != 0 ? MaterialSourceColor1 : MaterialSourceMaterial)
KV_CACHED_RENDER_STATE(SetDeviceSpecularMaterialSource, RsSpecularMaterialSource,
                       value != 0 ? MaterialSourceColor2 : MaterialSourceMaterial)
KV_CACHED_RENDER_STATE(SetDeviceFogEnable, RsFogEnable, value)
KV_CACHED_RENDER_STATE(SetDeviceFogVertexMode, RsFogVertexMode, value)
#undef KV_CACHED_RENDER_STATE

int SetDeviceSpecular(int on) {
    // Without a device this returns 0, where the sibling setters return -1.
    if (!Device()) return 0;
    return RenderState(RsSpecularEnable, static_cast<uint32_t>(on));
}
int SetDeviceAmbient(uint32_t argb) { return Device() ? RenderState(RsAmbient, argb) : -1; }
int SetDeviceFogColor(uint32_t argb) { return Device() ? RenderState(RsFogColor, argb) : -1; }
// Start and end are sent as float bit patterns; the result returned is the one for end.
int SetDeviceFogRange(float start, float end) {
    if (!Device()) return -1;
    RenderState(RsFogStart, FloatBits(start));
    return RenderState(RsFogEnd, FloatBits(end));
}
int SetDeviceFogDensity(float density) {
    return Device() ? RenderState(RsFogDensity, FloatBits(density)) : -1;
}

// Mode 0 is point filtering without mips, 1 is bilinear without mips, 2 is anisotropic
// minification with linear mips. Any other mode returns -1 and sends nothing.
int SetDeviceTextureFilter(int drawMode) {
    if (!Device()) return -1;
    uint32_t mag, min, mip;
    switch (drawMode) {
        case 0: mag = FilterPoint; min = FilterPoint; mip = FilterNone; break;
        case 1: mag = FilterLinear; min = FilterLinear; mip = FilterNone; break;
        case 2: mag = FilterLinear; min = FilterAnisotropic; mip = FilterLinear; break;
        default: return -1;
    }
    const int count = SamplersInUse();
    for (int s = 0; s < count; ++s) {
        SamplerState(s, SampMagFilter, mag);
        SamplerState(s, SampMinFilter, min);
        SamplerState(s, SampMipFilter, mip);
    }
    return 0;
}

int SetDeviceMaxAnisotropy(int value) {
    if (!Device()) return -1;
    const int count = SamplersInUse();
    for (int s = 0; s < count; ++s) SamplerState(s, SampMaxAnisotropy, static_cast<uint32_t>(value));
    return 0;
}

int SetDeviceTextureAddress(int stage, int u, int v, int w) {
    // Stage -1 sets all twelve stages; otherwise one stage is set, so 12 or more is rejected.
    if (!Device() || stage < -1 || stage >= kStages) return -1;
    const int first = stage < 0 ? 0 : stage;
    const int last = stage < 0 ? kStages - 1 : stage;
    for (int s = first; s <= last; ++s) {
        SamplerState(s, SampAddressU, static_cast<uint32_t>(u));
        SamplerState(s, SampAddressV, static_cast<uint32_t>(v));
        SamplerState(s, SampAddressW, static_cast<uint32_t>(w));
    }
    return 0;
}

int SetDeviceTexture(int stage, DevBaseTexture* texture) {
    if (!Device() || stage < 0 || stage >= kSamplers) return -1;
    return Texture(stage, texture);
}

// These public wrappers range-check before calling the unchecked cached sends.
int SetDeviceRenderState(int state, uint32_t value) {
    if (!Device() || state < 0 || state >= kRenderStates) return -1;
    return RenderState(state, value);
}

int SetDeviceSamplerState(int sampler, int type, uint32_t value) {
    if (!Device() || sampler < 0 || sampler >= kSamplers || type < 0 || type >= kSamplerTypes) {
        return -1;
    }
    return SamplerState(sampler, type, value);
}

int SetDeviceTextureStageState(int stage, int type, uint32_t value) {
    if (!Device() || stage < 0 || stage >= kStages || type < 0 || type >= kStageTypes) return -1;
    return StageState(stage, type, value);
}

// Flushes directly, even while reapplying, and makes the declaration unknown because an FVF
// replaces it.
int SetDeviceFvf(uint32_t fvf) {
    if (!Device()) return -1;
    if (g_Cache.fvfKnown && g_Cache.fvf == fvf && !g_Cache.reapply) return 0;
    if (g_Batch.count > 0) FlushBatch();
    DevSetFVF(fvf);
    g_Cache.fvf = fvf;
    g_Cache.fvfKnown = 1;
    g_Cache.declarationKnown = 0;  // an FVF replaces the declaration
    return 0;
}

int SetDeviceVertexShader(DevVertexShader* shader) {
    if (!Device()) return -1;
    if ((g_Cache.shadersKnown & 1) && g_Cache.vertexShader == shader && !g_Cache.reapply) return 0;
    FlushBeforeChange();
    DevSetVertexShader(shader);
    g_Cache.vertexShader = shader;
    g_Cache.shadersKnown |= 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// The built-in mark is cleared even when the shader matches, so a shader set through here counts
// as the application's. The next ordinary PrepareDraw unbinds it and, with shaders in use, reruns
// the blend step.
int SetDevicePixelShader(DevPixelShader* shader) {
    if (!Device()) return -1;
    g_Cache.builtinBound = 0;
    if ((g_Cache.shadersKnown & 2) && g_Cache.pixelShader == shader && !g_Cache.reapply) return 0;
    FlushBeforeChange();
    DevSetPixelShader(shader);
    g_Cache.pixelShader = shader;
    g_Cache.shadersKnown |= 2;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

int SetDeviceVertexDeclaration(DevVertexDeclaration* declaration) {
    if (!Device()) return -1;
    if (g_Cache.declarationKnown && g_Cache.declaration == declaration && !g_Cache.reapply) {
        return 0;
    }
    if (g_Batch.count > 0) FlushBatch();
    DevSetVertexDeclaration(declaration);
    g_Cache.declaration = declaration;
    g_Cache.declarationKnown = 1;
    // The device's FVF is whatever the declaration implies now.
    g_Cache.fvfKnown = 0;
    return 0;
}

int IsBuiltinPixelShaderBound() { return g_Cache.builtinBound; }
// Returns null both when no pixel shader is bound and when the cache does not know which one is.
DevPixelShader* CachedPixelShader() {
    return (g_Cache.shadersKnown & 2) ? g_Cache.pixelShader : nullptr;
}

// Applies a blend the application describes: render states first, with the alpha test always on,
// then textures for up to eight stages (count clamped to 0..8). Stage operations are not touched.
int RunAppBlendStep(const AppBlendRecord& r) {
    if (!Device()) return -1;
    if (g_Batch.count > 0) FlushBatch();
    RenderState(RsAlphaTestEnable, 1);
    RenderState(RsAlphaFunc, static_cast<uint32_t>(r.alphaFunc));
    RenderState(RsAlphaRef, static_cast<uint32_t>(r.alphaRef));
    RenderState(RsAlphaBlendEnable, static_cast<uint32_t>(r.blending));
    if (r.sourceFactor >= 0) RenderState(RsSrcBlend, static_cast<uint32_t>(r.sourceFactor));
    if (r.destinationFactor >= 0) RenderState(RsDestBlend, static_cast<uint32_t>(r.destinationFactor));
    RenderState(RsBlendOp, static_cast<uint32_t>(r.op));
    RenderState(RsSeparateAlphaBlendEnable, 0);
    const int count = r.stageCount < 0 ? 0 : r.stageCount > 8 ? 8 : r.stageCount;
    for (int s = 0; s < count; ++s) Texture(s, r.textures[s]);
    // The next ordinary draw prepares again and runs its own blend step.
    g_Cache.inputsKnown = 0;
    g_DrawPrep.texture = nullptr;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// Always stream 0 at offset 0. A stride change alone resends the buffer.
int SetDeviceStreamSource(DevVertexBuffer* buffer, uint32_t stride) {
    if (!Device()) return -1;
    if (g_Cache.streamKnown && g_Cache.stream == buffer && g_Cache.streamStride == stride &&
        !g_Cache.reapply) {
        return 0;
    }
    if (g_Batch.count > 0) FlushBatch();
    DevSetStreamSource(0, buffer, 0, stride);
    g_Cache.stream = buffer;
    g_Cache.streamStride = stride;
    g_Cache.streamKnown = 1;
    return 0;
}

int SetDeviceIndices(DevIndexBuffer* buffer) {
    if (!Device()) return -1;
    if (g_Cache.indicesKnown && g_Cache.indices == buffer && !g_Cache.reapply) return 0;
    if (g_Batch.count > 0) FlushBatch();
    DevSetIndices(buffer);
    g_Cache.indices = buffer;
    g_Cache.indicesKnown = 1;
    return 0;
}

// The new material is compared byte by byte with the cached one.
int SetDeviceMaterial(const DevMaterial* material) {
    if (!Device()) return -1;
    if (g_Cache.materialKnown && !g_Cache.reapply &&
        memcmp(&g_Cache.material, material, sizeof(*material)) == 0) {
        return 0;
    }
    FlushBeforeChange();
    DevSetMaterial(material);
    g_Cache.material = *material;
    g_Cache.materialKnown = 1;
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// Light parameters are not cached: each call flushes and sends.
int SetDeviceLight(int index, const DevLight* light) {
    if (!Device() || index < 0) return -1;
    FlushBeforeChange();
    DevSetLight(static_cast<uint32_t>(index), light);
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

int SetDeviceLightEnable(int index, int on) {
    if (!Device() || index < 0) return -1;
    // Enables of lights 0..7 are cached; higher indices are sent on every call.
    if (index < kLights) {
        Known& k = g_Cache.lightEnable[index];
        if (k.known && k.value == static_cast<uint32_t>(on != 0) && !g_Cache.reapply) return 0;
        k.value = on != 0;
        k.known = 1;
    }
    FlushBeforeChange();
    DevLightEnable(static_cast<uint32_t>(index), on != 0);
    g_DrawPrep.settingsChanged = 1;
    return 0;
}

// Called when a texture is released. With a device, each stage holding it is unbound and cached as
// known empty; without one, the stage becomes unknown. Blend inputs and a draw preparation that
// name it are dropped, so the address cannot match a later texture.
void ForgetDeviceTexture(DevBaseTexture* texture) {
    if (texture == nullptr) return;
    for (int s = 0; s < kSamplers; ++s) {
        if (g_Cache.textureKnown[s] && g_Cache.textures[s] == texture) {
            if (Device()) {
                if (g_Batch.count > 0) FlushBatch();
                DevSetTexture(static_cast<uint32_t>(s), nullptr);
                g_Cache.textures[s] = nullptr;
            } else {
                g_Cache.textureKnown[s] = 0;
            }
        }
    }
    if (g_Cache.inputs.texture == texture) g_Cache.inputsKnown = 0;
    if (g_DrawPrep.texture == texture) {
        g_DrawPrep.texture = nullptr;
        g_DrawPrep.settingsChanged = 1;
    }
}

// Takes either buffer kind by address. A matching stream or index binding is unbound when there is
// a device and is cached as empty.
void ForgetDeviceBuffer(const void* buffer) {
    if (buffer == nullptr) return;
    if (g_Cache.streamKnown && g_Cache.stream == buffer) {
        if (Device()) DevSetStreamSource(0, nullptr, 0, 0);
        g_Cache.stream = nullptr;
    }
    if (g_Cache.indicesKnown && g_Cache.indices == buffer) {
        if (Device()) DevSetIndices(nullptr);
        g_Cache.indices = nullptr;
    }
}

// A matching vertex or pixel shader is replaced by none when there is a device, or forgotten
// without one.
void ForgetDeviceShader(const void* shader) {
    if (shader == nullptr) return;
    if ((g_Cache.shadersKnown & 1) && g_Cache.vertexShader == shader) {
        if (Device()) SetDeviceVertexShader(nullptr);
        else g_Cache.shadersKnown &= ~1;
    }
    if ((g_Cache.shadersKnown & 2) && g_Cache.pixelShader == shader) {
        if (Device()) SetDevicePixelShader(nullptr);
        else g_Cache.shadersKnown &= ~2;
    }
}

// Marks stream and indices as known to be unbound, not as unknown. Binding a buffer later is sent,
// while binding nothing again is skipped.
void ForgetStreamBindings() {
    g_Cache.stream = nullptr;
    g_Cache.streamKnown = 1;
    g_Cache.indices = nullptr;
    g_Cache.indicesKnown = 1;
}

namespace {

// A quad over the area in white times the diffuse colour, through the batch.
void DrawWhiteQuad(const Rect& a) {
    // Prepares an untextured, diffuse-modulated draw, then writes two triangles into a format-0
    // batch. CommitBatchVertices makes them count.
    PrepareDrawIfNeeded(nullptr, DrawModulate);
    auto* v = static_cast<BatchVertex0*>(ReserveBatchVertices(0, PrimitiveTriangleList, 6));
    if (v == nullptr) return;
    // Corners are shifted by half a pixel so the quad's edges fall on pixel edges under Direct3D
    // 9's pixel-centre rule. For example, area (10, 20, 110, 70) gives x 9.5..109.5 and y
    // 19.5..69.5.
    const float l = static_cast<float>(a.left) - 0.5f, t = static_cast<float>(a.top) - 0.5f;
    const float r = static_cast<float>(a.right) - 0.5f, b = static_cast<float>(a.bottom) - 0.5f;
    // Triangles (l,t)-(r,t)-(l,b) and (r,b)-(l,b)-(r,t) cover the rectangle.
    const float corners[6][2] = {{l, t}, {r, t}, {l, b}, {r, b}, {l, b}, {r, t}};
    for (int i = 0; i < 6; ++i) {
        v[i].x = corners[i][0];
        v[i].y = corners[i][1];
        v[i].z = 0.2f;
        v[i].rhw = 1.0f;
        v[i].diffuse = g_DrawSettings.diffuse;
        v[i].u = v[i].v = 0.0f;
    }
    CommitBatchVertices(6);
}

// Draws white with BLEND_SUB at full strength over the area, then restores bright. The blend mode
// is left as BLEND_SUB for the caller to replace. Where row 3 serves BLEND_SUB, the result is
// white times (1 − destination), which inverts the area.
void InvertArea(const Rect& area) {
    const uint32_t bright = g_DrawSettings.bright;
    StoreDrawBright(255, 255, 255);
    StoreDrawBlend(BLEND_SUB, 255);
    DrawWhiteQuad(area);
    StoreDrawBright((bright >> 16) & 0xFF, (bright >> 8) & 0xFF, bright & 0xFF);
}

}  // namespace

// Subtraction as invert, add, invert, where BLEND_SUB uses row 3. The area becomes 1 − d, mode 5
// adds source × alpha, and EndSubtractEmulation inverts again to d − source × alpha, clamped at 0
// by the saturated add. For example, d 0.8 and source 0.3 at alpha 1 give 0.2, then 0.5, then 0.5.
void BeginSubtractEmulation(const Rect& area) {
    const int param = g_DrawSettings.blendParam;
    InvertArea(area);
    StoreDrawBlend(5, param);
}

// Inverts the area back and returns the settings to BLEND_SUB with the caller's parameter.
void EndSubtractEmulation(const Rect& area) {
    const int param = g_DrawSettings.blendParam;
    InvertArea(area);
    StoreDrawBlend(BLEND_SUB, param);
}

namespace {
int Clamp255(int value) { return value < 0 ? 0 : value > 255 ? 255 : value; }
}  // namespace

// Diffuse alpha is the blend parameter under any blend mode, else 255; the colour comes from
// bright. For example, bright 0x00FF8000 with parameter 128 under a blend mode gives 0x80FF8000.
void UpdateDrawDiffuse() {
    DrawSettings& s = g_DrawSettings;
    const uint32_t alpha = s.blendMode != BLEND_NONE ? static_cast<uint32_t>(s.blendParam) : 255u;
    s.diffuse = (alpha << 24) | (s.bright & 0x00FFFFFFu);
}

// The parameter is clamped to 0..255, so 300 becomes 255. The change signal is raised only on a
// real change, compared against the clamped value.
void StoreDrawBlend(int mode, int param) {
    DrawSettings& s = g_DrawSettings;
    const int clamped = Clamp255(param);
    if (mode != s.blendMode || clamped != s.blendParam) RaiseDrawSettingsChanged();
    s.blendMode = mode;
    s.blendParam = clamped;
    UpdateDrawDiffuse();
}

// Each channel is clamped to 0..255, so (300, -5, 128) gives 0x00FF0080.
void StoreDrawBright(int r, int g, int b) {
    DrawSettings& s = g_DrawSettings;
    const uint32_t bright = (static_cast<uint32_t>(Clamp255(r)) << 16) |
                            (static_cast<uint32_t>(Clamp255(g)) << 8) |
                            static_cast<uint32_t>(Clamp255(b));
    // Only whether bright is white decides the draw path (diffuse modulation on or off).
    if ((bright == 0x00FFFFFFu) != (s.bright == 0x00FFFFFFu)) RaiseDrawSettingsChanged();
    s.bright = bright;
    UpdateDrawDiffuse();
}

void SetLightRefreshRoutine(int (*routine)()) { g_LightRefresh = routine; }
void SetWhiteTextureRoutine(DevBaseTexture* (*routine)()) { g_WhiteTexture = routine; }

// Returns null both for an unknown slot and for an index outside 0..15.
DevSurface* CachedRenderTarget(int index) {
    return index >= 0 && index < kTargets && g_Cache.targetKnown[index] ? g_Cache.targets[index]
                                                                       : nullptr;
}
int CachedStagesInUse() { return g_Cache.stagesInUse; }
DevSurface* CachedDepthSurface() { return g_Cache.depthKnown ? g_Cache.depth : nullptr; }

// Returns null for a row outside the table.
const BlendRow* GetBlendRow(int row) {
    return row >= 0 && row < kBlendRowCount ? &kBlendRows[row] : nullptr;
}

// From here on OnDeviceStep receives the device's life steps for the state-cache layer.
void RegisterStateCacheLayer() { SetDeviceListener(LayerStateCache, OnDeviceStep); }

}  // namespace Kelvra
