// Input over the null input device and the host window of the native build: the start-up and
// shutdown lines in the library's sequence, DirectInput and its fall-backs, the key state through
// DirectInput and through GetKeyboardState, joypads and their vibration, the mouse's click log,
// the typed-character queue and the IME.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "Host/KvDeviceNull.h"
#include "Host/KvInputNull.h"
#include "Host/KvPlatformHost.h"
#include "Host/KvWindowHost.h"
#include "Kelvra.h"
#include "KvGraphicsBase.h"
#include "KvInput.h"
#include "KvInputString.h"
#include "KvLibraryState.h"
#include "KvPlatform.h"
#include "KvWindow.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvTest::ExpectLinesInOrder;
using KvTest::LogLine;
using KvTest::ReadIndentedLog;

namespace {

constexpr int kVkLeft = 37, kVkUp = 38, kVkReturn = 13, kVkLShift = 160, kVkRShift = 161;

// Waits until the millisecond clock moves on, so the next IsKeyDown reads the keys again.
void NextTick() {
    const int now = ElapsedMilliseconds();
    while (ElapsedMilliseconds() == now) PlatformSleep(1);
}

void Pump() {
    NextTick();
    PumpMessages();
}

void Post(int event, uintptr_t wParam) { ASSERT_EQ(HostWindowPost(event, wParam), 0); }

void PlugPad(const char* instance, const char* product) {
    NullInputSettings* s = NullInputSetup();
    NullInputPad& pad = s->pads[s->padCount++];
    strcpy(pad.instanceName, instance);
    strcpy(pad.productName, product);
}

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        NullInputReset();
        NullDeviceReset();
        ChangeWindowMode(1);
        SetScreenMode(800, 600, 32, 0);
    }
    void TearDown() override {
        EndLibrary();
        SetUseDirectInput(1);
        SetKeyboardByWin32(0);
        SetDirectInputKeyboardOnNewOs(0);
        SetJoypadForceFeedback(1);
        SetUseIme(0);
        HostSetTickOffset(0);
        while (TakeInputChar(1) != 0) {
        }
        EXPECT_EQ(NullInputLiveObjects(), 0) << "every device, effect and library is released";
        NullInputReset();
    }
    static InputFacts Facts() {
        InputFacts f;
        GetInputFacts(&f);
        return f;
    }
};

}  // namespace

// The input's lines sit between the window and the graphics device at start-up and before the
// window's end at shutdown; with no joypad nothing stands between the joypad lines; the
// indentation is back where it was after each block; nothing is left.
TEST_F(InputTest, StartAndEndFollowTheLibrarysSequence) {
    ASSERT_EQ(InitLibrary(), 0);
    const InputFacts f = Facts();
    EXPECT_EQ(f.directInput, 1);
    EXPECT_EQ(f.usingDirectInput8, 0) << "version 7 first";
    EXPECT_EQ(f.keyboardDevice, 1);
    EXPECT_EQ(f.mouseDevice, 1);
    EXPECT_EQ(f.xinputLoaded, 1);
    EXPECT_EQ(f.joypadCount, 0);
    EXPECT_EQ(f.readsDirectInput, 0) << "from Vista on the keyboard is read with GetKeyboardState";
    ASSERT_EQ(EndLibrary(), 0);

    const std::vector<LogLine> lines = ReadIndentedLog();
    const std::vector<size_t> at = ExpectLinesInOrder(
        lines, {"ウインドウの作成に成功しました", "DirectInput関係初期化処理",
                "XInput DLL の読み込み中... 成功", "DirectInput7 の取得中... 成功",
                "引き続き初期化処理... 初期化成功", "ジョイパッドの初期化... ",
                "ジョイパッドの初期化は正常に終了しました", "マウスデバイスの初期化... 初期化成功",
                "キーボードデバイスの初期化... 初期化成功",
                "DirectInput 関連の初期化は正常に終了しました", "Ｚバッファを作成します",
                "文字コードバッファの初期化を行います... 完了しました",
                "DirectInput 関連の終了処理... 完了", "ウインドウを閉じようとしています",
                "Alloc memory dump", "Total size:0(0.000kb)  Alloc num:0"});
    ASSERT_EQ(at.size(), 16u);
    EXPECT_EQ(at[6], at[5] + 1) << "no joypad: nothing between the joypad lines";
    EXPECT_EQ(lines[at[1]].tabs, lines[at[9]].tabs) << "the input block closes its indentation";
    EXPECT_EQ(lines[at[2]].tabs, lines[at[1]].tabs + 1);
    EXPECT_EQ(lines[at[4]].tabs, lines[at[1]].tabs + 2);
    EXPECT_EQ(lines[at[5]].tabs, lines[at[1]].tabs + 1);
    EXPECT_EQ(lines[at[11]].tabs, lines[at[0]].tabs);
}

