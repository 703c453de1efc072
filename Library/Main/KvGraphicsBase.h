// KvGraphicsBase.h — the graphics device and frame presentation: the Direct3D 9 device with its
// formats and capabilities, the depth buffer, presenting, losing and rebuilding the device, the
// software screen shown when no device can be made, and the table through which the graphics
// layers take part in the device's life.
//
// Portable: the device is reached only through the device block (KvDevice.h), the window through
// KvWindow.h.  Formats are Direct3D format numbers in ints (0 = unavailable).  Everything here
// belongs to the main thread.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"
#include "KvScreen.h"

namespace Kelvra {

struct BaseImage;
struct Rect;
struct DevVertexShader;
struct DevPixelShader;

// The screen as a draw target (the draw-target layer gives every target its number).
constexpr int kTargetBackBuffer = -2;
constexpr int kTargetFrontBuffer = -4;

// ---------------------------------------------------------------- device facts
struct DeviceCaps {
    int renderTargetCount;  // simultaneous render targets, at most 16
    int textureStageTemp;   // texture-stage temporary register
    int subtractBlend;      // hardware subtractive blending
    int vertexShader20, pixelShader20, vertexShader30, pixelShader30;
    int nonPow2Conditional;
    int pow2Only;
    int squareOnly;  // textures must be square
    int maxTextureWidth, maxTextureHeight, maxTextureSize;
    int maxPrimitiveCount;
    int maxVertexIndex;
};

struct DeviceFormats {
    int screen;
    int depth16, depth24, depth32;
    int colour16, colour32;
    int alpha16, alpha32;
    int alphaTest16, alphaTest32;
    int dxt[5];  // DXT1 ... DXT5 (or their fall-backs)
    int draw16, draw32, drawAlpha32;
    int drawAbgrInt16, drawAbgrFloat16, drawAbgrFloat32;
    int drawOneInt8, drawOneInt16, drawOneFloat16, drawOneFloat32;
    int drawTwoInt8, drawTwoInt16, drawTwoFloat16, drawTwoFloat32;
    int screenDepthColour, screenDepthAlphaTest;  // the pair the texture layer uses
};

const DeviceCaps* GetGraphicsDeviceCaps();
const DeviceFormats* GetDeviceFormats();
// 1 when the device reports that it must be rebuilt.
int IsDeviceLost();
int AreShadersInUse();
int IsGraphicsSystemUp();

// ---------------------------------------------------------------- built-in shaders
// Made by the shader start-up with the device from the embedded basic shader archive
// (KvShaderCode.h) and released with it; null while shaders are off or a file was not embedded.
// Untextured pixel shaders are held at 2 r + a ("ps_nonetex_type<r>_ach<a>.pso"), textured ones
// at 56 b + 8 r + 4 c + 2 t + a ("ps_blend<b>_type<r>_igcolor<c>_igtalpha<t>_ach<a>.pso").
constexpr int kUntexturedPixelShaderCount = 14;
constexpr int kTexturedPixelShaderCount = 224;
DevPixelShader* UntexturedPixelShader(int index);
DevPixelShader* TexturedPixelShader(int index);
DevPixelShader* MaskBlendPixelShader();
// The default pairs of shader models 3.0 and 2.0 (3.0 only on a device that runs it).
DevVertexShader* DefaultVertexShader(int model);  // model 2 or 3
DevPixelShader* DefaultPixelShader(int model);
// Whether the depth buffer exists, and its size.
int GetDepthBufferSize(int* width, int* height);

// ---------------------------------------------------------------- life of the device
int InitGraphicsSystem();
int EndGraphicsSystem();
int InitDirect3D();
int EndDirect3D();
// -1 for a value keeps the current one.  0, or -1 (then the previous mode is back).
int ChangeScreenMode(int width, int height, int colourBits, int force, int refreshRate);
int ReleaseGraphicsDevice();
int ReleaseGraphicsDeviceObjects();
int RecoverLostDevice();
// 1 from ReleaseGraphicsDevice, and during RecoverLostDevice, until the device (or the software
// screen) is back: graphics made meanwhile would have no texture to live in.
int IsGraphicsDeviceAway();

// ---------------------------------------------------------------- presenting
// The back buffer (or the software screen) to the window.  0, or -1 when presenting failed.
int PresentBackBuffer();
// Re-presents the screen for repaints; waitVBlank 0 skips the software path's wait once.
int PresentFrontScreen(int waitVBlank);
// The software path waits for the vertical blank before copying unless this is off.
void SetWaitVBlankOnPresent(int on);
void WaitVBlank();

// The colour the screen is cleared to when a device or the software screen is made and after
// the device is rebuilt; the draw settings' SetClearColor keeps it (black until then).
void SetScreenClearColor(int r, int g, int b);
uint32_t ScreenClearColor();  // 0x00RRGGBB

// What the draw targets bind: the surface the screen is drawn into (the back buffer, or its
// substitute while the front screen is shown in full screen), the device's depth buffer (null
// without one), and without a device the software screen.
struct DevSurface;
DevSurface* ScreenRenderSurface();
DevSurface* DefaultDepthSurface();
struct MEMIMG;
MEMIMG* SoftwareScreenImage();
// 1 when the device was made with hardware (mixed) vertex processing.
int IsHardwareVertexProcessing();
// The pixel layout of a Direct3D format, for converting into locked memory.  0, or -1 for a
// format the library does not write.
struct PixelFormat;
int PixelFormatOfDeviceFormat(int format, PixelFormat* out);

// ---------------------------------------------------------------- reading the screen back
// A view of the rectangle (inside the screen's drawing size; right and bottom exclusive) of the
// screen (target kTargetBackBuffer or kTargetFrontBuffer) in the surface's own pixel layout; the
// pixels belong to the lock, not to the image.  With a device the back buffer (or its substitute)
// is locked directly when that was found faster, else copied through a render target into
// system memory; without one the view points into the software screen.  One lock at a time.
// 0, or -1.
int LockScreenImage(const Rect* rect, BaseImage* image, int target, int surfaceIndex,
                    int readOnly);
int UnlockScreenImage();

// ---------------------------------------------------------------- display modes
// The display-mode list is built on first use and freed by EndDirect3D; the public
// CountDisplayModes, ReadDisplayModeEntry and IsDisplayModeListed (Kelvra.h) read it.
void FreeDisplayModeList();

// ---------------------------------------------------------------- the layers' part
// The graphics layers over the device (textures, buffers, shaders, lights, fonts, movies ...)
// take part in the device's life through one table, kept in KvGraphicsBase.cpp: each row names a
// step and a layer, in the order the steps run within InitGraphicsSystem,
// ReleaseGraphicsDeviceObjects, RecoverLostDevice, presenting, ChangeScreenMode and
// EndGraphicsSystem.  A layer installs one listener, which is called with each step of its rows.
enum GraphicsLayer {
    LayerConstantStore,  // shader constants
    LayerStateCache,     // device-state cache, draw preparation and the vertex batch
    LayerDrawSettings,   // draw targets and draw state
    LayerGraphics,       // graphic handles, textures and the transfer caches
    LayerBuffers,        // vertex and index buffers
    LayerShaders,        // shader handles and vertex declarations
    LayerCamera,         // camera, transforms, lights and the material
    LayerFonts,
    LayerFilters,
    LayerInput,          // input devices (restarted with the device)
    LayerMovies,
    GraphicsLayerCount
};

enum DeviceStep {
    // InitGraphicsSystem
    StepStartConstants,      // before the device is made
    StepStartShaders,        // the device's shaders started (or found off); also on a rebuild
    StepOpenKinds,           // the device exists: the layers open their handle kinds
    StepStartStateCache,     // with Direct3D: the cache marked unknown, default states sent
    StepResetDrawSettings,
    StepStartFonts,
    StepReapplyStates,       // every device state sent again (also after a rebuild)
    StepSelfTest,            // with Direct3D and shaders
    // ReleaseGraphicsDeviceObjects: device objects go, records and handles stay
    StepReleaseObjects,
    // RecoverLostDevice
    StepRestartInput,        // between the device's end and its new start
    StepRecreateObjects,     // what StepReleaseObjects released, same sizes, contents undefined
    StepRememberTransforms,  // view, projection and viewport
    StepBindTarget,          // the current draw target as render target 0
    StepSendCachedStates,    // every cached draw setting to the new device
    StepDeleteMarked,        // graphics marked to go on a device loss
    StepRestoreContents,     // graphics from their files (the restore routine)
    StepRebuildFonts,
    StepRestoreDrawArea,
    StepRestoreTransforms,   // world, view, projection and viewport
    StepRebindTargets,       // extra render targets 1 ... n
    StepRefreshMovies,       // also without Direct3D
    // Presenting, reading the screen back and changing the mode
    StepFlush,               // the vertex batch drawn and the scene ended
    StepRememberFont,        // the default font's settings, before a mode change
    StepRecreateFont,        // the default font again with them, after it
    StepRestoreTarget,       // the draw target again and extra targets unbound
    // EndGraphicsSystem
    StepEndFonts,            // the fonts' device objects, before anything else
    StepEndCaches,           // after every graphic: the transfer caches emptied
    StepEndLights,           // every light and the default light
    StepEndWork,             // after the device: unpacked shader code and work buffers
    DeviceStepCount
};

typedef void (*DeviceListener)(int step);
// Installs (or with null removes) the listener of a layer.
void SetDeviceListener(int layer, DeviceListener listener);
// Watches every row as it runs, whether or not its layer listens (tests of the table's order);
// null stops watching.
typedef void (*DeviceStepObserver)(int step, int layer);
void SetDeviceStepObserver(DeviceStepObserver observer);
// The table's rows in order, for tests: row i has *step and *layer; -1 past the last row.
int DeviceTableRow(int index, int* step, int* layer);

}  // namespace Kelvra
