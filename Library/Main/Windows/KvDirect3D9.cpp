// KvDirect3D9.cpp — the thin Direct3D 9 / DirectDraw 7 layer.
//
// Holds d3d9.dll, its two factories, the single Direct3D object, the single device and the
// single DirectDraw object.  Every wrapper forwards and returns the HRESULT; nothing here logs.

#include "KvSystemBinding.h"

#include "KvDirect3D9.h"

namespace Kelvra {

namespace {

typedef IDirect3D9*(WINAPI* Direct3DCreate9Function)(UINT);
typedef HRESULT(WINAPI* Direct3DCreate9ExFunction)(UINT, IDirect3D9Ex**);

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
Direct3D9Layer g_D3D;

// The class and interface of DirectDraw 7, spelled out so no GUID library is linked.
const CLSID kClsidDirectDraw7 = {0x3C305196, 0x50DB, 0x11D3,
                                 {0x9C, 0xFE, 0x00, 0xC0, 0x4F, 0xD9, 0x30, 0xC5}};
const IID kIidDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2,
                             {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

constexpr HRESULT kNoObject = D3DERR_INVALIDCALL;

}  // namespace

// ---------------------------------------------------------------- the library and the objects

int LoadDirect3D9Library() {
    if (g_D3D.dll != nullptr) return 0;
    g_D3D.dll = LoadLibraryA("d3d9.dll");
    if (g_D3D.dll == nullptr) return -1;
    g_D3D.create9 = reinterpret_cast<Direct3DCreate9Function>(
        reinterpret_cast<void*>(GetProcAddress(g_D3D.dll, "Direct3DCreate9")));
    g_D3D.create9Ex = reinterpret_cast<Direct3DCreate9ExFunction>(
        reinterpret_cast<void*>(GetProcAddress(g_D3D.dll, "Direct3DCreate9Ex")));
    return 0;
}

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

HRESULT CallDirect3DCreate9Ex(UINT sdkVersion) {
    if (g_D3D.create9Ex == nullptr || g_D3D.object != nullptr) return kNoObject;
    IDirect3D9Ex* ex = nullptr;
    HRESULT hr = g_D3D.create9Ex(sdkVersion, &ex);
    if (FAILED(hr) || ex == nullptr) return FAILED(hr) ? hr : kNoObject;
    g_D3D.objectEx = ex;
    g_D3D.object = ex;
    return hr;
}

HRESULT CallDirect3DCreate9(UINT sdkVersion) {
    if (g_D3D.create9 == nullptr || g_D3D.object != nullptr) return kNoObject;
    g_D3D.object = g_D3D.create9(sdkVersion);
    return g_D3D.object != nullptr ? 0 : -1;
}

IDirect3D9* Direct3DObject() { return g_D3D.object; }
IDirect3D9Ex* Direct3DObjectEx() { return g_D3D.objectEx; }

void ReleaseDirect3DObject() {
    ReleaseAndClear(g_D3D.object);
    g_D3D.objectEx = nullptr;
}

IDirect3DDevice9* Direct3DDevice() { return g_D3D.device; }
IDirect3DDevice9Ex* Direct3DDeviceEx() { return g_D3D.deviceEx; }

int ReleaseDirect3DDevice() {
    if (g_D3D.device == nullptr) return 0;
    ReleaseAndClear(g_D3D.device);
    g_D3D.deviceEx = nullptr;
    return 1;
}

HRESULT CreateDirectDraw7Object() {
    if (g_D3D.directDraw != nullptr) return 0;
    if (g_System.CoCreateInstance == nullptr) return E_NOINTERFACE;
    void* object = nullptr;
    HRESULT hr = g_System.CoCreateInstance(kClsidDirectDraw7, nullptr, CLSCTX_ALL, kIidDirectDraw7,
                                           &object);
    if (FAILED(hr) || object == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    g_D3D.directDraw = static_cast<IDirectDraw7*>(object);
    return hr;
}

IDirectDraw7* DirectDraw7Object() { return g_D3D.directDraw; }
void ReleaseDirectDraw7Object() { ReleaseAndClear(g_D3D.directDraw); }

ULONG ReleaseComObject(IUnknown* object) { return object != nullptr ? object->Release() : 0; }

// ---------------------------------------------------------------- IDirect3D9(Ex)

#define KV_OBJECT_CALL(call) \
    return g_D3D.object != nullptr ? g_D3D.object->call : kNoObject

HRESULT D3DGetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* out) {
    KV_OBJECT_CALL(GetAdapterIdentifier(adapter, flags, out));
}
HRESULT D3DGetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out) {
    KV_OBJECT_CALL(GetAdapterDisplayMode(adapter, out));
}
UINT D3DGetAdapterModeCount(UINT adapter, D3DFORMAT format) {
    return g_D3D.object != nullptr ? g_D3D.object->GetAdapterModeCount(adapter, format) : 0;
}
HRESULT D3DCheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                             D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat) {
    KV_OBJECT_CALL(CheckDeviceFormat(adapter, type, adapterFormat, usage, resourceType, checkFormat));
}
HRESULT D3DCheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                  D3DFORMAT renderTargetFormat, D3DFORMAT depthFormat) {
    KV_OBJECT_CALL(
        CheckDepthStencilMatch(adapter, type, adapterFormat, renderTargetFormat, depthFormat));
}
HRESULT D3DGetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* out) {
    KV_OBJECT_CALL(GetDeviceCaps(adapter, type, out));
}