// DirectInput 7, then 8, then the Win32 fall-back (with winmm's joysticks); the setting skips
// DirectInput altogether.
TEST_F(InputTest, DirectInputVersionsAndTheWin32FallBack) {
    struct Case {
        const char* name;
        int fail7, init7, fail8, init8, noDirectInput;
        int directInput, version8;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"7 missing", 1, 0, 0, 0, 0, 1, 1,
         {"DirectInput7 の取得中... 取得に失敗。", "エラーコード 0x80004005",
          "DirectInput8 の取得を試みます...成功", "引き続き初期化処理... 初期化成功"}},
        {"7 fails to initialise", 0, 1, 0, 0, 0, 1, 1,
         {"DirectInput7 の取得中... 成功",
          "引き続き初期化処理... 初期化に失敗。DirectInput8 の取得を試みます...成功",
          "引き続き初期化処理... 初期化成功"}},
        {"neither", 1, 0, 0, 1, 0, -1, 0,
         {"DirectInput7 の取得中... 取得に失敗。",
          "DirectInput8 の取得を試みます...成功",
          "引き続き初期化処理... 初期化に失敗。DirectInput を使用しません。",
          "パッドの数は 2 個です", "入力関連の初期化をしました", "入力関連の終了処理... 完了"}},
        {"switched off", 0, 0, 0, 0, 1, -1, 0,
         {"パッドの数は 2 個です", "入力関連の初期化をしました", "入力関連の終了処理... 完了"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NullInputReset();
        NullInputSettings* s = NullInputSetup();
        s->directInputFails[0] = c.fail7;
        s->initializeFails[0] = c.init7;
        s->directInputFails[1] = c.fail8;
        s->initializeFails[1] = c.init8;
        s->win32Joysticks = 2;
        SetUseDirectInput(c.noDirectInput ? 0 : 1);
        ASSERT_EQ(InitLibrary(), 0);
        EXPECT_EQ(Facts().directInput, c.directInput);
        EXPECT_EQ(Facts().usingDirectInput8, c.version8);
        EXPECT_EQ(GetJoypadCount(), c.directInput == -1 ? 2 : 0);
        if (c.noDirectInput) {
            EXPECT_EQ(NullInputCountOf(NullInDInputCreate), 0);
        }
        EXPECT_EQ(Facts().xinputLoaded, c.directInput == 1);
        ASSERT_EQ(EndLibrary(), 0);
        ExpectLinesInOrder(ReadIndentedLog(), c.lines);
        EXPECT_EQ(NullInputLiveObjects(), 0);
    }
}

// The fall-back reads GetKeyboardState through the VirtualKeyMap: the sample's keys, left shift
// held with up, the numeric pad's Enter sharing Enter's state, and the mouse buttons.
TEST_F(InputTest, KeysThroughGetKeyboardState) {
    int rows = 0;
    while (VirtualKeyMap[rows].virtualKey != 0xFFFF) ++rows;
    EXPECT_EQ(rows, 100);

    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(Facts().readsDirectInput, 0);
    NullInputSetVirtualKey(kVkLShift, 1);
    NullInputSetVirtualKey(kVkUp, 1);
    NullInputSetVirtualKey(kVkReturn, 1);
    NullInputSetVirtualKey(0x5A, 1);  // Z
    NullInputSetVirtualKey(1, 1);     // left button
    NullInputSetVirtualKey(4, 1);     // middle button
    NextTick();
    EXPECT_EQ(IsKeyDown(KEY_LSHIFT), 1);
    EXPECT_EQ(IsKeyDown(KEY_UP), 1);
    EXPECT_EQ(IsKeyDown(KEY_DOWN), 0);
    EXPECT_EQ(IsKeyDown(KEY_LEFT), 0);
    EXPECT_EQ(IsKeyDown(KEY_Z), 1);
    EXPECT_EQ(IsKeyDown(KEY_RETURN), 1);
    EXPECT_EQ(IsKeyDown(0x9C), 1) << "the numeric pad's Enter";
    EXPECT_EQ(GetMouseButtons(), 5);
    EXPECT_EQ(IsKeyDown(-1), 0);
    EXPECT_EQ(IsKeyDown(256), 0);

    NullInputSetVirtualKey(kVkUp, 0);
    NextTick();
    EXPECT_EQ(IsKeyDown(KEY_UP), 0);
    EXPECT_EQ(IsKeyDown(KEY_LSHIFT), 1);
}

// Two IsKeyDown calls within one millisecond tick read the keyboard once.
TEST_F(InputTest, OneReadPerMillisecondTick) {
    ASSERT_EQ(InitLibrary(), 0);
    for (int tries = 0; tries < 100; ++tries) {
        NextTick();
        const int before = ElapsedMilliseconds();
        NullInputClearCalls();
        IsKeyDown(KEY_UP);
        IsKeyDown(KEY_DOWN);
        if (ElapsedMilliseconds() != before) continue;
        EXPECT_EQ(NullInputCountOf(NullInReadKeyboardState), 1);
        return;
    }
    FAIL() << "no two calls fitted in one tick";
}

// With the DirectInput keyboard in use the state comes from it (a change shows at once, the
// device's event being signalled), except the right shift key, which comes from the system;
// a failed read acquires the device again and reads once more.
TEST_F(InputTest, KeysThroughDirectInput) {
    SetDirectInputKeyboardOnNewOs(1);
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(Facts().readsDirectInput, 1);
    NullInputSetKey(KEY_LEFT, 1);
    NullInputSetKey(KEY_LSHIFT, 1);
    NullInputSetKey(KEY_RSHIFT, 1);
    EXPECT_EQ(IsKeyDown(KEY_LEFT), 1);
    EXPECT_EQ(IsKeyDown(KEY_LSHIFT), 1);
    EXPECT_EQ(IsKeyDown(KEY_RIGHT), 0);
    NullInputSetVirtualKey(kVkLeft, 1);
    EXPECT_EQ(IsKeyDown(KEY_RSHIFT), 0) << "right shift follows the system's state";
    NullInputSetVirtualKey(kVkRShift, 1);
    NullInputSetKey(KEY_LEFT, 0);
    EXPECT_EQ(IsKeyDown(KEY_RSHIFT), 1);
    EXPECT_EQ(IsKeyDown(KEY_LEFT), 0) << "the virtual key does not count on this path";

    NullInputSetup()->getStateFailures = 1;
    NullInputClearCalls();
    NullInputSetKey(KEY_DOWN, 1);
    EXPECT_EQ(IsKeyDown(KEY_DOWN), 1);
    EXPECT_EQ(NullInputCountOf(NullInAcquire), 1);
    EXPECT_EQ(NullInputCountOf(NullInGetState), 2);
}

// SetKeyboardByWin32 makes no keyboard device; a keyboard whose notification cannot be set up
// fails the start-up and leaves nothing behind; a first failed acquisition is tried again.
TEST_F(InputTest, KeyboardDeviceSettingsAndFailures) {
    SetKeyboardByWin32(1);
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(Facts().keyboardDevice, 0);
    EXPECT_EQ(Facts().directInput, 1);
    ASSERT_EQ(EndLibrary(), 0);
    SetKeyboardByWin32(0);

    NullInputSetup()->keyboardAcquireFailures = 1;
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(Facts().keyboardDevice, 1);
    ASSERT_EQ(EndLibrary(), 0);

    NullInputSetup()->keyboardNotifyFails = 1;
    EXPECT_EQ(InitLibrary(), -1);
    EXPECT_EQ(IsLibraryInitialised(), 0);
    EXPECT_EQ(NullInputLiveObjects(), 0);
    ExpectLinesInOrder(ReadIndentedLog(),
                       {"キーボードデバイスの初期化... "
                        "キーボードイベントのセットアップが失敗しました",
                        "DirectInput 関連の終了処理... 完了",
                        "Total size:0(0.000kb)  Alloc num:0"});
}

TEST(InputDeathTest, KeyboardThatCannotBeAcquiredEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NullInputReset();
    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 0);
    NullInputSetup()->keyboardAcquireFailures = 2;
    EXPECT_EXIT(InitLibrary(), [](int code) { return code != 0; }, "");
    const std::vector<LogLine> lines = ReadIndentedLog();
    ExpectLinesInOrder(lines, {"DirectInput関係初期化処理",
                         "キーボードデバイスの初期化... キーボードデバイスの取得に失敗しました"});
}

