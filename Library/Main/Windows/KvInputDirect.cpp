// KvInputDirect.cpp — the input device block (KvInputDevice.h) over DirectInput 7/8, XInput,
// user32 and the run-time bound winmm and Imm32.
//
// DirectInput is made through COM (no dinput DLL is linked), XInput is loaded by name, so the
// program starts where either is missing.  The data formats are the standard DirectInput ones,
// written out here so no DirectInput library is linked for them.  A DirectInput 7 object makes
// IDirectInputDevice7A devices and an 8 object IDirectInputDevice8A ones; both interfaces have
// the same methods in the same places for everything used here, and each call is made through
// the interface of the object's version.

#include "KvSystemBinding.h"

#ifndef DIRECTINPUT_VERSION
// Makes dinput.h use its version 8 declarations, unless a unit picked another version before
// including it.
#define DIRECTINPUT_VERSION 0x0800
#endif
#include <initguid.h>
#include <dinput.h>
#include <xinput.h>

#include <string.h>

#include "../KvInputDevice.h"
#include "../KvInputString.h"

namespace Kelvra {

// The library's own message and IME constants are passed straight to Win32, so these checks stop
// the build if any value differs from the Windows headers.
static_assert(MsgKeyDown == WM_KEYDOWN && MsgChar == WM_CHAR, "window messages");
static_assert(MsgImeStartComposition == WM_IME_STARTCOMPOSITION &&
                  MsgImeEndComposition == WM_IME_ENDCOMPOSITION &&
                  MsgImeComposition == WM_IME_COMPOSITION &&
                  MsgImeSetContext == WM_IME_SETCONTEXT &&
                  MsgImeNotify == WM_IME_NOTIFY,
              "IME messages");
static_assert(ImeCompStr == GCS_COMPSTR && ImeCompAttr == GCS_COMPATTR &&
                  ImeCompClause == GCS_COMPCLAUSE && ImeCursorPos == GCS_CURSORPOS &&
                  ImeResultStr == GCS_RESULTSTR,
              "composition parts");
static_assert(ImeNotifyChangeCandidate == IMN_CHANGECANDIDATE &&
                  ImeNotifyCloseCandidate == IMN_CLOSECANDIDATE &&
                  ImeNotifyOpenCandidate == IMN_OPENCANDIDATE &&
                  ImeNotifySetOpenStatus == IMN_SETOPENSTATUS &&
                  ImeNotifySetCandidatePos == IMN_SETCANDIDATEPOS,
              "IME notifications");
static_assert(InPolledDevice == DI_POLLEDDEVICE, "DI_POLLEDDEVICE");
// CopyIdentity and DInputCreateDevice memcpy a GUID into and out of instanceGuid, so both must
// have the same byte size.
static_assert(sizeof(InDeviceIdentity::instanceGuid) == sizeof(GUID), "GUID size");

namespace {

// These match the signatures of XInputGetState and XInputSetState as looked up with
// GetProcAddress, so no XInput import library is linked.
typedef DWORD(WINAPI* XInputGetStateFn)(DWORD, XINPUT_STATE*);
typedef DWORD(WINAPI* XInputSetStateFn)(DWORD, XINPUT_VIBRATION*);

// Process-wide state shared by every function here: the loaded XInput module with its two entry
// points, and the one DirectInput object with its version.
struct InputBinding {
    HMODULE xinput;
    XInputGetStateFn getState;
    XInputSetStateFn setState;
    // Stored as IUnknown and cast back to the 7A or 8A interface, chosen by version8, on every
    // call.
    IUnknown* directInput;  // IDirectInput7A or IDirectInput8A
    // Nonzero when the object was made as DirectInput 8; OnObject, OnDevice, CreateDeviceByGuid
    // and DInputEnumJoypads use it to pick the interface and constants.
    int version8;
};
// As a namespace-scope object it starts zeroed, so every pointer is null and version8 is 0 until
// the loaders run.
InputBinding g_Binding;

// ---------------------------------------------------------------- the standard data formats

DIOBJECTDATAFORMAT g_KeyboardObjects[256];
// Object tables for the three standard formats; DataFormat fills them once and g_Formats points at
// them, so they outlive every device given a format.
DIOBJECTDATAFORMAT g_MouseObjects[7];
DIOBJECTDATAFORMAT g_JoystickObjects[44];
// Indexed by InFormatMouse, InFormatKeyboard and InFormatJoystick; a dwSize of 0 in entry 0 means
// the formats are not built yet.
DIDATAFORMAT g_Formats[3];

// Builds all three formats on the first call, detected by entry 0 still having dwSize zero, and
// returns the one requested.
const DIDATAFORMAT* DataFormat(int format) {
    if (g_Formats[0].dwSize == 0) {
        const DWORD any = DIDFT_ANYINSTANCE;
        const DWORD optional = DIDFT_OPTIONAL;
        // One optional button per scan code, each at byte offset i, so the 256-byte state mirrors
        // the keyboard's key array.
        for (DWORD i = 0; i < 256; ++i) {
            g_KeyboardObjects[i] = {&GUID_Key, i, optional | DIDFT_BUTTON | DIDFT_MAKEINSTANCE(i),
                                    0};
        }
        // Offsets 0, 4 and 8 are the three LONG axes of DIMOUSESTATE; Z, the wheel, is optional
        // because not every mouse has one.
        g_MouseObjects[0] = {&GUID_XAxis, 0, DIDFT_AXIS | any, 0};
        g_MouseObjects[1] = {&GUID_YAxis, 4, DIDFT_AXIS | any, 0};
        g_MouseObjects[2] = {&GUID_ZAxis, 8, optional | DIDFT_AXIS | any, 0};
        // Buttons sit at bytes 12 to 15; only the first is required, so i = 2 gives offset 14
        // marked DIDFT_OPTIONAL.
        for (DWORD i = 0; i < 4; ++i) {
            g_MouseObjects[3 + i] = {nullptr, 12 + i, (i == 0 ? 0 : optional) | DIDFT_BUTTON | any,
                                     0};
        }
        // Follows DIJOYSTATE: six axes at 0..20, sliders at 24 and 28, POVs at 32..44 and 32
        // buttons at 48..79, which is 6+2+4+32 = 44 objects, all optional.
        const GUID* axes[6] = {&GUID_XAxis, &GUID_YAxis, &GUID_ZAxis,
                               &GUID_RxAxis, &GUID_RyAxis, &GUID_RzAxis};
        int n = 0;
        for (DWORD i = 0; i < 6; ++i) {
            g_JoystickObjects[n++] = {axes[i], i * 4, optional | DIDFT_AXIS | any, 0};
        }
        for (DWORD i = 0; i < 2; ++i) {
            g_JoystickObjects[n++] = {&GUID_Slider, 24 + i * 4, optional | DIDFT_AXIS | any, 0};
        }
        for (DWORD i = 0; i < 4; ++i) {
            g_JoystickObjects[n++] = {&GUID_POV, 32 + i * 4, optional | DIDFT_POV | any, 0};
        }
        for (DWORD i = 0; i < 32; ++i) {
            g_JoystickObjects[n++] = {nullptr, 48 + i, optional | DIDFT_BUTTON | any, 0};
        }
        // Mouse axes report relative motion and joystick axes absolute positions; the keyboard has
        // no axes, so its axis flag has no effect.
        g_Formats[InFormatMouse] = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), DIDF_RELAXIS,
                                    sizeof(DIMOUSESTATE), 7, g_MouseObjects};
        g_Formats[InFormatKeyboard] = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT),
                                       DIDF_RELAXIS, 256, 256, g_KeyboardObjects};
        g_Formats[InFormatJoystick] = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT),
                                       DIDF_ABSAXIS, sizeof(DIJOYSTATE), 44, g_JoystickObjects};
    }
    return &g_Formats[format];
}

