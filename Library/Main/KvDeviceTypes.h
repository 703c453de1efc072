// KvDeviceTypes.h — the values and records of the graphics device block (KvDevice.h).
//
// Every constant has Direct3D 9's numeric value and every record Direct3D 9's exact layout, so
// the Windows implementation passes them through unchanged; it checks each against the system's
// headers at compile time.  Only what the library uses is named.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

// The result of a device call: Direct3D's HRESULT.  0 is success.
typedef int32_t DevResult;
// Success is exactly zero, but DevFailed tests only the sign, so any non-negative result also
// counts as success.
constexpr DevResult DevOk = 0;
// Each failure code is written as an unsigned hexadecimal value and cast, so its top bit is set
// and it is negative as a DevResult; DevFailed relies on that.
constexpr DevResult DevErrInvalidCall = static_cast<DevResult>(0x8876086Cu);
constexpr DevResult DevErrDeviceLost = static_cast<DevResult>(0x88760868u);
constexpr DevResult DevErrDeviceNotReset = static_cast<DevResult>(0x88760869u);
constexpr DevResult DevErrOutOfVideoMemory = static_cast<DevResult>(0x8876017Cu);
constexpr DevResult DevErrNotAvailable = static_cast<DevResult>(0x8876086Au);
constexpr DevResult DevErrNoInterface = static_cast<DevResult>(0x80004002u);
// A result fails only when its sign bit is set: DevOk and any positive value pass, and every
// DevErr constant above fails.
inline bool DevFailed(DevResult r) { return r < 0; }

// Index of the primary display adapter.
constexpr uint32_t kDevAdapterDefault = 0;
// The SDK version number Direct3D 9 expects when its interface is created; like every value here,
// it must equal the system's own.
constexpr uint32_t kDevSdkVersion = 32;

// ---------------------------------------------------------------- formats
constexpr uint32_t DevFourCc(char a, char b, char c, char d) {
    // Packs four characters with the first in the low byte, so DevFourCc('D', 'X', 'T', '1') gives
    // 0x31545844; the unsigned char casts keep a character above 127 from sign-extending into the
    // upper bytes.
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24);
}
// Plain formats are small integers, while the compressed ones are four-character codes and so are
// large values; the enum's underlying type is int, and each code is cast into it.
enum DevFormat : int {
    FmtUnknown = 0,
    FmtR8G8B8 = 20,
    FmtA8R8G8B8 = 21,
    FmtX8R8G8B8 = 22,
    FmtR5G6B5 = 23,
    FmtX1R5G5B5 = 24,
    FmtA1R5G5B5 = 25,
    FmtA4R4G4B4 = 26,
    FmtA8 = 28,
    FmtA8B8G8R8 = 32,
    FmtX8B8G8R8 = 33,
    FmtG16R16 = 34,
    FmtA16B16G16R16 = 36,
    FmtL8 = 50,
    FmtA8L8 = 51,
    FmtV8U8 = 60,
    // FmtD32 through FmtD16 are depth-buffer formats, and FmtL16 is the luminance format that
    // follows them.
    FmtD32 = 71,
    FmtD24S8 = 75,
    FmtD24X8 = 77,
    FmtD16 = 80,
    FmtL16 = 81,
    // Index-buffer formats; DrawGrid passes FmtIndex16 together with its uint16_t indices.
    FmtIndex16 = 101,
    FmtIndex32 = 102,
    FmtR16F = 111,
    FmtG16R16F = 112,
    FmtA16B16G16R16F = 113,
    FmtR32F = 114,
    FmtG32R32F = 115,
    FmtA32B32G32R32F = 116,
    // Block-compressed formats; DXT2 and DXT4 are the premultiplied-alpha forms of DXT3 and DXT5.
    FmtDxt1 = static_cast<int>(DevFourCc('D', 'X', 'T', '1')),
    FmtDxt2 = static_cast<int>(DevFourCc('D', 'X', 'T', '2')),
    FmtDxt3 = static_cast<int>(DevFourCc('D', 'X', 'T', '3')),
    FmtDxt4 = static_cast<int>(DevFourCc('D', 'X', 'T', '4')),
    FmtDxt5 = static_cast<int>(DevFourCc('D', 'X', 'T', '5')),
};

