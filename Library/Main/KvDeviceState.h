// KvDeviceState.h — the device-state cache, draw preparation and the vertex batch.
//
// Between the draw settings (KvDrawState, KvCamera) and the device (KvDevice.h):
//   - the cache keeps the last value sent for every state the library uses; each setter skips a
//     value the device already has, and flushes the batch before it changes one, so that
//     pending vertices are drawn with the states they were collected under;
//   - the batch collects screen-space triangles (2D images, glyphs) and draws them with one
//     DrawPrimitiveUP when something changes or it is full;
//   - PrepareDraw turns the draw settings and a draw's flag word into device states, calling
//     only the setters whose value differs, and the blend step picks blend factors and texture
//     stages from a fixed table.
// This is the hot path of every draw: nothing here allocates, logs or searches per draw.
// Main thread only; no locks.
#pragma once

#include <stdint.h>

#include "KvDevice.h"
#include "KvMath.h"

namespace Kelvra {

// ---------------------------------------------------------------- PrepareDraw's flag word
enum DrawFlag : uint32_t {
    DrawTransparent = 0x0001,     // honour the texture's colour key or alpha channel
    DrawKeepAlphaTest = 0x0002,   // a keyed texture stays alpha-tested under bilinear filtering
    DrawGouraud = 0x0008,         // shade mode Gouraud (else flat)
    DrawUnread = 0x0010,          // carried by 3D draws; PrepareDraw does not read it
    DrawModulate = 0x0020,        // always modulate by the diffuse colour
    DrawBlendStage = 0x0040,      // always enable the blending stage
    DrawFog = 0x0080,             // fog as set (else off)
    DrawKeepBlend = 0x0100,       // leave blend and texture states alone
    DrawLighting = 0x0200,        // lighting, lights and material
    DrawSpecular = 0x0400,
    DrawDepth3D = 0x0800,         // the 3D depth settings (else the 2D ones)
    DrawAppAddress = 0x1000,      // the application's texture address modes (else clamp)
    DrawKeepShaders = 0x2000,     // keep the application's shaders bound
    DrawCull3D = 0x4000,          // the 3D cull mode (else none)
    DrawTextureAlpha = 0x8000,    // the texture has an alpha channel
    DrawColourKey = 0x10000,      // the texture uses colour-key transparency
};

// ---------------------------------------------------------------- the draw settings
// What draw preparation turns into device states.  The draw-settings layer (KvDrawState) and the
// camera (KvCamera, lights and material) keep them; each change raises the
// draw-settings-changed flag (RaiseDrawSettingsChanged).
struct DepthSettings {
    int enable;
    int write;
    int compare;  // a DevCompare
    int bias;
};

struct DrawSettings {
    int blendMode;
    int blendParam;      // 0..255
    int alphaTestMode;   // -1: the library's own transparency handling
    int alphaTestRef;    // 0..255
    uint32_t bright;     // 0x00RRGGBB
    uint32_t diffuse;    // ARGB sent with batched vertices
    int drawMode;        // 0 nearest, 1 bilinear, 2 anisotropic
    int maxAnisotropy;
    int fillMode;
    int cull3D;          // 0 none, 2 clockwise, other counter-clockwise
    DepthSettings depth2D, depth3D;
    int address[12][3];  // texture address modes U, V, W per stage
    int fogEnable, fogMode;
    uint32_t fogColor;
    float fogStart, fogEnd;
    int targetHasAlpha;  // the draw target is a graphic with an alpha channel
    int lightingOff;     // SetUseLighting(0)
    int lightsChanged;   // a light changed since the lights were last sent
    DevMaterial material;
    int materialChanged;
};
extern DrawSettings g_DrawSettings;

// diffuse = blend parameter as alpha (255 without blending) and bright as colour.
void UpdateDrawDiffuse();
// The blend mode and its parameter (clamped to 0..255), and bright (each channel clamped), as
// SetDrawBlendMode and SetDrawBright store them.
void StoreDrawBlend(int mode, int param);
void StoreDrawBright(int r, int g, int b);

// Routines of the layers above that draw preparation runs: sending the lights when they
// changed (the camera's), and the white 8 x 8 texture that untextured recipes 3 and 6 read (the
// graphics layer's; null when it cannot be made).
void SetLightRefreshRoutine(int (*routine)());
void SetWhiteTextureRoutine(DevBaseTexture* (*routine)());

// ---------------------------------------------------------------- the vertex batch
// Screen-space vertices: x, y in pixels of the draw target, z the depth, rhw 1.
struct BatchVertex0 {  // format 0: untextured drawing
    float x, y, z, rhw;
    uint32_t diffuse;  // ARGB
    float u, v;
};
struct BatchVertex1 {  // format 1: textured drawing
    float x, y, z, rhw;
    uint32_t diffuse;
    float u, v;
    float u2, v2;  // no stage reads them
};
constexpr uint32_t kBatchFvf[2] = {FvfXyzRhw | FvfDiffuse | FvfTex1, FvfXyzRhw | FvfDiffuse | FvfTex2};
constexpr int kBatchStride[2] = {28, 36};
constexpr int kBatchCapacity[2] = {2304, 1820};
static_assert(sizeof(BatchVertex0) == 28 && sizeof(BatchVertex1) == 36, "batch vertex layouts");

struct VertexBatch {
    int format;         // 0 or 1
    int primitiveType;  // a DevPrimitive
    int count;          // vertices written
    unsigned char* write;
};
extern VertexBatch g_Batch;

// Draws what the batch holds (nothing while the program is ending) and empties it.  0, or -1
// without a device.
int FlushBatch();
// Room for n vertices of the format and primitive type, flushing first when the batch holds
// another kind or has no room; the caller writes them and then calls CommitBatchVertices(n).
// Null without a device.
void* ReserveBatchVertices(int format, int primitiveType, int n);
inline void CommitBatchVertices(int n) {
    g_Batch.count += n;
    g_Batch.write += n * kBatchStride[g_Batch.format];
}

// ---------------------------------------------------------------- draw preparation
// Brings the device states in line with the draw settings for a draw with this texture (null:
// untextured) and flag word.  0, or -1 without a device.
int PrepareDraw(DevBaseTexture* texture, uint32_t flags);

// What the last PrepareDraw was for, and whether anything changed since.
struct DrawPreparation {
    int settingsChanged;  // the draw settings or a device state changed
    DevBaseTexture* texture;
    uint32_t flags;
    int batchFormat;      // the batch format the blend step chose for screen-space drawing
};
extern DrawPreparation g_DrawPrep;
// PrepareDraw only when the settings changed or the texture or flags differ from the last call.
inline int PrepareDrawIfNeeded(DevBaseTexture* texture, uint32_t flags) {
    if (g_DrawPrep.settingsChanged || texture != g_DrawPrep.texture || flags != g_DrawPrep.flags) {
        return PrepareDraw(texture, flags);
    }
    return 0;
}
// Raised by every change of a draw setting; the next draw prepares again.
inline void RaiseDrawSettingsChanged() { g_DrawPrep.settingsChanged = 1; }

// Sends every cached state again (after the device was made or rebuilt, or after device calls
// that bypassed the cache).  0, or -1 without a device.
int ReapplyDeviceStates();
// Opens the device's scene unless one is open (drawing needs one).  The scene ends when the
// frame is presented.
void EnsureSceneOpen();
// Ends an open scene (after flushing the batch).
void EndSceneIfOpen();

// ---------------------------------------------------------------- the cached setters
// Each returns 0 (also when the device already had the value), or -1 without a device.
int BindRenderTarget(DevSurface* surface, int index);  // index 0..15; 0 also sets the viewport
int BindDepthStencilSurface(DevSurface* surface);
int SetDeviceViewport(int x, int y, int width, int height);
int SetDeviceScissorRect(int left, int top, int right, int bottom);
int SetDeviceZEnable(int on);
int SetDeviceZWrite(int on);
int SetDeviceZFunc(int compare);
int SetDeviceDepthBias(int bias);
int SetDeviceFillMode(int mode);
int SetDeviceShadeMode(int mode);
int SetDeviceCullMode(int mode);  // 0 none, 2 clockwise, any other counter-clockwise
int SetDeviceLighting(int on);
int SetDeviceSpecular(int on);  // 0 also without a device
int SetDeviceDiffuseMaterialSource(int fromVertex);
int SetDeviceSpecularMaterialSource(int fromVertex);
int SetDeviceAmbient(uint32_t argb);
int SetDeviceFogEnable(int on);
int SetDeviceFogVertexMode(int mode);
int SetDeviceFogColor(uint32_t argb);
int SetDeviceFogRange(float start, float end);
int SetDeviceFogDensity(float density);
int SetDeviceTextureFilter(int drawMode);  // 0 nearest, 1 bilinear, 2 anisotropic; else -1
int SetDeviceMaxAnisotropy(int value);
// stage -1: samplers 0..11.
int SetDeviceTextureAddress(int stage, int u, int v, int w);
int SetDeviceTexture(int stage, DevBaseTexture* texture);
int SetDeviceRenderState(int state, uint32_t value);
int SetDeviceSamplerState(int sampler, int type, uint32_t value);
int SetDeviceTextureStageState(int stage, int type, uint32_t value);
int SetDeviceFvf(uint32_t fvf);
int SetDeviceVertexShader(DevVertexShader* shader);
// Also ends a built-in shader's binding: the blend step binds one again at the next ordinary draw.
int SetDevicePixelShader(DevPixelShader* shader);
// Forgets the cached FVF (the declaration replaces it), as SetDeviceFvf forgets the declaration.
int SetDeviceVertexDeclaration(DevVertexDeclaration* declaration);
// 1 while the bound pixel shader is a built-in one the blend step chose; the pixel shader bound.
int IsBuiltinPixelShaderBound();
DevPixelShader* CachedPixelShader();
int SetDeviceStreamSource(DevVertexBuffer* buffer, uint32_t stride);
int SetDeviceIndices(DevIndexBuffer* buffer);
int SetDeviceMaterial(const DevMaterial* material);
int SetDeviceLight(int index, const DevLight* light);
int SetDeviceLightEnable(int index, int on);

// Draws without device buffers leave the device's stream source and indices unbound.
void ForgetStreamBindings();
// The subtraction of blend mode 3 on a device without subtractive blending: the area is
// inverted (white quads in blend row 3) before and after the draw, which adds in row 5.
void BeginSubtractEmulation(const Rect& area);
void EndSubtractEmulation(const Rect& area);

// A device object is going away: the cache stops naming it (and unbinds it where bound).
void ForgetDeviceTexture(DevBaseTexture* texture);
void ForgetDeviceBuffer(const void* buffer);
void ForgetDeviceShader(const void* shader);

// What the cache holds, for tests: the render target of an index, the stage-0 texture, the
// number of texture stages in use, and whether the re-apply flag is up.
DevSurface* CachedRenderTarget(int index);
int CachedStagesInUse();
DevSurface* CachedDepthSurface();

// ---------------------------------------------------------------- the layer
// Installs the layer's part in the device's life (start, release, rebuild, presenting, end).
void RegisterStateCacheLayer();

// The blend table's row for a blend mode: the factors and op sent (-1: left as it is), whether
// blending is on and the stage recipe.  The substitutions (mode 0 with alpha blending, a target
// with alpha, hardware subtraction) are made by the caller.  Null for an unknown row.
struct BlendRow {
    int sourceFactor, destinationFactor, op, blending, recipe;
};
const BlendRow* GetBlendRow(int row);

// The blend step of a draw with the application's shaders: these states and textures through the
// cache and no built-in shader; the next ordinary draw prepares again.  -1 without a device.
struct AppBlendRecord {
    int blending;
    int sourceFactor, destinationFactor, op;  // -1: left as it is
    int alphaFunc, alphaRef;
    DevBaseTexture* textures[8];
    int stageCount;
};
int RunAppBlendStep(const AppBlendRecord& record);
constexpr int kBlendRowCount = 23;

}  // namespace Kelvra