// Before InitLibrary and after EndLibrary nothing is started by a key query.
TEST_F(InputTest, KeyQueriesOutsideTheLibraryStartNothing) {
    EXPECT_EQ(IsKeyDown(KEY_UP), 0);
    EXPECT_EQ(NullInputCountOf(NullInDInputCreate), 0);
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(EndLibrary(), 0);
    NullInputClearCalls();
    EXPECT_EQ(IsKeyDown(KEY_UP), 0);
    EXPECT_EQ(NullInputCountOf(NullInDInputCreate), 0);
    EXPECT_EQ(Facts().directInput, 0);
}

// A rebuilt graphics device restarts input; the keys work after it.
TEST_F(InputTest, DeviceRebuildRestartsInput) {
    ASSERT_EQ(InitLibrary(), 0);
    const int live = NullInputLiveObjects();
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(NullInputLiveObjects(), live);
    const std::vector<LogLine> lines = ReadIndentedLog();
    ExpectLinesInOrder(lines, {"DirectInput 関連の初期化は正常に終了しました",
                         "DirectInput 関連の終了処理... 完了", "DirectInput関係初期化処理",
                         "DirectInput 関連の初期化は正常に終了しました"});
    NullInputSetVirtualKey(kVkUp, 1);
    NextTick();
    EXPECT_EQ(IsKeyDown(KEY_UP), 1);
}

