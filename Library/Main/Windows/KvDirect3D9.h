// KvDirect3D9.h — the thin layer every Direct3D 9 and DirectDraw 7 call of the library goes
// through.
//
// One function per method: it forwards its arguments to the library's single Direct3D object,
// its single device or its single DirectDraw object (or to the resource passed in) and returns
// the HRESULT; callers treat anything but 0 as failure.  While the object a call needs does not
// exist the call returns D3DERR_INVALIDCALL instead of touching a null pointer.  d3d9.dll is
// loaded at run time, so the program starts where it is missing.  Windows and device-facing
// units only; main thread only (the device is made without D3DCREATE_MULTITHREADED).
#pragma once

#include <windows.h>

#include <d3d9.h>
#include <ddraw.h>

namespace Kelvra {

// ---------------------------------------------------------------- the library and the objects
// Loads d3d9.dll and looks up its two factories.  0, or -1 when the DLL cannot be loaded.
int LoadDirect3D9Library();
// Frees d3d9.dll.  1 when it was loaded, else 0.
int FreeDirect3D9Library();
int IsDirect3D9LibraryLoaded();
// Whether d3d9.dll exports the factories (null pointers are not called).
int HasDirect3DCreate9Ex();
int HasDirect3DCreate9();

// Make the single Direct3D object.  The Ex factory's HRESULT, or for Direct3DCreate9 0 / -1.
HRESULT CallDirect3DCreate9Ex(UINT sdkVersion);
HRESULT CallDirect3DCreate9(UINT sdkVersion);
IDirect3D9* Direct3DObject();
IDirect3D9Ex* Direct3DObjectEx();  // null unless the object came from the Ex factory
void ReleaseDirect3DObject();

IDirect3DDevice9* Direct3DDevice();
IDirect3DDevice9Ex* Direct3DDeviceEx();  // null unless the device was made with CreateDeviceEx
// Releases the device; 1 when there was one.
int ReleaseDirect3DDevice();

// The DirectDraw 7 object, made through COM (CoCreateInstance from the run-time bound ole32).
HRESULT CreateDirectDraw7Object();
IDirectDraw7* DirectDraw7Object();
void ReleaseDirectDraw7Object();

// Any COM object; null does nothing.  Returns the remaining reference count (0 for null).
ULONG ReleaseComObject(IUnknown* object);
template <typename T>
void ReleaseAndClear(T*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// ---------------------------------------------------------------- IDirect3D9(Ex)
HRESULT D3DGetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* out);
HRESULT D3DGetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out);
// The mode count (not an HRESULT); 0 without an object.
UINT D3DGetAdapterModeCount(UINT adapter, D3DFORMAT format);
HRESULT D3DCheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                             D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat);
HRESULT D3DCheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                  D3DFORMAT renderTargetFormat, D3DFORMAT depthFormat);
HRESULT D3DGetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* out);
// Both keep the new device as the single device on success.
HRESULT D3DCreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviour,
                        D3DPRESENT_PARAMETERS* parameters);
HRESULT D3DCreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviour,
                          D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullScreenMode);

// ---------------------------------------------------------------- IDirect3DDevice9(Ex)
HRESULT DevTestCooperativeLevel();
HRESULT DevGetDeviceCaps(D3DCAPS9* out);
HRESULT DevGetBackBuffer(UINT swapChain, UINT index, IDirect3DSurface9** out);
HRESULT DevGetSwapChain(UINT index, IDirect3DSwapChain9** out);
HRESULT DevSetDialogBoxMode(BOOL enable);
HRESULT DevSetMaximumFrameLatency(UINT latency);  // Ex devices only
HRESULT DevClear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR colour, float z,
                 DWORD stencil);
HRESULT DevPresent(const RECT* source, const RECT* destination, HWND window,
                   const RGNDATA* dirty);

// resources
HRESULT DevCreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                         D3DPOOL pool, IDirect3DTexture9** out);
HRESULT DevCreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                             IDirect3DCubeTexture9** out);
HRESULT DevCreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                              D3DMULTISAMPLE_TYPE multiSample, DWORD quality, BOOL lockable,
                              IDirect3DSurface9** out);
HRESULT DevCreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                     D3DMULTISAMPLE_TYPE multiSample, DWORD quality, BOOL discard,
                                     IDirect3DSurface9** out);
HRESULT DevCreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                       IDirect3DSurface9** out);
HRESULT DevCreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                              IDirect3DVertexBuffer9** out);
HRESULT DevCreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                             IDirect3DIndexBuffer9** out);
HRESULT DevCreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                   IDirect3DVertexDeclaration9** out);
HRESULT DevCreateVertexShader(const DWORD* code, IDirect3DVertexShader9** out);
HRESULT DevCreatePixelShader(const DWORD* code, IDirect3DPixelShader9** out);

// copies
HRESULT DevUpdateSurface(IDirect3DSurface9* source, const RECT* sourceRect,
                         IDirect3DSurface9* destination, const POINT* destinationPoint);