// DIJOYSTATE offsets of X, Y and Z, indexed by the axis argument (0..2) of InDeviceSetAxisRange
// and InDeviceSetAxisDeadZone.
const DWORD kAxisOffsets[3] = {DIJOFS_X, DIJOFS_Y, DIJOFS_Z};

// Runs call on the device through the interface of the object's version.
template <typename Call>
InResult OnDevice(InDevice* device, Call call) {
    // A null device returns DIERR_NOTINITIALIZED without making any call.
    if (device == nullptr) return DIERR_NOTINITIALIZED;
    // The generic lambda is compiled once per interface, so the same call reaches
    // IDirectInputDevice8A or 7A according to the version of the object that made the device.
    if (g_Binding.version8) return call(reinterpret_cast<IDirectInputDevice8A*>(device));
    return call(reinterpret_cast<IDirectInputDevice7A*>(device));
}

template <typename Call>
InResult OnObject(Call call) {
    // Works like OnDevice but for the DirectInput object; before DInputCreate, or after
    // DInputRelease, every call returns DIERR_NOTINITIALIZED.
    if (g_Binding.directInput == nullptr) return DIERR_NOTINITIALIZED;
    if (g_Binding.version8) return call(reinterpret_cast<IDirectInput8A*>(g_Binding.directInput));
    return call(reinterpret_cast<IDirectInput7A*>(g_Binding.directInput));
}