// XInput pads come first; a DirectInput pad that XInput already serves is skipped; a device
// that is no joypad or cannot notify is dropped (and released).
TEST_F(InputTest, JoypadsThroughXInputAndDirectInput) {
    NullInputSettings* s = NullInputSetup();
    s->xinputPads[0] = 1;
    s->xinputPads[2] = 1;
    PlugPad("Controller (XBOX 360 For Windows)", "Controller (XBOX 360 For Windows)");
    PlugPad("Pad A", "Gamepad A");
    PlugPad("Wheel", "Steering Wheel");
    s->pads[2].formatFails = 1;
    PlugPad("Pad B", "Gamepad B");
    s->pads[3].notifyFails = 1;
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(GetJoypadCount(), 3);
    int index = 0;
    const char* product = nullptr;
    ASSERT_EQ(GetJoypadFacts(1, &index, &product), 0);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(GetJoypadFacts(2, &index, &product), 0);
    EXPECT_EQ(index, 2);
    ASSERT_EQ(GetJoypadFacts(3, &index, &product), 0);
    EXPECT_EQ(index, -1);
    EXPECT_STREQ(product, "Gamepad A");
    EXPECT_EQ(GetJoypadFacts(4, &index, &product), -1);
    EXPECT_EQ(NullInputCountOf(NullInCreateEffect), 4) << "sine and constant force per pad set up";

    const std::vector<LogLine> lines = ReadIndentedLog();
    const std::vector<size_t> at = ExpectLinesInOrder(
        lines, {"ジョイパッドの初期化... ", "ジョイパッドナンバー 0 は Xbox360 Controller です",
                "ジョイパッドナンバー 1 は Xbox360 Controller です", "入力装置を見つけました",
                "デバイスの登録名:Pad A", "デバイスの製品登録名:Gamepad A",
                "ジョイパッドの追加は正常に終了しました", "入力装置を見つけました",
                "ジョイパッドデバイスではありませんでした、又は設定に失敗しました",
                "入力装置を見つけました", "ジョイパッドイベントのセットアップが失敗しました",
                "ジョイパッドの初期化は正常に終了しました"});
    ASSERT_EQ(at.size(), 12u);
    EXPECT_EQ(at[3], at[2] + 1) << "the XInput pad's DirectInput twin is not announced";

    // Without XInput pads the same controller is an ordinary DirectInput pad.
    ASSERT_EQ(EndLibrary(), 0);
    s->xinputPads[0] = s->xinputPads[2] = 0;
    s->pads[2].formatFails = s->pads[3].notifyFails = 0;
    SetJoypadForceFeedback(0);
    NullInputClearCalls();
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(GetJoypadCount(), 4);
    EXPECT_EQ(NullInputCountOf(NullInCreateEffect), 0);
}