#undef KV_OBJECT_CALL

HRESULT D3DCreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviour,
                        D3DPRESENT_PARAMETERS* parameters) {
    if (g_D3D.object == nullptr || g_D3D.device != nullptr) return kNoObject;
    IDirect3DDevice9* device = nullptr;
    HRESULT hr = g_D3D.object->CreateDevice(adapter, type, focusWindow, behaviour, parameters,
                                            &device);
    if (SUCCEEDED(hr)) g_D3D.device = device;
    return hr;
}

HRESULT D3DCreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviour,
                          D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullScreenMode) {
    if (g_D3D.objectEx == nullptr || g_D3D.device != nullptr) return kNoObject;
    IDirect3DDevice9Ex* device = nullptr;
    HRESULT hr = g_D3D.objectEx->CreateDeviceEx(adapter, type, focusWindow, behaviour, parameters,
                                                fullScreenMode, &device);
    if (SUCCEEDED(hr)) {
        g_D3D.deviceEx = device;
        g_D3D.device = device;
    }
    return hr;
}

// ---------------------------------------------------------------- IDirect3DDevice9(Ex)

#define KV_DEVICE_CALL(call) \
    return g_D3D.device != nullptr ? g_D3D.device->call : kNoObject

HRESULT DevTestCooperativeLevel() { KV_DEVICE_CALL(TestCooperativeLevel()); }
HRESULT DevGetDeviceCaps(D3DCAPS9* out) { KV_DEVICE_CALL(GetDeviceCaps(out)); }
HRESULT DevGetBackBuffer(UINT swapChain, UINT index, IDirect3DSurface9** out) {
    KV_DEVICE_CALL(GetBackBuffer(swapChain, index, D3DBACKBUFFER_TYPE_MONO, out));
}
HRESULT DevGetSwapChain(UINT index, IDirect3DSwapChain9** out) {
    KV_DEVICE_CALL(GetSwapChain(index, out));
}
HRESULT DevSetDialogBoxMode(BOOL enable) { KV_DEVICE_CALL(SetDialogBoxMode(enable)); }
HRESULT DevSetMaximumFrameLatency(UINT latency) {
    return g_D3D.deviceEx != nullptr ? g_D3D.deviceEx->SetMaximumFrameLatency(latency) : kNoObject;
}
HRESULT DevClear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR colour, float z,
                 DWORD stencil) {
    KV_DEVICE_CALL(Clear(count, rects, flags, colour, z, stencil));
}
HRESULT DevPresent(const RECT* source, const RECT* destination, HWND window,
                   const RGNDATA* dirty) {
    KV_DEVICE_CALL(Present(source, destination, window, dirty));
}

