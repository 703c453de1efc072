// Input on the real window under Xvfb: the start-up and shutdown lines with Wine's DirectInput
// and XInput (and no joypad), and real key events sent to the window with xdotool, read through
// the DirectInput keyboard, through GetKeyboardState beside DirectInput, and without DirectInput.
// Run a second time with Wine's dinput.dll (DirectInput 7) switched off (KELVRA_NO_DINPUT7 set):
// the library then takes DirectInput 8.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvInput.h"
#include "KvWindow.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

using namespace Kelvra;
using namespace KvWindowTest;
using KvTest::ExpectLinesInOrder;
using KvTest::LogLine;
using KvTest::ReadIndentedLog;

namespace {

bool DirectInput7SwitchedOff() { return getenv("KELVRA_NO_DINPUT7") != nullptr; }

void Frame() {
    PresentFrame();
    PumpMessages();
}

// Runs frames until IsKeyDown(code) gives wanted (the key events travel through the X server
// and Wine first); the last answer.
int WaitForKey(int code, int wanted) {
    int state = -1;
    const int start = ElapsedMilliseconds();
    while (ElapsedMilliseconds() - start < 5000) {
        state = IsKeyDown(code);
        if (state == wanted) break;
        Frame();
        Sleep(5);
    }
    return state;
}

// The bytes typed so far (waiting up to 5 s for at least count of them).
std::string TakeTyped(size_t count) {
    std::string typed;
    const int start = ElapsedMilliseconds();
    while (typed.size() < count && ElapsedMilliseconds() - start < 5000) {
        Frame();
        for (int c; (c = TakeInputChar(1)) != 0;) typed.push_back(static_cast<char>(c));
        Sleep(5);
    }
    return typed;
}

enum KeyPath { ThroughDirectInput, ThroughGetKeyboardState, WithoutDirectInput };

void ChooseKeyPath(KeyPath path) {
    SetUseDirectInput(path != WithoutDirectInput);
    SetDirectInputKeyboardOnNewOs(path == ThroughDirectInput);
}

}  // namespace

// Input starts after the window and before the graphics device and ends before the window;
// with no joypad nothing stands between the joypad lines; nothing is left at the end.  Mouse
// clicks land in the click log at their client-area position; the wheel adds up.
TEST(InputWindowTest, StartUpShutdownAndTheMouse) {
    ChooseKeyPath(ThroughGetKeyboardState);
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    RunFrames(100);
    InputFacts facts;
    GetInputFacts(&facts);

    const RECT client = ClientRectOnScreen(static_cast<HWND>(MainWindow()));
    char events[128];
    snprintf(events, sizeof(events), "mousemove %ld %ld click 1 click 3 click 5 click 5",
             client.left + 300, client.top + 200);
    ASSERT_TRUE(RunXdotool(events, Frame));
    RunFrames(300);
    int button = 0, x = 0, y = 0;
    ASSERT_EQ(TakeMouseClick(&button, &x, &y), 0);
    EXPECT_EQ(button, 1);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    ASSERT_EQ(TakeMouseClick(&button, nullptr, nullptr), 0);
    EXPECT_EQ(button, 2);
    EXPECT_EQ(TakeMouseClick(&button, nullptr, nullptr), -1);
    EXPECT_EQ(GetMouseWheelTotal(0), -240) << "two notches towards the user";
    ASSERT_EQ(GetMousePosition(&x, &y), 0);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    ASSERT_EQ(EndLibrary(), 0);

    const std::vector<LogLine> lines = ReadIndentedLog();
    const bool version8 = DirectInput7SwitchedOff();
    if (version8) {
        ExpectLinesInOrder(lines, {"DirectInput関係初期化処理",
                                   "DirectInput7 の取得中... 取得に失敗。",
                             "エラーコード 0x", "DirectInput8 の取得を試みます...成功",
                             "引き続き初期化処理... 初期化成功"});
    }
    EXPECT_EQ(facts.usingDirectInput8, version8 ? 1 : 0);
    EXPECT_EQ(facts.directInput, 1);
    EXPECT_EQ(facts.keyboardDevice, 1);
    EXPECT_EQ(facts.joypadCount, 0);
    const std::vector<size_t> at = ExpectLinesInOrder(
        lines, {"ウインドウの作成に成功しました", "DirectInput関係初期化処理",
                "XInput DLL の読み込み中... 成功",
                version8 ? "DirectInput8 の取得を試みます...成功" : "DirectInput7 の取得中... 成功",
                "引き続き初期化処理... 初期化成功", "ジョイパッドの初期化... ",
                "ジョイパッドの初期化は正常に終了しました", "マウスデバイスの初期化... 初期化成功",
                "キーボードデバイスの初期化... 初期化成功",
                "DirectInput 関連の初期化は正常に終了しました", "Ｚバッファを作成します",
                "文字コードバッファの初期化を行います... 完了しました",
                "DirectInput 関連の終了処理... 完了", "ウインドウを閉じようとしています",
                "Alloc memory dump", "Total size:0(0.000kb)  Alloc num:0"});
    ASSERT_EQ(at.size(), 16u);
    EXPECT_EQ(at[6], at[5] + 1) << "no joypad: nothing between the joypad lines";
    EXPECT_EQ(lines[at[1]].tabs, lines[at[9]].tabs);
}

// Real key events on each path: held keys (left shift with up, as the sample reads them),
// released keys, and typed characters with a control code from an arrow key.
TEST(InputWindowTest, KeysSentToTheWindow) {
    // The run with DirectInput 8 only needs the DirectInput keyboard.
    const std::vector<KeyPath> paths =
        DirectInput7SwitchedOff()
            ? std::vector<KeyPath>{ThroughDirectInput}
            : std::vector<KeyPath>{ThroughDirectInput, ThroughGetKeyboardState, WithoutDirectInput};
    for (KeyPath path : paths) {
        SCOPED_TRACE(path);
        ChooseKeyPath(path);
        ASSERT_EQ(StartWindowed(0, 0, 0), 0);
        RunFrames(200);
        InputFacts facts;
        GetInputFacts(&facts);
        EXPECT_EQ(facts.readsDirectInput, path == ThroughDirectInput);
        EXPECT_EQ(facts.directInput, path == WithoutDirectInput ? -1 : 1);

        ASSERT_TRUE(RunXdotool("keydown Shift_L Up", Frame));
        EXPECT_EQ(WaitForKey(KEY_UP, 1), 1);
        EXPECT_EQ(WaitForKey(KEY_LSHIFT, 1), 1);
        EXPECT_EQ(IsKeyDown(KEY_DOWN), 0);
        ASSERT_TRUE(RunXdotool("keyup Up Shift_L", Frame));
        EXPECT_EQ(WaitForKey(KEY_UP, 0), 0);
        EXPECT_EQ(WaitForKey(KEY_LSHIFT, 0), 0);

        while (TakeInputChar(1) != 0) {
        }
        ASSERT_TRUE(RunXdotool("type --delay 40 xX", Frame));
        ASSERT_TRUE(RunXdotool("key Left", Frame));
        EXPECT_EQ(TakeTyped(3), "xX\x1D");
        ASSERT_EQ(EndLibrary(), 0);
        EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0"));
    }
    ChooseKeyPath(ThroughGetKeyboardState);
}