// XInput motors follow the power (the strong one above 5000), DirectInput pads play their sine
// and, above 5000, their constant force; nothing vibrates while the window is inactive, and a
// vibration ends when its time is up.
TEST_F(InputTest, JoypadVibration) {
    NullInputSetup()->xinputPads[1] = 1;
    PlugPad("Pad A", "Gamepad A");
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(GetJoypadCount(), 2);
    int low = 0, high = 0;

    struct Step {
        int power, low, high, effects;
    };
    const Step steps[] = {{3000, 39321, 0, 1}, {8000, 65535, 39321, 2}, {12000, 65535, 65535, 2},
                          {0, 0, 0, 0}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.power);
        ASSERT_EQ(StartJoypadVibration(1, st.power, -1), 0);
        ASSERT_EQ(StartJoypadVibration(2, st.power, -1), 0);
        NullInputMotors(1, &low, &high);
        EXPECT_EQ(low, st.low);
        EXPECT_EQ(high, st.high);
        EXPECT_EQ(NullInputPlayingEffects(), st.effects);
    }
    EXPECT_EQ(StartJoypadVibration(3, 100, -1), -1);
    EXPECT_EQ(StartJoypadVibration(1, -1, -1), -1);
    EXPECT_EQ(StopJoypadVibration(0), -1);

    // Sent again only when a motor changes.
    ASSERT_EQ(StartJoypadVibration(1, 8000, -1), 0);
    NullInputClearCalls();
    Pump();
    EXPECT_EQ(NullInputCountOf(NullInXInputSetMotors), 0);

    ASSERT_EQ(StartJoypadVibration(2, 8000, -1), 0);
    ApplyActivation(0, 0);
    NullInputMotors(1, &low, &high);
    EXPECT_EQ(low + high, 0) << "off while inactive";
    EXPECT_EQ(NullInputPlayingEffects(), 0);
    ApplyActivation(1, 0);
    NullInputMotors(1, &low, &high);
    EXPECT_EQ(low, 65535) << "back on with the window";
    EXPECT_EQ(NullInputPlayingEffects(), 2);

    ASSERT_EQ(StopJoypadVibration(2), 0);
    ASSERT_EQ(StartJoypadVibration(1, 3000, 30), 0);
    const int start = ElapsedMilliseconds();
    while (ElapsedMilliseconds() - start < 60) Pump();
    NullInputMotors(1, &low, &high);
    EXPECT_EQ(low, 0) << "ended after its time";

    // A clock that went backwards counts from its new value (the 31-bit wrap): the vibration
    // neither ends at the wrap nor goes on for ever after it.
    HostSetTickOffset(0x7FFFFFF8u - static_cast<uint32_t>(ElapsedMilliseconds()));
    ASSERT_EQ(StartJoypadVibration(1, 3000, 200), 0);
    const int beforeWrap = ElapsedMilliseconds();
    while (ElapsedMilliseconds() >= beforeWrap) Pump();
    NullInputMotors(1, &low, &high);
    EXPECT_EQ(low, 39321) << "still on just after the wrap";
    while (ElapsedMilliseconds() < 400) Pump();
    NullInputMotors(1, &low, &high);
    EXPECT_EQ(low, 0) << "ended after its time across the wrap";
}