// Copies the GUID bytes and both names at the destination's size; the last byte is then forced to
// zero, so a name that fills its field still ends.
void CopyIdentity(const DIDEVICEINSTANCEA* from, InDeviceIdentity* to) {
    memcpy(to->instanceGuid, &from->guidInstance, sizeof(GUID));
    memcpy(to->instanceName, from->tszInstanceName, sizeof(to->instanceName));
    memcpy(to->productName, from->tszProductName, sizeof(to->productName));
    to->instanceName[sizeof(to->instanceName) - 1] = '\0';
    to->productName[sizeof(to->productName) - 1] = '\0';
}

struct EnumContext {
    int (*found)(const InDeviceIdentity*, void*);
    void* context;
};

// DirectInput calls this once for each attached controller; the caller's found returns nonzero to
// continue and zero to stop the enumeration.
BOOL CALLBACK EnumJoypad(LPCDIDEVICEINSTANCEA instance, LPVOID argument) {
    EnumContext* e = static_cast<EnumContext*>(argument);
    InDeviceIdentity identity;
    CopyIdentity(instance, &identity);
    return e->found(&identity, e->context) ? DIENUM_CONTINUE : DIENUM_STOP;
}

// Version 8 uses CreateDevice, which gives an 8A device; version 7 needs CreateDeviceEx with
// IID_IDirectInputDevice7A to get the 7A interface that OnDevice later assumes.
InResult CreateDeviceByGuid(REFGUID guid, InDevice** out) {
    if (g_Binding.directInput == nullptr) return DIERR_NOTINITIALIZED;
    void* device = nullptr;
    HRESULT hr;
    if (g_Binding.version8) {
        hr = reinterpret_cast<IDirectInput8A*>(g_Binding.directInput)
                 ->CreateDevice(guid, reinterpret_cast<IDirectInputDevice8A**>(&device), nullptr);
    } else {
        hr = reinterpret_cast<IDirectInput7A*>(g_Binding.directInput)
                 ->CreateDeviceEx(guid, IID_IDirectInputDevice7A, &device, nullptr);
    }
    // *out is written only on success with a device; a success with no device becomes
    // E_NOINTERFACE, and on failure hr is returned with *out untouched.
    if (SUCCEEDED(hr) && device != nullptr) *out = static_cast<InDevice*>(device);
    return SUCCEEDED(hr) && device == nullptr ? E_NOINTERFACE : hr;
}

// object is 0 with DIPH_DEVICE for a device-wide property, or a data offset with DIPH_BYOFFSET for
// one axis.
InResult SetDwordProperty(InDevice* device, REFGUID property, DWORD object, DWORD how,
                          DWORD value) {
    DIPROPDWORD prop;
    prop.diph.dwSize = sizeof(prop);
    prop.diph.dwHeaderSize = sizeof(prop.diph);
    prop.diph.dwObj = object;
    prop.diph.dwHow = how;
    prop.dwData = value;
    // prop lives on this frame; the lambda takes it by reference and runs before the function
    // returns.
    return OnDevice(device, [&](auto* d) { return d->SetProperty(property, &prop.diph); });
}

}  // namespace

