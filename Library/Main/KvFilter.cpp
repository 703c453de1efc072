// KvFilter.cpp — FilterGraphic's frame: clipping, the passes and their render targets, the draw
// state around them, the shader form of each filter, the software frame's read-back and
// write-back, and the start-up self-test of the inversion filter.

#include "KvFilter.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "../Kelvra.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemImg.h"
#include "KvMemory.h"
#include "KvScreen.h"
#include "KvShader.h"
#include "KvShaderConstants.h"

namespace Kelvra {

namespace {

// The vertex layout for DrawFilterQuad's 40-byte QuadVertex: a pretransformed position, diffuse
// and specular colours, and two texture coordinate pairs.
constexpr uint32_t kQuadFvf = FvfXyzRhw | FvfDiffuse | FvfSpecular | FvfTex2;  // 0x2C4
// These flags are ORed with the transparency flag and the caller's texture flags in every
// PrepareDrawIfNeeded call from DrawPolygon2DTexture.
constexpr uint32_t kPolygonFlags = 0x5078;
// This is the number of power-of-two work target sizes, exponents 0 to 15. GetWorkRenderTarget
// stops at exponent 15, so any larger region still gets a 32768-pixel target.
constexpr int kWorkSizes = 16;

// Nonzero only after the self-test has passed, or while that test runs its own filter. When it is
// zero, RunShaderFrame always renders through a work target instead of into its own source.
int g_InPlace = 0;
// When nonzero, RunFilter takes the software frame even when Direct3D and shaders are in use.
int g_ForceSoftware = 0;
// Set to 1 between SaveFilterDrawState and RestoreFilterDrawState. ReadPiece checks it so that it
// does not save and restore the draw state a second time, nested inside a frame's own save.
int g_InFilterState = 0;

// One global per filter shader file; -1 until first use and again once its handle is gone.
struct FilterShaderSlot {
    const char* name;
    // SetHandleLostFlag is given this field's address. FilterShader also checks GetShader before
    // it reuses a stored handle.
    int handle;
};
// FilterShader searches this table by exact name with strcmp. A file name from MakeShaderPass that
// has no entry here makes the pass fail.
FilterShaderSlot g_Shaders[] = {
    {"Mono.pso", -1},
    {"Gauss_08Pixel_PS.pso", -1},
    {"Gauss_16Pixel_PS.pso", -1},
    {"Gauss_32Pixel_PS.pso", -1},
    {"DownScaleX2.pso", -1},
    {"DownScaleX4.pso", -1},
    {"DownScaleX8.pso", -1},
    {"BrightClipLess.pso", -1},
    {"BrightClipFillLess.pso", -1},
    {"BrightClipGreater.pso", -1},
    {"BrightClipFillGreater.pso", -1},
    {"Hsb_RGB_TO_HSB.pso", -1},
    {"Hsb_HSB_TO_RGB.pso", -1},
    {"Hsb_HSB_HLOCK.pso", -1},
    {"Invert.pso", -1},
    {"Level.pso", -1},
    {"TwoColor.pso", -1},
    {"GradientMap.pso", -1},
    {"GradientMapRev.pso", -1},
    {"PremultipliedAlpha.pso", -1},
    {"InterpolatedAlpha.pso", -1},
};

// Work render targets by float flag, size exponent and slot; -1 until made.
int g_Work[2][kWorkSizes][2];
// The zero-filled g_Work would otherwise read as valid handle 0. This flag makes
// GetWorkRenderTarget fill the table with -1 before its first lookup.
int g_WorkReady = 0;

// The shader form's gamma table graphic (256 x 1).
struct LevelGraphic {
    // A 256 x 1 graphic that is not drawable, bound to stage 1 for Level.pso. It goes back to -1
    // through the lost flag.
    int handle;
    // The gamma the table was last filled for. The start value -10000000 never lies within 0.0001
    // of a real gamma, so the first call always fills the table.
    float gamma;
    // Compared with the set's rebuilt counter so the table is filled again after the texture set
    // has been rebuilt.
    int rebuilt;  // the texture set's rebuild pass it was filled in
} g_LevelGraphic = {-1, -10000000.0f, -1};

// DrawPolygon2D's scratch for colour-scaled vertices.
BatchVertex0* g_PolygonScratch = nullptr;
// The capacity of g_PolygonScratch in vertices. It only grows.
int g_PolygonScratchCount = 0;

// The Rec. 601 luma weights. putLuminance places them in x, y and z and leaves w free for a value
// that depends on the filter.
const float kLuminance[4] = {0.299f, 0.587f, 0.114f, 0.0f};

// Marks both slots of every size and format as having no graphic, then marks the table ready.
// RegisterFilterLayer calls it directly, and GetWorkRenderTarget calls it on first use.
void ResetWorkTable() {
    for (auto& byFloat : g_Work) {
        for (auto& bySize : byFloat) bySize[0] = bySize[1] = -1;
    }
    g_WorkReady = 1;
}

// Creation settings for a 32-bit graphic with alpha, one mip level, drawable and without depth.
// floatChannels selects the float format. LevelTableGraphic reuses these settings with drawable
// cleared.
GraphicCreateParams DrawablePreset(int floatChannels) {
    GraphicCreateParams p = *GraphicCreateDefaults();
    p.transparentColour = 0xFF00FFu;
    p.transparentOn = 0;
    p.colourBits = 32;
    p.managed = 1;
    p.mipLevels = 1;
    p.keepRestoreInfo = 0;
    p.drawableDepth = 0;
    p.drawable = 1;
    p.hasAlpha = 1;
    p.alphaTest = 0;
    p.floatChannels = floatChannels;
    return p;
}

// Returns the loaded handle for a named filter shader. A stored handle is reused only while
// GetShader still resolves it. Otherwise the shader is loaded again and its lost flag registered,
// so the slot returns to -1 when the shader goes away. A failed load, or a name missing from the
// table, is logged and gives -1.
int FilterShader(const char* name) {
    for (FilterShaderSlot& slot : g_Shaders) {
        if (strcmp(slot.name, name) != 0) continue;
        if (slot.handle != -1 && GetShader(slot.handle) != nullptr) return slot.handle;
        slot.handle = LoadFilterShader(name, 0);
        if (slot.handle == -1) {
            LogWriteFormat("フィルター用シェーダーの作成に失敗しました %s", name);
            return -1;
        }
        SetHandleLostFlag(slot.handle, &slot.handle);
        return slot.handle;
    }
    LogWriteFormat("フィルター用シェーダーの作成に失敗しました %s", name);
    return -1;
}

// Work targets are squares whose side is the smallest power of two that is at least the larger of
// width and height. For example, 300 x 200 gives size 300, the loop stops at k = 9, and the side
// is 512. Each size and format has two slots, so one pass can read one slot while the next writes
// the other.
int GetWorkRenderTarget(int floatFlag, int width, int height, int slot) {
    if (!g_WorkReady) ResetWorkTable();
    const int size = width > height ? width : height;
    int k = 0;
    while (k < kWorkSizes - 1 && (1 << k) < size) ++k;
    // A reference into the table, so the new handle and its lost flag write straight into the
    // slot.
    int& handle = g_Work[floatFlag ? 1 : 0][k][slot & 1];
    if (handle != -1 && GetGraphic(handle) != nullptr) return handle;
    const GraphicCreateParams p = DrawablePreset(floatFlag);
    handle = CreateBlankGraphic(&p, 1 << k, 1 << k, 0);
    if (handle == -1) {
        LogWriteFormat("作業用描画可能テクスチャの作成に失敗しました Size:%dx%d", 1 << k, 1 << k);
        return -1;
    }
    SetHandleLostFlag(handle, &handle);
    return handle;
}

// True only when the graphic has a drawable texture set and at least one draw piece. TargetSurface
// then returns the first surface of the first piece only.
bool IsDrawable(const GraphicRecord* g) {
    return g != nullptr && g->set != nullptr && g->set->spec.drawable && g->drawPieceCount > 0;
}
int FloatFlag(const GraphicRecord* g) {
    return g != nullptr && g->set != nullptr && g->set->spec.floatChannels ? 1 : 0;
}
DevSurface* TargetSurface(const GraphicRecord* g) {
    return IsDrawable(g) ? g->pieces[0].piece->surfaces[0] : nullptr;
}

// ---------------------------------------------------------------- the draw state

struct SavedFilterState {
    // The bound render targets, up to 16, saved so Restore can bind them again. targetCount holds
    // the device's count clamped to 1 through 16.
    DevSurface* targets[16];
    int targetCount;
    DevSurface* depth;
    int blendMode, blendParam;
    // The alpha test mode and reference, which Save replaces with an always-passing test.
    int alphaTestMode, alphaTestRef;
    int drawMode;
    int fogEnable;
    // The raw value of the library layer's fog boolean in the vertex-shader constants. Save writes
    // it as 0 and Restore writes back this value.
    int fogBool;
    int lightingOff;
    int depth3D;
};

// Reads the int stored for kVsBoolFogOn in the library layer's vertex-shader boolean bank. memcpy
// copies the bytes without reinterpreting the pointer.
int FogBoolRegister() {
    int v = 0;
    const ConstantBank& bank = GetShaderConstantStore()->bank[SHADER_CONST_VS_BOOL][SHADER_LAYER_LIBRARY];
    memcpy(&v, bank.values + kVsBoolFogOn * 4, sizeof(v));
    return v;
}

// Prepares the device for filter passes. Pending batched draws are flushed while the old targets
// are still bound. Targets 1 and up and the depth surface are unbound, so only target 0 is written
// and depth is not touched. Then blending becomes a plain copy, sampling bilinear, the alpha test
// always passes, and fog, lighting and 3D depth are switched off.
void SaveFilterDrawState(SavedFilterState* s) {
    FlushBatch();
    int n = GetGraphicsDeviceCaps()->renderTargetCount;
    // For example, a device that reports 0 targets is counted as 1, and one that reports 32 is
    // counted as 16, the size of targets[].
    n = n < 1 ? 1 : n > 16 ? 16 : n;
    s->targetCount = n;
    for (int i = 0; i < n; ++i) {
        s->targets[i] = CachedRenderTarget(i);
        // Target 0 stays bound here. Each pass binds its own target 0.
        if (i > 0 && s->targets[i] != nullptr) BindRenderTarget(nullptr, i);
    }
    s->depth = CachedDepthSurface();
    // The depth surface is saved above and unbound here, so Restore can put it back.
    BindDepthStencilSurface(nullptr);
    DrawSettings& ds = g_DrawSettings;
    s->blendMode = ds.blendMode;
    s->blendParam = ds.blendParam;
    s->alphaTestMode = ds.alphaTestMode;
    s->alphaTestRef = ds.alphaTestRef;
    s->drawMode = ds.drawMode;
    s->fogEnable = ds.fogEnable;
    s->fogBool = FogBoolRegister();
    s->lightingOff = ds.lightingOff;
    s->depth3D = ds.depth3D.enable;
    StoreDrawBlend(14, 255);  // the plain-copy row
    ds.drawMode = DRAW_MODE_BILINEAR;
    ds.alphaTestMode = CmpAlways;
    ds.alphaTestRef = 0;
    ds.fogEnable = 0;
    const int off = 0;
    WriteShaderConstants(SHADER_CONST_VS_BOOL, SHADER_LAYER_LIBRARY, kVsBoolFogOn, &off, 1, 1);
    ds.lightingOff = 1;
    ds.depth3D.enable = 0;
    RaiseDrawSettingsChanged();
    g_InFilterState = 1;
}

// Undoes SaveFilterDrawState in the reverse order. The batch is flushed first, so draws made
// during the passes finish on the filter's targets before the saved ones are bound again.
void RestoreFilterDrawState(const SavedFilterState* s) {
    FlushBatch();
    BindDepthStencilSurface(s->depth);
    for (int i = 0; i < s->targetCount; ++i) {
        // If no target 0 was bound at save time, target 0 is left as the last pass bound it
        // instead of being set to null.
        if (i == 0 && s->targets[0] == nullptr) continue;
        BindRenderTarget(s->targets[i], i);
    }
    const Rect& a = g_DrawState.drawArea;
    // The viewport is set from the current draw area again, unless that area is empty.
    if (!g_DrawState.drawAreaEmpty) SetDeviceViewport(a.left, a.top, a.right - a.left, a.bottom - a.top);
    DrawSettings& ds = g_DrawSettings;
    StoreDrawBlend(s->blendMode, s->blendParam);
    ds.alphaTestMode = s->alphaTestMode;
    ds.alphaTestRef = s->alphaTestRef;
    ds.drawMode = s->drawMode;
    ds.fogEnable = s->fogEnable;
    WriteShaderConstants(SHADER_CONST_VS_BOOL, SHADER_LAYER_LIBRARY, kVsBoolFogOn, &s->fogBool, 1, 1);
    ds.lightingOff = s->lightingOff;
    ds.depth3D.enable = s->depth3D;
    RaiseDrawSettingsChanged();
    // Clearing this lets ReadPiece save the draw state itself when it is called outside a frame.
    g_InFilterState = 0;
}

// ---------------------------------------------------------------- drawing

// Screen-space vertices in batch format 0 drawn with the draw settings: colours scaled by the
// bright (and alpha by the blend parameter while blending) when those are not neutral.
int DrawPolygon2DTexture(const BatchVertex0* vertices, int count, int type,
                         DevBaseTexture* texture, uint32_t textureFlags, int transparent,
                         int scaleColours) {
    // Returns -1 with no device or no vertices. Returns 0 both after a draw and when count is too
    // small to make one primitive.
    if (!IsDirect3DInUse() || count <= 0) return -1;
    const DrawSettings& ds = g_DrawSettings;
    const uint32_t bright = ds.bright;
    const bool blending = ds.blendMode != BLEND_NONE;
    // With a bright of 0x00FFFFFF and either no blending or blendParam 255, the caller's vertices
    // are drawn unchanged and no copy is made.
    if (scaleColours && (bright != 0x00FFFFFFu || (blending && ds.blendParam != 255))) {
        // The scratch buffer grows to count vertices and never shrinks. If growing fails, nothing
        // is drawn and the result is -1.
        if (count > g_PolygonScratchCount) {
            void* grown = KV_REALLOC(g_PolygonScratch, static_cast<size_t>(count) * sizeof(BatchVertex0));
            if (grown == nullptr) return -1;
            g_PolygonScratch = static_cast<BatchVertex0*>(grown);
            g_PolygonScratchCount = count;
        }
        // The bright value is read as 0x00RRGGBB. Each component indexes one row of ProductTable,
        // paired with the vertex's matching channel.
        const int br[3] = {static_cast<int>((bright >> 16) & 0xFF),
                           static_cast<int>((bright >> 8) & 0xFF), static_cast<int>(bright & 0xFF)};
        for (int i = 0; i < count; ++i) {
            BatchVertex0 v = vertices[i];
            const uint32_t c = v.diffuse;
            uint32_t a = c >> 24;
            // Alpha goes through ProductTable with blendParam only while blending. Otherwise the
            // vertex alpha is kept as it is.
            if (blending) a = static_cast<uint32_t>(ProductTable[ds.blendParam][a]);
            const uint32_t r = static_cast<uint32_t>(ProductTable[br[0]][(c >> 16) & 0xFF]);
            const uint32_t g = static_cast<uint32_t>(ProductTable[br[1]][(c >> 8) & 0xFF]);
            const uint32_t b = static_cast<uint32_t>(ProductTable[br[2]][c & 0xFF]);
            v.diffuse = (a << 24) | (r << 16) | (g << 8) | b;
            g_PolygonScratch[i] = v;
        }
        vertices = g_PolygonScratch;
    }
    FlushBatch();
    EnsureSceneOpen();
    PrepareDrawIfNeeded(texture, (transparent ? DrawTransparent : 0u) | kPolygonFlags | textureFlags);
    SetDeviceFvf(kBatchFvf[0]);
    // Vertices become primitives according to the primitive type. For example, a 4-vertex strip or
    // fan gives 2, a 4-vertex list gives 1 with the last vertex unused, and a line strip of 4
    // gives 3. A point list draws count points.
    const int primitives = type == PrimitiveTriangleList ? count / 3
                           : type == PrimitiveTriangleStrip || type == PrimitiveTriangleFan ? count - 2
                           : type == PrimitiveLineList ? count / 2
                           : type == PrimitiveLineStrip ? count - 1
                                                        : count;
    // Too few vertices, for example a 2-vertex strip, give 0 primitives. The call then returns 0
    // without drawing, after the batch has already been flushed and the draw prepared.
    if (primitives <= 0) return 0;
    DevDrawPrimitiveUP(type, static_cast<uint32_t>(primitives), vertices, sizeof(BatchVertex0));
    ForgetStreamBindings();
    return 0;
}

// A quad of four strip vertices from (l, t) to (r, b) with the texture rectangle.
void MakeStrip(BatchVertex0 v[4], float l, float t, float r, float b, float u0, float v0,
               float u1, float v1) {
    // The four vertices run top-left, top-right, bottom-left, bottom-right, which is the order a
    // two-triangle strip needs.
    const float xs[4] = {l, r, l, r}, ys[4] = {t, t, b, b};
    const float us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
    for (int i = 0; i < 4; ++i) {
        // Positions are shifted by half a pixel so that texel centres fall on pixel centres in
        // this pretransformed space. The diffuse colour is opaque white, so DrawPolygon2DTexture's
        // scaling alone sets the colour.
        v[i] = BatchVertex0{xs[i] - 0.5f, ys[i] - 0.5f, 0.0f, 1.0f, 0xFFFFFFFFu, us[i], vs[i]};
    }
}

struct FilterJob {
    int source, target;  // graphics: what the pass reads and what it renders into
    // The index of this pass within the frame. The blur reads it for its direction, with 0
    // horizontal, and the HSB filter for which file it uses.
    int pass;
    int x1, y1, x2, y2;  // in the source
    int destX, destY;    // in the target
};

// Renders one pass. The job's target is bound as target 0, and a quad of the source region divided
// by divisor is drawn at destX, destY. Texture coordinates come from the region offset by the
// first piece's position in its texture. Only pieces[0] is read, which is why ChooseFilterTarget
// gathers multi-piece sources on pass 0. For example, region 0..64 with divisor 4 draws a 16-pixel
// quad that spans 64 texels.
int DrawFilterQuad(const FilterJob& job, int divisor) {
    GraphicRecord* target = GetGraphic(job.target);
    GraphicRecord* source = GetGraphic(job.source);
    DevSurface* surface = TargetSurface(target);
    // Fails when the target is not drawable or the source has no pieces to sample.
    if (surface == nullptr || source == nullptr || source->drawPieceCount == 0) return -1;
    if (BindRenderTarget(surface, 0) != 0) return -1;
    const int w = (job.x2 - job.x1) / divisor, h = (job.y2 - job.y1) / divisor;
    const DrawPiece& piece = source->pieces[0];
    const float tw = static_cast<float>(piece.piece->textureWidth);
    const float th = static_cast<float>(piece.piece->textureHeight);
    struct QuadVertex {
        float x, y, z, rhw;
        uint32_t diffuse, specular;
        float u, v, u2, v2;
    } v[4];
    static_assert(sizeof(QuadVertex) == 40, "the filter quad's vertex is 40 bytes");
    const float xs[2] = {static_cast<float>(job.destX) - 0.5f, static_cast<float>(job.destX + w) - 0.5f};
    const float ys[2] = {static_cast<float>(job.destY) - 0.5f, static_cast<float>(job.destY + h) - 0.5f};
    const float us[2] = {static_cast<float>(piece.textureX + job.x1) / tw,
                         static_cast<float>(piece.textureX + job.x2) / tw};
    const float vs[2] = {static_cast<float>(piece.textureY + job.y1) / th,
                         static_cast<float>(piece.textureY + job.y2) / th};
    for (int i = 0; i < 4; ++i) {
        // i & 1 picks the left or right column and i >> 1 the top or bottom row, which matches
        // MakeStrip's strip order. The colours and the second coordinate pair are zero.
        v[i] = QuadVertex{xs[i & 1], ys[i >> 1], 0.0f, 1.0f, 0, 0, us[i & 1], vs[i >> 1], 0.0f, 0.0f};
    }
    SetShaderTexture(0, job.source);
    FlushBatch();
    EnsureSceneOpen();
    // If the shader draw cannot begin, the call fails with the target already bound and nothing
    // drawn.
    if (BeginAppShaderDraw() != 0) return -1;
    SetDeviceFvf(kQuadFvf);
    DevDrawPrimitiveUP(PrimitiveTriangleStrip, 2, v, sizeof(QuadVertex));
    ForgetStreamBindings();
    return 0;
}

// The shader form's gamma table graphic, made and filled when needed.
int LevelTableGraphic(float gamma) {
    GraphicRecord* g = g_LevelGraphic.handle != -1 ? GetGraphic(g_LevelGraphic.handle) : nullptr;
    if (g == nullptr) {
        GraphicCreateParams p = DrawablePreset(0);
        p.drawable = 0;
        g_LevelGraphic.handle = CreateBlankGraphic(&p, 256, 1, 0);
        if (g_LevelGraphic.handle == -1) return -1;
        SetHandleLostFlag(g_LevelGraphic.handle, &g_LevelGraphic.handle);
        // A freshly made graphic is empty, so the sentinel makes the check below fill it.
        g_LevelGraphic.gamma = -10000000.0f;
        g = GetGraphic(g_LevelGraphic.handle);
    }
    // A graphic without a set counts as rebuild 0.
    const int rebuilt = g->set != nullptr ? g->set->rebuilt : 0;
    if (fabsf(gamma - g_LevelGraphic.gamma) > 0.0001f || rebuilt != g_LevelGraphic.rebuilt) {
        const uint8_t* table = LevelGammaTableFor(gamma);
        BaseImage image;
        if (CreateArgb8Image(256, 1, &image) != 0) return -1;
        for (int i = 0; i < 256; ++i) memset(image.pixels + i * 4, table[i], 4);
        const int uploaded = UploadImageToGraphic(&image, nullptr, 0, 0, g_LevelGraphic.handle, 0);
        ReleaseBaseImage(&image);
        // On a failed upload the stored gamma and rebuild are left unchanged, so the next call
        // tries again.
        if (uploaded != 0) return -1;
        g_LevelGraphic.gamma = gamma;
        g_LevelGraphic.rebuilt = rebuilt;
    }
    return g_LevelGraphic.handle;
}

// The file, registers and stage-1 graphic of a filter's shader pass.
struct ShaderPass {
    const char* file;
    // 21 registers fit the widest pass, the blur. It uses register 0 for the texture size, 1 to 4
    // for the 16 weights and 5 to 20 for the 16 offsets.
    float registers[21][4];
    // One past the highest register written, so only that many are sent and cleared.
    int registerCount;
    // A graphic bound to texture stage 1, or 0 for none. RunShaderPass binds it only when it is
    // above 0.
    int stage1;  // graphic, or 0
};

// Fills the pass for the filter type and pass index. The struct is zeroed first, and put raises
// registerCount to cover each register it writes. The source graphic must exist and have a piece,
// because its first texture's size scales the offsets. Returns -1 for an unknown type or when the
// level table cannot be made.
int MakeShaderPass(const FilterSettings& s, const FilterJob& job, ShaderPass* p) {
    memset(p, 0, sizeof(*p));
    auto put = [p](int reg, float x, float y, float z, float w) {
        p->registers[reg][0] = x;
        p->registers[reg][1] = y;
        p->registers[reg][2] = z;
        p->registers[reg][3] = w;
        if (reg + 1 > p->registerCount) p->registerCount = reg + 1;
    };
    auto putLuminance = [&put](int reg, float w) {
        put(reg, kLuminance[0], kLuminance[1], kLuminance[2], w);
    };
    const GraphicRecord* source = GetGraphic(job.source);
    const float tw = static_cast<float>(source->pieces[0].piece->textureWidth);
    const float th = static_cast<float>(source->pieces[0].piece->textureHeight);
    switch (s.type) {
        case FILTER_MONO:
            p->file = "Mono.pso";
            putLuminance(0, 0.0f);
            // The 1.402, -0.34414, -0.71414 and 1.772 factors turn the chosen Cb and Cr into red,
            // green and blue offsets.
            put(1, 1.402f * s.cr, -0.34414f * s.cb - 0.71414f * s.cr, 1.772f * s.cb, 0.0f);
            break;
        case FILTER_GAUSS: {
            // Any blur width other than 8 or 16 uses the 32-pixel shader.
            p->file = s.gaussWidth == 8 ? "Gauss_08Pixel_PS.pso"
                      : s.gaussWidth == 16 ? "Gauss_16Pixel_PS.pso"
                                           : "Gauss_32Pixel_PS.pso";
            const float* w = GaussWeightsFor(s.gaussWidth, s.gaussStrength);
            put(0, tw, th, 0.0f, 0.0f);
            for (int r = 0; r < 4; ++r) put(1 + r, w[4 * r], w[4 * r + 1], w[4 * r + 2], w[4 * r + 3]);
            for (int k = 0; k < 16; ++k) {
                // The offsets are in texels. k = 0 gives 0, k = 1 gives 1.5, k = 2 gives 3.5, up
                // to 29.5 for k = 15. Each is divided by the texture width on pass 0 and by the
                // height on later passes. For example, 1.5 / 512 on a 512-wide texture.
                const float texels = k == 0 ? 0.0f : 2.0f * static_cast<float>(k) - 0.5f;
                if (job.pass == 0) {
                    put(5 + k, texels / tw, 0.0f, 0.0f, 0.0f);
                } else {
                    put(5 + k, 0.0f, texels / th, 0.0f, 0.0f);
                }
            }
            break;
        }
        case FILTER_DOWN_SCALE:
            // Divisor 2 sends one zero register. Divisor 4 sends four diagonal one-texel offsets.
            // Any other divisor gets the 8x file with a 4 x 4 grid at -3, -1, 1 and 3 texels.
            if (s.divisor == 2) {
                p->file = "DownScaleX2.pso";
                put(0, 0.0f, 0.0f, 0.0f, 0.0f);
            } else if (s.divisor == 4) {
                p->file = "DownScaleX4.pso";
                const int o[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
                for (int i = 0; i < 4; ++i) put(i, o[i][0] / tw, o[i][1] / th, 0.0f, 0.0f);
            } else {
                p->file = "DownScaleX8.pso";
                const int o[4] = {-3, -1, 1, 3};
                for (int y = 0; y < 4; ++y) {
                    for (int x = 0; x < 4; ++x) put(4 * y + x, o[x] / tw, o[y] / th, 0.0f, 0.0f);
                }
            }
            break;
        case FILTER_BRIGHT_CLIP: {
            // Any compare value other than LESS selects the Greater shaders.
            const bool less = s.compare == FILTER_COMPARE_LESS;
            p->file = less ? (s.fill ? "BrightClipFillLess.pso" : "BrightClipLess.pso")
                           : (s.fill ? "BrightClipFillGreater.pso" : "BrightClipGreater.pso");
            put(0, s.level, s.level, s.level, s.level);
            putLuminance(1, 0.0f);
            if (s.fill) {
                put(2, s.fillColour[0], s.fillColour[1], s.fillColour[2], s.fillColour[3]);
            } else {
                // Without fill, register 2 is zeroed so it holds no colour from an earlier pass.
                put(2, 0.0f, 0.0f, 0.0f, 0.0f);
            }
            break;
        }
        case FILTER_HSB:
            // A hueType of 1 uses the single HLOCK shader on every pass. Otherwise pass 0 converts
            // RGB to HSB and the later passes convert back.
            p->file = s.hueType == 1 ? "Hsb_HSB_HLOCK.pso"
                      : job.pass == 0 ? "Hsb_RGB_TO_HSB.pso"
                                      : "Hsb_HSB_TO_RGB.pso";
            put(0, 6.0f * s.hue, s.saturation, s.brightness, 0.0f);
            put(1, 0.5f, 0.5f, 0.5f, 0.5f);
            put(2, 1.0f, 1.0f, 1.0f, 1.0f);
            break;
        case FILTER_INVERT:
            p->file = "Invert.pso";
            break;
        case FILTER_LEVEL: {
            p->file = "Level.pso";
            p->stage1 = LevelTableGraphic(s.gamma);
            if (p->stage1 == -1) return -1;
            // Equal min and max: the step sits at min, as in the software form.
            float range = s.hi - s.lo;
            // A range under 1/255 is raised to 1/255. For example, lo = hi = 0.5 gives a scale of
            // 255, so the output steps at 0.5.
            if (range < 1.0f / 255.0f) range = 1.0f / 255.0f;
            put(0, s.lo, 1.0f / range, s.outLo, s.outHi);
            break;
        }
        case FILTER_TWO_COLOR:
            p->file = "TwoColor.pso";
            // The 0..255 threshold becomes 0..1 in w. For example, 128 gives about 0.502.
            putLuminance(0, static_cast<float>(s.threshold) / 255.0f);
            put(1, s.lowColour[0], s.lowColour[1], s.lowColour[2], s.lowColour[3]);
            put(2, s.highColour[0], s.highColour[1], s.highColour[2], s.highColour[3]);
            break;
        case FILTER_GRADIENT_MAP:
            p->file = s.reverse ? "GradientMapRev.pso" : "GradientMap.pso";
            putLuminance(0, 0.0f);
            // The gradient graphic is read from stage 1. RunFilter has already checked that it
            // exists.
            p->stage1 = s.gradient;
            break;
        case FILTER_PREMUL_ALPHA:
            p->file = "PremultipliedAlpha.pso";
            break;
        case FILTER_INTERP_ALPHA:
            p->file = "InterpolatedAlpha.pso";
            break;
        default:
            return -1;
    }
    return 0;
}

int RunShaderPass(const FilterSettings& s, const FilterJob& job) {
    // Every filter except the blur, the reduction and the level filter samples with nearest
    // filtering. Those three keep the bilinear mode set by SaveFilterDrawState. The change is
    // raised only when the mode actually differs.
    if (s.type != FILTER_GAUSS && s.type != FILTER_DOWN_SCALE && s.type != FILTER_LEVEL &&
        g_DrawSettings.drawMode != DRAW_MODE_NEAREST) {
        g_DrawSettings.drawMode = DRAW_MODE_NEAREST;
        RaiseDrawSettingsChanged();
    }
    ShaderPass pass;
    if (MakeShaderPass(s, job, &pass) != 0) return -1;
    const int shader = FilterShader(pass.file);
    if (shader == -1) return -1;
    ShaderStateSnapshot saved;
    // The shader state is saved before the registers and the pixel shader change, and restored
    // even when the quad fails. The registers are then cleared, so later 2D shader draws in the
    // application layer do not see the filter's values.
    SaveShaderState(&saved, 2);
    if (pass.registerCount > 0) {
        WriteShaderConstants(SHADER_CONST_PS_FLOAT, SHADER_LAYER_APP_2D, 0, pass.registers,
                             pass.registerCount, 0);
    }
    SelectPixelShader(shader);
    if (pass.stage1 > 0) SetShaderTexture(1, pass.stage1);
    // Only the reduction shrinks its output. Every other filter draws a quad the size of its
    // region.
    const int drawn = DrawFilterQuad(job, s.type == FILTER_DOWN_SCALE ? s.divisor : 1);
    RestoreShaderState(&saved);
    if (pass.registerCount > 0) {
        ClearShaderConstants(SHADER_CONST_PS_FLOAT, SHADER_LAYER_APP_2D, 0, pass.registerCount);
    }
    return drawn;
}

// The blur's vertical pass reads below the region: the rows under it repeat its last row.
void FillBelowRegion(const FilterJob& job) {
    GraphicRecord* t = GetGraphic(job.target);
    if (t == nullptr || t->drawPieceCount == 0) return;
    const int w = job.x2 - job.x1, h = job.y2 - job.y1;
    const int bottom = t->pieces[0].piece->textureHeight;
    const int last = job.destY + h;
    if (last >= bottom) return;
    const float tw = static_cast<float>(t->pieces[0].piece->textureWidth);
    const float th = static_cast<float>(bottom);
    const float v = (static_cast<float>(last) - 0.5f) / th;
    BatchVertex0 quad[4];
    MakeStrip(quad, static_cast<float>(job.destX), static_cast<float>(last),
              static_cast<float>(job.destX + w), th, job.destX / tw, v, (job.destX + w) / tw, v);
    BindRenderTarget(TargetSurface(t), 0);
    DrawPolygon2DTexture(quad, 4, PrimitiveTriangleStrip, GraphicFirstTexture(t),
                         GraphicTransparencyFlags(t), 0, 1);
}

// Draws every piece of a graphic into a work target, which then stands in for it.
int CopyPiecesToWork(int graphic, int slot) {
    GraphicRecord* g = GetGraphic(graphic);
    const int work = GetWorkRenderTarget(FloatFlag(g), g->width, g->height, slot);
    if (work == -1) return -1;
    BindRenderTarget(TargetSurface(GetGraphic(work)), 0);
    for (int i = 0; i < g->drawPieceCount; ++i) {
        const DrawPiece& p = g->pieces[i];
        const float tw = static_cast<float>(p.piece->textureWidth);
        const float th = static_cast<float>(p.piece->textureHeight);
        BatchVertex0 quad[4];
        MakeStrip(quad, static_cast<float>(p.x), static_cast<float>(p.y),
                  static_cast<float>(p.x + p.width), static_cast<float>(p.y + p.height),
                  p.textureX / tw, p.textureY / th, (p.textureX + p.width) / tw,
                  (p.textureY + p.height) / th);
        DevBaseTexture* texture = p.piece->texture != nullptr ? AsBaseTexture(p.piece->texture) : nullptr;
        DrawPolygon2DTexture(quad, 4, PrimitiveTriangleStrip, texture, GraphicTransparencyFlags(g), 1, 0);
    }
    return work;
}

// The render target of a pass (and on pass 0 perhaps a copy of the source); -1 on failure.
int ChooseFilterTarget(FilterJob* job, int destination, int passCount, int needsWork) {
    GraphicRecord* dest = GetGraphic(destination);
    const int work = (needsWork && job->source == destination) || !IsDrawable(dest);
    const int parity = !needsWork ? 0 : ((job->pass & 1) == (passCount & 1)) ? 1 : 0;
    int target = destination;
    int targetSlot = -1;
    if (work || parity) {
        GraphicRecord* src = GetGraphic(job->source);
        // The work target must cover both the source region and the output at destX and destY,
        // because later passes read at the destination position. It must also be at least the
        // source's own size.
        const int w = job->x2 > job->destX + (job->x2 - job->x1) ? job->x2 : job->destX + (job->x2 - job->x1);
        const int h = job->y2 > job->destY + (job->y2 - job->y1) ? job->y2 : job->destY + (job->y2 - job->y1);
        const int sw = src != nullptr && src->width > w ? src->width : w;
        const int sh = src != nullptr && src->height > h ? src->height : h;
        target = GetWorkRenderTarget(FloatFlag(dest), sw, sh, parity);
        if (target == -1) return -1;
        targetSlot = parity;
    }
    if (job->pass == 0) {
        GraphicRecord* src = GetGraphic(job->source);
        // A source split into pieces, or one not at its texture's origin, is first drawn into a
        // work target. That copy uses the slot the target does not use: 1 when the target is slot
        // 0, and 0 otherwise.
        if (src->drawPieceCount > 1 || src->pieces[0].textureX != 0 || src->pieces[0].textureY != 0) {
            const int copy = CopyPiecesToWork(job->source, targetSlot == 0 ? 1 : 0);
            if (copy == -1) return -1;
            job->source = copy;
        }
    }
    job->target = target;
    return 0;
}

// ---------------------------------------------------------------- reading and writing pixels

// Reads the level-0 pixels of a piece's texture through a system-memory surface (drawable or
// default-pool textures) or its own lock (managed ones) and converts the rectangle.
int ReadPiece(const TextureSet* set, const TexturePiece* p, int left, int top, int right,
              int bottom, BaseImage* out, int outX, int outY) {
    PixelFormat format;
    // A device format with no known pixel format fails before anything is locked.
    if (PixelFormatOfDeviceFormat(set->format, &format) != 0) return -1;
    DevLockedRect locked;
    // Managed textures are locked read-only at level 0, and the rectangle is converted straight
    // from that lock.
    if (set->spec.managed && p->texture != nullptr) {
        if (DevFailed(TextureLockRect(p->texture, 0, &locked, nullptr, LockReadOnly))) return -1;
        const int r = ConvertPixels(out->pixels, out->pitch, &out->format, locked.bits, locked.pitch,
                                    &format, nullptr, 0, nullptr, outX, outY, left, top, right,
                                    bottom, 0, 0, 0);
        TextureUnlockRect(p->texture, 0);
        return r < 0 ? -1 : 0;
    }
    DevSurface* renderSurface = p->surfaces[0];
    DevSurface* copy = nullptr;
    if (!set->spec.drawable) {
        // A default-pool texture cannot be locked: it is drawn into a render target first.
        if (p->texture == nullptr ||
            DevFailed(DevCreateRenderTarget(static_cast<uint32_t>(p->textureWidth),
                                            static_cast<uint32_t>(p->textureHeight), set->format,
                                            kMultiSampleNone, 0, 0, &copy))) {
            return -1;
        }
        SavedFilterState saved;
        const int wasInState = g_InFilterState;
        // The draw state is saved only when no frame has already saved it. This keeps a frame's
        // saved state from being replaced by filter settings.
        if (!wasInState) SaveFilterDrawState(&saved);
        DevSurface* before = CachedRenderTarget(0);
        BindRenderTarget(copy, 0);
        BatchVertex0 quad[4];
        MakeStrip(quad, 0.0f, 0.0f, static_cast<float>(p->textureWidth),
                  static_cast<float>(p->textureHeight), 0.0f, 0.0f, 1.0f, 1.0f);
        const uint32_t flags = set->spec.hasAlpha ? DrawTextureAlpha : 0u;
        // Nearest sampling makes the copy in the temporary target match the texture's texels. The
        // previous mode is restored right after the draw.
        const int mode = g_DrawSettings.drawMode;
        g_DrawSettings.drawMode = DRAW_MODE_NEAREST;
        RaiseDrawSettingsChanged();
        DrawPolygon2DTexture(quad, 4, PrimitiveTriangleStrip, AsBaseTexture(p->texture), flags, 1, 0);
        g_DrawSettings.drawMode = mode;
        RaiseDrawSettingsChanged();
        // Target 0 is bound again only if one was bound before, because a null target 0 is not
        // bound here.
        if (before != nullptr) BindRenderTarget(before, 0);
        if (!wasInState) RestoreFilterDrawState(&saved);
        renderSurface = copy;
    }
    DevSurface* memory = nullptr;
    int result = -1;
    FlushBatch();
    // The batch is flushed and the scene ended before the render target's contents are copied into
    // the system-memory surface.
    EndSceneIfOpen();
    if (!DevFailed(DevCreateOffscreenPlainSurface(static_cast<uint32_t>(p->textureWidth),
                                                  static_cast<uint32_t>(p->textureHeight),
                                                  set->format, PoolSystemMem, &memory)) &&
        !DevFailed(DevGetRenderTargetData(renderSurface, memory)) &&
        !DevFailed(SurfaceLockRect(memory, &locked, nullptr, LockReadOnly))) {
        // Conversion writes the piece's rectangle to outX, outY in out. A negative result from
        // ConvertPixels counts as failure.
        result = ConvertPixels(out->pixels, out->pitch, &out->format, locked.bits, locked.pitch,
                               &format, nullptr, 0, nullptr, outX, outY, left, top, right, bottom,
                               0, 0, 0) < 0
                     ? -1
                     : 0;
        SurfaceUnlockRect(memory);
    }
    // The system-memory surface and the temporary copy are released on every path that reaches
    // here, whether the read succeeded or not.
    ReleaseAndClear(memory);
    ReleaseAndClear(copy);
    return result;
}

// The software frame's write-back, and the shader frame's copy into a graphic that cannot be
// drawn to.
int StoreFilterImage(BaseImage* image, int destination, int destX, int destY) {
    // Uploads the image with its top-left corner at destX, destY in the destination.
    return UploadImageToGraphic(image, nullptr, destX, destY, destination, 0);
}

// Moves the last pass's output into the destination. The output sits at the destination position
// in both graphics, so one rectangle serves both. A single-piece drawable destination takes a
// surface-to-surface copy. Otherwise, or if that copy fails, the region is read back and uploaded.
// Failures here are not reported.
void CopyFilterResult(int lastTarget, int destination, int destX, int destY, int width,
                      int height) {
    // When the last pass rendered straight into the destination there is nothing to copy.
    if (lastTarget == destination) return;
    GraphicRecord* from = GetGraphic(lastTarget);
    GraphicRecord* to = GetGraphic(destination);
    const Rect area = {destX, destY, destX + width, destY + height};
    if (IsDrawable(to) && to->drawPieceCount == 1) {
        const DevRect r = {area.left, area.top, area.right, area.bottom};
        FlushBatch();
        if (!DevFailed(DevStretchRect(TargetSurface(from), &r, TargetSurface(to), &r, FilterNone))) {
            return;
        }
    }
    BaseImage image;
    if (ReadGraphicRegion(lastTarget, &area, &image) != 0) return;
    StoreFilterImage(&image, destination, destX, destY);
    ReleaseBaseImage(&image);
}

// ---------------------------------------------------------------- the two frames

int RunShaderFrame(const FilterSettings& s, int source, int destination, int x1, int y1, int x2,
                   int y2, int destX, int destY) {
    // A reduction reads other pixels than those it writes, so it cannot draw into its own
    // source any more than the blur can.
    const int needsWork = s.type == FILTER_GAUSS || s.type == FILTER_DOWN_SCALE || x1 != destX ||
                          y1 != destY || !g_InPlace;
    EnsureSceneOpen();
    SavedFilterState saved;
    SaveFilterDrawState(&saved);
    // target starts at -1. ChooseFilterTarget sets it on every pass.
    FilterJob job = {source, -1, 0, x1, y1, x2, y2, destX, destY};
    // A blur strength below 1e-7 runs one pass that only copies the region.
    const bool copyOnly = s.type == FILTER_GAUSS && s.gaussStrength < 1e-7f;
    const int passes = copyOnly ? 1 : s.shaderPasses;
    int ok = 1;
    for (int i = 0; i < passes && ok; ++i) {
        job.pass = i;
        if (ChooseFilterTarget(&job, destination, passes, needsWork) != 0) {
            ok = 0;
            break;
        }
        if (copyOnly) {
            // No blur: the region is drawn unchanged.
            ok = 0;
            GraphicRecord* src = GetGraphic(job.source);
            GraphicRecord* dst = GetGraphic(job.target);
            if (src != nullptr && dst != nullptr && src->drawPieceCount > 0) {
                const float tw = static_cast<float>(src->pieces[0].piece->textureWidth);
                const float th = static_cast<float>(src->pieces[0].piece->textureHeight);
                BatchVertex0 quad[4];
                const int w = x2 - x1, h = y2 - y1;
                MakeStrip(quad, static_cast<float>(destX), static_cast<float>(destY),
                          static_cast<float>(destX + w), static_cast<float>(destY + h),
                          job.x1 / tw, job.y1 / th, job.x2 / tw, job.y2 / th);
                BindRenderTarget(TargetSurface(dst), 0);
                // Nearest sampling keeps the unblurred copy exact. The state is restored after the
                // loop.
                g_DrawSettings.drawMode = DRAW_MODE_NEAREST;
                RaiseDrawSettingsChanged();
                ok = DrawPolygon2DTexture(quad, 4, PrimitiveTriangleStrip, GraphicFirstTexture(src),
                                          GraphicTransparencyFlags(src), 1, 0) == 0;
            }
        } else {
            ok = RunShaderPass(s, job) == 0;
        }
        // Runs only after the first blur pass, so the vertical pass reads the repeated last row
        // under the region instead of whatever was left in the target.
        if (ok && s.type == FILTER_GAUSS && !copyOnly && i == 0) FillBelowRegion(job);
        // The pass's output is the next pass's source, at the destination position.
        const int w = job.x2 - job.x1, h = job.y2 - job.y1;
        const int d = s.type == FILTER_DOWN_SCALE ? s.divisor : 1;
        job.source = job.target;
        job.x1 = destX;
        job.y1 = destY;
        // For example, a 4x reduction of region 0..64 drawn to (10, 10) makes the next source, and
        // the copied result, 10..26.
        job.x2 = destX + w / d;
        job.y2 = destY + h / d;
    }
    // The draw state is restored before the failure check, so a failed pass also leaves the device
    // as it was.
    RestoreFilterDrawState(&saved);
    if (!ok) return -1;
    CopyFilterResult(job.target, destination, destX, destY, job.x2 - job.x1, job.y2 - job.y1);
    return 0;
}

// Wraps the image's pixels, pitch and size without copying them.
FilterImage ViewOf(const BaseImage& image) {
    return FilterImage{image.pixels, image.pitch, image.width, image.height};
}

// Reads the source region into memory, runs the software filter and uploads the result at destX,
// destY. The bright clip starts from the destination's current pixels in the output area. Every
// other filter starts from a blank image reduced by the divisor. The gradient map first turns the
// whole gradient graphic into a table. Every image is released on each path.
int RunSoftwareFrame(const FilterSettings& s, int source, int destination, int x1, int y1, int x2,
                     int y2, int destX, int destY) {
    const int w = x2 - x1, h = y2 - y1;
    const int d = s.type == FILTER_DOWN_SCALE ? s.divisor : 1;
    const Rect from = {x1, y1, x2, y2};
    BaseImage in, out, gradientImage;
    // gradientImage is zeroed before it is used.
    memset(&gradientImage, 0, sizeof(gradientImage));
    if (ReadGraphicRegion(source, &from, &in) != 0) return -1;
    int made;
    if (s.type == FILTER_BRIGHT_CLIP) {
        const Rect to = {destX, destY, destX + w, destY + h};
        made = ReadGraphicRegion(destination, &to, &out);
    } else {
        made = CreateArgb8Image(w / d, h / d, &out);
    }
    if (made != 0) {
        ReleaseBaseImage(&in);
        return -1;
    }
    FilterGradient gradient;
    int result = 0;
    if (s.type == FILTER_GRADIENT_MAP) {
        result = ReadGraphicRegion(s.gradient, nullptr, &gradientImage);
        if (result == 0) MakeGradientTable(ViewOf(gradientImage), s.reverse, &gradient);
        ReleaseBaseImage(&gradientImage);
    }
    if (result == 0) result = RunSoftwareFilter(s, ViewOf(in), ViewOf(out), &gradient);
    ReleaseBaseImage(&in);
    // An empty output is not uploaded and still counts as success.
    if (result == 0 && out.width > 0 && out.height > 0) {
        result = StoreFilterImage(&out, destination, destX, destY);
    }
    ReleaseBaseImage(&out);
    return result;
}

// ---------------------------------------------------------------- the self-test

// An inversion drawn into its own source texture must give the inverted pixels for filters to
// draw in place on this adapter.
void RunInPlaceSelfTest() {
    // Cleared first, so any early return leaves filters using work targets.
    g_InPlace = 0;
    GraphicCreateParams p = DrawablePreset(0);
    // This test graphic is created with drawableDepth set, unlike the default preset's 0.
    p.drawableDepth = 1;
    const int graphic = CreateBlankGraphic(&p, 8, 8, 0);
    if (graphic == -1) return;
    // Four test colours stored as red, green, blue. They are placed on the diagonal of an
    // otherwise black image.
    static const unsigned char kPixels[4][3] = {
        {204, 168, 80}, {128, 100, 245}, {66, 222, 143}, {34, 255, 78}};
    BaseImage image;
    int ok = 0;
    if (CreateArgb8Image(8, 8, &image) == 0) {
        memset(image.pixels, 0, static_cast<size_t>(image.pitch) * 8);
        for (int i = 0; i < 4; ++i) {
            unsigned char* px = image.pixels + i * image.pitch + i * 4;
            // The bytes are written in reverse channel order, so byte 0 is blue and byte 3 is
            // alpha.
            px[0] = kPixels[i][2];
            px[1] = kPixels[i][1];
            px[2] = kPixels[i][0];
            px[3] = 255;
        }
        if (UploadImageToGraphic(&image, nullptr, 0, 0, graphic, 0) == 0) {
            // Set only around this call, so RunShaderFrame's needsWork is false for the inversion,
            // which keeps its position and is not a blur, and the shader frame draws into its own
            // source.
            g_InPlace = 1;
            const int none[5] = {0, 0, 0, 0, 0};
            ok = RunFilter(graphic, graphic, FILTER_INVERT, 0, 0, 8, 8, 0, 0, none) == 0;
            g_InPlace = 0;
        }
        ReleaseBaseImage(&image);
    }
    BaseImage back;
    if (ok && ReadGraphicRegion(graphic, nullptr, &back) == 0) {
        for (int i = 0; i < 4 && ok; ++i) {
            const unsigned char* px = back.pixels + i * back.pitch + i * 4;
            const int read[3] = {px[2], px[1], px[0]};
            for (int c = 0; c < 3; ++c) {
                // An inverted channel should read 255 minus the original, which gives a sum of 1.
                // Sums from 0 to 2 allow one step either way. For example, 204 should read back
                // 51: 204 + 51 - 254 = 1.
                const int sum = kPixels[i][c] + read[c] - 254;
                if (sum < 0 || sum > 2) ok = 0;
            }
        }
        ReleaseBaseImage(&back);
    } else {
        ok = 0;
    }
    ReleaseHandle(graphic);
    // In-place drawing stays allowed only if the filter ran, the read-back worked and every
    // checked channel passed.
    g_InPlace = ok;
}

// Of the device steps, only StepSelfTest triggers the in-place test.
void OnDeviceStep(int step) {
    if (step == StepSelfTest) RunInPlaceSelfTest();
}

}  // namespace

// Returns an ARGB8 copy of the rectangle, or of the whole graphic when rect is null. Out-of-range
// or empty rectangles give -1. Without the device, pixels come from the memory image. With it,
// each piece is intersected with the rectangle and the overlap is read to its offset in out. For
// example, a piece at x = 256, width 256, with rect 200..300 gives l = 256 and rr = 300, read to x
// = 56.
int ReadGraphicRegion(int graphic, const Rect* rect, BaseImage* out) {
    if (out == nullptr) return -1;
    // out is zeroed first, so callers see an empty image after an early failure.
    memset(out, 0, sizeof(*out));
    GraphicRecord* g = GetGraphic(graphic);
    if (g == nullptr) return -1;
    Rect r = rect != nullptr ? *rect : Rect{0, 0, g->width, g->height};
    if (r.left < 0 || r.top < 0 || r.right > g->width || r.bottom > g->height ||
        r.left >= r.right || r.top >= r.bottom) {
        return -1;
    }
    if (CreateArgb8Image(r.right - r.left, r.bottom - r.top, out) != 0) return -1;
    int result = 0;
    if (!IsDirect3DInUse()) {
        const MEMIMG& view = g->view;
        if (!IsMemImgValid(&view)) {
            result = -1;
        } else {
            result = ConvertPixels(out->pixels, out->pitch, &out->format, view.pixels,
                                   view.body->pitch, view.body->format, nullptr, 0, nullptr, 0, 0,
                                   r.left, r.top, r.right, r.bottom, 0, 0, 0) < 0
                         ? -1
                         : 0;
        }
    } else {
        for (int i = 0; i < g->drawPieceCount && result == 0; ++i) {
            const DrawPiece& p = g->pieces[i];
            const int l = r.left > p.x ? r.left : p.x;
            const int t = r.top > p.y ? r.top : p.y;
            const int rr = r.right < p.x + p.width ? r.right : p.x + p.width;
            const int b = r.bottom < p.y + p.height ? r.bottom : p.y + p.height;
            if (l >= rr || t >= b) continue;
            result = ReadPiece(g->set, p.piece, p.textureX + l - p.x, p.textureY + t - p.y,
                               p.textureX + rr - p.x, p.textureY + b - p.y, out, l - r.left,
                               t - r.top);
        }
    }
    // On any failure the partly filled image is released.
    if (result != 0) ReleaseBaseImage(out);
    return result;
}

// Checks the arguments, converts params into settings, clips the region against both graphics,
// then runs the shader frame or the software frame. A region clipped to nothing returns 0, not an
// error.
int RunFilter(int source, int destination, int type, int x1, int y1, int x2, int y2, int destX,
              int destY, const int* params) {
    GraphicRecord* src = GetGraphic(source);
    GraphicRecord* dst = GetGraphic(destination);
    if (src == nullptr || dst == nullptr || x1 >= x2 || y1 >= y2 || type < 0 ||
        type >= kFilterTypeCount) {
        return -1;
    }
    FilterSettings s;
    if (ConvertFilterParams(type, params, &s) != 0) return -1;
    if (type == FILTER_GRADIENT_MAP && GetGraphic(s.gradient) == nullptr) return -1;
    // Clipping against both graphics.
    if (x1 < 0) { destX -= x1; x1 = 0; }
    if (y1 < 0) { destY -= y1; y1 = 0; }
    if (destX < 0) { x1 -= destX; destX = 0; }
    if (destY < 0) { y1 -= destY; destY = 0; }
    if (x2 > src->width) x2 = src->width;
    if (y2 > src->height) y2 = src->height;
    if (x1 >= src->width || y1 >= src->height || destX >= dst->width || destY >= dst->height ||
        x1 >= x2 || y1 >= y2) {
        return 0;
    }
    const int d = type == FILTER_DOWN_SCALE ? s.divisor : 1;
    // The destination limits output pixels, so the source is trimmed by that count times the
    // divisor. For example, a 4x reduction of 0..400 into 64 free columns becomes 0..256.
    if ((x2 - x1) / d > dst->width - destX) x2 = x1 + (dst->width - destX) * d;
    if ((y2 - y1) / d > dst->height - destY) y2 = y1 + (dst->height - destY) * d;
    if ((x2 - x1) / d <= 0 || (y2 - y1) / d <= 0) return 0;

    // Shaders run only with Direct3D, shaders in use and no forced software form.
    if (IsDirect3DInUse() && AreShadersInUse() && !g_ForceSoftware) {
        return RunShaderFrame(s, source, destination, x1, y1, x2, y2, destX, destY);
    }
    SavedFilterState saved;
    const bool device = IsDirect3DInUse() != 0;
    // With the device in use, the software frame's read-back can draw, so the draw state is saved
    // around it.
    if (device) SaveFilterDrawState(&saved);
    const int result = RunSoftwareFrame(s, source, destination, x1, y1, x2, y2, destX, destY);
    if (device) RestoreFilterDrawState(&saved);
    return result;
}

int IsFilterInPlaceAllowed() { return g_InPlace; }
// Any nonzero value is stored as 1.
void ForceFilterSoftwareForm(int on) { g_ForceSoftware = on != 0; }

// Clears in-place permission until the self-test passes, empties the work table, and registers
// OnDeviceStep for the filter layer's device steps.
void RegisterFilterLayer() {
    g_InPlace = 0;
    ResetWorkTable();
    SetDeviceListener(LayerFilters, OnDeviceStep);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

// Applies a filter to a whole graphic in place. The source and destination are the same graphic,
// the region is its full size, and the output goes to (0, 0). FilterParamCount sets how many int
// arguments are read into params. Without the graphics system, or for a type it rejects, the call
// returns -1.
extern "C" int FilterGraphic(int graphic, int type, ...) {
    if (!IsGraphicsSystemUp()) return -1;
    const int count = FilterParamCount(type);
    if (count < 0) return -1;
    int params[5] = {0, 0, 0, 0, 0};
    va_list args;
    va_start(args, type);
    // Missing parameters stay 0.
    for (int i = 0; i < count; ++i) params[i] = va_arg(args, int);
    // The fill colour and alpha follow only when the fill flag is set.
    if (type == FILTER_BRIGHT_CLIP && params[2] != 0) {
        params[3] = va_arg(args, int);
        params[4] = va_arg(args, int);
    }
    va_end(args);
    int width = 0, height = 0;
    // A graphic whose size cannot be queried gives -1 before any filtering.
    if (QueryGraphicSize(graphic, &width, &height) != 0) return -1;
    return RunFilter(graphic, graphic, type, 0, 0, width, height, 0, 0, params);
}