HRESULT DevUpdateTexture(IDirect3DBaseTexture9* source, IDirect3DBaseTexture9* destination);
HRESULT DevGetRenderTargetData(IDirect3DSurface9* renderTarget, IDirect3DSurface9* destination);
HRESULT DevStretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                       IDirect3DSurface9* destination, const RECT* destinationRect,
                       D3DTEXTUREFILTERTYPE filter);
HRESULT DevColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR colour);

// state
HRESULT DevSetRenderTarget(DWORD index, IDirect3DSurface9* surface);
HRESULT DevSetDepthStencilSurface(IDirect3DSurface9* surface);
HRESULT DevGetDepthStencilSurface(IDirect3DSurface9** out);
HRESULT DevSetViewport(const D3DVIEWPORT9* viewport);
HRESULT DevSetScissorRect(const RECT* rect);
HRESULT DevSetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix);
HRESULT DevSetMaterial(const D3DMATERIAL9* material);
HRESULT DevGetMaterial(D3DMATERIAL9* out);
HRESULT DevSetLight(DWORD index, const D3DLIGHT9* light);
HRESULT DevLightEnable(DWORD index, BOOL enable);
HRESULT DevSetRenderState(D3DRENDERSTATETYPE state, DWORD value);
HRESULT DevSetTexture(DWORD stage, IDirect3DBaseTexture9* texture);
HRESULT DevSetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value);
HRESULT DevSetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value);
HRESULT DevSetFVF(DWORD fvf);
HRESULT DevSetVertexDeclaration(IDirect3DVertexDeclaration9* declaration);
HRESULT DevSetVertexShader(IDirect3DVertexShader9* shader);
HRESULT DevSetPixelShader(IDirect3DPixelShader9* shader);
HRESULT DevSetVertexShaderConstantF(UINT start, const float* data, UINT count);
HRESULT DevSetVertexShaderConstantI(UINT start, const int* data, UINT count);
HRESULT DevSetVertexShaderConstantB(UINT start, const BOOL* data, UINT count);
HRESULT DevSetPixelShaderConstantF(UINT start, const float* data, UINT count);
HRESULT DevSetPixelShaderConstantI(UINT start, const int* data, UINT count);
HRESULT DevSetPixelShaderConstantB(UINT start, const BOOL* data, UINT count);
HRESULT DevSetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride);
HRESULT DevSetIndices(IDirect3DIndexBuffer9* buffer);

// drawing
HRESULT DevBeginScene();
HRESULT DevEndScene();
HRESULT DevDrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void* vertices,
                           UINT stride);
HRESULT DevDrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT vertexCount,
                                  UINT primitiveCount, const void* indices, D3DFORMAT indexFormat,
                                  const void* vertices, UINT stride);
HRESULT DevDrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT baseVertex, UINT minIndex,
                                UINT vertexCount, UINT startIndex, UINT primitiveCount);

// ---------------------------------------------------------------- resources
HRESULT SwapChainPresent(IDirect3DSwapChain9* chain, const RECT* source,
                         const RECT* destination, HWND window, const RGNDATA* dirty, DWORD flags);
HRESULT TextureGetSurfaceLevel(IDirect3DTexture9* texture, UINT level, IDirect3DSurface9** out);
HRESULT TextureLockRect(IDirect3DTexture9* texture, UINT level, D3DLOCKED_RECT* out,
                        const RECT* rect, DWORD flags);
HRESULT TextureUnlockRect(IDirect3DTexture9* texture, UINT level);
HRESULT CubeTextureGetCubeMapSurface(IDirect3DCubeTexture9* texture, D3DCUBEMAP_FACES face,
                                     UINT level, IDirect3DSurface9** out);
HRESULT CubeTextureLockRect(IDirect3DCubeTexture9* texture, D3DCUBEMAP_FACES face, UINT level,
                            D3DLOCKED_RECT* out, const RECT* rect, DWORD flags);
HRESULT CubeTextureUnlockRect(IDirect3DCubeTexture9* texture, D3DCUBEMAP_FACES face, UINT level);
HRESULT SurfaceGetDesc(IDirect3DSurface9* surface, D3DSURFACE_DESC* out);
HRESULT SurfaceLockRect(IDirect3DSurface9* surface, D3DLOCKED_RECT* out, const RECT* rect,
                        DWORD flags);
HRESULT SurfaceUnlockRect(IDirect3DSurface9* surface);
HRESULT VertexBufferLock(IDirect3DVertexBuffer9* buffer, UINT offset, UINT size, void** out,
                         DWORD flags);
HRESULT VertexBufferUnlock(IDirect3DVertexBuffer9* buffer);
HRESULT IndexBufferLock(IDirect3DIndexBuffer9* buffer, UINT offset, UINT size, void** out,
                        DWORD flags);
HRESULT IndexBufferUnlock(IDirect3DIndexBuffer9* buffer);

// ---------------------------------------------------------------- IDirectDraw7
HRESULT DDrawInitialize(GUID* driver);
HRESULT DDrawSetCooperativeLevel(HWND window, DWORD flags);
HRESULT DDrawWaitForVerticalBlank(DWORD flags);

}  // namespace Kelvra