HRESULT DevCreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                         D3DPOOL pool, IDirect3DTexture9** out) {
    KV_DEVICE_CALL(CreateTexture(width, height, levels, usage, format, pool, out, nullptr));
}
HRESULT DevCreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                             IDirect3DCubeTexture9** out) {
    KV_DEVICE_CALL(CreateCubeTexture(edge, levels, usage, format, pool, out, nullptr));
}
HRESULT DevCreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                              D3DMULTISAMPLE_TYPE multiSample, DWORD quality, BOOL lockable,
                              IDirect3DSurface9** out) {
    KV_DEVICE_CALL(
        CreateRenderTarget(width, height, format, multiSample, quality, lockable, out, nullptr));
}
HRESULT DevCreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                     D3DMULTISAMPLE_TYPE multiSample, DWORD quality, BOOL discard,
                                     IDirect3DSurface9** out) {
    KV_DEVICE_CALL(CreateDepthStencilSurface(width, height, format, multiSample, quality, discard,
                                             out, nullptr));
}
HRESULT DevCreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                       IDirect3DSurface9** out) {
    KV_DEVICE_CALL(CreateOffscreenPlainSurface(width, height, format, pool, out, nullptr));
}
HRESULT DevCreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                              IDirect3DVertexBuffer9** out) {
    KV_DEVICE_CALL(CreateVertexBuffer(length, usage, fvf, pool, out, nullptr));
}
HRESULT DevCreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                             IDirect3DIndexBuffer9** out) {
    KV_DEVICE_CALL(CreateIndexBuffer(length, usage, format, pool, out, nullptr));
}
HRESULT DevCreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                   IDirect3DVertexDeclaration9** out) {
    KV_DEVICE_CALL(CreateVertexDeclaration(elements, out));
}
HRESULT DevCreateVertexShader(const DWORD* code, IDirect3DVertexShader9** out) {
    KV_DEVICE_CALL(CreateVertexShader(code, out));
}
HRESULT DevCreatePixelShader(const DWORD* code, IDirect3DPixelShader9** out) {
    KV_DEVICE_CALL(CreatePixelShader(code, out));
}

HRESULT DevUpdateSurface(IDirect3DSurface9* source, const RECT* sourceRect,
                         IDirect3DSurface9* destination, const POINT* destinationPoint) {
    KV_DEVICE_CALL(UpdateSurface(source, sourceRect, destination, destinationPoint));
}
HRESULT DevUpdateTexture(IDirect3DBaseTexture9* source, IDirect3DBaseTexture9* destination) {
    KV_DEVICE_CALL(UpdateTexture(source, destination));
}
HRESULT DevGetRenderTargetData(IDirect3DSurface9* renderTarget, IDirect3DSurface9* destination) {
    KV_DEVICE_CALL(GetRenderTargetData(renderTarget, destination));
}
HRESULT DevStretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                       IDirect3DSurface9* destination, const RECT* destinationRect,
                       D3DTEXTUREFILTERTYPE filter) {
    KV_DEVICE_CALL(StretchRect(source, sourceRect, destination, destinationRect, filter));
}
HRESULT DevColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR colour) {
    KV_DEVICE_CALL(ColorFill(surface, rect, colour));
}