// Activation changes acquire the joypads again: exclusive in the foreground, shared behind.
TEST_F(InputTest, ActivationRefreshesAcquisition) {
    PlugPad("Pad A", "Gamepad A");
    ASSERT_EQ(InitLibrary(), 0);
    for (int active : {0, 1}) {
        NullInputClearCalls();
        ApplyActivation(static_cast<uintptr_t>(active), 0);
        int padLevels = 0;
        for (int i = 0; i < NullInputCallCount(); ++i) {
            const NullInputCall* c = NullInputCallAt(i);
            if (c->op != NullInSetCooperativeLevel || c->a != 3) continue;
            EXPECT_EQ(c->b, active);
            ++padLevels;
        }
        EXPECT_EQ(padLevels, 1);
        EXPECT_GE(NullInputCountOf(NullInAcquire), 2) << "the pad and the keyboard";
    }
}

// Button presses in the window land in the click log with the cursor's position; at most 32
// wait; the wheel totals are the window's.
TEST_F(InputTest, MouseClickLog) {
    ASSERT_EQ(InitLibrary(), 0);
    NullInputSetup()->cursorX = 120;
    NullInputSetup()->cursorY = 45;
    Post(HostEventMouseButton, 1);
    Post(HostEventMouseButton, 4);
    Pump();
    int button = 0, x = 0, y = 0;
    ASSERT_EQ(TakeMouseClick(&button, &x, &y), 0);
    EXPECT_EQ(button, 1);
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 45);
    ASSERT_EQ(TakeMouseClick(&button, nullptr, nullptr), 0);
    EXPECT_EQ(button, 4);
    EXPECT_EQ(TakeMouseClick(&button, &x, &y), -1);

    for (int i = 0; i < 40; ++i) {
        Post(HostEventMouseButton, 2);
        Pump();
    }
    int taken = 0;
    while (TakeMouseClick(nullptr, nullptr, nullptr) == 0) ++taken;
    EXPECT_EQ(taken, kMouseClickLogSize);
    EXPECT_EQ(GetMouseWheelTotal(0), 0);
}

// ---------------------------------------------------------------- the character queue

// Typed characters reach the queue through the window's messages; taking without removing
// shows the same byte again; an empty queue gives 0.
TEST_F(InputTest, TypedCharactersArriveInOrder) {
    ASSERT_EQ(InitLibrary(), 0);
    Post(HostEventChar, 'x');
    Post(HostEventChar, 'X');
    Post(HostEventKeyDown, kVkLeft);
    Pump();
    EXPECT_EQ(TakeInputChar(0), 'x');
    EXPECT_EQ(TakeInputChar(0), 'x');
    EXPECT_EQ(TakeInputChar(1), 'x');
    EXPECT_EQ(TakeInputChar(1), 'X');
    EXPECT_EQ(TakeInputChar(1), 0x1D);
    EXPECT_EQ(TakeInputChar(1), 0);
}

