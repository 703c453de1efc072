// KvInputDevice.h — the input device block: every DirectInput, XInput, Win32 keyboard/joystick
// and Imm32 call of the input layer, one thin function per operation, in types of the library's
// own.
//
// The input units (KvInput, KvInputString) reach the system only through the functions declared
// here.  Windows/KvInputDirect.cpp supplies them over DirectInput 7/8 (made through COM), XInput
// (1.4, 1.3 or 9.1.0, bound at run time), user32 and the run-time bound winmm and Imm32;
// Host/KvInputNull.cpp supplies a null device that the native tests drive (keys held, joypads
// present or not, IME strings) and that records what it was asked.
//
// Conventions: DirectInput calls return the HRESULT as an InResult (0 success, InPolledDevice
// for DI_POLLEDDEVICE, negative failures).  There is one DirectInput object at a time; devices
// and effects are opaque (COM interface pointers on Windows) and are released with
// InObjectRelease.  Main thread only.
#pragma once

#include <stdint.h>

namespace Kelvra {

typedef int32_t InResult;
constexpr InResult InOk = 0;
constexpr InResult InPolledDevice = 2;                                   // DI_POLLEDDEVICE
constexpr InResult InErrNotAvailable = static_cast<InResult>(0x80004005);  // E_FAIL

struct InDevice;
struct InEffect;

// What the DirectInput enumeration and GetDeviceInfo tell of a device.
struct InDeviceIdentity {
    unsigned char instanceGuid[16];
    char instanceName[260];
    char productName[260];
};

enum InSystemDevice { InSystemMouse, InSystemKeyboard };
enum InDataFormat { InFormatMouse, InFormatKeyboard, InFormatJoystick };
enum InAxis { InAxisX, InAxisY, InAxisZ };
enum InEffectKind { InEffectSine, InEffectConstantForce };

// ---------------------------------------------------------------- XInput
// Loads the first of xinput1_4.dll, xinput1_3.dll, xinput9_1_0.dll that loads and looks up
// XInputGetState and XInputSetState.  0, or -1 when none loads.
int XInputLoadLibrary();
// Ends the input's use of XInput.  The Windows layer keeps the DLL loaded for the rest of the
// process (its own polling thread must not outlive its code) and the next load reuses it.
void XInputFreeLibrary();
// 1 when XInputGetState succeeds for the pad index (0..3).
int XInputPadPresent(int index);
// XInputSetState with the two motor speeds (0..65535).  0, or -1.
int XInputSetMotors(int index, int lowFrequency, int highFrequency);

// ---------------------------------------------------------------- DirectInput
// Makes the DirectInput object (version 7 or 8) in-process through CoCreateInstance; it becomes
// the single object on success.
InResult DInputCreate(int version);
// Initialize(module, 0x0700 or 0x0800) on the object.
InResult DInputInitialize();
void DInputRelease();
// The system mouse or keyboard (version 7: CreateDeviceEx for IDirectInputDevice7A).
InResult DInputCreateSystemDevice(int which, InDevice** out);
// Calls found(identity, context) for every attached game controller until it returns 0.
InResult DInputEnumJoypads(int (*found)(const InDeviceIdentity* identity, void* context),
                           void* context);
InResult DInputCreateDevice(const InDeviceIdentity* identity, InDevice** out);

InResult InDeviceGetIdentity(InDevice* device, InDeviceIdentity* out);
InResult InDeviceSetDataFormat(InDevice* device, int format);
// exclusiveForeground 1: DISCL_EXCLUSIVE | DISCL_FOREGROUND; 0: non-exclusive background.
InResult InDeviceSetCooperativeLevel(InDevice* device, void* window, int exclusiveForeground);
InResult InDeviceSetBufferSize(InDevice* device, uint32_t entries);
InResult InDeviceSetAxisRange(InDevice* device, int axis, int minimum, int maximum);
InResult InDeviceSetAxisDeadZone(InDevice* device, int axis, uint32_t value);
// event: a PlatformEventCreate event.
InResult InDeviceSetEventNotification(InDevice* device, void* event);
InResult InDeviceAcquire(InDevice* device);
InResult InDeviceUnacquire(InDevice* device);
InResult InDeviceGetState(InDevice* device, void* out, uint32_t bytes);
// A periodic sine (magnitude 10000, period 1.5 s) or constant force on the X and Y axes,
// endless.
InResult InDeviceCreateEffect(InDevice* device, int kind, InEffect** out);
InResult InEffectStart(InEffect* effect, uint32_t iterations);
InResult InEffectStop(InEffect* effect);
// Releases a device or an effect; null does nothing.
void InObjectRelease(void* object);

// ---------------------------------------------------------------- Win32
// GetKeyboardState into 256 bytes.  0, or -1.
int InReadKeyboardState(unsigned char out[256]);
// joyGetDevCapsA for a joystick id: 0 with its Z and R axis flags, or -1 (no such joystick, or
// winmm missing).
int InJoystickCaps(int id, int* hasZ, int* hasR);
// The cursor position on the screen.  0, or -1.
int InCursorPosition(int* x, int* y);
// The window's default procedure (the IME handler passes some messages on itself).
intptr_t InDefaultWindowProc(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);

// ---------------------------------------------------------------- Imm32
// Null when Imm32 is missing or the window has no input context.
void* ImeGetContext(void* window);
void ImeReleaseContext(void* window, void* context);
// ImmGetCompositionStringA: the bytes (or the position, for the cursor) it reports; negative on
// failure.
long ImeGetCompositionString(void* context, uint32_t index, void* buffer, uint32_t bytes);
// ImmGetCandidateListA for list 0: the size it needs, or the bytes written; 0 on failure.
uint32_t ImeGetCandidateList(void* context, void* buffer, uint32_t bytes);
int ImeGetOpenStatus(void* context);
int ImeSetOpenStatus(void* context, int open);
// ImmNotifyIME(NI_COMPOSITIONSTR, CPS_CANCEL).
int ImeCancelComposition(void* context);
// ImmSetCompositionStringA(SCS_SETSTR) with the text.
int ImeSetCompositionString(void* context, const void* text, uint32_t bytes);

}  // namespace Kelvra
