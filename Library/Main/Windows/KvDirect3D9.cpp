// KvDirect3D9.cpp — the graphics device block (KvDevice.h) over Direct3D 9 and DirectDraw 7.
//
// Holds d3d9.dll, its two factories, the single Direct3D object, the single device and the
// single DirectDraw object.  Every wrapper forwards and returns the HRESULT; nothing here logs.
// The library's device types have Direct3D's values and layouts (checked below), so pointers and
// records pass through without conversion.

#include "KvSystemBinding.h"

#include <d3d9.h>
#include <ddraw.h>
#include <stddef.h>
#include <string.h>

#include "../KvDevice.h"

namespace Kelvra {

namespace {

// ---------------------------------------------------------------- the types match Direct3D's
#define KV_SAME(a, b) static_assert(static_cast<long long>(a) == static_cast<long long>(b), #a)
// The error codes must equal Direct3D's, because every wrapper returns the HRESULT as it came and
// callers compare it with these names.
KV_SAME(DevErrInvalidCall, D3DERR_INVALIDCALL);
KV_SAME(DevErrDeviceLost, D3DERR_DEVICELOST);
KV_SAME(DevErrDeviceNotReset, D3DERR_DEVICENOTRESET);
KV_SAME(DevErrOutOfVideoMemory, D3DERR_OUTOFVIDEOMEMORY);
KV_SAME(DevErrNotAvailable, D3DERR_NOTAVAILABLE);
KV_SAME(DevErrNoInterface, E_NOINTERFACE);
// The SDK version the library passes to the factories must be the one these headers were built
// with.
KV_SAME(kDevSdkVersion, D3D_SDK_VERSION);
// Format codes go straight into static_cast<D3DFORMAT>, so each one used anywhere must match here.
KV_SAME(FmtR8G8B8, D3DFMT_R8G8B8);
KV_SAME(FmtA8R8G8B8, D3DFMT_A8R8G8B8);
KV_SAME(FmtX8R8G8B8, D3DFMT_X8R8G8B8);
KV_SAME(FmtR5G6B5, D3DFMT_R5G6B5);
KV_SAME(FmtX1R5G5B5, D3DFMT_X1R5G5B5);
KV_SAME(FmtA1R5G5B5, D3DFMT_A1R5G5B5);
KV_SAME(FmtA4R4G4B4, D3DFMT_A4R4G4B4);
KV_SAME(FmtA8, D3DFMT_A8);
KV_SAME(FmtA8B8G8R8, D3DFMT_A8B8G8R8);
KV_SAME(FmtX8B8G8R8, D3DFMT_X8B8G8R8);
KV_SAME(FmtG16R16, D3DFMT_G16R16);
KV_SAME(FmtA16B16G16R16, D3DFMT_A16B16G16R16);
KV_SAME(FmtL8, D3DFMT_L8);
KV_SAME(FmtA8L8, D3DFMT_A8L8);
KV_SAME(FmtV8U8, D3DFMT_V8U8);
KV_SAME(FmtD32, D3DFMT_D32);
KV_SAME(FmtD24S8, D3DFMT_D24S8);
KV_SAME(FmtD24X8, D3DFMT_D24X8);
KV_SAME(FmtD16, D3DFMT_D16);
KV_SAME(FmtL16, D3DFMT_L16);
KV_SAME(FmtIndex16, D3DFMT_INDEX16);
KV_SAME(FmtIndex32, D3DFMT_INDEX32);
KV_SAME(FmtR16F, D3DFMT_R16F);
KV_SAME(FmtG16R16F, D3DFMT_G16R16F);
KV_SAME(FmtA16B16G16R16F, D3DFMT_A16B16G16R16F);
KV_SAME(FmtR32F, D3DFMT_R32F);
KV_SAME(FmtG32R32F, D3DFMT_G32R32F);
KV_SAME(FmtA32B32G32R32F, D3DFMT_A32B32G32R32F);
KV_SAME(FmtDxt1, D3DFMT_DXT1);
KV_SAME(FmtDxt2, D3DFMT_DXT2);
KV_SAME(FmtDxt3, D3DFMT_DXT3);
KV_SAME(FmtDxt4, D3DFMT_DXT4);
KV_SAME(FmtDxt5, D3DFMT_DXT5);
// Device types, resource types, pools and usage bits are passed through unchanged by the Check and
// Create wrappers below.
KV_SAME(DevTypeHal, D3DDEVTYPE_HAL);
KV_SAME(DevTypeRef, D3DDEVTYPE_REF);
KV_SAME(DevResourceSurface, D3DRTYPE_SURFACE);
KV_SAME(DevResourceTexture, D3DRTYPE_TEXTURE);
KV_SAME(DevResourceCubeTexture, D3DRTYPE_CUBETEXTURE);
KV_SAME(DevResourceVertexBuffer, D3DRTYPE_VERTEXBUFFER);
KV_SAME(DevResourceIndexBuffer, D3DRTYPE_INDEXBUFFER);
KV_SAME(PoolDefault, D3DPOOL_DEFAULT);
KV_SAME(PoolManaged, D3DPOOL_MANAGED);
KV_SAME(PoolSystemMem, D3DPOOL_SYSTEMMEM);
KV_SAME(PoolScratch, D3DPOOL_SCRATCH);
KV_SAME(UsageRenderTarget, D3DUSAGE_RENDERTARGET);
KV_SAME(UsageDepthStencil, D3DUSAGE_DEPTHSTENCIL);
KV_SAME(UsageWriteOnly, D3DUSAGE_WRITEONLY);
KV_SAME(UsageDynamic, D3DUSAGE_DYNAMIC);
KV_SAME(UsageAutoGenMipmap, D3DUSAGE_AUTOGENMIPMAP);
// Behaviour flags for D3DCreateDevice and D3DCreateDeviceEx; the caller ORs them together and the
// value reaches Direct3D unchanged.
KV_SAME(CreateFpuPreserve, D3DCREATE_FPU_PRESERVE);
KV_SAME(CreateMultithreaded, D3DCREATE_MULTITHREADED);
KV_SAME(CreateSoftwareVertexProcessing, D3DCREATE_SOFTWARE_VERTEXPROCESSING);
KV_SAME(CreateHardwareVertexProcessing, D3DCREATE_HARDWARE_VERTEXPROCESSING);
KV_SAME(CreateMixedVertexProcessing, D3DCREATE_MIXED_VERTEXPROCESSING);
// Clear flags, swap effects and present constants go into DevClear and into DevPresentParameters
// without any conversion.
KV_SAME(ClearFlagTarget, D3DCLEAR_TARGET);
KV_SAME(ClearFlagZBuffer, D3DCLEAR_ZBUFFER);
KV_SAME(ClearFlagStencil, D3DCLEAR_STENCIL);
KV_SAME(SwapEffectDiscard, D3DSWAPEFFECT_DISCARD);
KV_SAME(SwapEffectFlip, D3DSWAPEFFECT_FLIP);
KV_SAME(SwapEffectCopy, D3DSWAPEFFECT_COPY);
KV_SAME(kPresentFlagLockableBackBuffer, D3DPRESENTFLAG_LOCKABLE_BACKBUFFER);
KV_SAME(kPresentIntervalDefault, D3DPRESENT_INTERVAL_DEFAULT);
KV_SAME(kPresentIntervalOne, D3DPRESENT_INTERVAL_ONE);
KV_SAME(kPresentIntervalImmediate, D3DPRESENT_INTERVAL_IMMEDIATE);
KV_SAME(kMultiSampleNone, D3DMULTISAMPLE_NONE);
KV_SAME(kScanLineOrderingProgressive, D3DSCANLINEORDERING_PROGRESSIVE);
KV_SAME(FilterNone, D3DTEXF_NONE);
KV_SAME(FilterPoint, D3DTEXF_POINT);
KV_SAME(FilterLinear, D3DTEXF_LINEAR);
KV_SAME(FilterAnisotropic, D3DTEXF_ANISOTROPIC);
KV_SAME(LockReadOnly, D3DLOCK_READONLY);
KV_SAME(LockNoSysLock, D3DLOCK_NOSYSLOCK);
KV_SAME(LockNoOverwrite, D3DLOCK_NOOVERWRITE);
KV_SAME(LockDiscard, D3DLOCK_DISCARD);
KV_SAME(TransformView, D3DTS_VIEW);
KV_SAME(TransformProjection, D3DTS_PROJECTION);
KV_SAME(TransformTexture0, D3DTS_TEXTURE0);
// The library's world transform is Direct3D's first world matrix, D3DTS_WORLDMATRIX(0), not a
// separate enumerator.
KV_SAME(TransformWorld, D3DTS_WORLDMATRIX(0));
KV_SAME(PrimitivePointList, D3DPT_POINTLIST);
KV_SAME(PrimitiveLineList, D3DPT_LINELIST);
KV_SAME(PrimitiveLineStrip, D3DPT_LINESTRIP);
KV_SAME(PrimitiveTriangleList, D3DPT_TRIANGLELIST);
KV_SAME(PrimitiveTriangleStrip, D3DPT_TRIANGLESTRIP);
KV_SAME(PrimitiveTriangleFan, D3DPT_TRIANGLEFAN);
// Only the first and last cube faces are compared; the faces between them are passed with the same
// cast.
KV_SAME(CubeFacePositiveX, D3DCUBEMAP_FACE_POSITIVE_X);
KV_SAME(CubeFaceNegativeZ, D3DCUBEMAP_FACE_NEGATIVE_Z);
KV_SAME(LightPoint, D3DLIGHT_POINT);
KV_SAME(LightSpot, D3DLIGHT_SPOT);
KV_SAME(LightDirectional, D3DLIGHT_DIRECTIONAL);
// Render-state, stage-state and sampler-state names are cast straight to Direct3D's enum types in
// DevSetRenderState, DevSetTextureStageState and DevSetSamplerState.
KV_SAME(RsZEnable, D3DRS_ZENABLE);
KV_SAME(RsFillMode, D3DRS_FILLMODE);
KV_SAME(RsShadeMode, D3DRS_SHADEMODE);
KV_SAME(RsZWriteEnable, D3DRS_ZWRITEENABLE);
KV_SAME(RsAlphaTestEnable, D3DRS_ALPHATESTENABLE);
KV_SAME(RsSrcBlend, D3DRS_SRCBLEND);
KV_SAME(RsDestBlend, D3DRS_DESTBLEND);
KV_SAME(RsCullMode, D3DRS_CULLMODE);
KV_SAME(RsZFunc, D3DRS_ZFUNC);
KV_SAME(RsAlphaRef, D3DRS_ALPHAREF);
KV_SAME(RsAlphaFunc, D3DRS_ALPHAFUNC);
KV_SAME(RsDitherEnable, D3DRS_DITHERENABLE);
KV_SAME(RsAlphaBlendEnable, D3DRS_ALPHABLENDENABLE);
KV_SAME(RsFogEnable, D3DRS_FOGENABLE);
KV_SAME(RsSpecularEnable, D3DRS_SPECULARENABLE);
KV_SAME(RsFogColor, D3DRS_FOGCOLOR);
KV_SAME(RsFogTableMode, D3DRS_FOGTABLEMODE);
KV_SAME(RsFogStart, D3DRS_FOGSTART);
KV_SAME(RsFogEnd, D3DRS_FOGEND);
KV_SAME(RsFogDensity, D3DRS_FOGDENSITY);
KV_SAME(RsStencilEnable, D3DRS_STENCILENABLE);
KV_SAME(RsTextureFactor, D3DRS_TEXTUREFACTOR);
KV_SAME(RsLighting, D3DRS_LIGHTING);
KV_SAME(RsAmbient, D3DRS_AMBIENT);
KV_SAME(RsFogVertexMode, D3DRS_FOGVERTEXMODE);
KV_SAME(RsColorVertex, D3DRS_COLORVERTEX);
KV_SAME(RsNormalizeNormals, D3DRS_NORMALIZENORMALS);
KV_SAME(RsDiffuseMaterialSource, D3DRS_DIFFUSEMATERIALSOURCE);
KV_SAME(RsSpecularMaterialSource, D3DRS_SPECULARMATERIALSOURCE);
KV_SAME(RsAmbientMaterialSource, D3DRS_AMBIENTMATERIALSOURCE);
KV_SAME(RsEmissiveMaterialSource, D3DRS_EMISSIVEMATERIALSOURCE);
KV_SAME(RsColorWriteEnable, D3DRS_COLORWRITEENABLE);
KV_SAME(RsBlendOp, D3DRS_BLENDOP);
KV_SAME(RsScissorTestEnable, D3DRS_SCISSORTESTENABLE);
KV_SAME(RsSeparateAlphaBlendEnable, D3DRS_SEPARATEALPHABLENDENABLE);
KV_SAME(RsSrcBlendAlpha, D3DRS_SRCBLENDALPHA);
KV_SAME(RsDestBlendAlpha, D3DRS_DESTBLENDALPHA);
KV_SAME(RsBlendOpAlpha, D3DRS_BLENDOPALPHA);
KV_SAME(TssColorOp, D3DTSS_COLOROP);
KV_SAME(TssColorArg1, D3DTSS_COLORARG1);
KV_SAME(TssColorArg2, D3DTSS_COLORARG2);
KV_SAME(TssAlphaOp, D3DTSS_ALPHAOP);
KV_SAME(TssAlphaArg1, D3DTSS_ALPHAARG1);
KV_SAME(TssAlphaArg2, D3DTSS_ALPHAARG2);
KV_SAME(TssTexCoordIndex, D3DTSS_TEXCOORDINDEX);
KV_SAME(TssTextureTransformFlags, D3DTSS_TEXTURETRANSFORMFLAGS);
KV_SAME(TssColorArg0, D3DTSS_COLORARG0);
KV_SAME(TssAlphaArg0, D3DTSS_ALPHAARG0);
KV_SAME(TssResultArg, D3DTSS_RESULTARG);
KV_SAME(SampAddressU, D3DSAMP_ADDRESSU);
KV_SAME(SampAddressV, D3DSAMP_ADDRESSV);
KV_SAME(SampAddressW, D3DSAMP_ADDRESSW);
KV_SAME(SampBorderColor, D3DSAMP_BORDERCOLOR);
KV_SAME(SampMagFilter, D3DSAMP_MAGFILTER);
KV_SAME(SampMinFilter, D3DSAMP_MINFILTER);
KV_SAME(SampMipFilter, D3DSAMP_MIPFILTER);
KV_SAME(SampMaxAnisotropy, D3DSAMP_MAXANISOTROPY);
KV_SAME(RsSlopeScaleDepthBias, D3DRS_SLOPESCALEDEPTHBIAS);
KV_SAME(RsDepthBias, D3DRS_DEPTHBIAS);
// The blend, compare, cull, shade, fill, address, fog and texture-op values are the settings
// passed as the uint32_t value of those state calls, so they must match as well.
KV_SAME(BlendZero, D3DBLEND_ZERO);
KV_SAME(BlendOne, D3DBLEND_ONE);
KV_SAME(BlendSrcColor, D3DBLEND_SRCCOLOR);
KV_SAME(BlendInvSrcColor, D3DBLEND_INVSRCCOLOR);
KV_SAME(BlendSrcAlpha, D3DBLEND_SRCALPHA);
KV_SAME(BlendInvSrcAlpha, D3DBLEND_INVSRCALPHA);
KV_SAME(BlendDestAlpha, D3DBLEND_DESTALPHA);
KV_SAME(BlendInvDestAlpha, D3DBLEND_INVDESTALPHA);
KV_SAME(BlendDestColor, D3DBLEND_DESTCOLOR);
KV_SAME(BlendInvDestColor, D3DBLEND_INVDESTCOLOR);
KV_SAME(BlendOpAdd, D3DBLENDOP_ADD);
KV_SAME(BlendOpSubtract, D3DBLENDOP_SUBTRACT);
KV_SAME(BlendOpRevSubtract, D3DBLENDOP_REVSUBTRACT);
KV_SAME(CmpNever, D3DCMP_NEVER);
KV_SAME(CmpLess, D3DCMP_LESS);
KV_SAME(CmpEqual, D3DCMP_EQUAL);
KV_SAME(CmpLessEqual, D3DCMP_LESSEQUAL);
KV_SAME(CmpGreater, D3DCMP_GREATER);
KV_SAME(CmpNotEqual, D3DCMP_NOTEQUAL);
KV_SAME(CmpGreaterEqual, D3DCMP_GREATEREQUAL);
KV_SAME(CmpAlways, D3DCMP_ALWAYS);
KV_SAME(CullNone, D3DCULL_NONE);
KV_SAME(CullCw, D3DCULL_CW);
KV_SAME(CullCcw, D3DCULL_CCW);
KV_SAME(ShadeFlat, D3DSHADE_FLAT);
KV_SAME(ShadeGouraud, D3DSHADE_GOURAUD);
KV_SAME(FillPoint, D3DFILL_POINT);
KV_SAME(FillWireframe, D3DFILL_WIREFRAME);
KV_SAME(FillSolid, D3DFILL_SOLID);
KV_SAME(MaterialSourceMaterial, D3DMCS_MATERIAL);
KV_SAME(MaterialSourceColor1, D3DMCS_COLOR1);
KV_SAME(MaterialSourceColor2, D3DMCS_COLOR2);
KV_SAME(AddressWrap, D3DTADDRESS_WRAP);
KV_SAME(AddressMirror, D3DTADDRESS_MIRROR);
KV_SAME(AddressClamp, D3DTADDRESS_CLAMP);
KV_SAME(FogNone, D3DFOG_NONE);
KV_SAME(FogExp, D3DFOG_EXP);
KV_SAME(FogExp2, D3DFOG_EXP2);
KV_SAME(FogLinear, D3DFOG_LINEAR);
KV_SAME(TopDisable, D3DTOP_DISABLE);
KV_SAME(TopSelectArg1, D3DTOP_SELECTARG1);
KV_SAME(TopSelectArg2, D3DTOP_SELECTARG2);
KV_SAME(TopModulate, D3DTOP_MODULATE);
KV_SAME(TopModulate2x, D3DTOP_MODULATE2X);
KV_SAME(TopModulate4x, D3DTOP_MODULATE4X);
KV_SAME(TopAdd, D3DTOP_ADD);
KV_SAME(TopBlendDiffuseAlpha, D3DTOP_BLENDDIFFUSEALPHA);
KV_SAME(TopBlendTextureAlpha, D3DTOP_BLENDTEXTUREALPHA);
KV_SAME(TopBlendFactorAlpha, D3DTOP_BLENDFACTORALPHA);
KV_SAME(TopBlendCurrentAlpha, D3DTOP_BLENDCURRENTALPHA);
KV_SAME(TaDiffuse, D3DTA_DIFFUSE);
KV_SAME(TaCurrent, D3DTA_CURRENT);
KV_SAME(TaTexture, D3DTA_TEXTURE);
KV_SAME(TaTFactor, D3DTA_TFACTOR);
KV_SAME(TaSpecular, D3DTA_SPECULAR);
KV_SAME(TaTemp, D3DTA_TEMP);
KV_SAME(TaComplement, D3DTA_COMPLEMENT);
KV_SAME(TaAlphaReplicate, D3DTA_ALPHAREPLICATE);
KV_SAME(kTextureTransformDisable, D3DTTFF_DISABLE);
// Vertex-format bits go unchanged into DevSetFVF and DevCreateVertexBuffer.
KV_SAME(FvfXyz, D3DFVF_XYZ);
KV_SAME(FvfXyzRhw, D3DFVF_XYZRHW);
KV_SAME(FvfNormal, D3DFVF_NORMAL);
KV_SAME(FvfDiffuse, D3DFVF_DIFFUSE);
KV_SAME(FvfSpecular, D3DFVF_SPECULAR);
KV_SAME(FvfTex1, D3DFVF_TEX1);
KV_SAME(FvfTex2, D3DFVF_TEX2);
// Capability bits are compared because CopyCaps copies the raw capability words, which callers
// then test with these names.
KV_SAME(kTextureCapsPow2, D3DPTEXTURECAPS_POW2);
KV_SAME(kTextureCapsSquareOnly, D3DPTEXTURECAPS_SQUAREONLY);
KV_SAME(kTextureCapsNonPow2Conditional, D3DPTEXTURECAPS_NONPOW2CONDITIONAL);
KV_SAME(kPrimitiveMiscCapsBlendOp, D3DPMISCCAPS_BLENDOP);
#undef KV_SAME

// Checks that the two records have the same size and that one named field sits at the same offset.
// Each use below picks a late field, so a shift in anything before it shows up as a failed
// assertion.
#define KV_SAME_LAYOUT(ours, theirs, f1, f2)                                  \
    static_assert(sizeof(ours) == sizeof(theirs), #ours " size");             \
    static_assert(offsetof(ours, f1) == offsetof(theirs, f2), #ours " layout")
KV_SAME_LAYOUT(DevRect, RECT, bottom, bottom);
KV_SAME_LAYOUT(DevPoint, POINT, y, y);
// Viewport, matrix, material, light and surface records are passed by reinterpret_cast in the
// wrappers below, so each one must match Direct3D's record byte for byte.
KV_SAME_LAYOUT(DevViewport, D3DVIEWPORT9, maxZ, MaxZ);
KV_SAME_LAYOUT(DevMatrix, D3DMATRIX, m, m);
KV_SAME_LAYOUT(DevMaterial, D3DMATERIAL9, power, Power);
KV_SAME_LAYOUT(DevLight, D3DLIGHT9, phi, Phi);
KV_SAME_LAYOUT(DevLockedRect, D3DLOCKED_RECT, bits, pBits);
KV_SAME_LAYOUT(DevSurfaceDesc, D3DSURFACE_DESC, height, Height);
KV_SAME_LAYOUT(DevVertexElement, D3DVERTEXELEMENT9, usageIndex, UsageIndex);
KV_SAME_LAYOUT(DevDisplayMode, D3DDISPLAYMODE, format, Format);
KV_SAME_LAYOUT(DevDisplayModeEx, D3DDISPLAYMODEEX, scanLineOrdering, ScanLineOrdering);
// The presentation parameters get two checks. The window handle is pointer-sized, so its offset
// and the offsets after it differ between 32-bit and 64-bit builds.
KV_SAME_LAYOUT(DevPresentParameters, D3DPRESENT_PARAMETERS, presentationInterval,
               PresentationInterval);
KV_SAME_LAYOUT(DevPresentParameters, D3DPRESENT_PARAMETERS, deviceWindow, hDeviceWindow);
#undef KV_SAME_LAYOUT

// Signatures of the two factories. The plain one returns the object itself, null on failure; the
// Ex one returns an HRESULT and hands the object out through a pointer.
typedef IDirect3D9*(WINAPI* Direct3DCreate9Function)(UINT);
typedef HRESULT(WINAPI* Direct3DCreate9ExFunction)(UINT, IDirect3D9Ex**);

// The single set of native objects. objectEx aliases object and deviceEx aliases device under one
// reference each, so only object and device are ever released, and both aliases are cleared along
// with them.
struct Direct3D9Layer {
    HMODULE dll;
    Direct3DCreate9Function create9;
    Direct3DCreate9ExFunction create9Ex;
    IDirect3D9* object;
    IDirect3D9Ex* objectEx;  // the same object, when it came from the Ex factory
    IDirect3DDevice9* device;
    IDirect3DDevice9Ex* deviceEx;  // the same device, when it came from CreateDeviceEx
    IDirectDraw7* directDraw;
};
// Zero at start, so every Has... query answers 0 until something is loaded or created.
Direct3D9Layer g_D3D;

// The class and interface of DirectDraw 7, spelled out so no GUID library is linked.
const CLSID kClsidDirectDraw7 = {0x3C305196, 0x50DB, 0x11D3,
                                 {0x9C, 0xFE, 0x00, 0xC0, 0x4F, 0xD9, 0x30, 0xC5}};
// Passed with kClsidDirectDraw7 to CoCreateInstance in CreateDirectDraw7Object.
const IID kIidDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2,
                             {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

// The result when the needed object does not exist, or when a create call finds one already there.
// It is a Direct3D error code, so callers handle it like any failed call.
constexpr HRESULT kNoObject = D3DERR_INVALIDCALL;

// The library's opaque object types are the COM interfaces themselves.
inline IDirect3DSurface9* D(DevSurface* p) { return reinterpret_cast<IDirect3DSurface9*>(p); }
// Each overload reinterprets a library handle as the interface it stands for. The library types
// are never defined, so these casts are the only way in and out.
inline IDirect3DTexture9* D(DevTexture* p) { return reinterpret_cast<IDirect3DTexture9*>(p); }
inline IDirect3DCubeTexture9* D(DevCubeTexture* p) {
    return reinterpret_cast<IDirect3DCubeTexture9*>(p);
}
inline IDirect3DBaseTexture9* D(DevBaseTexture* p) {
    return reinterpret_cast<IDirect3DBaseTexture9*>(p);
}
inline IDirect3DVertexBuffer9* D(DevVertexBuffer* p) {
    return reinterpret_cast<IDirect3DVertexBuffer9*>(p);
}
inline IDirect3DIndexBuffer9* D(DevIndexBuffer* p) {
    return reinterpret_cast<IDirect3DIndexBuffer9*>(p);
}
inline IDirect3DVertexDeclaration9* D(DevVertexDeclaration* p) {
    return reinterpret_cast<IDirect3DVertexDeclaration9*>(p);
}
inline IDirect3DVertexShader9* D(DevVertexShader* p) {
    return reinterpret_cast<IDirect3DVertexShader9*>(p);
}
inline IDirect3DPixelShader9* D(DevPixelShader* p) {
    return reinterpret_cast<IDirect3DPixelShader9*>(p);
}
inline IDirect3DSwapChain9* D(DevSwapChain* p) { return reinterpret_cast<IDirect3DSwapChain9*>(p); }
inline const RECT* D(const DevRect* p) { return reinterpret_cast<const RECT*>(p); }
inline const POINT* D(const DevPoint* p) { return reinterpret_cast<const POINT*>(p); }
inline D3DLOCKED_RECT* D(DevLockedRect* p) { return reinterpret_cast<D3DLOCKED_RECT*>(p); }
// Out-pointers: the interface pointer is written straight into the caller's variable.
template <typename Ours, typename Theirs>
Theirs** Out(Ours** p) {
    // Lets Direct3D write the new interface pointer directly into the caller's handle variable.
    // This works only because the handle types are those same interface pointers.
    return reinterpret_cast<Theirs**>(p);
}

// Copies field by field because DevCaps holds only a subset of D3DCAPS9 and so cannot share its
// layout.
void CopyCaps(const D3DCAPS9& from, DevCaps* to) {
    to->caps = from.Caps;
    to->caps2 = from.Caps2;
    to->caps3 = from.Caps3;
    to->devCaps = from.DevCaps;
    to->primitiveMiscCaps = from.PrimitiveMiscCaps;
    to->rasterCaps = from.RasterCaps;
    to->srcBlendCaps = from.SrcBlendCaps;
    to->destBlendCaps = from.DestBlendCaps;
    to->textureCaps = from.TextureCaps;
    to->textureFilterCaps = from.TextureFilterCaps;
    to->textureAddressCaps = from.TextureAddressCaps;
    to->maxTextureWidth = from.MaxTextureWidth;
    to->maxTextureHeight = from.MaxTextureHeight;
    to->maxTextureAspectRatio = from.MaxTextureAspectRatio;
    to->maxAnisotropy = from.MaxAnisotropy;
    to->maxActiveLights = from.MaxActiveLights;
    to->maxPrimitiveCount = from.MaxPrimitiveCount;
    to->maxVertexIndex = from.MaxVertexIndex;
    to->maxStreams = from.MaxStreams;
    to->vertexShaderVersion = from.VertexShaderVersion;
    to->maxVertexShaderConst = from.MaxVertexShaderConst;
    to->pixelShaderVersion = from.PixelShaderVersion;
    to->numSimultaneousRTs = from.NumSimultaneousRTs;
}

}  // namespace

// Every handle the library receives from here is a COM interface, so Release through IUnknown ends
// any of them. The result is the remaining reference count, or 0 for null.
uint32_t DeviceObjectRelease(void* object) {
    return object != nullptr ? static_cast<IUnknown*>(object)->Release() : 0;
}

// ---------------------------------------------------------------- the library and the objects

int LoadDirect3D9Library() {
    // Loads the DLL once. Either factory may be missing from it, so success only means the DLL
    // loaded; callers check HasDirect3DCreate9Ex and HasDirect3DCreate9 before using one.
    if (g_D3D.dll != nullptr) return 0;
    g_D3D.dll = LoadLibraryA("d3d9.dll");
    if (g_D3D.dll == nullptr) return -1;
    g_D3D.create9 = reinterpret_cast<Direct3DCreate9Function>(
        reinterpret_cast<void*>(GetProcAddress(g_D3D.dll, "Direct3DCreate9")));
    g_D3D.create9Ex = reinterpret_cast<Direct3DCreate9ExFunction>(
        reinterpret_cast<void*>(GetProcAddress(g_D3D.dll, "Direct3DCreate9Ex")));
    return 0;
}

// Returns 1 when it freed the DLL and 0 when none was loaded. The object and device pointers are
// left as they are, so they are to be released before this, while their code is still loaded.
int FreeDirect3D9Library() {
    if (g_D3D.dll == nullptr) return 0;
    FreeLibrary(g_D3D.dll);
    g_D3D.dll = nullptr;
    g_D3D.create9 = nullptr;
    g_D3D.create9Ex = nullptr;
    return 1;
}

int IsDirect3D9LibraryLoaded() { return g_D3D.dll != nullptr ? 1 : 0; }
int HasDirect3DCreate9Ex() { return g_D3D.create9Ex != nullptr ? 1 : 0; }
int HasDirect3DCreate9() { return g_D3D.create9 != nullptr ? 1 : 0; }

// Refuses when the Ex factory is missing or an object already exists. A success code that still
// yields no object is turned into kNoObject; on success object and objectEx hold the same pointer.
DevResult CallDirect3DCreate9Ex(uint32_t sdkVersion) {
    if (g_D3D.create9Ex == nullptr || g_D3D.object != nullptr) return kNoObject;
    IDirect3D9Ex* ex = nullptr;
    HRESULT hr = g_D3D.create9Ex(sdkVersion, &ex);
    if (FAILED(hr) || ex == nullptr) return FAILED(hr) ? hr : kNoObject;
    g_D3D.objectEx = ex;
    g_D3D.object = ex;
    return hr;
}

// The plain factory gives no HRESULT, so failure comes back as -1, which is not a Direct3D code,
// and success as 0.
DevResult CallDirect3DCreate9(uint32_t sdkVersion) {
    if (g_D3D.create9 == nullptr || g_D3D.object != nullptr) return kNoObject;
    g_D3D.object = g_D3D.create9(sdkVersion);
    return g_D3D.object != nullptr ? 0 : -1;
}

int HasDirect3DObject() { return g_D3D.object != nullptr ? 1 : 0; }
int HasDirect3DObjectEx() { return g_D3D.objectEx != nullptr ? 1 : 0; }

// One Release is enough because objectEx, when set, is the same object and holds no reference of
// its own.
void ReleaseDirect3DObject() {
    if (g_D3D.object != nullptr) g_D3D.object->Release();
    g_D3D.object = nullptr;
    g_D3D.objectEx = nullptr;
}

int HasDirect3DDevice() { return g_D3D.device != nullptr ? 1 : 0; }
int HasDirect3DDeviceEx() { return g_D3D.deviceEx != nullptr ? 1 : 0; }
// The raw device pointer, without an added reference; it stops being valid at
// ReleaseDirect3DDevice.
void* DeviceNativeInterface() { return g_D3D.device; }

// Returns 1 when a device was released and 0 when there was none.
int ReleaseDirect3DDevice() {
    if (g_D3D.device == nullptr) return 0;
    g_D3D.device->Release();
    g_D3D.device = nullptr;
    g_D3D.deviceEx = nullptr;
    return 1;
}

// Creates the object through COM, so COM must already be started on the calling thread. An object
// made this way still needs DDrawInitialize before other calls. Returns 0 when one exists already,
// and E_NOINTERFACE when CoCreateInstance is not bound.
DevResult CreateDirectDraw7Object() {
    if (g_D3D.directDraw != nullptr) return 0;
    if (g_System.CoCreateInstance == nullptr) return E_NOINTERFACE;
    void* object = nullptr;
    HRESULT hr = g_System.CoCreateInstance(kClsidDirectDraw7, nullptr, CLSCTX_ALL, kIidDirectDraw7,
                                           &object);
    if (FAILED(hr) || object == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    g_D3D.directDraw = static_cast<IDirectDraw7*>(object);
    return hr;
}

int HasDirectDraw7Object() { return g_D3D.directDraw != nullptr ? 1 : 0; }

void ReleaseDirectDraw7Object() {
    if (g_D3D.directDraw != nullptr) g_D3D.directDraw->Release();
    g_D3D.directDraw = nullptr;
}

// ---------------------------------------------------------------- IDirect3D9(Ex)

#define KV_OBJECT_CALL(call) \
    return g_D3D.object != nullptr ? g_D3D.object->call : kNoObject

// Only the driver and description strings are copied, and only on success. The last byte of each
// is forced to '\0', so the copies always end within their arrays even if Direct3D filled them to
// the brim.
DevResult D3DGetAdapterIdentifier(uint32_t adapter, uint32_t flags, DevAdapterIdentifier* out) {
    if (g_D3D.object == nullptr) return kNoObject;
    D3DADAPTER_IDENTIFIER9 id;
    memset(&id, 0, sizeof(id));
    const HRESULT hr = g_D3D.object->GetAdapterIdentifier(adapter, flags, &id);
    if (SUCCEEDED(hr)) {
        static_assert(sizeof(out->driver) == sizeof(id.Driver), "driver");
        static_assert(sizeof(out->description) == sizeof(id.Description), "description");
        memcpy(out->driver, id.Driver, sizeof(out->driver));
        memcpy(out->description, id.Description, sizeof(out->description));
        out->driver[sizeof(out->driver) - 1] = '\0';
        out->description[sizeof(out->description) - 1] = '\0';
    }
    return hr;
}
DevResult D3DGetAdapterDisplayMode(uint32_t adapter, DevDisplayMode* out) {
    KV_OBJECT_CALL(GetAdapterDisplayMode(adapter, reinterpret_cast<D3DDISPLAYMODE*>(out)));
}
// Returns 0 without an object, which looks the same as an adapter that has no modes in that
// format.
uint32_t D3DGetAdapterModeCount(uint32_t adapter, int format) {
    return g_D3D.object != nullptr
               ? g_D3D.object->GetAdapterModeCount(adapter, static_cast<D3DFORMAT>(format))
               : 0;
}
DevResult D3DCheckDeviceFormat(uint32_t adapter, int deviceType, int adapterFormat, uint32_t usage,
                               int resourceType, int checkFormat) {
    KV_OBJECT_CALL(CheckDeviceFormat(adapter, static_cast<D3DDEVTYPE>(deviceType),
                                     static_cast<D3DFORMAT>(adapterFormat), usage,
                                     static_cast<D3DRESOURCETYPE>(resourceType),
                                     static_cast<D3DFORMAT>(checkFormat)));
}
DevResult D3DCheckDepthStencilMatch(uint32_t adapter, int deviceType, int adapterFormat,
                                    int renderTargetFormat, int depthFormat) {
    KV_OBJECT_CALL(CheckDepthStencilMatch(adapter, static_cast<D3DDEVTYPE>(deviceType),
                                          static_cast<D3DFORMAT>(adapterFormat),
                                          static_cast<D3DFORMAT>(renderTargetFormat),
                                          static_cast<D3DFORMAT>(depthFormat)));
}
// Queries into a zeroed local copy and writes *out only on success; on failure the caller's record
// is left untouched.
DevResult D3DGetDeviceCaps(uint32_t adapter, int deviceType, DevCaps* out) {
    if (g_D3D.object == nullptr) return kNoObject;
    D3DCAPS9 caps;
    memset(&caps, 0, sizeof(caps));
    const HRESULT hr = g_D3D.object->GetDeviceCaps(adapter, static_cast<D3DDEVTYPE>(deviceType), &caps);
    if (SUCCEEDED(hr)) CopyCaps(caps, out);
    return hr;
}

#undef KV_OBJECT_CALL

// Refuses a second device. On failure g_D3D.device stays null. Direct3D may write back into
// *parameters, for example the back-buffer values it chose.
DevResult D3DCreateDevice(uint32_t adapter, int deviceType, void* window, uint32_t behaviour,
                          DevPresentParameters* parameters) {
    if (g_D3D.object == nullptr || g_D3D.device != nullptr) return kNoObject;
    IDirect3DDevice9* device = nullptr;
    HRESULT hr = g_D3D.object->CreateDevice(adapter, static_cast<D3DDEVTYPE>(deviceType),
                                            static_cast<HWND>(window), behaviour,
                                            reinterpret_cast<D3DPRESENT_PARAMETERS*>(parameters),
                                            &device);
    if (SUCCEEDED(hr)) g_D3D.device = device;
    return hr;
}

// Needs the Ex object; a device created through CallDirect3DCreate9 cannot take this path.
// fullScreenMode is null for a windowed device. On success device and deviceEx both point at the
// new device.
DevResult D3DCreateDeviceEx(uint32_t adapter, int deviceType, void* window, uint32_t behaviour,
                            DevPresentParameters* parameters, DevDisplayModeEx* fullScreenMode) {
    if (g_D3D.objectEx == nullptr || g_D3D.device != nullptr) return kNoObject;
    IDirect3DDevice9Ex* device = nullptr;
    HRESULT hr = g_D3D.objectEx->CreateDeviceEx(
        adapter, static_cast<D3DDEVTYPE>(deviceType), static_cast<HWND>(window), behaviour,
        reinterpret_cast<D3DPRESENT_PARAMETERS*>(parameters),
        reinterpret_cast<D3DDISPLAYMODEEX*>(fullScreenMode), &device);
    if (SUCCEEDED(hr)) {
        g_D3D.deviceEx = device;
        g_D3D.device = device;
    }
    return hr;
}

// ---------------------------------------------------------------- IDirect3DDevice9(Ex)

#define KV_DEVICE_CALL(call) \
    return g_D3D.device != nullptr ? g_D3D.device->call : kNoObject

// Returns DevErrDeviceLost while the device cannot be used, and DevErrDeviceNotReset when it is
// waiting for a reset.
DevResult DevTestCooperativeLevel() { KV_DEVICE_CALL(TestCooperativeLevel()); }
DevResult DevGetDeviceCaps(DevCaps* out) {
    if (g_D3D.device == nullptr) return kNoObject;
    D3DCAPS9 caps;
    memset(&caps, 0, sizeof(caps));
    const HRESULT hr = g_D3D.device->GetDeviceCaps(&caps);
    if (SUCCEEDED(hr)) CopyCaps(caps, out);
    return hr;
}
// Mono back buffer only. Direct3D adds a reference to the surface it returns, so the caller
// releases it through DeviceObjectRelease, as with every Get... call here that hands out an
// interface.
DevResult DevGetBackBuffer(uint32_t swapChain, uint32_t index, DevSurface** out) {
    KV_DEVICE_CALL(GetBackBuffer(swapChain, index, D3DBACKBUFFER_TYPE_MONO,
                                 Out<DevSurface, IDirect3DSurface9>(out)));
}
DevResult DevGetSwapChain(uint32_t index, DevSwapChain** out) {
    KV_DEVICE_CALL(GetSwapChain(index, Out<DevSwapChain, IDirect3DSwapChain9>(out)));
}
DevResult DevSetDialogBoxMode(int enable) { KV_DEVICE_CALL(SetDialogBoxMode(enable ? TRUE : FALSE)); }
// Works only on a device made by D3DCreateDeviceEx; a plain device gets kNoObject even though it
// exists.
DevResult DevSetMaximumFrameLatency(uint32_t latency) {
    return g_D3D.deviceEx != nullptr ? g_D3D.deviceEx->SetMaximumFrameLatency(latency) : kNoObject;
}
// The rectangles are reinterpreted as D3DRECT, which holds the same four LONGs as the RECT that
// DevRect is checked against.
DevResult DevClear(uint32_t count, const DevRect* rects, uint32_t flags, uint32_t colour, float z,
                   uint32_t stencil) {
    KV_DEVICE_CALL(Clear(count, reinterpret_cast<const D3DRECT*>(rects), flags, colour, z, stencil));
}
// No dirty region is passed; a null source, destination or window leaves the choice to Direct3D.
DevResult DevPresent(const DevRect* source, const DevRect* destination, void* window) {
    KV_DEVICE_CALL(Present(D(source), D(destination), static_cast<HWND>(window), nullptr));
}

// Each create wrapper passes null for the shared-handle argument. A created object holds one
// reference that the caller owns.
DevResult DevCreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           int format, int pool, DevTexture** out) {
    KV_DEVICE_CALL(CreateTexture(width, height, levels, usage, static_cast<D3DFORMAT>(format),
                                 static_cast<D3DPOOL>(pool),
                                 Out<DevTexture, IDirect3DTexture9>(out), nullptr));
}
DevResult DevCreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, int format, int pool,
                               DevCubeTexture** out) {
    KV_DEVICE_CALL(CreateCubeTexture(edge, levels, usage, static_cast<D3DFORMAT>(format),
                                     static_cast<D3DPOOL>(pool),
                                     Out<DevCubeTexture, IDirect3DCubeTexture9>(out), nullptr));
}
DevResult DevCreateRenderTarget(uint32_t width, uint32_t height, int format, int multiSample,
                                uint32_t quality, int lockable, DevSurface** out) {
    KV_DEVICE_CALL(CreateRenderTarget(width, height, static_cast<D3DFORMAT>(format),
                                      static_cast<D3DMULTISAMPLE_TYPE>(multiSample), quality,
                                      lockable ? TRUE : FALSE,
                                      Out<DevSurface, IDirect3DSurface9>(out), nullptr));
}
DevResult DevCreateDepthStencilSurface(uint32_t width, uint32_t height, int format,
                                       int multiSample, uint32_t quality, int discard,
                                       DevSurface** out) {
    KV_DEVICE_CALL(CreateDepthStencilSurface(width, height, static_cast<D3DFORMAT>(format),
                                             static_cast<D3DMULTISAMPLE_TYPE>(multiSample),
                                             quality, discard ? TRUE : FALSE,
                                             Out<DevSurface, IDirect3DSurface9>(out), nullptr));
}
DevResult DevCreateOffscreenPlainSurface(uint32_t width, uint32_t height, int format, int pool,
                                         DevSurface** out) {
    KV_DEVICE_CALL(CreateOffscreenPlainSurface(width, height, static_cast<D3DFORMAT>(format),
                                               static_cast<D3DPOOL>(pool),
                                               Out<DevSurface, IDirect3DSurface9>(out), nullptr));
}
DevResult DevCreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, int pool,
                                DevVertexBuffer** out) {
    KV_DEVICE_CALL(CreateVertexBuffer(length, usage, fvf, static_cast<D3DPOOL>(pool),
                                      Out<DevVertexBuffer, IDirect3DVertexBuffer9>(out), nullptr));
}
DevResult DevCreateIndexBuffer(uint32_t length, uint32_t usage, int format, int pool,
                               DevIndexBuffer** out) {
    KV_DEVICE_CALL(CreateIndexBuffer(length, usage, static_cast<D3DFORMAT>(format),
                                     static_cast<D3DPOOL>(pool),
                                     Out<DevIndexBuffer, IDirect3DIndexBuffer9>(out), nullptr));
}
DevResult DevCreateVertexDeclaration(const DevVertexElement* elements,
                                     DevVertexDeclaration** out) {
    KV_DEVICE_CALL(CreateVertexDeclaration(reinterpret_cast<const D3DVERTEXELEMENT9*>(elements),
                                           Out<DevVertexDeclaration, IDirect3DVertexDeclaration9>(out)));
}
DevResult DevCreateVertexShader(const uint32_t* code, DevVertexShader** out) {
    KV_DEVICE_CALL(CreateVertexShader(reinterpret_cast<const DWORD*>(code),
                                      Out<DevVertexShader, IDirect3DVertexShader9>(out)));
}
DevResult DevCreatePixelShader(const uint32_t* code, DevPixelShader** out) {
    KV_DEVICE_CALL(CreatePixelShader(reinterpret_cast<const DWORD*>(code),
                                     Out<DevPixelShader, IDirect3DPixelShader9>(out)));
}

// Copies the copy-type operations straight through; Direct3D itself checks the pool and format
// each one needs.
DevResult DevUpdateSurface(DevSurface* source, const DevRect* sourceRect, DevSurface* destination,
                           const DevPoint* destinationPoint) {
    KV_DEVICE_CALL(UpdateSurface(D(source), D(sourceRect), D(destination), D(destinationPoint)));
}
DevResult DevUpdateTexture(DevBaseTexture* source, DevBaseTexture* destination) {
    KV_DEVICE_CALL(UpdateTexture(D(source), D(destination)));
}
DevResult DevGetRenderTargetData(DevSurface* renderTarget, DevSurface* destination) {
    KV_DEVICE_CALL(GetRenderTargetData(D(renderTarget), D(destination)));
}
DevResult DevStretchRect(DevSurface* source, const DevRect* sourceRect, DevSurface* destination,
                         const DevRect* destinationRect, int filter) {
    KV_DEVICE_CALL(StretchRect(D(source), D(sourceRect), D(destination), D(destinationRect),
                               static_cast<D3DTEXTUREFILTERTYPE>(filter)));
}
DevResult DevColorFill(DevSurface* surface, const DevRect* rect, uint32_t colour) {
    KV_DEVICE_CALL(ColorFill(D(surface), D(rect), colour));
}

DevResult DevSetRenderTarget(uint32_t index, DevSurface* surface) {
    KV_DEVICE_CALL(SetRenderTarget(index, D(surface)));
}
DevResult DevSetDepthStencilSurface(DevSurface* surface) {
    KV_DEVICE_CALL(SetDepthStencilSurface(D(surface)));
}
// The returned surface carries an added reference that the caller has to release.
DevResult DevGetDepthStencilSurface(DevSurface** out) {
    KV_DEVICE_CALL(GetDepthStencilSurface(Out<DevSurface, IDirect3DSurface9>(out)));
}
DevResult DevSetViewport(const DevViewport* viewport) {
    KV_DEVICE_CALL(SetViewport(reinterpret_cast<const D3DVIEWPORT9*>(viewport)));
}
DevResult DevSetScissorRect(const DevRect* rect) { KV_DEVICE_CALL(SetScissorRect(D(rect))); }
DevResult DevSetTransform(int state, const DevMatrix* matrix) {
    KV_DEVICE_CALL(SetTransform(static_cast<D3DTRANSFORMSTATETYPE>(state),
                                reinterpret_cast<const D3DMATRIX*>(matrix)));
}
DevResult DevSetMaterial(const DevMaterial* material) {
    KV_DEVICE_CALL(SetMaterial(reinterpret_cast<const D3DMATERIAL9*>(material)));
}
DevResult DevGetMaterial(DevMaterial* out) {
    KV_DEVICE_CALL(GetMaterial(reinterpret_cast<D3DMATERIAL9*>(out)));
}
DevResult DevSetLight(uint32_t index, const DevLight* light) {
    KV_DEVICE_CALL(SetLight(index, reinterpret_cast<const D3DLIGHT9*>(light)));
}
DevResult DevLightEnable(uint32_t index, int enable) {
    KV_DEVICE_CALL(LightEnable(index, enable ? TRUE : FALSE));
}
DevResult DevSetRenderState(int state, uint32_t value) {
    KV_DEVICE_CALL(SetRenderState(static_cast<D3DRENDERSTATETYPE>(state), value));
}
DevResult DevSetTexture(uint32_t stage, DevBaseTexture* texture) {
    KV_DEVICE_CALL(SetTexture(stage, D(texture)));
}
DevResult DevSetTextureStageState(uint32_t stage, int type, uint32_t value) {
    KV_DEVICE_CALL(SetTextureStageState(stage, static_cast<D3DTEXTURESTAGESTATETYPE>(type), value));
}
DevResult DevSetSamplerState(uint32_t sampler, int type, uint32_t value) {
    KV_DEVICE_CALL(SetSamplerState(sampler, static_cast<D3DSAMPLERSTATETYPE>(type), value));
}
DevResult DevSetFVF(uint32_t fvf) { KV_DEVICE_CALL(SetFVF(fvf)); }
DevResult DevSetVertexDeclaration(DevVertexDeclaration* declaration) {
    KV_DEVICE_CALL(SetVertexDeclaration(D(declaration)));
}
DevResult DevSetVertexShader(DevVertexShader* shader) { KV_DEVICE_CALL(SetVertexShader(D(shader))); }
DevResult DevSetPixelShader(DevPixelShader* shader) { KV_DEVICE_CALL(SetPixelShader(D(shader))); }
DevResult DevSetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count) {
    KV_DEVICE_CALL(SetVertexShaderConstantF(start, data, count));
}
DevResult DevSetVertexShaderConstantI(uint32_t start, const int* data, uint32_t count) {
    KV_DEVICE_CALL(SetVertexShaderConstantI(start, data, count));
}
// Boolean constants are passed as int arrays, so BOOL must have int's size for the cast to read
// the right elements. The pixel-shader variant below relies on the same check.
DevResult DevSetVertexShaderConstantB(uint32_t start, const int* data, uint32_t count) {
    static_assert(sizeof(BOOL) == sizeof(int), "BOOL is an int");
    KV_DEVICE_CALL(SetVertexShaderConstantB(start, reinterpret_cast<const BOOL*>(data), count));
}
DevResult DevSetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count) {
    KV_DEVICE_CALL(SetPixelShaderConstantF(start, data, count));
}
DevResult DevSetPixelShaderConstantI(uint32_t start, const int* data, uint32_t count) {
    KV_DEVICE_CALL(SetPixelShaderConstantI(start, data, count));
}
DevResult DevSetPixelShaderConstantB(uint32_t start, const int* data, uint32_t count) {
    KV_DEVICE_CALL(SetPixelShaderConstantB(start, reinterpret_cast<const BOOL*>(data), count));
}
DevResult DevSetStreamSource(uint32_t stream, DevVertexBuffer* buffer, uint32_t offset,
                             uint32_t stride) {
    KV_DEVICE_CALL(SetStreamSource(stream, D(buffer), offset, stride));
}
DevResult DevSetIndices(DevIndexBuffer* buffer) { KV_DEVICE_CALL(SetIndices(D(buffer))); }

