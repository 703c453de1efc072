// KvDevice.h — the graphics device block: every Direct3D 9 and DirectDraw 7 call of the library,
// one thin function per method, in types of the library's own.
//
// The graphics units (KvGraphicsBase and the layers over it) reach the device only through the
// functions declared here.  Windows/KvDirect3D9.cpp supplies them over d3d9.dll (bound at run
// time) and DirectDraw 7; Host/KvDeviceNull.cpp supplies a null device that records what it was
// asked, so the graphics logic builds and is tested natively.  The display (modes, the desktop
// switch, desktop composition) and the software screen's copy to the window (GDI) are declared
// here too: Windows/KvDisplayGdi.cpp and the null device supply them.
//
// Conventions: each function forwards to the single Direct3D object, the single device, the
// single DirectDraw object or the resource passed in and returns the HRESULT as a DevResult
// (0 success; callers treat anything else as failure).  While the object a call needs does not
// exist it returns DevErrInvalidCall.  Formats, usages, pools, states and the other enumerations
// are ints with Direct3D 9's numeric values (KvDeviceTypes.h names those the library uses);
// records that Direct3D reads or fills have Direct3D's exact layout, so nothing is converted on
// the way.  Create... functions fill their out-pointer only on success.  Main thread only: the
// device is made without multithreading.
#pragma once

#include <stdint.h>

#include "KvDeviceTypes.h"

namespace Kelvra {

// ---------------------------------------------------------------- device objects
// Opaque: a COM interface pointer on Windows, a recorded object in the null device.
struct DevSurface;
struct DevTexture;
struct DevCubeTexture;
struct DevBaseTexture;  // a texture or a cube texture, where either is accepted
struct DevVertexBuffer;
struct DevIndexBuffer;
struct DevVertexDeclaration;
struct DevVertexShader;
struct DevPixelShader;
struct DevSwapChain;

inline DevBaseTexture* AsBaseTexture(DevTexture* texture) {
    return reinterpret_cast<DevBaseTexture*>(texture);
}
inline DevBaseTexture* AsBaseTexture(DevCubeTexture* texture) {
    return reinterpret_cast<DevBaseTexture*>(texture);
}

// Releases one reference of any device object; null does nothing.  The remaining count.
uint32_t DeviceObjectRelease(void* object);
template <typename T>
void ReleaseAndClear(T*& object) {
    if (object != nullptr) {
        DeviceObjectRelease(object);
        object = nullptr;
    }
}

// ---------------------------------------------------------------- the library and the objects
// Loads d3d9.dll and looks up its two factories.  0, or -1 when the DLL cannot be loaded.
int LoadDirect3D9Library();
// Frees d3d9.dll.  1 when it was loaded, else 0.
int FreeDirect3D9Library();
int IsDirect3D9LibraryLoaded();
// Whether d3d9.dll exports the factories (missing ones are not called).
int HasDirect3DCreate9Ex();
int HasDirect3DCreate9();
// Make the single Direct3D object.  The Ex factory's result, or for Direct3DCreate9 0 / -1.
DevResult CallDirect3DCreate9Ex(uint32_t sdkVersion);
DevResult CallDirect3DCreate9(uint32_t sdkVersion);
int HasDirect3DObject();
int HasDirect3DObjectEx();  // the object came from the Ex factory
void ReleaseDirect3DObject();

int HasDirect3DDevice();
int HasDirect3DDeviceEx();  // the device was made with CreateDeviceEx
// Releases the device; 1 when there was one.
int ReleaseDirect3DDevice();
// The device's own interface (IDirect3DDevice9* on Windows), for a program that makes device
// calls of its own beside the library (the drawing benchmark's bare half); null without one.
// Whoever uses it leaves the library's state cache stale: ReapplyDeviceStates afterwards.
void* DeviceNativeInterface();

// The DirectDraw 7 object, made through COM (only for waiting on the vertical blank).
DevResult CreateDirectDraw7Object();
int HasDirectDraw7Object();
void ReleaseDirectDraw7Object();

// ---------------------------------------------------------------- IDirect3D9(Ex)
DevResult D3DGetAdapterIdentifier(uint32_t adapter, uint32_t flags, DevAdapterIdentifier* out);
DevResult D3DGetAdapterDisplayMode(uint32_t adapter, DevDisplayMode* out);
// The mode count (not a result); 0 without an object.
uint32_t D3DGetAdapterModeCount(uint32_t adapter, int format);
DevResult D3DCheckDeviceFormat(uint32_t adapter, int deviceType, int adapterFormat, uint32_t usage,
                               int resourceType, int checkFormat);
DevResult D3DCheckDepthStencilMatch(uint32_t adapter, int deviceType, int adapterFormat,
                                    int renderTargetFormat, int depthFormat);
DevResult D3DGetDeviceCaps(uint32_t adapter, int deviceType, DevCaps* out);
// Both keep the new device as the single device on success.  window: the focus window.
DevResult D3DCreateDevice(uint32_t adapter, int deviceType, void* window, uint32_t behaviour,
                          DevPresentParameters* parameters);
DevResult D3DCreateDeviceEx(uint32_t adapter, int deviceType, void* window, uint32_t behaviour,
                            DevPresentParameters* parameters, DevDisplayModeEx* fullScreenMode);

// ---------------------------------------------------------------- IDirect3DDevice9(Ex)
DevResult DevTestCooperativeLevel();
DevResult DevGetDeviceCaps(DevCaps* out);
DevResult DevGetBackBuffer(uint32_t swapChain, uint32_t index, DevSurface** out);
DevResult DevGetSwapChain(uint32_t index, DevSwapChain** out);
DevResult DevSetDialogBoxMode(int enable);
DevResult DevSetMaximumFrameLatency(uint32_t latency);  // Ex devices only
DevResult DevClear(uint32_t count, const DevRect* rects, uint32_t flags, uint32_t colour, float z,
                   uint32_t stencil);
DevResult DevPresent(const DevRect* source, const DevRect* destination, void* window);

// resources
DevResult DevCreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           int format, int pool, DevTexture** out);
DevResult DevCreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, int format, int pool,
                               DevCubeTexture** out);
