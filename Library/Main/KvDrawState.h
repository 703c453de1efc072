// KvDrawState.h — draw targets and the draw settings.
//
// Every drawing call draws into the current draw target (the back buffer, the front screen or a
// drawable graphic), inside its draw area, with the settings held here: blend mode and
// parameter, alpha test, bright, filtering, depth use.  Apart from binding targets, clearing and
// the viewport, nothing here talks to the device: a setting is stored, the draw-settings-changed
// flag is raised, and the next draw's preparation (KvDeviceState) turns it into device states.
// Without a device the targets are software images (MEMIMG) that can be chosen and cleared.
// The public operations are in Kelvra.h.  Main thread only; no locks.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"
#include "KvMath.h"
#include "KvMemImg.h"

namespace Kelvra {

struct DepthSettings {
    int enable;
    int write;
    int compare;  // a DevCompare
    int bias;
};

// The library-wide draw settings (the camera and lights are in KvCamera).
struct DrawState {
    int target;          // TARGET_BACK_BUFFER, TARGET_FRONT_BUFFER, -3, -5 or a graphic handle
    int targetSurface;   // surface index inside a graphic target
    int targetWidth, targetHeight;
    int targetHasAlpha;  // a graphic target whose texture has an alpha channel
    Rect drawArea;       // inside 0..width, 0..height
    float drawAreaF[4];  // left, top, right, bottom
    int drawAreaEmpty;
    int clearColor[3];   // r, g, b as given
    int clearColorSet;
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
    int lightingOff;     // SetUseLighting(0)
    MEMIMG* softwareTarget;  // without a device: the image drawing goes to
};
extern DrawState g_DrawState;

// Every setting to its default, then the front screen as the target (the camera and default
// light follow in KvCamera).
int ResetDrawSettings();
// SetDrawTarget without the wait while the window is idle (from inside the library).
int ChooseDrawTarget(int target);
// 1 while the back buffer is the draw target (a repaint of the window then presents it).
int DrawTargetIsBackBuffer();
// The front-screen refresh: the window's 32 ms timer calls this with its id.
constexpr int kFrontScreenTimerId = 0x7FFF;
constexpr int kFrontScreenTimerMs = 32;
void FrontScreenTimerTick();
// The draw-target size, and the colour the screen is cleared to as 0x00RRGGBB.
void GetDrawTargetSize(int* width, int* height);

// Installs the layer's part in the device's life.
void RegisterDrawSettingsLayer();

}  // namespace Kelvra