// ---------------------------------------------------------------- small enumerations
enum DevDeviceType : int { DevTypeHal = 1, DevTypeRef = 2 };
// Values seen in DevSurfaceDesc::type; the gaps between them are values the library leaves
// unnamed.
enum DevResourceType : int {
    DevResourceSurface = 1,
    DevResourceTexture = 3,
    DevResourceCubeTexture = 5,
    DevResourceVertexBuffer = 6,
    DevResourceIndexBuffer = 7,
};
// Where a resource lives: PoolDefault in device memory and lost with the device, PoolManaged
// restored by Direct3D after a reset, PoolSystemMem in system memory, and PoolScratch out of the
// device's reach.
enum DevPool : int { PoolDefault = 0, PoolManaged = 1, PoolSystemMem = 2, PoolScratch = 3 };
// Usage flags are bits that combine with |, so UsageDynamic | UsageWriteOnly is 0x208.
constexpr uint32_t UsageRenderTarget = 0x1;
constexpr uint32_t UsageDepthStencil = 0x2;
constexpr uint32_t UsageWriteOnly = 0x8;
constexpr uint32_t UsageDynamic = 0x200;
constexpr uint32_t UsageAutoGenMipmap = 0x400;
// Device-creation flags combine with |, and a device takes exactly one of the three
// vertex-processing flags.
constexpr uint32_t CreateFpuPreserve = 0x2;
constexpr uint32_t CreateMultithreaded = 0x4;
constexpr uint32_t CreateSoftwareVertexProcessing = 0x20;
constexpr uint32_t CreateHardwareVertexProcessing = 0x40;
constexpr uint32_t CreateMixedVertexProcessing = 0x80;
// Selects which buffers a clear touches: ClearFlagTarget | ClearFlagZBuffer is 0x3 and clears
// colour and depth but leaves stencil alone.
constexpr uint32_t ClearFlagTarget = 0x1;
constexpr uint32_t ClearFlagZBuffer = 0x2;
constexpr uint32_t ClearFlagStencil = 0x4;
enum DevSwapEffect : int { SwapEffectDiscard = 1, SwapEffectFlip = 2, SwapEffectCopy = 3 };
// Lets the CPU lock the back buffer.
constexpr uint32_t kPresentFlagLockableBackBuffer = 0x1;
// Default and One both wait for the vertical blank; Immediate, the top bit alone, presents at
// once.
constexpr uint32_t kPresentIntervalDefault = 0;
constexpr uint32_t kPresentIntervalOne = 1;
constexpr uint32_t kPresentIntervalImmediate = 0x80000000u;
constexpr int kMultiSampleNone = 0;
constexpr int kScanLineOrderingProgressive = 1;
// Values for SampMagFilter, SampMinFilter and SampMipFilter; FilterNone is meaningful only as a
// mip filter, where it turns mipmapping off.
enum DevTextureFilter : int {
    FilterNone = 0,
    FilterPoint = 1,
    FilterLinear = 2,
    FilterAnisotropic = 3,
};
// Lock flags combine with |: LockDiscard returns fresh memory for a dynamic resource,
// LockNoOverwrite promises not to touch data still in use, and LockReadOnly promises no writes.
constexpr uint32_t LockReadOnly = 0x10;
constexpr uint32_t LockNoSysLock = 0x800;
constexpr uint32_t LockNoOverwrite = 0x1000;
constexpr uint32_t LockDiscard = 0x2000;
// Matrix slots: TransformTexture0 is stage 0's texture matrix with later stages following it, and
// TransformWorld is the first world matrix.
enum DevTransform : int {
    TransformView = 2,
    TransformProjection = 3,
    TransformTexture0 = 16,
    TransformWorld = 256,
};
// A list takes three vertices per triangle, and a strip or fan takes n + 2 vertices for n
// triangles; DrawGrid relies on the strip rule when it passes n - 2 as its primitive count.
enum DevPrimitive : int {
    PrimitivePointList = 1,
    PrimitiveLineList = 2,
    PrimitiveLineStrip = 3,
    PrimitiveTriangleList = 4,
    PrimitiveTriangleStrip = 5,
    PrimitiveTriangleFan = 6,
};
// The faces run from 0 to 5 with no gaps, so a face can index a six-entry array.
enum DevCubeFace : int {
    CubeFacePositiveX = 0,
    CubeFaceNegativeX = 1,
    CubeFacePositiveY = 2,
    CubeFaceNegativeY = 3,
    CubeFacePositiveZ = 4,
    CubeFaceNegativeZ = 5,
};
// The values stored in DevLight::type.
enum DevLightType : int { LightPoint = 1, LightSpot = 2, LightDirectional = 3 };
constexpr uint32_t kAdapterIdentifierFlagsNone = 0;

