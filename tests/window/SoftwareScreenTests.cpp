// Without d3d9.dll (CTest runs this program with WINEDLLOVERRIDES=d3d9=d): the library logs the
// failure, draws into a software screen and shows it with GDI.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvBaseImage.h"
#include "KvGraphicsBase.h"
#include "KvLibrary.h"
#include "KvMath.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "KvWindow.h"

using namespace Kelvra;
using namespace KvWindowTest;

namespace {

// 1 when each of the red, green and blue bytes of a and b differ by at most 8, else 0; the top
// byte is ignored. For example 0xC86428 and 0xCE6428 differ by 6 in red and count as near, while
// 0xD16428 differs by 9 and does not.
int Near(unsigned a, unsigned b) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 8 || d < -8) return 0;
    }
    return 1;
}

}  // namespace

TEST(SoftwareScreenTest, WithoutDirect3DTheClearColourIsShownThroughGdi) {
    // d3d9.dll must not be loaded before the library starts, so what follows runs on the path
    // without Direct3D.
    ASSERT_EQ(GetModuleHandleA("d3d9.dll"), nullptr);
    ASSERT_EQ(StartWindowed(40, 160, 220), 0);
    EXPECT_EQ(IsGraphicsSystemUp(), 1);
    EXPECT_EQ(IsDirect3DInUse(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    EXPECT_EQ(PresentFrame(), 0);

    // The software screen reads back in its own layout: 32-bit X8R8G8B8 here.
    const Rect area = {10, 20, 110, 70};
    BaseImage view;
    // Locks a 100 x 50 area (10 to 110 across, 20 to 70 down) of the back buffer, which stays
    // locked until UnlockScreenImage.
    ASSERT_EQ(LockScreenImage(&area, &view, kTargetBackBuffer, 0, 1), 0);
    EXPECT_EQ(view.width, 100);
    EXPECT_EQ(view.height, 50);
    EXPECT_EQ(view.format.bitsPerPixel, 32);
    // (99, 49) is the area's last pixel; with the top byte masked off it must be the clear colour
    // 40, 160, 220.
    EXPECT_EQ(ReadPixelAsArgb(&view, 99, 49) & 0x00FFFFFFu, 0x28A0DCu);
    EXPECT_EQ(LockScreenImage(&area, &view, kTargetBackBuffer, 0, 1), -1) << "one lock at a time";
    EXPECT_EQ(UnlockScreenImage(), 0);

    HWND window = static_cast<HWND>(MainWindow());
    // The callback keeps presenting and pumping while xwd runs, so the GDI copy is on screen when
    // it is grabbed.
    const Picture shot = TakeScreenshot("software.png", [] {
        PresentFrame();
        PumpMessages();
    });
    ASSERT_TRUE(shot.Valid());
    const RECT onScreen = ClientRectOnScreen(window);
    const ColourBox box = FindColour(shot, 0x28A0DC);
    EXPECT_EQ(box.left, onScreen.left);
    EXPECT_EQ(box.top, onScreen.top);
    EXPECT_EQ(box.right, onScreen.right);
    EXPECT_EQ(box.bottom, onScreen.bottom);
    // A box equal to the client area holding 800 x 600 = 480000 pixels means every client pixel,
    // and no other pixel, shows the colour.
    EXPECT_EQ(box.count, 800L * 600L);
    EXPECT_EQ(EndLibrary(), 0);

    const std::vector<std::string> lines = LogLinesWithoutStamps();
    const size_t failed = FindLine(lines, "d3d9.dll の読み込みに失敗しました");
    ASSERT_LT(failed, lines.size());
    EXPECT_LT(FindLine(lines, "DirectDraw オブジェクトの取得を行います....  成功", failed),
              lines.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("IDirect3D9"), std::string::npos) << line;
        EXPECT_EQ(line.find("Direct3DDevice9 の解放"), std::string::npos) << line;
    }
    const size_t dump = FindLine(lines, "Alloc memory dump");
    ASSERT_LT(dump + 1, lines.size());
    // These lines keep their indentation, so the empty allocation list starts with a tab.
    EXPECT_EQ(lines[dump + 1], "\tTotal size:0(0.000kb)  Alloc num:0");
}

TEST(SoftwareScreenTest, A16BitSoftwareScreenShowsItsColoursThroughItsMasks) {
    ChangeWindowMode(1);
    ASSERT_EQ(SetScreenMode(640, 480, 16, 0), 0);
    SetClearColor(200, 100, 40);
    ASSERT_EQ(InitLibrary(), 0);
    const Rect area = {0, 0, 4, 4};
    BaseImage view;
    ASSERT_EQ(LockScreenImage(&area, &view, kTargetFrontBuffer, 0, 1), 0);
    EXPECT_EQ(view.format.bitsPerPixel, 16);
    EXPECT_EQ(view.format.redMask, 0xF800u);
    EXPECT_EQ(UnlockScreenImage(), 0);

    const Picture shot = TakeScreenshot("software16.png", [] {
        PresentFrame();
        PumpMessages();
    });
    ASSERT_TRUE(shot.Valid());
    const RECT onScreen = ClientRectOnScreen(static_cast<HWND>(MainWindow()));
    long matching = 0;
    for (int y = onScreen.top; y < onScreen.bottom; ++y) {
        for (int x = onScreen.left; x < onScreen.right; ++x) matching += Near(shot.Pixel(x, y), 0xC86428);
    }
    // All 640 x 480 = 307200 client pixels must be within Near of 0xC86428, the clear colour (200,
    // 100, 40); the tolerance absorbs the low bits a 16-bit screen drops.
    EXPECT_EQ(matching, 640L * 480L);
    EXPECT_EQ(EndLibrary(), 0);
}
