// Full screen on the real device under Xvfb (its only mode, 1024 x 768): the exclusive device,
// its release on deactivation and rebuild on return, and switching window modes while running.
// Changing the display mode disturbs other Wine programs on the same display, so CTest runs
// this program alone.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvGraphicsBase.h"
#include "KvLibrary.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "KvDevice.h"
#include "KvWindow.h"

using namespace Kelvra;
using namespace KvWindowTest;

TEST(FullScreenTest, FullScreenDeviceIsReleasedOnDeactivationAndRebuiltOnReturn) {
    ChangeWindowMode(0);
    ASSERT_EQ(SetScreenMode(1024, 768, 32, 0), 0);
    ASSERT_EQ(IsDisplayModeListed(1024, 768, 32), 1) << "Xvfb's only mode";
    SetClearColor(40, 160, 220);
    ASSERT_EQ(InitLibrary(), 0);
    HWND window = static_cast<HWND>(MainWindow());
    EXPECT_EQ(IsWindowedMode(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    const DevSurfaceDesc back = BackBufferDesc();
    EXPECT_EQ(back.width, 1024u);
    EXPECT_EQ(back.height, 768u);
    EXPECT_EQ(back.format, FmtX8R8G8B8);
    EXPECT_NE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    RunFrames(500);
    Picture shot = TakeScreenshot("fullscreen.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(FindColour(shot, kSky).count, 1024L * 768L);

    // Switching away: the device goes, the desktop mode comes back, the window is minimised.
    ApplyActivation(WA_INACTIVE, 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    EXPECT_EQ(IsScreenLost(), 1);
    EXPECT_TRUE(IsIconic(window));
    // Coming back rebuilds the device.
    ShowWindow(window, SW_RESTORE);
    ApplyActivation(WA_ACTIVE, 0);
    EXPECT_EQ(IsWindowActive(), 1);
    EXPECT_EQ(IsScreenLost(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    RunFrames(500);
    shot = TakeScreenshot("back.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(FindColour(shot, kSky).count, 1024L * 768L);
    EXPECT_EQ(EndLibrary(), 0);
    ExpectNoLeaks(UntabbedLog());
    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 0);
}

TEST(FullScreenTest, ChangeWindowModeWhileRunningSwitchesStyleAndDevice) {
    ASSERT_EQ(StartWindowed(40, 160, 220), 0);
    HWND window = static_cast<HWND>(MainWindow());

    // 800 x 600 is no display mode here: full screen is refused and nothing changes.
    EXPECT_EQ(ChangeWindowMode(0), -1);
    EXPECT_EQ(IsWindowedMode(), 1);
    EXPECT_EQ(GraphicsDeviceReady(), 1);

    ASSERT_EQ(SetScreenMode(1024, 768, 32, 0), 0);
    ASSERT_EQ(ChangeWindowMode(0), 0);
    EXPECT_EQ(IsWindowedMode(), 0);
    EXPECT_EQ(GetWindowLongA(window, GWL_STYLE) & WS_CAPTION, 0);
    EXPECT_NE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(BackBufferDesc().width, 1024u);
    RunFrames(500);
    Picture shot = TakeScreenshot("full.png");
    ASSERT_TRUE(shot.Valid());
    EXPECT_EQ(FindColour(shot, kSky).count, 1024L * 768L);

    ASSERT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(IsWindowedMode(), 1);
    EXPECT_NE(GetWindowLongA(window, GWL_STYLE) & WS_CAPTION, 0);
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 1024);
    EXPECT_EQ(client.bottom, 768);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(EndLibrary(), 0);
    const std::vector<std::string> lines = UntabbedLog();
    const size_t toFull = FindLine(lines, "ウインドウモードフラグが倒されました");
    const size_t styled = FindLine(lines, "ウインドウスタイルをフルスクリーンモード用に変更します... 完了", toFull);
    EXPECT_LT(styled, lines.size());
    EXPECT_LT(FindLine(lines, "画面モード変更処理は正常に終了しました", styled), lines.size());
    ExpectNoLeaks(lines);
    SetScreenMode(800, 600, 32, 0);
}