// Render states, texture-stage states and sampler states the library sends.
enum DevRenderState : int {
    RsZEnable = 7,
    RsFillMode = 8,
    RsShadeMode = 9,
    RsZWriteEnable = 14,
    RsAlphaTestEnable = 15,
    RsSrcBlend = 19,
    RsDestBlend = 20,
    RsCullMode = 22,
    RsZFunc = 23,
    RsAlphaRef = 24,
    RsAlphaFunc = 25,
    RsDitherEnable = 26,
    RsAlphaBlendEnable = 27,
    RsFogEnable = 28,
    RsSpecularEnable = 29,
    RsFogColor = 34,
    RsFogTableMode = 35,
    RsFogStart = 36,
    RsFogEnd = 37,
    RsFogDensity = 38,
    RsStencilEnable = 52,
    RsTextureFactor = 60,
    RsLighting = 137,
    RsAmbient = 139,
    RsFogVertexMode = 140,
    RsColorVertex = 141,
    RsNormalizeNormals = 143,
    RsDiffuseMaterialSource = 145,
    RsSpecularMaterialSource = 146,
    RsAmbientMaterialSource = 147,
    RsEmissiveMaterialSource = 148,
    RsColorWriteEnable = 168,
    RsBlendOp = 171,
    RsScissorTestEnable = 174,
    RsSeparateAlphaBlendEnable = 206,
    RsSrcBlendAlpha = 207,
    RsDestBlendAlpha = 208,
    RsBlendOpAlpha = 209,
    // These two members are out of numeric order, which does no harm because every member has an
    // explicit value.
    RsSlopeScaleDepthBias = 175,
    RsDepthBias = 195,
};
// Values of the render, stage and sampler states the library sends.
enum DevBlend : int {
    // Factors for RsSrcBlend, RsDestBlend and their alpha counterparts; they start at 1, so 0 is
    // not a valid factor.
    BlendZero = 1,
    BlendOne = 2,
    BlendSrcColor = 3,
    BlendInvSrcColor = 4,
    BlendSrcAlpha = 5,
    BlendInvSrcAlpha = 6,
    BlendDestAlpha = 7,
    BlendInvDestAlpha = 8,
    BlendDestColor = 9,
    BlendInvDestColor = 10,
};
// Subtraction and reverse subtraction are available only where kPrimitiveMiscCapsBlendOp is set in
// DevCaps::primitiveMiscCaps.
enum DevBlendOp : int { BlendOpAdd = 1, BlendOpSubtract = 2, BlendOpRevSubtract = 3 };
// Comparison functions for RsZFunc and RsAlphaFunc; the test passes when the incoming value
// compares with the stored or reference value as named.
enum DevCompare : int {
    CmpNever = 1,
    CmpLess = 2,
    CmpEqual = 3,
    CmpLessEqual = 4,
    CmpGreater = 5,
    CmpNotEqual = 6,
    CmpGreaterEqual = 7,
    CmpAlways = 8,
};
// CullCcw culls counter-clockwise triangles, which is Direct3D's default winding for back faces.
enum DevCull : int { CullNone = 1, CullCw = 2, CullCcw = 3 };
enum DevShade : int { ShadeFlat = 1, ShadeGouraud = 2 };
enum DevFill : int { FillPoint = 1, FillWireframe = 2, FillSolid = 3 };
// Where lit vertices take each material colour from: the material itself, or the vertex's diffuse
// (Color1) or specular (Color2) colour.
enum DevMaterialSource : int { MaterialSourceMaterial = 0, MaterialSourceColor1 = 1, MaterialSourceColor2 = 2 };
enum DevTextureAddress : int { AddressWrap = 1, AddressMirror = 2, AddressClamp = 3 };
enum DevFog : int { FogNone = 0, FogExp = 1, FogExp2 = 2, FogLinear = 3 };
// Operations for TssColorOp and TssAlphaOp; TopDisable on a stage also disables every stage after
// it.
enum DevTextureOp : int {
    TopDisable = 1,
    TopSelectArg1 = 2,
    TopSelectArg2 = 3,
    TopModulate = 4,
    TopModulate2x = 5,
    TopModulate4x = 6,
    TopAdd = 7,
    TopBlendDiffuseAlpha = 12,
    TopBlendTextureAlpha = 13,
    TopBlendFactorAlpha = 14,
    TopBlendCurrentAlpha = 16,
};
// Texture-stage arguments and their modifiers.
constexpr uint32_t TaDiffuse = 0x0;
constexpr uint32_t TaCurrent = 0x1;
constexpr uint32_t TaTexture = 0x2;
constexpr uint32_t TaTFactor = 0x3;
constexpr uint32_t TaSpecular = 0x4;
constexpr uint32_t TaTemp = 0x5;
// Modifiers are OR'd onto an argument: TaTexture | TaComplement is 0x12 and takes one minus the
// texture, while TaAlphaReplicate copies the argument's alpha into its colour channels.
constexpr uint32_t TaComplement = 0x10;
constexpr uint32_t TaAlphaReplicate = 0x20;
// The value of TssTextureTransformFlags that leaves texture coordinates untransformed.
constexpr uint32_t kTextureTransformDisable = 0;
// Flexible vertex format bits.
constexpr uint32_t FvfXyz = 0x002;
// The bits combine, so FvfXyzRhw | FvfDiffuse | FvfTex1 is 0x144, a screen-space vertex with one
// colour and one coordinate pair; FvfXyz and FvfXyzRhw are alternatives.
constexpr uint32_t FvfXyzRhw = 0x004;
constexpr uint32_t FvfNormal = 0x010;
constexpr uint32_t FvfDiffuse = 0x040;
constexpr uint32_t FvfSpecular = 0x080;
// FvfTex1 and FvfTex2 are counts in a shared field, not independent bits: Tex2 means two
// coordinate sets, not Tex1 plus one more.
constexpr uint32_t FvfTex1 = 0x100;
constexpr uint32_t FvfTex2 = 0x200;
enum DevTextureStageState : int {
    TssColorOp = 1,
    TssColorArg1 = 2,
    TssColorArg2 = 3,
    TssAlphaOp = 4,
    TssAlphaArg1 = 5,
    TssAlphaArg2 = 6,
    // Chooses which of the vertex's coordinate sets the stage samples with.
    TssTexCoordIndex = 11,
    TssTextureTransformFlags = 24,
    // Arg0 feeds the three-argument operations, and ResultArg sends the stage's output to
    // TaCurrent or TaTemp.
    TssColorArg0 = 26,
    TssAlphaArg0 = 27,
    TssResultArg = 28,
};
enum DevSamplerState : int {
    SampAddressU = 1,
    SampAddressV = 2,
    SampAddressW = 3,
    SampBorderColor = 4,
    SampMagFilter = 5,
    SampMinFilter = 6,
    SampMipFilter = 7,
    // Takes effect together with FilterAnisotropic.
    SampMaxAnisotropy = 10,
};
// Texture capabilities the texture layer reads.
constexpr uint32_t kTextureCapsPow2 = 0x2;
constexpr uint32_t kTextureCapsSquareOnly = 0x20;
// With Pow2 set, this flag allows non-power-of-two sizes under restrictions such as clamp
// addressing and no mipmaps; with Pow2 clear, sizes are unrestricted.
constexpr uint32_t kTextureCapsNonPow2Conditional = 0x100;
// The blend operations capability (subtraction and its reverse).
constexpr uint32_t kPrimitiveMiscCapsBlendOp = 0x800;