DevResult DevBeginScene() { KV_DEVICE_CALL(BeginScene()); }
DevResult DevEndScene() { KV_DEVICE_CALL(EndScene()); }
// The UP draws read vertices from the caller's memory during the call, so no vertex buffer is
// needed; stride is the byte size of one vertex.
DevResult DevDrawPrimitiveUP(int type, uint32_t primitiveCount, const void* vertices,
                             uint32_t stride) {
    KV_DEVICE_CALL(DrawPrimitiveUP(static_cast<D3DPRIMITIVETYPE>(type), primitiveCount, vertices,
                                   stride));
}
DevResult DevDrawIndexedPrimitiveUP(int type, uint32_t minIndex, uint32_t vertexCount,
                                    uint32_t primitiveCount, const void* indices, int indexFormat,
                                    const void* vertices, uint32_t stride) {
    KV_DEVICE_CALL(DrawIndexedPrimitiveUP(static_cast<D3DPRIMITIVETYPE>(type), minIndex,
                                          vertexCount, primitiveCount, indices,
                                          static_cast<D3DFORMAT>(indexFormat), vertices, stride));
}
DevResult DevDrawIndexedPrimitive(int type, int baseVertex, uint32_t minIndex,
                                  uint32_t vertexCount, uint32_t startIndex,
                                  uint32_t primitiveCount) {
    KV_DEVICE_CALL(DrawIndexedPrimitive(static_cast<D3DPRIMITIVETYPE>(type), baseVertex, minIndex,
                                        vertexCount, startIndex, primitiveCount));
}

