// KvGraphicsBase.h — the graphics device and frame presentation: the screen mode, the Direct3D 9
// device with its formats and capabilities, the depth buffer, presenting, losing and rebuilding
// the device, and the software screen shown with GDI when no device can be made.
//
// The interface carries no Windows or Direct3D types, so every unit may ask about the screen;
// the implementation (KvGraphicsBase.cpp) is device-facing and Windows-bound.  Formats are
// D3DFORMAT values held in ints (0 = unavailable).  Everything here belongs to the main thread.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

struct BaseImage;
struct Rect;

// The screen as a draw target (the draw-target layer gives every target its number).
constexpr int kTargetBackBuffer = -2;
constexpr int kTargetFrontBuffer = -4;

// ---------------------------------------------------------------- screen mode
struct ScreenMode {
    int width, height;  // 0: not set (640 x 480)
    int colourBits;     // 16 or 32; 0: not set (16)
    int refreshRate;    // Hz; 0: the driver's default
};
const ScreenMode* GetScreenMode();
// Stores the mode as it stands (no checks, no device change); also records the effective
// drawing size.
void StoreScreenMode(int width, int height, int colourBits, int refreshRate);
// The size of the main screen: the stored size with 0 counting as 640 x 480 (the device and the
// window are this size; 640 x 480 while the 320 x 240 emulation is in force).
void GetMainScreenSize(int* width, int* height);
// The size drawing works in: the main screen size, or 320 x 240 while emulating it.
void GetDrawScreenSize(int* width, int* height);
int IsEmulating320x240();
void SetEmulate320x240(int on);
// The program may forbid the 320 x 240 emulation; allowed by default.
int Is320x240EmulationAllowed();

// ---------------------------------------------------------------- device facts
struct DeviceCaps {
    int renderTargetCount;  // simultaneous render targets, at most 16
    int textureStageTemp;   // texture-stage temporary register
    int subtractBlend;      // hardware subtractive blending
    int vertexShader20, pixelShader20, vertexShader30, pixelShader30;
    int nonPow2Conditional;
    int pow2Only;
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
// 1 while the Direct3D device is in use (GraphicsDeviceReady in KvLibrary.h says the same).
int IsDirect3DInUse();
// 1 when the device reports that it must be rebuilt.
int IsDeviceLost();
int AreShadersInUse();
int IsGraphicsSystemUp();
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

// ---------------------------------------------------------------- presenting
// The back buffer (or the software screen) to the window.  0, or -1 when presenting failed.
int PresentBackBuffer();
// Re-presents the screen for repaints; waitVBlank 0 skips the software path's wait once.
int PresentFrontScreen(int waitVBlank);
// 1 while PresentFrame runs.
int IsPresenting();
// The software path waits for the vertical blank before copying unless this is off.
void SetWaitVBlankOnPresent(int on);
void WaitVBlank();
// Until draw targets exist the screen's back buffer is what is drawn, so repaints present it.
int DrawTargetIsBackBuffer();

// The colour the screen is cleared to when a device or the software screen is made and after
// the device is rebuilt; black until the draw settings set it.
void SetScreenClearColor(int r, int g, int b);
uint32_t ScreenClearColor();  // 0x00RRGGBB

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

}  // namespace Kelvra