// Which WM_CHAR values and which keys push what.
TEST_F(InputTest, ControlCodes) {
    struct Case {
        unsigned message;
        uintptr_t wParam;
        int pushed;  // -1: nothing
    };
    const Case cases[] = {
        {MsgChar, 0x03, 0x03},   {MsgChar, 0x02, -1},     {MsgChar, 0x0A, 0x0D},
        {MsgChar, 0x0D, 0x0D},   {MsgChar, 0x1B, 0x1B},   {MsgChar, 0x10, 0x10},
        {MsgChar, 0x1F, -1},     {MsgChar, 0x7F, 0x7F},   {MsgChar, 0x141, 0x41},
        {MsgKeyDown, 46, 0x10},  {MsgKeyDown, 39, 0x1C},  {MsgKeyDown, 38, 0x1E},
        {MsgKeyDown, 40, 0x1F},  {MsgKeyDown, 36, 0x1A},  {MsgKeyDown, 35, 0x19},
        {MsgKeyDown, 33, 0x17},  {MsgKeyDown, 34, 0x15},  {MsgKeyDown, 0x41, -1},
        {MsgKeyDown, 13, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.message << " " << c.wParam);
        CharacterMessage(nullptr, c.message, c.wParam, 0);
        EXPECT_EQ(CharQueueCount(), c.pushed < 0 ? 0 : 1);
        EXPECT_EQ(TakeInputChar(1), c.pushed < 0 ? 0 : c.pushed);
    }
}

// A double-byte character arrives as its two bytes in order and is never split: a lead byte
// waits for its trail, goes with it only when both fit, and is dropped when no trail follows.
// 1024 bytes wait at most; a byte 0xFF is reported but returned.
TEST_F(InputTest, DoubleByteCharactersAndAFullQueue) {
    CharacterMessage(nullptr, MsgChar, 0x82, 0);
    EXPECT_EQ(CharQueueCount(), 0) << "the lead byte waits for its trail";
    CharacterMessage(nullptr, MsgChar, 0xA0, 0);
    CharacterMessage(nullptr, MsgChar, 0x93, 0);
    CharacterMessage(nullptr, MsgChar, 0x0D, 0);  // no trail: the lead byte goes
    EXPECT_EQ(TakeInputChar(1), 0x82);
    EXPECT_EQ(TakeInputChar(1), 0xA0);
    EXPECT_EQ(TakeInputChar(1), 0x0D);
    EXPECT_EQ(TakeInputChar(1), 0);

    for (int i = 0; i < kCharQueueCapacity - 1; ++i) ASSERT_EQ(PushInputChar('a' + i % 26), 0);
    CharacterMessage(nullptr, MsgChar, 0x82, 0);
    CharacterMessage(nullptr, MsgChar, 0xA0, 0);
    EXPECT_EQ(CharQueueCount(), kCharQueueCapacity - 1) << "no room for both bytes: neither";
    EXPECT_EQ(PushInputChar('!'), 0);
    EXPECT_EQ(PushInputChar('?'), -1) << "the 1025th byte is dropped";
    CharacterMessage(nullptr, MsgKeyDown, kVkLeft, 0);
    EXPECT_EQ(CharQueueCount(), kCharQueueCapacity);
    for (int i = 0; i < kCharQueueCapacity - 1; ++i) ASSERT_EQ(TakeInputChar(1), 'a' + i % 26);
    EXPECT_EQ(TakeInputChar(1), '!');
    EXPECT_EQ(TakeInputChar(1), 0);

    KvTest::StartLogHere();
    ASSERT_EQ(PushInputChar(0xFF), 0);
    EXPECT_EQ(TakeInputChar(1), 0xFF);
    EXPECT_TRUE(KvTest::LogContains("文字バッファエラー"));
}

// ---------------------------------------------------------------- the IME