// ---------------------------------------------------------------- XInput

int XInputLoadLibrary() {
    // Loading again does nothing: a module kept from an earlier start is reused, since
    // XInputFreeLibrary never unloads it.
    if (g_Binding.xinput != nullptr) return 0;
    // Names are tried in order and the first DLL that loads is used.
    static const char* const kNames[] = {"xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll"};
    for (const char* name : kNames) {
        g_Binding.xinput = LoadLibraryA(name);
        if (g_Binding.xinput != nullptr) break;
    }
    // -1 only when no DLL loads; an entry point the DLL lacks stays null, and each caller checks
    // its pointer before use.
    if (g_Binding.xinput == nullptr) return -1;
    // The cast goes through void* to turn FARPROC into the typed pointer.
    g_Binding.getState = reinterpret_cast<XInputGetStateFn>(
        reinterpret_cast<void*>(GetProcAddress(g_Binding.xinput, "XInputGetState")));
    g_Binding.setState = reinterpret_cast<XInputSetStateFn>(
        reinterpret_cast<void*>(GetProcAddress(g_Binding.xinput, "XInputSetState")));
    return 0;
}

// The DLL stays loaded once loaded, and a later start of the library reuses it: the system's
// XInput may run a thread of its own that polls the controllers (Wine's does), and unloading the
// DLL under that thread crashes the program.
void XInputFreeLibrary() {}

// 1 only when XInputGetState succeeds for that slot; an empty slot or a missing XInput gives 0.
int XInputPadPresent(int index) {
    if (g_Binding.getState == nullptr) return 0;
    XINPUT_STATE state;
    memset(&state, 0, sizeof(state));
    return g_Binding.getState(static_cast<DWORD>(index), &state) == ERROR_SUCCESS ? 1 : 0;
}

int XInputSetMotors(int index, int lowFrequency, int highFrequency) {
    if (g_Binding.setState == nullptr) return -1;
    XINPUT_VIBRATION vibration;
    // Speeds run from 0 to 65535, and the cast keeps only the low 16 bits of what is passed.
    vibration.wLeftMotorSpeed = static_cast<WORD>(lowFrequency);
    vibration.wRightMotorSpeed = static_cast<WORD>(highFrequency);
    return g_Binding.setState(static_cast<DWORD>(index), &vibration) == ERROR_SUCCESS ? 0 : -1;
}

// ---------------------------------------------------------------- DirectInput