#undef KV_DEVICE_CALL

// ---------------------------------------------------------------- resources

#define KV_RESOURCE_CALL(resource, call) \
    return (resource) != nullptr ? D(resource)->call : kNoObject

// Checks only that the resource handle is non-null, not that the device still exists; a stale
// handle reaches Direct3D as it is.
DevResult SwapChainPresent(DevSwapChain* chain, const DevRect* source, const DevRect* destination,
                           void* window, uint32_t flags) {
    // Unlike DevPresent, this takes present flags, which go to the swap chain unchanged.
    KV_RESOURCE_CALL(chain, Present(D(source), D(destination), static_cast<HWND>(window), nullptr,
                                    flags));
}
DevResult TextureGetSurfaceLevel(DevTexture* texture, uint32_t level, DevSurface** out) {
    KV_RESOURCE_CALL(texture, GetSurfaceLevel(level, Out<DevSurface, IDirect3DSurface9>(out)));
}
// Each lock must be matched by the unlock for the same level (and face, for cube textures) before
// the resource is used by the device.
DevResult TextureLockRect(DevTexture* texture, uint32_t level, DevLockedRect* out,
                          const DevRect* rect, uint32_t flags) {
    KV_RESOURCE_CALL(texture, LockRect(level, D(out), D(rect), flags));
}
DevResult TextureUnlockRect(DevTexture* texture, uint32_t level) {
    KV_RESOURCE_CALL(texture, UnlockRect(level));
}
DevResult CubeTextureGetCubeMapSurface(DevCubeTexture* texture, int face, uint32_t level,
                                       DevSurface** out) {
    KV_RESOURCE_CALL(texture, GetCubeMapSurface(static_cast<D3DCUBEMAP_FACES>(face), level,
                                                Out<DevSurface, IDirect3DSurface9>(out)));
}
DevResult CubeTextureLockRect(DevCubeTexture* texture, int face, uint32_t level,
                              DevLockedRect* out, const DevRect* rect, uint32_t flags) {
    KV_RESOURCE_CALL(texture, LockRect(static_cast<D3DCUBEMAP_FACES>(face), level, D(out), D(rect),
                                       flags));
}
DevResult CubeTextureUnlockRect(DevCubeTexture* texture, int face, uint32_t level) {
    KV_RESOURCE_CALL(texture, UnlockRect(static_cast<D3DCUBEMAP_FACES>(face), level));
}
DevResult SurfaceGetDesc(DevSurface* surface, DevSurfaceDesc* out) {
    KV_RESOURCE_CALL(surface, GetDesc(reinterpret_cast<D3DSURFACE_DESC*>(out)));
}
DevResult SurfaceLockRect(DevSurface* surface, DevLockedRect* out, const DevRect* rect,
                          uint32_t flags) {
    KV_RESOURCE_CALL(surface, LockRect(D(out), D(rect), flags));
}
DevResult SurfaceUnlockRect(DevSurface* surface) { KV_RESOURCE_CALL(surface, UnlockRect()); }
// offset and size are in bytes. The pointer written to *out is valid only until
// VertexBufferUnlock.
DevResult VertexBufferLock(DevVertexBuffer* buffer, uint32_t offset, uint32_t size, void** out,
                           uint32_t flags) {
    KV_RESOURCE_CALL(buffer, Lock(offset, size, out, flags));
}
DevResult VertexBufferUnlock(DevVertexBuffer* buffer) { KV_RESOURCE_CALL(buffer, Unlock()); }
DevResult IndexBufferLock(DevIndexBuffer* buffer, uint32_t offset, uint32_t size, void** out,
                          uint32_t flags) {
    KV_RESOURCE_CALL(buffer, Lock(offset, size, out, flags));
}
DevResult IndexBufferUnlock(DevIndexBuffer* buffer) { KV_RESOURCE_CALL(buffer, Unlock()); }

#undef KV_RESOURCE_CALL

// ---------------------------------------------------------------- IDirectDraw7

DevResult DDrawInitialize() {
    // A null GUID initialises the object for the active display driver.
    return g_D3D.directDraw != nullptr ? g_D3D.directDraw->Initialize(nullptr) : kNoObject;
}
// No window is given, so the normal level is set for the whole process and not for one window.
DevResult DDrawSetCooperativeLevelNormal() {
    return g_D3D.directDraw != nullptr ? g_D3D.directDraw->SetCooperativeLevel(nullptr, DDSCL_NORMAL)
                                       : kNoObject;
}
// Blocks until a vertical blank begins, so it can pace a caller to the display's refresh.
DevResult DDrawWaitForVerticalBlank() {
    return g_D3D.directDraw != nullptr
               ? g_D3D.directDraw->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr)
               : kNoObject;
}

}  // namespace Kelvra