HRESULT DevSetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
    KV_DEVICE_CALL(SetRenderTarget(index, surface));
}
HRESULT DevSetDepthStencilSurface(IDirect3DSurface9* surface) {
    KV_DEVICE_CALL(SetDepthStencilSurface(surface));
}
HRESULT DevGetDepthStencilSurface(IDirect3DSurface9** out) {
    KV_DEVICE_CALL(GetDepthStencilSurface(out));
}
HRESULT DevSetViewport(const D3DVIEWPORT9* viewport) { KV_DEVICE_CALL(SetViewport(viewport)); }
HRESULT DevSetScissorRect(const RECT* rect) { KV_DEVICE_CALL(SetScissorRect(rect)); }
HRESULT DevSetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) {
    KV_DEVICE_CALL(SetTransform(state, matrix));
}
HRESULT DevSetMaterial(const D3DMATERIAL9* material) { KV_DEVICE_CALL(SetMaterial(material)); }
HRESULT DevGetMaterial(D3DMATERIAL9* out) { KV_DEVICE_CALL(GetMaterial(out)); }
HRESULT DevSetLight(DWORD index, const D3DLIGHT9* light) { KV_DEVICE_CALL(SetLight(index, light)); }
HRESULT DevLightEnable(DWORD index, BOOL enable) { KV_DEVICE_CALL(LightEnable(index, enable)); }
HRESULT DevSetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    KV_DEVICE_CALL(SetRenderState(state, value));
}
HRESULT DevSetTexture(DWORD stage, IDirect3DBaseTexture9* texture) {
    KV_DEVICE_CALL(SetTexture(stage, texture));
}
HRESULT DevSetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) {
    KV_DEVICE_CALL(SetTextureStageState(stage, type, value));
}
HRESULT DevSetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
    KV_DEVICE_CALL(SetSamplerState(sampler, type, value));
}
HRESULT DevSetFVF(DWORD fvf) { KV_DEVICE_CALL(SetFVF(fvf)); }
HRESULT DevSetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) {
    KV_DEVICE_CALL(SetVertexDeclaration(declaration));
}
HRESULT DevSetVertexShader(IDirect3DVertexShader9* shader) { KV_DEVICE_CALL(SetVertexShader(shader)); }
HRESULT DevSetPixelShader(IDirect3DPixelShader9* shader) { KV_DEVICE_CALL(SetPixelShader(shader)); }
HRESULT DevSetVertexShaderConstantF(UINT start, const float* data, UINT count) {
    KV_DEVICE_CALL(SetVertexShaderConstantF(start, data, count));
}
HRESULT DevSetVertexShaderConstantI(UINT start, const int* data, UINT count) {
    KV_DEVICE_CALL(SetVertexShaderConstantI(start, data, count));
}
HRESULT DevSetVertexShaderConstantB(UINT start, const BOOL* data, UINT count) {
    KV_DEVICE_CALL(SetVertexShaderConstantB(start, data, count));
}
HRESULT DevSetPixelShaderConstantF(UINT start, const float* data, UINT count) {
    KV_DEVICE_CALL(SetPixelShaderConstantF(start, data, count));
}
HRESULT DevSetPixelShaderConstantI(UINT start, const int* data, UINT count) {
    KV_DEVICE_CALL(SetPixelShaderConstantI(start, data, count));
}
HRESULT DevSetPixelShaderConstantB(UINT start, const BOOL* data, UINT count) {
    KV_DEVICE_CALL(SetPixelShaderConstantB(start, data, count));
}
HRESULT DevSetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) {
    KV_DEVICE_CALL(SetStreamSource(stream, buffer, offset, stride));
}
HRESULT DevSetIndices(IDirect3DIndexBuffer9* buffer) { KV_DEVICE_CALL(SetIndices(buffer)); }

HRESULT DevBeginScene() { KV_DEVICE_CALL(BeginScene()); }
HRESULT DevEndScene() { KV_DEVICE_CALL(EndScene()); }
HRESULT DevDrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void* vertices,
                           UINT stride) {
    KV_DEVICE_CALL(DrawPrimitiveUP(type, primitiveCount, vertices, stride));
}
HRESULT DevDrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT vertexCount,
                                  UINT primitiveCount, const void* indices, D3DFORMAT indexFormat,
                                  const void* vertices, UINT stride) {
    KV_DEVICE_CALL(DrawIndexedPrimitiveUP(type, minIndex, vertexCount, primitiveCount, indices,
                                          indexFormat, vertices, stride));
}
HRESULT DevDrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT baseVertex, UINT minIndex,
                                UINT vertexCount, UINT startIndex, UINT primitiveCount) {
    KV_DEVICE_CALL(DrawIndexedPrimitive(type, baseVertex, minIndex, vertexCount, startIndex,
                                        primitiveCount));
}

