// KvInput.cpp — keyboard, joypads and mouse over the input device block.
//
// The key state is 256 bytes indexed by library key code, bit 7 meaning held.  It is read at
// most once per millisecond tick, from the DirectInput keyboard or, where that is not used (no
// DirectInput, the Win32 setting, or a system from Vista on unless the program asks for
// DirectInput there), from GetKeyboardState through the VirtualKeyMap.  Both paths give the
// same codes, so a program never knows which one served it.

#include "KvInput.h"

#include <string.h>

#include "KvGraphicsBase.h"
#include "KvInputDevice.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvPlatform.h"
#include "KvString.h"
#include "KvWindow.h"

namespace Kelvra {

// Each row pairs a system virtual-key index (first field) with the library key code it feeds
// (second field). ReadKeysWin32 walks the rows up to the 0xFFFF virtual key and copies the system
// byte into keyState at that key code, so codes missing here read as released on that path. A
// virtual key may appear in several rows, as Enter does; each of its codes then takes the same
// byte. In every row but the last, both indexes are below 256.
const VirtualKeyRow VirtualKeyMap[] = {
    // A-Z
    {0x41, 30, 0}, {0x42, 48, 0}, {0x43, 46, 0}, {0x44, 32, 0}, {0x45, 18, 0}, {0x46, 33, 0},
    {0x47, 34, 0}, {0x48, 35, 0}, {0x49, 23, 0}, {0x4A, 36, 0}, {0x4B, 37, 0}, {0x4C, 38, 0},
    {0x4D, 50, 0}, {0x4E, 49, 0}, {0x4F, 24, 0}, {0x50, 25, 0}, {0x51, 16, 0}, {0x52, 19, 0},
    {0x53, 31, 0}, {0x54, 20, 0}, {0x55, 22, 0}, {0x56, 47, 0}, {0x57, 17, 0}, {0x58, 45, 0},
    {0x59, 21, 0}, {0x5A, 44, 0},
    // 0-9
    {0x30, 11, 0}, {0x31, 2, 0}, {0x32, 3, 0}, {0x33, 4, 0}, {0x34, 5, 0}, {0x35, 6, 0},
    {0x36, 7, 0}, {0x37, 8, 0}, {0x38, 9, 0}, {0x39, 10, 0},
    // arrows
    {37, 203, 1}, {38, 200, 1}, {39, 205, 1}, {40, 208, 1},
    // the Japanese layout's punctuation keys
    {187, 39, 0}, {186, 146, 0}, {219, 26, 0}, {221, 27, 0}, {192, 145, 0}, {226, 43, 0},
    {188, 51, 0}, {222, 144, 0}, {189, 12, 0}, {220, 125, 0}, {190, 52, 0}, {191, 53, 0},
    // editing
    {46, 211, 0}, {27, 1, 0}, {32, 57, 0}, {8, 14, 0}, {9, 15, 0}, {13, 28, 0},
    // numeric pad
    {96, 82, 1}, {97, 79, 1}, {98, 80, 1}, {99, 81, 1}, {100, 75, 1}, {101, 76, 1},
    {102, 77, 1}, {103, 71, 1}, {104, 72, 1}, {105, 73, 1}, {106, 55, 1}, {107, 78, 1},
    {109, 74, 1}, {110, 83, 1}, {111, 181, 1},
    {13, 156, 1},  // the numeric pad's Enter shares the state of Enter
    // modifiers
    {160, 42, 1}, {161, 54, 1}, {162, 29, 1}, {163, 157, 1},
    // navigation
    {33, 201, 1}, {34, 209, 1}, {35, 207, 1}, {36, 199, 1}, {45, 210, 1},
    {164, 56, 1}, {165, 184, 1}, {145, 70, 1}, {20, 58, 1}, {19, 197, 1},
    // function keys
    {112, 59, 1}, {113, 60, 1}, {114, 61, 1}, {115, 62, 1}, {116, 63, 1}, {117, 64, 1},
    {118, 65, 1}, {119, 66, 1}, {120, 67, 1}, {121, 68, 1}, {122, 87, 1}, {123, 88, 1},
    {0xFFFF, 0, 0},
};

namespace {

// Number of entries asked of InDeviceSetBufferSize for the DirectInput keyboard; if that call
// fails, the failure is only logged.
constexpr int kKeyboardBufferSize = 100;
// The X, Y and Z axes of each DirectInput pad are given the range -1000..1000.
constexpr int kAxisRange = 1000;
// Passed to InDeviceSetAxisDeadZone for the X, Y and Z axes; the slot's own deadZone field takes
// kJoypadDeadZone instead.
constexpr uint32_t kAxisDeadZone = 3499;
// StartJoypadVibration clamps power to this; MotorSpeeds drives only the low motor up to 5000 and
// adds the high one above it.
constexpr int kVibrationMaxPower = 10000;
// ResetVibration restores this duration together with zero power.
constexpr int kVibrationDefaultDuration = 10000;
// Index of right shift in keyState and in the system's virtual-key array; ReadKeysDirectInput
// copies the second into the first.
constexpr int kDikRightShift = 54;
constexpr int kVkRightShift = 161;
// Both name fields of an XInput slot get this text.
constexpr char kXInputPadName[] = "Controller (XBOX 360 For Windows)";
// A DirectInput pad whose product name contains this is skipped once an XInput slot exists, so one
// controller is not listed twice.
constexpr char kXInputProductMark[] = "XBOX 360 For Windows";

// One logged button press: the button bit (1, 2 or 4) and the cursor position at the moment it was
// recorded.
struct MouseClick {
    int button, x, y;
};

// One pad. An XInput slot has no device and is driven through its index. A DirectInput slot owns
// device, event and effects, which ReleaseJoypad frees before zeroing the slot. A Win32 fall-back
// slot has neither. Slots 0..joypadCount-1 are in use, and the public pad number is the slot index
// plus one.
struct JoypadSlot {
    int xinputIndex;  // 0..3, or -1 for a DirectInput pad
    InDevice* device;
    void* event;
    InEffect* effects[2];  // InEffectSine, InEffectConstantForce
    // Whether a start was last sent to the matching effect; SetEffectPlaying compares against it
    // so each change is sent once.
    int effectPlaying[2];
    char instanceName[260];
    char productName[260];
    int deadZone;
    int hasZAndR;  // Win32 fall-back: the pad has both a Z and an R axis
    int vibrationPower;     // 0..10000
    int vibrationDuration;  // ms, -1 endless
    // Tick of the last vibration update, then the milliseconds summed since the vibration began;
    // UpdateJoypadVibration ends the vibration when the sum reaches vibrationDuration.
    int vibrationLastTime;
    int vibrationElapsed;
    int sentMotor[2];  // XInput: low- and high-frequency speeds last sent
};

// Settings a program makes before start-up; StartInput keeps them.
struct InputSettings {
    int noDirectInput;
    int keyboardByWin32;
    int directInputKeyboardOnNewOs;
    int forceFeedbackOff;
};
// Survives StartInput and EndInput, which clear only g_Input. The public Set functions write it at
// any time, and the keyboard choices are read again on every key refresh.
InputSettings g_Settings;

// Cleared by StartInput.
struct InputState {
    int directInput;  // 0 none, 1 a DirectInput object, -1 the Win32 fall-back
    int usingDirectInput8;
    InDevice* keyboard;
    void* keyboardEvent;
    InDevice* mouse;
    unsigned char keyState[256];
    // Tick of the last accepted keyboard read. The Win32 path reads at most once per tick; the
    // DirectInput path reads again within a tick only when its event is signalled.
    int lastKeyRead;
    int mouseButtons;  // 1 left, 2 right, 4 middle, held
    // Pending clicks, oldest first; the first clickCount entries are valid.
    MouseClick clicks[kMouseClickLogSize];
    int clickCount;
    int xinputLoaded;
    int joypadCount;
    JoypadSlot pads[kMaxJoypads];
};
// directInput of zero means input is not started. StartInput and EndInput clear the whole block
// with memset, so afterwards every pointer is null and every count zero.
InputState g_Input;
// Outside the state, which StartInput clears.
int g_Starting;
// Set while RefreshKeyState runs. A message pumped from inside a read that calls back into
// IsKeyDown or GetMouseButtons then gets the stored state instead of starting a nested read.
int g_Refreshing;

// Input takes part in the graphics device's life from the program's start: a rebuilt device
// restarts it (the table is zero before any initialiser runs, so the order of units is free).
[[maybe_unused]] const int g_ListensToDevice = (SetDeviceListener(LayerInput, InputDeviceStep), 1);

// 1 when keys come from GetKeyboardState: DirectInput turned off, the fall-back or no DirectInput
// object, the Win32 setting, no keyboard device, or Vista and later without the opt-in. It is
// evaluated on every refresh, so a setting changed after start-up moves reads to the other path.
int ReadsKeyboardThroughWin32() {
    return g_Settings.noDirectInput || g_Input.directInput != 1 || g_Settings.keyboardByWin32 ||
           g_Input.keyboard == nullptr ||
           (CurrentSystemInfo()->osCode >= OsWindowsVista &&
            !g_Settings.directInputKeyboardOnNewOs);
}

// Bit 7 of the entries at 1, 2 and 4 of the virtual-key array becomes bits 1, 2 and 4 of
// mouseButtons; the result replaces the old value.
void StoreMouseButtons(const unsigned char* virtualKeys) {
    g_Input.mouseButtons = ((virtualKeys[1] & 0x80) ? 1 : 0) | ((virtualKeys[2] & 0x80) ? 2 : 0) |
                           ((virtualKeys[4] & 0x80) ? 4 : 0);
}

// Returns 1 when keyState was replaced. Off the main thread, or a second time in one tick, it
// reads nothing. The tick is stored before the pump, so a failed pump or state read still uses up
// that tick. Keys not in VirtualKeyMap are left zero by the memset.
int ReadKeysWin32(int pump) {
    const int now = ElapsedMilliseconds();
    if (!OnMainThread() || now == g_Input.lastKeyRead) return 0;
    g_Input.lastKeyRead = now;
    if (pump && PumpMessagesOnce() != 0) return 0;
    unsigned char virtualKeys[256];
    if (InReadKeyboardState(virtualKeys) != 0) return 0;
    memset(g_Input.keyState, 0, sizeof(g_Input.keyState));
    for (const VirtualKeyRow* row = VirtualKeyMap; row->virtualKey != 0xFFFF; ++row) {
        g_Input.keyState[row->keyCode] = virtualKeys[row->virtualKey];
    }
    StoreMouseButtons(virtualKeys);
    return 1;
}

// Reads when the tick has moved or the keyboard event is signalled. If the first state read fails,
// the device is acquired again and the read retried once. The tick and the event are consumed only
// after a successful read, so a failure is retried on the next call even within the same tick.
int ReadKeysDirectInput(int pump) {
    const int now = ElapsedMilliseconds();
    const int signalled =
        g_Input.keyboardEvent != nullptr && PlatformEventWait(g_Input.keyboardEvent, 0);
    if (now == g_Input.lastKeyRead && !signalled) return 0;
    if (pump && PumpMessagesOnce() != 0) return 0;
    // The pump may have ended input (a device rebuild restarts it).
    if (g_Input.keyboard == nullptr) return 0;
    unsigned char state[256];
    if (InDeviceGetState(g_Input.keyboard, state, sizeof(state)) != InOk) {
        InDeviceAcquire(g_Input.keyboard);
        if (InDeviceGetState(g_Input.keyboard, state, sizeof(state)) != InOk) return 0;
    }
    g_Input.lastKeyRead = now;
    if (signalled) PlatformEventReset(g_Input.keyboardEvent);
    memcpy(g_Input.keyState, state, sizeof(state));
    // The right shift key is taken from the system's own state.
    unsigned char virtualKeys[256];
    // If InReadKeyboardState fails, right shift keeps its DirectInput byte and mouseButtons keeps
    // its previous value.
    if (InReadKeyboardState(virtualKeys) == 0) {
        g_Input.keyState[kDikRightShift] = virtualKeys[kVkRightShift];
        StoreMouseButtons(virtualKeys);
    }
    return 1;
}

// ---------------------------------------------------------------- joypads

void ReleaseJoypad(JoypadSlot* pad) {
    // The final memset leaves xinputIndex at 0, not -1. Released slots lie at or beyond
    // joypadCount, and AddJoypadDevice and EnumerateJoypads set every field they need when a slot
    // is filled again.
    if (pad->device != nullptr) InDeviceUnacquire(pad->device);
    for (InEffect*& effect : pad->effects) {
        InObjectRelease(effect);
        effect = nullptr;
    }
    InObjectRelease(pad->device);
    if (pad->event != nullptr) PlatformEventClose(pad->event);
    memset(pad, 0, sizeof(*pad));
}

void ReleaseAllJoypads() {
    // Goes over all kMaxJoypads slots, not only the counted ones, so every slot is zero
    // afterwards.
    for (int i = 0; i < kMaxJoypads; ++i) ReleaseJoypad(&g_Input.pads[i]);
    g_Input.joypadCount = 0;
}

void ResetVibration(JoypadSlot* pad) {
    // Changes only the vibration settings; ApplyVibrationState is what turns motors and effects
    // off.
    pad->vibrationPower = 0;
    pad->vibrationDuration = kVibrationDefaultDuration;
}

int HasXInputPad() {
    // 1 when any counted slot is an XInput one; XInput slots are added before DirectInput
    // enumeration starts.
    for (int i = 0; i < g_Input.joypadCount; ++i) {
        if (g_Input.pads[i].xinputIndex >= 0) return 1;
    }
    return 0;
}

// One attached game controller of the enumeration; 1 to go on, 0 to stop.
int AddJoypadDevice(const InDeviceIdentity* found, void*) {
    // The slot at joypadCount is filled in place. EnumerateJoypads enumerates only while a slot is
    // free, and this returns 0 once the last one is filled, so the index stays below kMaxJoypads.
    // Each rejection returns 1 without counting the slot, so the next device reuses it.
    JoypadSlot* pad = &g_Input.pads[g_Input.joypadCount];
    memset(pad, 0, sizeof(*pad));
    pad->xinputIndex = -1;
    if (DInputCreateDevice(found, &pad->device) != InOk) {
        pad->device = nullptr;
        LogWrite("入力装置の取得に失敗しました\n");
        return 1;
    }
    InDeviceIdentity identity;
    // The device's own identity is preferred, with the enumeration's copy used when it cannot be
    // read. Both name strings are cut at their last byte so strstr and StrCopyN stop inside them.
    if (InDeviceGetIdentity(pad->device, &identity) != InOk) identity = *found;
    identity.instanceName[sizeof(identity.instanceName) - 1] = '\0';
    identity.productName[sizeof(identity.productName) - 1] = '\0';
    // A pad XInput serves is not taken a second time.
    if (strstr(identity.productName, kXInputProductMark) != nullptr && HasXInputPad()) {
        ReleaseJoypad(pad);
        return 1;
    }
    LogWrite("入力装置を見つけました\n");
    StrCopyN(pad->instanceName, identity.instanceName, sizeof(pad->instanceName));
    StrCopyN(pad->productName, identity.productName, sizeof(pad->productName));
    LogTabAdd();
    LogWriteFormat("デバイスの登録名:%s", pad->instanceName);
    LogWriteFormat("デバイスの製品登録名:%s", pad->productName);
    LogTabSub();

    // Only the data format is required; failures of cooperative level, axis range and dead zone
    // are logged and the pad is kept.
    if (InDeviceSetDataFormat(pad->device, InFormatJoystick) != InOk) {
        ReleaseJoypad(pad);
        LogWrite("ジョイパッドデバイスではありませんでした、又は設定に失敗しました\n");
        return 1;
    }
    if (InDeviceSetCooperativeLevel(pad->device, MainWindow(), 1) != InOk) {
        LogWrite("ジョイパッドデバイスの協調レベルの設定に失敗しました\n");
    }
    if (InDeviceSetAxisRange(pad->device, InAxisX, -kAxisRange, kAxisRange) != InOk) {
        LogWrite("ジョイパッドデバイスのＸ軸関係の設定に失敗しました\n");
    }
    if (InDeviceSetAxisRange(pad->device, InAxisY, -kAxisRange, kAxisRange) != InOk) {
        LogWrite("ジョイパッドデバイスのＹ軸関係の設定に失敗しました\n");
    }
    InDeviceSetAxisRange(pad->device, InAxisZ, -kAxisRange, kAxisRange);
    pad->deadZone = kJoypadDeadZone;
    if (InDeviceSetAxisDeadZone(pad->device, InAxisX, kAxisDeadZone) != InOk) {
        LogWrite("ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました\n");
    }
    if (InDeviceSetAxisDeadZone(pad->device, InAxisY, kAxisDeadZone) != InOk) {
        LogWrite("ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました\n");
    }
    InDeviceSetAxisDeadZone(pad->device, InAxisZ, kAxisDeadZone);

    // Effects are optional: a null effect is skipped by SetEffectPlaying, so such a pad simply
    // does not vibrate.
    if (!g_Settings.forceFeedbackOff) {
        if (InDeviceCreateEffect(pad->device, InEffectSine, &pad->effects[0]) != InOk) {
            pad->effects[0] = nullptr;
        }
        if (InDeviceCreateEffect(pad->device, InEffectConstantForce, &pad->effects[1]) != InOk) {
            pad->effects[1] = nullptr;
            LogWrite("周期的エフェクトの作成に失敗しました。\n");
        }
    }
    ResetVibration(pad);

    // InPolledDevice counts as success here, as it does for the keyboard; any other failure,
    // including a missing event, drops the pad.
    pad->event = PlatformEventCreate(1, 0);
    const InResult notify =
        pad->event != nullptr ? InDeviceSetEventNotification(pad->device, pad->event)
                              : InErrNotAvailable;
    if (notify != InOk && notify != InPolledDevice) {
        LogWrite("ジョイパッドイベントのセットアップが失敗しました\n");
        ReleaseJoypad(pad);
        return 1;
    }
    InDeviceAcquire(pad->device);
    ++g_Input.joypadCount;
    LogWrite("ジョイパッドの追加は正常に終了しました\n");
    // Returning 0 ends the enumeration once the table is full.
    return g_Input.joypadCount < kMaxJoypads ? 1 : 0;
}

void EnumerateJoypads() {
    // Runs only with a DirectInput object. All slots are zeroed first, which the XInput loop
    // depends on since it sets only the fields it needs. Present XInput indexes 0..3 take the
    // first slots, then DirectInput pads fill the rest.
    if (g_Input.directInput != 1) return;
    ReleaseAllJoypads();
    LogWrite("ジョイパッドの初期化... \n");
    if (g_Input.xinputLoaded) {
        for (int index = 0; index < 4; ++index) {
            if (!XInputPadPresent(index)) continue;
            JoypadSlot* pad = &g_Input.pads[g_Input.joypadCount];
            LogWriteFormat("ジョイパッドナンバー %d は Xbox360 Controller です",
                           g_Input.joypadCount);
            pad->xinputIndex = index;
            pad->deadZone = kJoypadDeadZone;
            ResetVibration(pad);
            StrCopyN(pad->instanceName, kXInputPadName, sizeof(pad->instanceName));
            StrCopyN(pad->productName, kXInputPadName, sizeof(pad->productName));
            ++g_Input.joypadCount;
        }
    }
    if (g_Input.joypadCount < kMaxJoypads) DInputEnumJoypads(AddJoypadDevice, nullptr);
    LogWrite("ジョイパッドの初期化は正常に終了しました\n");
}

// ---------------------------------------------------------------- start-up pieces

// DirectInput 7, then 8.  1 when one of them is ready.
int CreateDirectInput() {
    // Each attempt that gets an object but fails to initialise releases it before the next try. On
    // success the log tab added here stays open and StartInput closes it; on failure each
    // LogTabAdd is matched here.
    LogWrite("DirectInput7 の取得中... ");
    InResult hr = DInputCreate(7);
    if (hr != InOk) {
        LogWrite("取得に失敗。\n");
        LogWriteFormat("エラーコード 0x%x", static_cast<unsigned>(hr));
    } else {
        LogWrite("成功\n");
        LogTabAdd();
        LogWrite("引き続き初期化処理... ");
        if (DInputInitialize() == InOk) {
            LogWrite("初期化成功\n");
            return 1;
        }
        LogWrite("初期化に失敗。");
        LogTabSub();
        DInputRelease();
    }

    LogWrite("DirectInput8 の取得を試みます...");
    hr = DInputCreate(8);
    if (hr != InOk) {
        LogWrite("取得に失敗。");
    } else {
        LogWrite("成功\n");
        LogTabAdd();
        LogWrite("引き続き初期化処理... ");
        if (DInputInitialize() == InOk) {
            LogWrite("初期化成功\n");
            // Only this path sets usingDirectInput8; success with version 7 leaves it 0.
            g_Input.usingDirectInput8 = 1;
            return 1;
        }
        LogWrite("初期化に失敗。");
        LogTabSub();
        DInputRelease();
    }
    return 0;
}

void StartMouseDevice() {
    // The mouse device is optional: any failure releases what was made, leaves g_Input.mouse null,
    // and start-up goes on.
    LogWrite("マウスデバイスの初期化... ");
    InDevice* mouse = nullptr;
    if (DInputCreateSystemDevice(InSystemMouse, &mouse) != InOk) mouse = nullptr;
    if (mouse == nullptr || InDeviceSetDataFormat(mouse, InFormatMouse) != InOk ||
        InDeviceSetCooperativeLevel(mouse, MainWindow(), 0) != InOk) {
        InObjectRelease(mouse);
        LogWrite("マウスデバイスの取得に失敗しました\n");
        return;
    }
    g_Input.mouse = mouse;
    LogWrite("初期化成功\n");
}

// 0, or -1 when the keyboard's notification cannot be set up.
int StartKeyboardDevice() {
    // The device is stored in g_Input before its settings are made, so EndInput releases it even
    // after a -1 return. Acquire is tried a second time before the error. lastKeyRead is set to
    // now, so the first DirectInput read waits for the next tick unless the event is signalled.
    LogWrite("キーボードデバイスの初期化... ");
    InDevice* keyboard = nullptr;
    if (DInputCreateSystemDevice(InSystemKeyboard, &keyboard) != InOk || keyboard == nullptr) {
        FatalLibraryError("キーボードデバイスの取得に失敗しました");
    }
    g_Input.keyboard = keyboard;
    if (InDeviceSetDataFormat(keyboard, InFormatKeyboard) != InOk) {
        FatalLibraryError("キーボードデバイスのデータ形式の設定に失敗しました");
    }
    if (InDeviceSetCooperativeLevel(keyboard, MainWindow(), 0) != InOk) {
        FatalLibraryError("キーボードデバイスの協調レベルの設定に失敗しました");
    }
    if (InDeviceSetBufferSize(keyboard, kKeyboardBufferSize) != InOk) {
        LogWrite("キーボードのプロパティ設定に失敗しました\n");
    }
    g_Input.keyboardEvent = PlatformEventCreate(1, 0);
    const InResult notify =
        g_Input.keyboardEvent != nullptr
            ? InDeviceSetEventNotification(keyboard, g_Input.keyboardEvent)
            : InErrNotAvailable;
    // On -1, StartInput returns -1 too, but directInput is already 1: input counts as started, and
    // EndInput releases the keyboard and its event.
    if (notify != InOk && notify != InPolledDevice) {
        LogWrite("キーボードイベントのセットアップが失敗しました\n");
        return -1;
    }
    if (InDeviceAcquire(keyboard) != InOk && InDeviceAcquire(keyboard) != InOk) {
        FatalLibraryError("キーボードデバイスの取得に失敗しました");
    }
    LogWrite("初期化成功\n");
    g_Input.lastKeyRead = ElapsedMilliseconds();
    return 0;
}

void StartWin32Input() {
    // Fall-back with no DirectInput object. Pads are counted through InJoystickCaps from id 0 up
    // to the first id that fails. directInput becomes -1, so IsInputStarted holds and keys are
    // read through GetKeyboardState.
    LogTabAdd();
    int count = 0;
    for (int id = 0; id < kMaxJoypads; ++id) {
        int hasZ = 0, hasR = 0;
        if (InJoystickCaps(id, &hasZ, &hasR) != 0) break;
        JoypadSlot* pad = &g_Input.pads[count++];
        pad->xinputIndex = -1;
        pad->hasZAndR = hasZ && hasR;
        pad->deadZone = kJoypadDeadZone;
        ResetVibration(pad);
    }
    g_Input.joypadCount = count;
    LogWriteFormat("パッドの数は %d 個です", count);
    LogTabSub();
    g_Input.directInput = -1;
    LogWrite("入力関連の初期化をしました\n");
}

// What a pad gets from its power: the XInput motors' speeds.
void MotorSpeeds(int power, int* low, int* high) {
    *low = power > 5000 ? 65535 : power * 65535 / 5000;
    *high = power > 5000 ? (power - 5000) * 65535 / 5000 : 0;
}

void SetEffectPlaying(JoypadSlot* pad, int which, int play) {
    // A start or stop is sent only when the wanted state differs from effectPlaying; a missing
    // effect is ignored.
    if (pad->effects[which] == nullptr || pad->effectPlaying[which] == play) return;
    if (play) {
        InEffectStart(pad->effects[which], 1);
    } else {
        InEffectStop(pad->effects[which]);
    }
    pad->effectPlaying[which] = play;
}

// The window's button presses since the last look, with the cursor where it is now.
void CollectMouseClicks() {
    const int presses = TakeMouseButtonPresses();
    // Visits bits 1, 2 and 4 in that order; all presses taken in one call share the cursor
    // position read by RecordMouseClick.
    for (int button = 1; button <= 4; button <<= 1) {
        if (presses & button) RecordMouseClick(button);
    }
}

JoypadSlot* PadByNumber(int pad) {
    // Public pad numbers start at 1; 0, negatives and numbers past joypadCount give null.
    if (pad < 1 || pad > g_Input.joypadCount) return nullptr;
    return &g_Input.pads[pad - 1];
}

}  // namespace

// ---------------------------------------------------------------- start and end

int StartInput() {
    // Returns 0 without doing anything when input is running or a start is under way. g_Starting
    // lives outside g_Input because the memset below clears g_Input.
    if (g_Input.directInput != 0 || g_Starting) return 0;
    g_Starting = 1;
    memset(&g_Input, 0, sizeof(g_Input));

    int useDirectInput = !g_Settings.noDirectInput;
    if (useDirectInput) {
        LogWrite("DirectInput関係初期化処理\n");
        LogTabAdd();
        LogWrite("XInput DLL の読み込み中... ");
        if (XInputLoadLibrary() == 0) {
            g_Input.xinputLoaded = 1;
            LogWrite("成功\n");
        } else {
            LogWrite("失敗、XInputは使用しません\n");
        }
        // Without DirectInput the XInput library is freed again, since XInput pads are listed only
        // by EnumerateJoypads, which needs a DirectInput object; start-up falls to the Win32 path.
        if (!CreateDirectInput()) {
            LogWrite("DirectInput を使用しません。\n");
            LogTabSub();
            if (g_Input.xinputLoaded) XInputFreeLibrary();
            g_Input.xinputLoaded = 0;
            useDirectInput = 0;
        }
    }

    if (useDirectInput) {
        g_Input.directInput = 1;
        // Closes the tab CreateDirectInput left open; the later LogTabSub closes the one opened
        // above.
        LogTabSub();
        PumpMessagesOnce();
        EnumerateJoypads();
        StartMouseDevice();
        // With the Win32 keyboard setting, no keyboard device is made at all.
        if (!g_Settings.keyboardByWin32 && StartKeyboardDevice() < 0) {
            LogTabSub();
            g_Starting = 0;
            return -1;
        }
        LogTabSub();
        LogWrite("DirectInput 関連の初期化は正常に終了しました\n");
    } else {
        StartWin32Input();
    }
    g_Starting = 0;
    return 0;
}

int EndInput() {
    // Nothing to do when input is not started. The fall-back owns no devices, so clearing the
    // state is all it needs.
    if (g_Input.directInput == 0) return 0;
    if (g_Input.directInput == -1) {
        LogWrite("入力関連の終了処理... 完了\n");
        memset(&g_Input, 0, sizeof(g_Input));
        return 0;
    }
    LogWrite("DirectInput 関連の終了処理... 完了\n");
    // A pad left vibrating would go on after the program.
    for (int i = 0; i < g_Input.joypadCount; ++i) {
        const JoypadSlot& pad = g_Input.pads[i];
        // Only XInput motors last sent a nonzero speed are stopped; DirectInput effects are
        // released with their pads in ReleaseAllJoypads.
        if (pad.xinputIndex >= 0 && (pad.sentMotor[0] != 0 || pad.sentMotor[1] != 0)) {
            XInputSetMotors(pad.xinputIndex, 0, 0);
        }
    }
    ReleaseAllJoypads();
    if (g_Input.keyboard != nullptr) {
        InDeviceUnacquire(g_Input.keyboard);
        InObjectRelease(g_Input.keyboard);
    }
    if (g_Input.keyboardEvent != nullptr) PlatformEventClose(g_Input.keyboardEvent);
    if (g_Input.mouse != nullptr) {
        InDeviceUnacquire(g_Input.mouse);
        InObjectRelease(g_Input.mouse);
    }
    // DirectInput itself is released only after every device made from it.
    DInputRelease();
    if (g_Input.xinputLoaded) XInputFreeLibrary();
    memset(&g_Input, 0, sizeof(g_Input));
    return 0;
}

int IsInputStarted() { return g_Input.directInput != 0 ? 1 : 0; }

void InputDeviceStep(int step) {
    // Only StepRestartInput matters, and only a started input is restarted, with the settings in
    // force at that moment.
    if (step != StepRestartInput || !IsInputStarted()) return;
    EndInput();
    StartInput();
}

// ---------------------------------------------------------------- per frame

int RefreshKeyState(int pump) {
    // Returns 1 when a new key state was stored. Returns 0 when nothing was read: not started,
    // already inside a read, same tick, or a failed read.
    if (g_Refreshing || !IsInputStarted()) return 0;
    g_Refreshing = 1;
    const int read = ReadsKeyboardThroughWin32() ? ReadKeysWin32(pump) : ReadKeysDirectInput(pump);
    g_Refreshing = 0;
    return read;
}

int RefreshInputAcquisition() {
    // DirectInput only. Each pad is unacquired so its cooperative level can be set again from
    // whether the window is active, then acquired again; the keyboard is only reacquired.
    if (g_Input.directInput != 1) return 0;
    const int active = IsWindowActive();
    for (int i = 0; i < g_Input.joypadCount; ++i) {
        JoypadSlot* pad = &g_Input.pads[i];
        if (pad->device == nullptr) continue;
        InDeviceUnacquire(pad->device);
        InDeviceSetCooperativeLevel(pad->device, MainWindow(), active);
        InDeviceAcquire(pad->device);
    }
    if (g_Input.keyboard != nullptr) {
        InDeviceUnacquire(g_Input.keyboard);
        InDeviceAcquire(g_Input.keyboard);
    }
    return 0;
}

void RecordMouseClick(int button) {
    // When the log is full, the new click is dropped. The cursor is read now, and the click stays
    // at 0,0 if GetMousePosition fails.
    if (g_Input.clickCount >= kMouseClickLogSize) return;
    MouseClick& click = g_Input.clicks[g_Input.clickCount++];
    click.button = button;
    click.x = 0;
    click.y = 0;
    GetMousePosition(&click.x, &click.y);
}

void UpdateInputDevices() {
    // Per-frame refresh without a message pump, then the window's pending button presses move into
    // the click log.
    if (!IsInputStarted()) return;
    RefreshKeyState(0);
    CollectMouseClicks();
}

void UpdateJoypadVibration() {
    const int now = ElapsedMilliseconds();
    for (int i = 0; i < g_Input.joypadCount; ++i) {
        JoypadSlot* pad = &g_Input.pads[i];
        // Time passes only for pads with a device or an XInput index, a nonzero power and a finite
        // duration; endless (-1) and stopped pads are skipped.
        if ((pad->device == nullptr && pad->xinputIndex < 0) || pad->vibrationPower == 0 ||
            pad->vibrationDuration < 0) {
            continue;
        }
        // When the tick is below the last one, the whole current tick counts as passed. Example:
        // last 1000 and now 1016 add 16; with duration 500, the update where elapsed reaches 500
        // resets the pad, and a duration of 0 ends at the next update.
        const int passed = now >= pad->vibrationLastTime ? now - pad->vibrationLastTime : now;
        pad->vibrationLastTime = now;
        pad->vibrationElapsed += passed;
        if (pad->vibrationElapsed >= pad->vibrationDuration) ResetVibration(pad);
    }
    ApplyVibrationState();
}

void ApplyVibrationState() {
    // An inactive or minimised window silences every pad and zeroes sentMotor, so the speeds are
    // sent again once the window is active.
    const int active = IsWindowActive() && !IsWindowMinimised();
    for (int i = 0; i < g_Input.joypadCount; ++i) {
        JoypadSlot* pad = &g_Input.pads[i];
        if (!active) {
            if (pad->xinputIndex >= 0) XInputSetMotors(pad->xinputIndex, 0, 0);
            SetEffectPlaying(pad, 0, 0);
            SetEffectPlaying(pad, 1, 0);
            pad->sentMotor[0] = pad->sentMotor[1] = 0;
            continue;
        }
        if (pad->xinputIndex >= 0) {
            int low = 0, high = 0;
            // Speeds are sent only when they differ from the last ones sent. Example: power 2500
            // gives low 2500*65535/5000 = 32767 and high 0; 7500 gives low 65535 and high 32767;
            // 10000 gives both 65535.
            MotorSpeeds(pad->vibrationPower, &low, &high);
            if (low != pad->sentMotor[0] || high != pad->sentMotor[1]) {
                XInputSetMotors(pad->xinputIndex, low, high);
                pad->sentMotor[0] = low;
                pad->sentMotor[1] = high;
            }
        } else if (pad->device != nullptr) {
            // DirectInput pads play the sine effect for any power above 0 and add the constant
            // force above 5000.
            SetEffectPlaying(pad, 0, pad->vibrationPower > 0);
            SetEffectPlaying(pad, 1, pad->vibrationPower > 5000);
        }
    }
}

void GetInputFacts(InputFacts* out) {
    out->directInput = g_Input.directInput;
    out->usingDirectInput8 = g_Input.usingDirectInput8;
    out->keyboardDevice = g_Input.keyboard != nullptr;
    out->mouseDevice = g_Input.mouse != nullptr;
    // Reports the path RefreshKeyState would take now, and 0 while input is not started.
    out->readsDirectInput = IsInputStarted() && !ReadsKeyboardThroughWin32();
    out->xinputLoaded = g_Input.xinputLoaded;
    out->joypadCount = g_Input.joypadCount;
}

int GetJoypadFacts(int pad, int* xinputIndex, const char** productName) {
    // -1 for a pad number outside 1..joypadCount. productName points into the slot, so its text
    // changes when the slots are released or filled again.
    const JoypadSlot* slot = PadByNumber(pad);
    if (slot == nullptr) return -1;
    if (xinputIndex != nullptr) *xinputIndex = slot->xinputIndex;
    if (productName != nullptr) *productName = slot->productName;
    return 0;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int SetUseDirectInput(int flag) {
    // Stored inverted in noDirectInput. It decides the next StartInput and is also read on every
    // keyboard refresh.
    g_Settings.noDirectInput = flag ? 0 : 1;
    return 0;
}

extern "C" int SetKeyboardByWin32(int flag) {
    g_Settings.keyboardByWin32 = flag ? 1 : 0;
    return 0;
}

extern "C" int SetDirectInputKeyboardOnNewOs(int flag) {
    g_Settings.directInputKeyboardOnNewOs = flag ? 1 : 0;
    return 0;
}

extern "C" int SetJoypadForceFeedback(int flag) {
    // Stored inverted in forceFeedbackOff; read only when AddJoypadDevice creates a pad's effects.
    g_Settings.forceFeedbackOff = flag ? 0 : 1;
    return 0;
}

extern "C" int IsKeyDown(int code) {
    if (!IsWindowActive()) WaitWhileIdle();
    // Codes outside 0..255 give 0. The first call once the window exists starts input and returns
    // 0; later calls refresh with a message pump and test bit 7.
    if (code < 0 || code > 255) return 0;
    if (!IsInputStarted()) {
        // Before start-up there is no window to read keys for; once the window is closing
        // nothing starts again.
        if (!IsLibraryInitialised() || MainWindow() == nullptr || g_Library.quit ||
            g_Library.ending != 0 || g_Library.closePosted) {
            return 0;
        }
        StartInput();
        return 0;
    }
    RefreshKeyState(1);
    return (g_Input.keyState[code] & 0x80) ? 1 : 0;
}

extern "C" int GetMousePosition(int* x, int* y) {
    int px = 0, py = 0;
    // A failed cursor read returns -1 and leaves x and y unwritten. In windowed mode the position
    // is made relative to the first two values GetClientRectangle fills.
    if (InCursorPosition(&px, &py) != 0) return -1;
    if (MainWindow() != nullptr && IsWindowedMode()) {
        int client[4];
        GetClientRectangle(client);
        px -= client[0];
        py -= client[1];
    }
    if (x != nullptr) *x = px;
    if (y != nullptr) *y = py;
    return 0;
}

extern "C" int GetMouseButtons(void) {
    // Either read path updates mouseButtons; when no read happens, the last stored value is
    // returned.
    RefreshKeyState(0);
    return g_Input.mouseButtons;
}

extern "C" int TakeMouseClick(int* button, int* x, int* y) {
    // Oldest click first: the first entry is copied out and the rest shift down one place, so with
    // three pending, two entries move. Returns -1 when none is pending.
    if (IsInputStarted()) CollectMouseClicks();
    if (g_Input.clickCount == 0) return -1;
    const MouseClick click = g_Input.clicks[0];
    memmove(&g_Input.clicks[0], &g_Input.clicks[1],
            sizeof(MouseClick) * static_cast<size_t>(g_Input.clickCount - 1));
    --g_Input.clickCount;
    if (button != nullptr) *button = click.button;
    if (x != nullptr) *x = click.x;
    if (y != nullptr) *y = click.y;
    return 0;
}

extern "C" int GetMouseWheelTotal(int horizontal) { return MouseWheelTotal(horizontal ? 1 : 0); }

extern "C" int GetJoypadCount(void) { return g_Input.joypadCount; }

extern "C" int StartJoypadVibration(int pad, int power, int milliseconds) {
    JoypadSlot* slot = PadByNumber(pad);
    // Negative power and milliseconds below -1 are rejected; power is clamped to 10000, and -1
    // vibrates until stopped. Timing restarts from now, and the pad is driven at once.
    if (slot == nullptr || power < 0 || milliseconds < -1) return -1;
    slot->vibrationPower = power > kVibrationMaxPower ? kVibrationMaxPower : power;
    slot->vibrationDuration = milliseconds;
    slot->vibrationLastTime = ElapsedMilliseconds();
    slot->vibrationElapsed = 0;
    ApplyVibrationState();
    return 0;
}

extern "C" int StopJoypadVibration(int pad) {
    JoypadSlot* slot = PadByNumber(pad);
    if (slot == nullptr) return -1;
    // Resets power and duration and sends the silence at once rather than waiting for
    // UpdateJoypadVibration.
    ResetVibration(slot);
    ApplyVibrationState();
    return 0;
}
