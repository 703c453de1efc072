// KvInput.h — keyboard, joypads and mouse.
//
// Keys are named by library key codes, the DirectInput keyboard scan codes (0x2A left shift,
// 0xC8 up arrow, ...).  The key state comes from a DirectInput keyboard where that is used and
// otherwise from GetKeyboardState through the VirtualKeyMap.  Joypads are found through XInput
// and DirectInput and get their force-feedback effects; the mouse gets a DirectInput device, a
// click log and the window's wheel totals.  The system is reached only through the input device
// block (KvInputDevice.h).  Main thread only.
#pragma once

#include "../Kelvra.h"

namespace Kelvra {

// One row of the VirtualKeyMap: a virtual-key code and the library key code whose state it
// gives.  flag marks the arrow, numeric-pad, modifier, navigation and function keys (kept for
// the table's users; the key reader does not read it).
struct VirtualKeyRow {
    unsigned short virtualKey;
    unsigned char keyCode;
    unsigned char flag;
};
// 100 rows in reading order, then a row whose virtual key is 0xFFFF.
extern const VirtualKeyRow VirtualKeyMap[];

constexpr int kMaxJoypads = 16;
constexpr int kMouseClickLogSize = 32;
constexpr int kJoypadDeadZone = 22937;  // 35 % of 65535

// Start-up step of the library (after the window): 0, or -1 when the keyboard's notification
// cannot be set up.  Failures to make or acquire the keyboard device end the program with a
// fatal error; missing XInput, DirectInput, mouse or joypads only leave lines in the log.
int StartInput();
int EndInput();
int IsInputStarted();
// 1 when the key state was read.  With pump set the message pump runs first.
int RefreshKeyState(int pump);
// Called on every activation change: joypads exclusive in the foreground, shared in the
// background; every device acquired again.
int RefreshInputAcquisition();
// The per-frame update of the message pump: the key state refreshed, the window's button
// presses moved into the click log.
void UpdateInputDevices();
// Per frame: ends vibrations whose time is up, then ApplyVibrationState.
void UpdateJoypadVibration();
// Sends every pad's vibration (off while the window is inactive).
void ApplyVibrationState();
// Appends (button, cursor position) to the click log while it has room.
void RecordMouseClick(int button);
// The device table's listener (layer LayerInput): input restarts with the graphics device.
void InputDeviceStep(int step);

// What the state holds, for tests.
struct InputFacts {
    int directInput;         // 1: a DirectInput object; -1: the Win32 fall-back; 0: not started
    int usingDirectInput8;
    int keyboardDevice;      // a DirectInput keyboard exists
    int mouseDevice;
    int readsDirectInput;    // the key state comes from the DirectInput keyboard
    int xinputLoaded;
    int joypadCount;
};
void GetInputFacts(InputFacts* out);
// A pad's XInput index (-1 for a DirectInput pad) and product name; -1 for a pad number
// (from 1) out of range.
int GetJoypadFacts(int pad, int* xinputIndex, const char** productName);

}  // namespace Kelvra
