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

// The draw target and its area; the settings that draws turn into device states are
// g_DrawSettings (KvDeviceState.h).
struct DrawState {
    int target;          // TARGET_BACK_BUFFER, TARGET_FRONT_BUFFER, -3, -5 or a graphic handle
    int targetSurface;   // surface index inside a graphic target
    int targetWidth, targetHeight;
    Rect drawArea;       // inside 0..width, 0..height
    float drawAreaF[4];  // left, top, right, bottom
    int drawAreaEmpty;
    int clearColor[3];   // r, g, b as given
    int clearColorSet;
    MEMIMG* softwareTarget;  // without a device: the image drawing goes to
};
extern DrawState g_DrawState;

// Every draw setting to its default, then the front screen as the target (the camera and default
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

// Installs the layer's part in the device's life.
void RegisterDrawSettingsLayer();

}  // namespace Kelvra
