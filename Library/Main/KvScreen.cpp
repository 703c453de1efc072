// KvScreen.cpp — the screen mode and the facts about the screen that the window reads.

#include "KvScreen.h"

#include "KvMath.h"

namespace Kelvra {

namespace {

// Every screen fact lives in this one zero-initialised struct, so until something is stored the
// mode reads as 0 x 0 (640 x 480 to GetMainScreenSize), emulation is off and allowed, and no
// device is in use.
struct ScreenState {
    ScreenMode mode;
    int emulate320x240;
    int emulationForbidden;
    int direct3DInUse;
    int presenting;
    int screenLost;
};
ScreenState g_Screen;

}  // namespace

const ScreenMode* GetScreenMode() { return &g_Screen.mode; }

// The mode is stored first and the drawing size read back from it, so the math layer gets 320 x
// 240 for a 640 x 480 mode while emulating, and 640 x 480 for a mode of 0 x 0.
void StoreScreenMode(int width, int height, int colourBits, int refreshRate) {
    g_Screen.mode = ScreenMode{width, height, colourBits, refreshRate};
    int w = 0, h = 0;
    GetDrawScreenSize(&w, &h);
    SetMathScreenSize(w, h);
}

void StoreScreenColourBits(int colourBits) { g_Screen.mode.colourBits = colourBits; }

void GetMainScreenSize(int* width, int* height) {
    *width = g_Screen.mode.width != 0 ? g_Screen.mode.width : 640;
    *height = g_Screen.mode.height != 0 ? g_Screen.mode.height : 480;
}

void GetDrawScreenSize(int* width, int* height) {
    GetMainScreenSize(width, height);
    if (g_Screen.emulate320x240 && *width == 640 && *height == 480) {
        *width = 320;
        *height = 240;
    }
}

int IsEmulating320x240() { return g_Screen.emulate320x240; }

void SetEmulate320x240(int on) {
    // The flag is set before StoreScreenMode so that the size handed to the math layer already
    // reflects it; turning the emulation off keeps the stored 640 x 480.
    g_Screen.emulate320x240 = on ? 1 : 0;
    const ScreenMode m = g_Screen.mode;
    if (on) {
        StoreScreenMode(640, 480, m.colourBits, m.refreshRate);
    } else {
        StoreScreenMode(m.width, m.height, m.colourBits, m.refreshRate);
    }
}

// Unlike SetEmulate320x240, this leaves the math layer's screen size as it was.
void SetEmulate320x240Flag(int on) { g_Screen.emulate320x240 = on ? 1 : 0; }

int Is320x240EmulationAllowed() { return g_Screen.emulationForbidden ? 0 : 1; }

int IsDirect3DInUse() { return g_Screen.direct3DInUse; }
void SetDirect3DInUse(int inUse) { g_Screen.direct3DInUse = inUse ? 1 : 0; }
int GraphicsDeviceReady() { return g_Screen.direct3DInUse; }

int IsPresenting() { return g_Screen.presenting; }
void SetPresenting(int presenting) { g_Screen.presenting = presenting ? 1 : 0; }

int IsScreenLost() { return g_Screen.screenLost; }
void SetScreenLost(int lost) { g_Screen.screenLost = lost ? 1 : 0; }

}  // namespace Kelvra