DevResult DevCreateRenderTarget(uint32_t width, uint32_t height, int format, int multiSample,
                                uint32_t quality, int lockable, DevSurface** out);
DevResult DevCreateDepthStencilSurface(uint32_t width, uint32_t height, int format,
                                       int multiSample, uint32_t quality, int discard,
                                       DevSurface** out);
DevResult DevCreateOffscreenPlainSurface(uint32_t width, uint32_t height, int format, int pool,
                                         DevSurface** out);
DevResult DevCreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, int pool,
                                DevVertexBuffer** out);
DevResult DevCreateIndexBuffer(uint32_t length, uint32_t usage, int format, int pool,
                               DevIndexBuffer** out);
DevResult DevCreateVertexDeclaration(const DevVertexElement* elements,
                                     DevVertexDeclaration** out);
DevResult DevCreateVertexShader(const uint32_t* code, DevVertexShader** out);
DevResult DevCreatePixelShader(const uint32_t* code, DevPixelShader** out);

// copies
DevResult DevUpdateSurface(DevSurface* source, const DevRect* sourceRect, DevSurface* destination,
                           const DevPoint* destinationPoint);
DevResult DevUpdateTexture(DevBaseTexture* source, DevBaseTexture* destination);
DevResult DevGetRenderTargetData(DevSurface* renderTarget, DevSurface* destination);
DevResult DevStretchRect(DevSurface* source, const DevRect* sourceRect, DevSurface* destination,
                         const DevRect* destinationRect, int filter);
DevResult DevColorFill(DevSurface* surface, const DevRect* rect, uint32_t colour);

// state
DevResult DevSetRenderTarget(uint32_t index, DevSurface* surface);
DevResult DevSetDepthStencilSurface(DevSurface* surface);
DevResult DevGetDepthStencilSurface(DevSurface** out);
DevResult DevSetViewport(const DevViewport* viewport);
DevResult DevSetScissorRect(const DevRect* rect);
DevResult DevSetTransform(int state, const DevMatrix* matrix);
DevResult DevSetMaterial(const DevMaterial* material);
DevResult DevGetMaterial(DevMaterial* out);
DevResult DevSetLight(uint32_t index, const DevLight* light);
DevResult DevLightEnable(uint32_t index, int enable);
DevResult DevSetRenderState(int state, uint32_t value);
DevResult DevSetTexture(uint32_t stage, DevBaseTexture* texture);
DevResult DevSetTextureStageState(uint32_t stage, int type, uint32_t value);
DevResult DevSetSamplerState(uint32_t sampler, int type, uint32_t value);
DevResult DevSetFVF(uint32_t fvf);
DevResult DevSetVertexDeclaration(DevVertexDeclaration* declaration);
DevResult DevSetVertexShader(DevVertexShader* shader);
DevResult DevSetPixelShader(DevPixelShader* shader);
DevResult DevSetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count);
DevResult DevSetVertexShaderConstantI(uint32_t start, const int* data, uint32_t count);
DevResult DevSetVertexShaderConstantB(uint32_t start, const int* data, uint32_t count);
DevResult DevSetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count);
DevResult DevSetPixelShaderConstantI(uint32_t start, const int* data, uint32_t count);
DevResult DevSetPixelShaderConstantB(uint32_t start, const int* data, uint32_t count);
DevResult DevSetStreamSource(uint32_t stream, DevVertexBuffer* buffer, uint32_t offset,
                             uint32_t stride);
