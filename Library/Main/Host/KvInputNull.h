// KvInputNull.h — the null input device of the native build: what the tests can ask of it.
//
// Host/KvInputNull.cpp implements the input device block (KvInputDevice.h) without any
// hardware: the tests hold keys (as DirectInput codes for the DirectInput keyboard, as virtual
// keys for GetKeyboardState), plug in joypads, set the IME's strings, and make chosen calls fail.
// Every call is recorded in order; devices and effects are counted while alive.
#pragma once

#include <stdint.h>

namespace Kelvra {

enum NullInputOp {
    NullInXInputLoad,
    NullInXInputFree,
    NullInXInputSetMotors,
    NullInDInputCreate,
    NullInDInputInitialize,
    NullInDInputRelease,
    NullInCreateDevice,  // a: the device's kind: 1 mouse, 2 keyboard, 3 joypad
    NullInEnumJoypads,
    NullInSetDataFormat,
    NullInSetCooperativeLevel,  // a: the device's kind, b: exclusive foreground
    NullInSetProperty,
    NullInSetEventNotification,
    NullInAcquire,
    NullInUnacquire,
    NullInGetState,
    NullInCreateEffect,
    NullInEffectStart,
    NullInEffectStop,
    NullInRelease,
    NullInReadKeyboardState,
    NullInJoystickCaps,
    NullInImeSetOpenStatus,  // a: open
    NullInImeCancel,
    NullInImeSetComposition,
    NullInOpCount
};

struct NullInputCall {
    int op;
    int64_t a, b;
};

// A DirectInput game controller the enumeration reports.
struct NullInputPad {
    char instanceName[260];
    char productName[260];
    int formatFails;  // SetDataFormat fails
    int notifyFails;  // SetEventNotification fails
};

// What the null system offers and what fails.  NullInputReset puts the defaults back: XInput
// loads with no pad, DirectInput 7 and 8 both work, no game controller, no winmm joystick, the
// cursor at (0, 0), an input context with empty strings.
struct NullInputSettings {
    int xinputMissing;
    int xinputPads[4];         // 1: XInputGetState succeeds for the index
    int directInputFails[2];   // creation of version 7 ([0]) or 8 ([1]) fails
    int initializeFails[2];
    int mouseFails;
    int keyboardNotifyFails;
    int keyboardAcquireFailures;  // the next n Acquire calls on the keyboard fail
    int getStateFailures;         // the next n GetDeviceState calls fail
    NullInputPad pads[20];
    int padCount;
    int win32Joysticks;  // joyGetDevCapsA succeeds for ids below this
    int cursorX, cursorY;
    // The IME.
    int noInputContext;
    char composition[1100];
    char result[1100];
    int cursorBytes;  // what GCS_CURSORPOS reports
    int clauseBytes;
    uint32_t candidateListSize;
    int candidateReadFails;
    int openStatus;
};
NullInputSettings* NullInputSetup();

// Forgets the recorded calls, the keys and the motors, and puts the default settings back.
void NullInputReset();
int NullInputCountOf(int op);
int NullInputCallCount();
const NullInputCall* NullInputCallAt(int index);
void NullInputClearCalls();
// Devices and effects made and not yet released, and whether the DirectInput object and the
// XInput library are held.
int NullInputLiveObjects();

// A key of the DirectInput keyboard (a library key code) held or let go; signals the event the
// keyboard was given.
void NullInputSetKey(int keyCode, int down);
// A virtual key of GetKeyboardState held or let go (bit 7), as the system's own state.
void NullInputSetVirtualKey(int virtualKey, int down);
// The motor speeds last sent to an XInput pad.
void NullInputMotors(int index, int* low, int* high);
// How many effects are playing now.
int NullInputPlayingEffects();

}  // namespace Kelvra