#undef KV_DEVICE_CALL

// ---------------------------------------------------------------- resources

#define KV_RESOURCE_CALL(resource, call) \
    return (resource) != nullptr ? (resource)->call : kNoObject

HRESULT SwapChainPresent(IDirect3DSwapChain9* chain, const RECT* source,
                         const RECT* destination, HWND window, const RGNDATA* dirty, DWORD flags) {
    KV_RESOURCE_CALL(chain, Present(source, destination, window, dirty, flags));
}
HRESULT TextureGetSurfaceLevel(IDirect3DTexture9* texture, UINT level, IDirect3DSurface9** out) {
    KV_RESOURCE_CALL(texture, GetSurfaceLevel(level, out));
}
HRESULT TextureLockRect(IDirect3DTexture9* texture, UINT level, D3DLOCKED_RECT* out,
                        const RECT* rect, DWORD flags) {
    KV_RESOURCE_CALL(texture, LockRect(level, out, rect, flags));
}
HRESULT TextureUnlockRect(IDirect3DTexture9* texture, UINT level) {
    KV_RESOURCE_CALL(texture, UnlockRect(level));
}
HRESULT CubeTextureGetCubeMapSurface(IDirect3DCubeTexture9* texture, D3DCUBEMAP_FACES face,
                                     UINT level, IDirect3DSurface9** out) {
    KV_RESOURCE_CALL(texture, GetCubeMapSurface(face, level, out));
}
HRESULT CubeTextureLockRect(IDirect3DCubeTexture9* texture, D3DCUBEMAP_FACES face, UINT level,
                            D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) {
    KV_RESOURCE_CALL(texture, LockRect(face, level, out, rect, flags));
}
HRESULT CubeTextureUnlockRect(IDirect3DCubeTexture9* texture, D3DCUBEMAP_FACES face, UINT level) {
    KV_RESOURCE_CALL(texture, UnlockRect(face, level));
}
HRESULT SurfaceGetDesc(IDirect3DSurface9* surface, D3DSURFACE_DESC* out) {
    KV_RESOURCE_CALL(surface, GetDesc(out));
}
HRESULT SurfaceLockRect(IDirect3DSurface9* surface, D3DLOCKED_RECT* out, const RECT* rect,
                        DWORD flags) {
    KV_RESOURCE_CALL(surface, LockRect(out, rect, flags));
}
HRESULT SurfaceUnlockRect(IDirect3DSurface9* surface) { KV_RESOURCE_CALL(surface, UnlockRect()); }
HRESULT VertexBufferLock(IDirect3DVertexBuffer9* buffer, UINT offset, UINT size, void** out,
                         DWORD flags) {
    KV_RESOURCE_CALL(buffer, Lock(offset, size, out, flags));
}
HRESULT VertexBufferUnlock(IDirect3DVertexBuffer9* buffer) { KV_RESOURCE_CALL(buffer, Unlock()); }
HRESULT IndexBufferLock(IDirect3DIndexBuffer9* buffer, UINT offset, UINT size, void** out,
                        DWORD flags) {
    KV_RESOURCE_CALL(buffer, Lock(offset, size, out, flags));
}
HRESULT IndexBufferUnlock(IDirect3DIndexBuffer9* buffer) { KV_RESOURCE_CALL(buffer, Unlock()); }

// ---------------------------------------------------------------- IDirectDraw7

HRESULT DDrawInitialize(GUID* driver) { KV_RESOURCE_CALL(g_D3D.directDraw, Initialize(driver)); }
HRESULT DDrawSetCooperativeLevel(HWND window, DWORD flags) {
    KV_RESOURCE_CALL(g_D3D.directDraw, SetCooperativeLevel(window, flags));
}
HRESULT DDrawWaitForVerticalBlank(DWORD flags) {
    KV_RESOURCE_CALL(g_D3D.directDraw, WaitForVerticalBlank(flags, nullptr));
}

#undef KV_RESOURCE_CALL

}  // namespace Kelvra