DevResult DevSetIndices(DevIndexBuffer* buffer);

// drawing
DevResult DevBeginScene();
DevResult DevEndScene();
DevResult DevDrawPrimitiveUP(int type, uint32_t primitiveCount, const void* vertices,
                             uint32_t stride);
DevResult DevDrawIndexedPrimitiveUP(int type, uint32_t minIndex, uint32_t vertexCount,
                                    uint32_t primitiveCount, const void* indices, int indexFormat,
                                    const void* vertices, uint32_t stride);
DevResult DevDrawIndexedPrimitive(int type, int baseVertex, uint32_t minIndex,
                                  uint32_t vertexCount, uint32_t startIndex,
                                  uint32_t primitiveCount);

// ---------------------------------------------------------------- resources
DevResult SwapChainPresent(DevSwapChain* chain, const DevRect* source, const DevRect* destination,
                           void* window, uint32_t flags);
DevResult TextureGetSurfaceLevel(DevTexture* texture, uint32_t level, DevSurface** out);
DevResult TextureLockRect(DevTexture* texture, uint32_t level, DevLockedRect* out,
                          const DevRect* rect, uint32_t flags);
DevResult TextureUnlockRect(DevTexture* texture, uint32_t level);
DevResult CubeTextureGetCubeMapSurface(DevCubeTexture* texture, int face, uint32_t level,
                                       DevSurface** out);
DevResult CubeTextureLockRect(DevCubeTexture* texture, int face, uint32_t level,
                              DevLockedRect* out, const DevRect* rect, uint32_t flags);
DevResult CubeTextureUnlockRect(DevCubeTexture* texture, int face, uint32_t level);
DevResult SurfaceGetDesc(DevSurface* surface, DevSurfaceDesc* out);
DevResult SurfaceLockRect(DevSurface* surface, DevLockedRect* out, const DevRect* rect,
                          uint32_t flags);
DevResult SurfaceUnlockRect(DevSurface* surface);
DevResult VertexBufferLock(DevVertexBuffer* buffer, uint32_t offset, uint32_t size, void** out,
                           uint32_t flags);
DevResult VertexBufferUnlock(DevVertexBuffer* buffer);
DevResult IndexBufferLock(DevIndexBuffer* buffer, uint32_t offset, uint32_t size, void** out,
                          uint32_t flags);
DevResult IndexBufferUnlock(DevIndexBuffer* buffer);

// ---------------------------------------------------------------- IDirectDraw7
DevResult DDrawInitialize();
// Cooperative level for no window (the library only waits for the vertical blank).
DevResult DDrawSetCooperativeLevelNormal();
DevResult DDrawWaitForVerticalBlank();

// ---------------------------------------------------------------- the display
// The display modes of the primary display in the system's order: 1 with *out filled, 0 after
// the last.
int DisplayEnumerateMode(uint32_t index, KvDisplayMode* out);
// Switches the desktop to a full-screen mode (refreshRate 0: the driver's default; fullScreen 1
// asks for a temporary full-screen change).  0 when the system accepted it.
int DisplayChangeMode(int width, int height, int colourBits, int refreshRate, int fullScreen);
// Puts the desktop back into its registered mode.
void DisplayRestoreMode();
// Switches desktop composition on or off where the system has it; 0, or -1 when it has none.
int DisplaySetComposition(int on);

// The software screen's pixels to the window's client area (GDI).  The image is top-down with
// the given pitch; masks give the layout of 16- or 32-bit pixels.  The source rectangle
// (sourceWidth x sourceHeight from the top-left) is stretched when the destination size
// differs.  0, or -1 when the copy failed.
struct SoftwareScreenView {
    const void* pixels;
    int pitch;  // bytes
    int width, height;
    int bitsPerPixel;
    uint32_t redMask, greenMask, blueMask;
};
int PresentSoftwareScreenToWindow(void* window, const SoftwareScreenView* view, int sourceWidth,
                                  int sourceHeight, int destinationWidth, int destinationHeight);

}  // namespace Kelvra