// ---------------------------------------------------------------- records (Direct3D's layouts)
struct DevRect {
    // Right and bottom are one past the last pixel, as in Windows' RECT.
    int32_t left, top, right, bottom;
};
struct DevPoint {
    int32_t x, y;
};
struct DevViewport {
    // Origin and size of the render area in pixels; minZ and maxZ map depth, usually 0 and 1.
    uint32_t x, y, width, height;
    float minZ, maxZ;
};
struct DevMatrix {
    // Row-major with row vectors, so a translation sits in m[3][0], m[3][1] and m[3][2].
    float m[4][4];
};
struct DevColorValue {
    float r, g, b, a;
};
struct DevVector {
    float x, y, z;
};
struct DevMaterial {
    DevColorValue diffuse, ambient, specular, emissive;
    // The specular exponent; larger values give a tighter highlight.
    float power;
};
struct DevLight {
    int type;  // DevLightType
    DevColorValue diffuse, specular, ambient;
    DevVector position, direction;
    // Range limits point and spot lights; theta and phi are the spot's inner and outer cone angles
    // in radians; attenuation0 through attenuation2 are the constant, linear and quadratic terms.
    float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
};
struct DevLockedRect {
    // Pitch is the byte distance between rows and can exceed width times pixel size; row y starts
    // at (char*)bits + y * pitch.
    int pitch;
    void* bits;
};
struct DevSurfaceDesc {
    // A DevFormat held as int.
    int format;
    int type;  // DevResourceType
    uint32_t usage;
    int pool;
    int multiSampleType;
    uint32_t multiSampleQuality;
    uint32_t width, height;
};
struct DevVertexElement {
    // Stream and offset select the vertex stream and the byte position in each vertex; the four
    // byte fields are Direct3D's declaration codes.
    uint16_t stream, offset;
    uint8_t type, method, usage, usageIndex;
};
struct DevDisplayMode {
    uint32_t width, height, refreshRate;
    int format;
};
struct DevDisplayModeEx {
    // Size must hold sizeof(DevDisplayModeEx) before the record is handed to Direct3D.
    uint32_t size;
    uint32_t width, height, refreshRate;
    int format;
    int scanLineOrdering;
};
struct DevPresentParameters {
    // In windowed mode a zero width or height lets Direct3D take the window's client size.
    uint32_t backBufferWidth, backBufferHeight;
    int backBufferFormat;
    uint32_t backBufferCount;
    int multiSampleType;
    uint32_t multiSampleQuality;
    int swapEffect;
    // The window handle, carried as void*.
    void* deviceWindow;
    // Windows BOOLs: any nonzero value means true.
    int windowed;
    int enableAutoDepthStencil;
    int autoDepthStencilFormat;
    uint32_t flags;
    // Must be 0 when windowed is set.
    uint32_t fullScreenRefreshRateInHz;
    uint32_t presentationInterval;
};

