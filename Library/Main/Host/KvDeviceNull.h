// KvDeviceNull.h — the null graphics device of the native build: what the tests can ask of it.
//
// Host/KvDeviceNull.cpp implements the device block (KvDevice.h) without any graphics: every call
// is recorded in order, states are kept so they can be read back, resources are plain memory
// (locks return real pixels), and the settings below decide what the "adapter" offers and which
// calls fail.  Tests assert on the recorded calls ("one draw for a run of quads", "no state sent
// twice") and on the count of live objects (nothing leaked after the graphics end).
#pragma once

#include <stdint.h>

#include "../KvDevice.h"

namespace Kelvra {

// Every function of the device block that a test may count, by name.
enum NullDeviceOp {
    NullOpLoadLibrary,
    NullOpFreeLibrary,
    NullOpCreate9Ex,
    NullOpCreate9,
    NullOpCreateDevice,
    NullOpCreateDeviceEx,
    NullOpReleaseDevice,
    NullOpTestCooperativeLevel,
    NullOpClear,
    NullOpPresent,
    NullOpCreateTexture,
    NullOpCreateCubeTexture,
    NullOpCreateRenderTarget,
    NullOpCreateDepthStencilSurface,
    NullOpCreateOffscreenPlainSurface,
    NullOpCreateVertexBuffer,
    NullOpCreateIndexBuffer,
    NullOpCreateVertexDeclaration,
    NullOpCreateVertexShader,
    NullOpCreatePixelShader,
    NullOpUpdateSurface,
    NullOpUpdateTexture,
    NullOpGetRenderTargetData,
    NullOpStretchRect,
    NullOpColorFill,
    NullOpSetRenderTarget,
    NullOpSetDepthStencilSurface,
    NullOpSetViewport,
    NullOpSetScissorRect,
    NullOpSetTransform,
    NullOpSetMaterial,
    NullOpSetLight,
    NullOpLightEnable,
    NullOpSetRenderState,
    NullOpSetTexture,
    NullOpSetTextureStageState,
    NullOpSetSamplerState,
    NullOpSetFVF,
    NullOpSetVertexDeclaration,
    NullOpSetVertexShader,
    NullOpSetPixelShader,
    NullOpSetVertexShaderConstant,
    NullOpSetPixelShaderConstant,
    NullOpSetStreamSource,
    NullOpSetIndices,
    NullOpBeginScene,
    NullOpEndScene,
    NullOpDrawPrimitiveUP,
    NullOpDrawIndexedPrimitiveUP,
    NullOpDrawIndexedPrimitive,
    NullOpSwapChainPresent,
    NullOpLockRect,
    NullOpUnlockRect,
    NullOpLockBuffer,
    NullOpUnlockBuffer,
    NullOpCreateDirectDraw,
    NullOpWaitVerticalBlank,
    NullOpDisplayChangeMode,
    NullOpDisplayRestoreMode,
    NullOpDisplaySetComposition,
    NullOpPresentSoftwareScreen,
    NullOpCount
};
const char* NullDeviceOpName(int op);

// One recorded call: the operation and up to four of its arguments (what each means is the
// operation's own order of arguments, pointers as addresses).
struct NullDeviceCall {
    int op;
    int64_t a, b, c, d;
};

// What the null adapter offers and what fails.  NullDeviceReset puts the defaults back: the DLL
// with both factories, a HAL adapter at X8R8G8B8 with shader model 3.0, 4096 x 4096 textures,
// every format supported, no failure, a few display modes.
struct NullDeviceSettings {
    int libraryMissing;       // d3d9.dll does not load
    int noCreate9Ex;          // the Ex factory is missing
    int exDeviceFails;        // CreateDeviceEx fails
    int deviceFails;          // CreateDevice fails (both vertex processing kinds)
    int deviceLost;           // TestCooperativeLevel reports a lost device
    int directDrawFails;      // the DirectDraw object cannot be made
    int adapterFormat;
    DevCaps caps;
    // A format the adapter refuses, for any usage (0: none).
    int unsupportedFormats[8];
    KvDisplayMode modes[8];
    int modeCount;
    int displayChangeFails;
    // The n-th shader made (vertex or pixel, counted from 1 since the last reset) is refused;
    // 0: none.  Shader code that does not start with its kind's version token is refused too.
    int failShaderAt;
};
NullDeviceSettings* NullDeviceSetup();

// Forgets the recorded calls and states and puts the default settings back.  Objects still
// alive stay alive (and count as live).
void NullDeviceReset();
int NullDeviceCallCount();
const NullDeviceCall* NullDeviceCallAt(int index);
// How many recorded calls have this operation.
int NullDeviceCountOf(int op);
void NullDeviceClearCalls();
// Device objects made and not yet released (textures, surfaces, buffers, shaders, the device,
// the Direct3D and DirectDraw objects).
int NullDeviceLiveObjects();

// The states as the device holds them now.
uint32_t NullDeviceRenderState(int state);
uint32_t NullDeviceSamplerState(uint32_t sampler, int type);
uint32_t NullDeviceTextureStageState(uint32_t stage, int type);
const DevMatrix* NullDeviceTransform(int state);  // world, view, projection
const DevViewport* NullDeviceViewport();
DevSurface* NullDeviceRenderTarget(uint32_t index);
DevBaseTexture* NullDeviceTexture(uint32_t stage);
// The shader constants the device holds (a new device starts with all 0): float and int
// registers four values each, bool registers one.  pixel: 0 vertex, 1 pixel shader.
const float* NullDeviceShaderConstantF(int pixel, uint32_t reg);
const int* NullDeviceShaderConstantI(int pixel, uint32_t reg);
int NullDeviceShaderConstantB(int pixel, uint32_t reg);
// The shaders bound now, and the code a shader object was made from (null for other objects).
DevVertexShader* NullDeviceVertexShader();
DevPixelShader* NullDevicePixelShader();
const uint32_t* NullDeviceShaderCode(const void* shader);
// The size and format of a surface, texture or buffer the library made.
int NullDeviceObjectSize(const void* object, uint32_t* width, uint32_t* height, int* format);

}  // namespace Kelvra
