// KvScreen.h — the screen as the window and the graphics both see it: the screen mode, the size
// drawing works in, the 320 x 240 emulation, and whether a Direct3D device draws the screen.
//
// The graphics layer (KvGraphicsBase) sets these; the window reads them to size itself.  Main
// thread only.
#pragma once

namespace Kelvra {

struct ScreenMode {
    int width, height;  // 0: not set (640 x 480)
    int colourBits;     // 16 or 32; 0: not set (16)
    int refreshRate;    // Hz; 0: the driver's default
};
const ScreenMode* GetScreenMode();
// Stores the mode as it stands (no checks, no device change); also records the effective
// drawing size and hands it to the math layer.
void StoreScreenMode(int width, int height, int colourBits, int refreshRate);
// Changes only the colour bits of the stored mode.
void StoreScreenColourBits(int colourBits);
// The size of the main screen: the stored size with 0 counting as 640 x 480 (the device and the
// window are this size; 640 x 480 while the 320 x 240 emulation is in force).
void GetMainScreenSize(int* width, int* height);
// The size drawing works in: the main screen size, or 320 x 240 while emulating it.
void GetDrawScreenSize(int* width, int* height);
int IsEmulating320x240();
// Turns the emulation on (the stored size becomes 640 x 480) or off.
void SetEmulate320x240(int on);
// Sets only the flag, keeping the stored size.
void SetEmulate320x240Flag(int on);
// The program may forbid the 320 x 240 emulation; allowed by default.
int Is320x240EmulationAllowed();

// 1 while a Direct3D device draws the screen; 0 with the software screen or no screen.
int IsDirect3DInUse();
void SetDirect3DInUse(int inUse);
// Whether the Direct3D device exists and draws (the on-screen log and others need one).
int GraphicsDeviceReady();

// 1 while PresentFrame runs (the window and the idle wait leave it alone).
int IsPresenting();
void SetPresenting(int presenting);

// 1 after a full-screen device was released on deactivation, until the device is back.
int IsScreenLost();
void SetScreenLost(int lost);

}  // namespace Kelvra