// Copied out of Direct3D's larger records: what the library reads of them.
struct DevAdapterIdentifier {
    // Fixed 512-byte character arrays, as in Direct3D's identifier record.
    char driver[512];
    char description[512];
};
struct DevCaps {
    // Unlike the records above, this one holds only the listed fields, copied across one by one,
    // so its layout is the library's own.
    uint32_t caps, caps2, caps3;
    uint32_t devCaps;
    uint32_t primitiveMiscCaps;
    uint32_t rasterCaps;
    uint32_t srcBlendCaps, destBlendCaps;
    // Holds the kTextureCaps bits, just as primitiveMiscCaps holds kPrimitiveMiscCapsBlendOp.
    uint32_t textureCaps;
    uint32_t textureFilterCaps;
    uint32_t textureAddressCaps;
    uint32_t maxTextureWidth, maxTextureHeight;
    uint32_t maxTextureAspectRatio;
    uint32_t maxAnisotropy;
    uint32_t maxActiveLights;
    uint32_t maxPrimitiveCount;
    uint32_t maxVertexIndex;
    uint32_t maxStreams;
    // Shader version codes: a code whose low 16 bits are 0x0300 has major version 3, which
    // DevShaderMajor takes from bits 8 to 15.
    uint32_t vertexShaderVersion;
    uint32_t maxVertexShaderConst;
    uint32_t pixelShaderVersion;
    uint32_t numSimultaneousRTs;
};
// The major number of a shader version code.
inline int DevShaderMajor(uint32_t version) { return static_cast<int>((version >> 8) & 0xFF); }

}  // namespace Kelvra