InResult DInputCreate(int version) {
    // Only one DirectInput object can exist at a time; a second create fails until DInputRelease.
    if (g_Binding.directInput != nullptr) return DIERR_ALREADYINITIALIZED;
    if (g_System.CoCreateInstance == nullptr) return E_NOINTERFACE;
    // Any version of 8 or above selects DirectInput 8; anything lower selects 7.
    const int v8 = version >= 8;
    void* object = nullptr;
    // Made through COM, so no dinput DLL is linked; an object made this way is uninitialized, and
    // DInputInitialize must run before devices are made.
    const HRESULT hr = g_System.CoCreateInstance(v8 ? CLSID_DirectInput8 : CLSID_DirectInput,
                                                 nullptr, CLSCTX_INPROC_SERVER,
                                                 v8 ? IID_IDirectInput8A : IID_IDirectInput7A,
                                                 &object);
    // A success that returns no object counts as E_NOINTERFACE, and the binding is left unset.
    if (FAILED(hr) || object == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    g_Binding.directInput = static_cast<IUnknown*>(object);
    g_Binding.version8 = v8;
    return DI_OK;
}

InResult DInputInitialize() {
    HINSTANCE module = GetModuleHandleA(nullptr);
    return OnObject([&](auto* di) {
        // Passes the executable's module handle and the version that matches the object's
        // interface.
        return di->Initialize(module, g_Binding.version8 ? 0x0800 : 0x0700);
    });
}

void DInputRelease() {
    // The pointer is cleared so a later DInputCreate can make a new object; devices and effects
    // are released separately through InObjectRelease.
    if (g_Binding.directInput != nullptr) g_Binding.directInput->Release();
    g_Binding.directInput = nullptr;
}

InResult DInputCreateSystemDevice(int which, InDevice** out) {
    // Any value of which other than InSystemMouse gives the system keyboard.
    return CreateDeviceByGuid(which == InSystemMouse ? GUID_SysMouse : GUID_SysKeyboard, out);
}

InResult DInputEnumJoypads(int (*found)(const InDeviceIdentity*, void*), void* context) {
    EnumContext e = {found, context};
    // Game controllers: DI8DEVCLASS_GAMECTRL and DIDEVTYPE_JOYSTICK are both 4.
    return OnObject([&](auto* di) {
        // DIEDFL_ATTACHEDONLY limits the enumeration to controllers that are connected now.
        return di->EnumDevices(g_Binding.version8 ? DI8DEVCLASS_GAMECTRL : DIDEVTYPE_JOYSTICK,
                               EnumJoypad, &e, DIEDFL_ATTACHEDONLY);
    });
}

InResult DInputCreateDevice(const InDeviceIdentity* identity, InDevice** out) {
    GUID guid;
    // The GUID bytes come back from the identity that EnumJoypad or InDeviceGetIdentity filled.
    memcpy(&guid, identity->instanceGuid, sizeof(guid));
    return CreateDeviceByGuid(guid, out);
}

InResult InDeviceGetIdentity(InDevice* device, InDeviceIdentity* out) {
    DIDEVICEINSTANCEA instance;
    memset(&instance, 0, sizeof(instance));
    // DirectInput reads dwSize to know which structure layout to fill.
    instance.dwSize = sizeof(instance);
    const InResult hr = OnDevice(device, [&](auto* d) { return d->GetDeviceInfo(&instance); });
    // out is filled only when the call succeeds.
    if (SUCCEEDED(hr)) CopyIdentity(&instance, out);
    return hr;
}

InResult InDeviceSetDataFormat(InDevice* device, int format) {
    const DIDATAFORMAT* f = DataFormat(format);
    return OnDevice(device, [&](auto* d) { return d->SetDataFormat(f); });
}

InResult InDeviceSetCooperativeLevel(InDevice* device, void* window, int exclusiveForeground) {
    // Exclusive foreground access is lost when the window loses focus; nonexclusive background
    // access keeps reading input without focus.
    const DWORD flags = exclusiveForeground ? (DISCL_EXCLUSIVE | DISCL_FOREGROUND)
                                            : (DISCL_NONEXCLUSIVE | DISCL_BACKGROUND);
    return OnDevice(device, [&](auto* d) {
        return d->SetCooperativeLevel(static_cast<HWND>(window), flags);
    });
}

InResult InDeviceSetBufferSize(InDevice* device, uint32_t entries) {
    // The buffer size applies to the whole device, so it uses object 0 with DIPH_DEVICE.
    return SetDwordProperty(device, DIPROP_BUFFERSIZE, 0, DIPH_DEVICE, entries);
}

InResult InDeviceSetAxisRange(InDevice* device, int axis, int minimum, int maximum) {
    // Only X, Y and Z (0..2) are accepted; any other axis returns E_INVALIDARG before the device
    // is touched.
    if (axis < 0 || axis > 2) return E_INVALIDARG;
    DIPROPRANGE range;
    range.diph.dwSize = sizeof(range);
    range.diph.dwHeaderSize = sizeof(range.diph);
    // The axis is addressed by its DIJOYSTATE offset, which matches because the joystick format
    // places X, Y and Z there.
    range.diph.dwObj = kAxisOffsets[axis];
    range.diph.dwHow = DIPH_BYOFFSET;
    range.lMin = minimum;
    range.lMax = maximum;
    return OnDevice(device, [&](auto* d) { return d->SetProperty(DIPROP_RANGE, &range.diph); });
}

InResult InDeviceSetAxisDeadZone(InDevice* device, int axis, uint32_t value) {
    if (axis < 0 || axis > 2) return E_INVALIDARG;
    // DirectInput reads the dead zone in hundredths of a percent, from 0 to 10000.
    return SetDwordProperty(device, DIPROP_DEADZONE, kAxisOffsets[axis], DIPH_BYOFFSET, value);
}

InResult InDeviceSetEventNotification(InDevice* device, void* event) {
    return OnDevice(device,
                    [&](auto* d) { return d->SetEventNotification(static_cast<HANDLE>(event)); });
}

InResult InDeviceAcquire(InDevice* device) {
    return OnDevice(device, [](auto* d) { return d->Acquire(); });
}

InResult InDeviceUnacquire(InDevice* device) {
    return OnDevice(device, [](auto* d) { return d->Unacquire(); });
}

// bytes must equal the data size of the format set on the device, for example sizeof(DIJOYSTATE)
// for the joystick format.
InResult InDeviceGetState(InDevice* device, void* out, uint32_t bytes) {
    return OnDevice(device, [&](auto* d) { return d->GetDeviceState(bytes, out); });
}

// Builds an endless, full-gain effect on X and Y with both direction components zero: a sine for
// InEffectSine and a constant force for any other kind.
InResult InDeviceCreateEffect(InDevice* device, int kind, InEffect** out) {
    DWORD axes[2] = {DIJOFS_X, DIJOFS_Y};
    LONG direction[2] = {0, 0};
    // DIPERIODIC fields in order: magnitude 10000, offset 0, phase 0, period 1500000 microseconds,
    // which is 1.5 seconds.
    DIPERIODIC periodic = {10000, 0, 0, 1500000};
    DICONSTANTFORCE constant = {10000};
    DIEFFECT effect;
    memset(&effect, 0, sizeof(effect));
    effect.dwSize = sizeof(effect);
    // Cartesian direction, with the axes named by the DIJOFS offsets in rgdwAxes.
    effect.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS;
    effect.dwDuration = INFINITE;
    effect.dwGain = DI_FFNOMINALMAX;
    effect.dwTriggerButton = DIEB_NOTRIGGER;
    effect.cAxes = 2;
    effect.rgdwAxes = axes;
    effect.rglDirection = direction;
    if (kind == InEffectSine) {
        effect.cbTypeSpecificParams = sizeof(periodic);
        effect.lpvTypeSpecificParams = &periodic;
    } else {
        effect.cbTypeSpecificParams = sizeof(constant);
        effect.lpvTypeSpecificParams = &constant;
    }
    const GUID& type = kind == InEffectSine ? GUID_Sine : GUID_ConstantForce;
    IDirectInputEffect* created = nullptr;
    const InResult hr = OnDevice(
        device, [&](auto* d) { return d->CreateEffect(type, &effect, &created, nullptr); });
    // *out is set only on success; the effect is later freed with InObjectRelease.
    if (SUCCEEDED(hr)) *out = reinterpret_cast<InEffect*>(created);
    return hr;
}

InResult InEffectStart(InEffect* effect, uint32_t iterations) {
    if (effect == nullptr) return E_POINTER;
    // The iterations value goes to Start unchanged; flags 0 leaves other effects on the device
    // playing.
    return reinterpret_cast<IDirectInputEffect*>(effect)->Start(iterations, 0);
}

InResult InEffectStop(InEffect* effect) {
    if (effect == nullptr) return E_POINTER;
    return reinterpret_cast<IDirectInputEffect*>(effect)->Stop();
}

void InObjectRelease(void* object) {
    // Releases any COM object handed out here, such as devices and effects.
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
}

// ---------------------------------------------------------------- Win32

int InReadKeyboardState(unsigned char out[256]) { return GetKeyboardState(out) ? 0 : -1; }

int InJoystickCaps(int id, int* hasZ, int* hasR) {
    // winmm is bound at run time; when it is not bound, or the query fails, the result is -1 and
    // hasZ and hasR are left unwritten.
    if (g_System.joyGetDevCapsA == nullptr) return -1;
    JOYCAPSA caps;
    memset(&caps, 0, sizeof(caps));
    if (g_System.joyGetDevCapsA(static_cast<UINT_PTR>(id), &caps, sizeof(caps)) != JOYERR_NOERROR) {
        return -1;
    }
    *hasZ = (caps.wCaps & JOYCAPS_HASZ) ? 1 : 0;
    *hasR = (caps.wCaps & JOYCAPS_HASR) ? 1 : 0;
    return 0;
}

int InCursorPosition(int* x, int* y) {
    POINT p;
    // The cursor position is in screen coordinates, not in the window's client coordinates.
    if (!GetCursorPos(&p)) return -1;
    *x = p.x;
    *y = p.y;
    return 0;
}

intptr_t InDefaultWindowProc(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    return DefWindowProcA(static_cast<HWND>(window), message, wParam, lParam);
}

// ---------------------------------------------------------------- Imm32

void* ImeGetContext(void* window) {
    // Returns null when Imm32 is not bound or there is no window; a context must be handed back
    // with ImeReleaseContext for the same window.
    if (g_System.ImmGetContext == nullptr || window == nullptr) return nullptr;
    return g_System.ImmGetContext(static_cast<HWND>(window));
}

void ImeReleaseContext(void* window, void* context) {
    if (g_System.ImmReleaseContext != nullptr && context != nullptr) {
        g_System.ImmReleaseContext(static_cast<HWND>(window), static_cast<HIMC>(context));
    }
}

long ImeGetCompositionString(void* context, uint32_t index, void* buffer, uint32_t bytes) {
    if (g_System.ImmGetCompositionStringA == nullptr) return -1;
    // index is one of the GCS parts checked at the top; the result is a byte count or a negative
    // IMM error, and -1 when Imm32 is not bound.
    return g_System.ImmGetCompositionStringA(static_cast<HIMC>(context), index, buffer, bytes);
}

uint32_t ImeGetCandidateList(void* context, void* buffer, uint32_t bytes) {
    if (g_System.ImmGetCandidateListA == nullptr) return 0;
    // Reads only candidate list 0; with bytes 0 the call reports the size needed instead of
    // copying.
    return g_System.ImmGetCandidateListA(static_cast<HIMC>(context), 0,
                                         static_cast<LPCANDIDATELIST>(buffer), bytes);
}

int ImeGetOpenStatus(void* context) {
    if (g_System.ImmGetOpenStatus == nullptr) return 0;
    // Returns 0 both when the IME is closed and when Imm32 is not bound.
    return g_System.ImmGetOpenStatus(static_cast<HIMC>(context)) ? 1 : 0;
}

int ImeSetOpenStatus(void* context, int open) {
    if (g_System.ImmSetOpenStatus == nullptr) return -1;
    return g_System.ImmSetOpenStatus(static_cast<HIMC>(context), open ? TRUE : FALSE) ? 0 : -1;
}

int ImeCancelComposition(void* context) {
    if (g_System.ImmNotifyIME == nullptr) return -1;
    // Discards the composition in progress without committing it.
    return g_System.ImmNotifyIME(static_cast<HIMC>(context), NI_COMPOSITIONSTR, CPS_CANCEL, 0)
               ? 0
               : -1;
}

int ImeSetCompositionString(void* context, const void* text, uint32_t bytes) {
    if (g_System.ImmSetCompositionStringA == nullptr) return -1;
    // SCS_SETSTR replaces the composition text and leaves the reading string empty; the const_cast
    // is there because the API takes a non-const pointer.
    return g_System.ImmSetCompositionStringA(static_cast<HIMC>(context), SCS_SETSTR,
                                             const_cast<void*>(text), bytes, nullptr, 0)
               ? 0
               : -1;
}

}  // namespace Kelvra