// The result string goes into the queue whole; the composition's cursor counts characters; a
// candidate list is kept in tracked memory and let go at the end; on returning to the window
// with the IME open the restore steps run in order.
TEST_F(InputTest, ImeStringsCandidatesAndRestore) {
    SetUseIme(1);
    ASSERT_EQ(InitLibrary(), 0);
    void* window = MainWindow();
    NullInputSettings* s = NullInputSetup();
    intptr_t result = -1;

    ASSERT_EQ(ImeMessageHandler(window, MsgImeStartComposition, 0, 0, &result), 1);
    strcpy(s->composition, "かなa");
    s->cursorBytes = 4;
    s->clauseBytes = 8;
    ASSERT_EQ(ImeMessageHandler(window, MsgImeComposition, 0,
                                ImeCompStr | ImeCursorPos | ImeCompClause | ImeCompAttr, &result),
              1);
    ImeFacts ime;
    GetImeFacts(&ime);
    EXPECT_EQ(ime.composing, 1);
    EXPECT_STREQ(ime.composition, "かなa");
    EXPECT_EQ(ime.cursorPosition, 2);
    EXPECT_EQ(ime.clauseCount, 2);
    EXPECT_EQ(ime.open, 1);

    s->candidateListSize = 64;
    ASSERT_EQ(ImeMessageHandler(window, MsgImeNotify, ImeNotifyOpenCandidate, 0, &result), 1);
    GetImeFacts(&ime);
    EXPECT_EQ(ime.candidateListSize, 64);
    s->candidateReadFails = 1;
    ASSERT_EQ(ImeMessageHandler(window, MsgImeNotify, ImeNotifyChangeCandidate, 0, &result), 1);
    GetImeFacts(&ime);
    EXPECT_EQ(ime.candidateListSize, 0);
    EXPECT_TRUE(KvTest::LogContains("漢字変換候補の取得に失敗しました  BufSize:64"));
    s->candidateReadFails = 0;
    ASSERT_EQ(ImeMessageHandler(window, MsgImeNotify, ImeNotifyOpenCandidate, 0, &result), 1);

    strcpy(s->result, "日本x");
    s->composition[0] = '\0';
    ASSERT_EQ(ImeMessageHandler(window, MsgImeComposition, 0, ImeResultStr, &result), 1);
    const char* expected = "日本x";
    for (const char* p = expected; *p != '\0'; ++p) {
        EXPECT_EQ(TakeInputChar(1), static_cast<unsigned char>(*p));
    }
    EXPECT_EQ(TakeInputChar(1), 0);
    GetImeFacts(&ime);
    EXPECT_EQ(ime.candidateListSize, 0) << "the result frees the candidates";
    EXPECT_EQ(ImeMessageHandler(window, MsgImeNotify, 0x0001, 0, &result), 0)
        << "other notifications go to the default procedure";

    strcpy(s->composition, "かな");
    ASSERT_EQ(ImeMessageHandler(window, MsgImeComposition, 0, ImeCompStr, &result), 1);
    NullInputClearCalls();
    ApplyActivation(0, 0);
    ApplyActivation(1, 0);
    Pump();
    std::vector<std::pair<int, int64_t>> calls;
    for (int i = 0; i < NullInputCallCount(); ++i) {
        const NullInputCall* c = NullInputCallAt(i);
        if (c->op >= NullInImeSetOpenStatus) calls.emplace_back(c->op, c->a);
    }
    const std::vector<std::pair<int, int64_t>> restore = {
        {NullInImeCancel, 0},          {NullInImeSetOpenStatus, 0}, {NullInImeSetOpenStatus, 1},
        {NullInImeSetOpenStatus, 1},   {NullInImeSetComposition, 4},
    };
    EXPECT_EQ(calls, restore);
    EXPECT_STREQ(s->composition, "かな") << "the composition is put back";

    // A candidate list still held at the end is let go with the window.
    ASSERT_EQ(ImeMessageHandler(window, MsgImeNotify, ImeNotifyOpenCandidate, 0, &result), 1);
    ASSERT_EQ(EndLibrary(), 0);
    EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0"));
}
