// The window and the Direct3D 9 device on a real window under Xvfb: the start-up and shutdown
// log, what the screen shows, closing from outside, a second instance, minimising, losing and
// rebuilding the device, and changing the screen mode while running.  Full screen has a program
// of its own (FullScreenTests.cpp).

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvBaseImage.h"
#include "KvGraphicsBase.h"
#include "KvLibrary.h"
#include "KvMath.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "KvDevice.h"
#include "KvWindow.h"

using namespace Kelvra;
using namespace KvWindowTest;

namespace {

// Restores the library's window after 1.5 s, raising the flag just before.
DWORD WINAPI RestoreLater(LPVOID flag) {
    // The pause gives the main thread time to enter PumpMessages while the window is still
    // minimised, so the flag can show whether the pump waited for the restore.
    Sleep(1500);
    // The flag is raised before the restore, so a PumpMessages that returns only after the restore
    // sees 1, while one that returned during the minimised state sees 0.
    static_cast<std::atomic<int>*>(flag)->store(1);
    // The window is looked up by its class name, so this thread needs no handle passed in.
    ShowWindow(FindWindowA("D123987X", nullptr), SW_RESTORE);
    return 0;
}

}  // namespace

// The start-up log follows InitLibraryCore's steps: the system report, COM, the window, the
// Direct3D object and device with every format and capability line, and the shutdown lines.
TEST(WindowDeviceTest, StartUpAndShutdownLogFollowTheLifeCycleInOrder) {
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    RunFrames(200);
    ASSERT_EQ(EndLibrary(), 0);

    // The raw lines keep their leading tabs for the indentation check below; both vectors must
    // hold the same log lines in the same order, because an index found in one is used on the
    // other.
    const std::vector<std::string> raw = LogLinesWithoutStamps();
    const std::vector<std::string> lines = UntabbedLog();
    // Each step's first line, in the order InitLibraryCore and EndLibraryCore run them.
    const char* const kSteps[] = {
        // system report
        "システムの情報を出力します", "ケルブラ Ver", "論理プロセッサの数 : ", "ＯＳ  Windows",
        "ＣＰＵベンダ：",
        // COM
        "ＣＯＭの初期化... 成功しました",
        // the window
        "メモリ総量:", "ソフトの二重起動検査... 二重起動はされていませんでした",
        "ウインドウクラスを登録します... 登録に成功しました",
        "ウインドウモード起動用のウインドウを作成します", "ウインドウの作成に成功しました",
        "ウインドウを表示します", "ＩＭＥを無効にしました",
        // the graphics device
        "DirectDraw オブジェクトの取得を行います....  成功",
        "引き続き初期化処理... 初期化に成功しました",
        "IDirect3D9Ex オブジェクトを取得します.... 成功",
        "IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します", "成功",
        "Driver:", "画面のフォーマットは D3DFMT_X8R8G8B8 です",
        "16bit Zバッファフォーマットは D3DFMT_D16 です", "24bit Zバッファフォーマットは ",
        "32bit Zバッファフォーマットは ", "16bit カラーフォーマットは ",
        "32bit カラーフォーマットは ", "アルファ付き 16bit カラーフォーマットは ",
        "アルファ付き 32bit カラーフォーマットは ", "アルファテスト用 16bit カラーフォーマットは ",
        "アルファテスト用 32bit カラーフォーマットは ", "ＤＸＴ１テクスチャフォーマットは",
        "ＤＸＴ２テクスチャフォーマットは", "ＤＸＴ３テクスチャフォーマットは",
        "ＤＸＴ４テクスチャフォーマットは", "ＤＸＴ５テクスチャフォーマットは",
        "描画用 16bit カラーフォーマットは ", "描画用 32bit カラーフォーマットは ",
        "描画用アルファ付き 32bit カラーフォーマットは ",
        "描画用ABGR整数16ビット型カラーフォーマットは ",
        "描画用ABGR浮動小数点16ビット型カラーフォーマットは ",
        "描画用ABGR浮動小数点32ビット型カラーフォーマットは ",
        "描画用１チャンネル整数8ビット型カラーフォーマットは ",
        "描画用１チャンネル整数16ビット型カラーフォーマットは ",
        "描画用１チャンネル浮動小数点16ビット型カラーフォーマットは ",
        "描画用１チャンネル浮動小数点32ビット型カラーフォーマットは ",
        "描画用２チャンネル整数8ビット型カラーフォーマットは ",
        "描画用２チャンネル整数16ビット型カラーフォーマットは ",
        "描画用２チャンネル浮動小数点16ビット型カラーフォーマットは ",
        "描画用２チャンネル浮動小数点32ビット型カラーフォーマットは ",
        "一度に描画できるプリミティブの最大数:", "対応している最大頂点インデックス:",
        "同時にレンダリングできるバッファの数:", "最大テクスチャサイズ　幅:",
        "テクスチャステージテンポラリレジスタ：", "減算合成のハードウェア対応：",
        "ハードウェア頂点シェーダーバージョンコード：",
        "エミュレーション頂点シェーダーバージョンコード：", "ピクセルシェーダーバージョンコード：",
        "バックバッファロック", "Ｚバッファを作成します.... 成功",
        // the shaders the build assembled, on a device of shader model 3.0
        "プログラマブルシェーダーを使用します",
        // shutdown: graphics, the window, COM, the leak list
        "Direct3DDevice9 の解放 2", "Direct3D9 DLL の解放 1", "ウインドウを閉じようとしています",
        "ウインドウが破棄されようとしています", "ソフトを終了する準備が整いました",
        "ＣＯＭを終了... 完了", "Alloc memory dump",
    };
    // Each search starts just past the previous step's line, so a step that appears only before
    // its predecessor counts as missing, not merely out of order.
    size_t at = 0;
    for (const char* step : kSteps) {
        const size_t found = FindLine(lines, step, at);
        ASSERT_LT(found, lines.size()) << "missing or out of order: " << step;
        at = found + 1;
    }
    ExpectNoLeaks(lines);

    // The system report is indented under its heading.
    const size_t report = FindLine(lines, "システムの情報を出力します");
    // The heading itself has no tab, while the first line of the report under it starts with one.
    EXPECT_EQ(raw[report], "システムの情報を出力します");
    EXPECT_EQ(raw[report + 1].substr(0, 1), "\t");

    // Every format line names a format in full; the DXT lines name theirs or say "使えません".
    for (size_t i = FindLine(lines, "16bit Zバッファ"); i < FindLine(lines, "一度に描画"); ++i) {
        const std::string& l = lines[i];
        // A find result of 0 means the line starts with that text.
        if (l.find("ＤＸＴ") == 0) {
            EXPECT_TRUE(l.find("D3DFMT_DXT") != std::string::npos ||
                        l.find("使えません") != std::string::npos)
                << l;
        } else if (l.find("使用できる描画用") != 0) {
            EXPECT_NE(l.find("は D3DFMT_"), std::string::npos) << l;
            // The tail is compared by its byte length in the source encoding, so the check needs
            // the line to end with exactly those bytes.
            const std::string tail = "です";
            EXPECT_EQ(l.compare(l.size() - tail.size(), tail.size(), tail), 0) << l;
        }
    }
}

TEST(WindowDeviceTest, WindowIsCentredWithItsClientAreaShowingTheClearColour) {
    ASSERT_EQ(StartWindowed(40, 160, 220), 0);
    RunFrames(300);

    HWND window = static_cast<HWND>(MainWindow());
    ASSERT_NE(window, nullptr);
    // Looking the window up by class name must give the same handle the library reports.
    EXPECT_EQ(FindWindowA("D123987X", nullptr), window);
    char title[64] = "";
    GetWindowTextA(window, title, sizeof(title));
    EXPECT_STREQ(title, "Kelvra");

    RECT client;
    GetClientRect(window, &client);
    // The client area, not the outer window, has the 800 x 600 screen size.
    EXPECT_EQ(client.right, 800);
    EXPECT_EQ(client.bottom, 600);
    RECT outer;
    GetWindowRect(window, &outer);
    const int desktopWidth = GetSystemMetrics(SM_CXSCREEN);
    const int desktopHeight = GetSystemMetrics(SM_CYSCREEN);
    // Centring uses integer halving: a 1024-wide desktop and an 806-wide window give a left edge
    // of (1024 - 806) / 2 = 109.
    EXPECT_EQ(outer.left, (desktopWidth - (outer.right - outer.left)) / 2);
    EXPECT_EQ(outer.top, (desktopHeight - (outer.bottom - outer.top)) / 2);

    // What a person sees, while frames go on being presented: exactly the client area in the
    // clear colour.
    const Picture shot = TakeScreenshot("shot.png", [] {
        PresentFrame();
        PumpMessages();
    });
    ASSERT_TRUE(shot.Valid());
    const RECT onScreen = ClientRectOnScreen(window);
    // The box must match the client rectangle and the count must equal 800 x 600 = 480000, so
    // every client pixel has the clear colour.
    const ColourBox box = FindColour(shot, kSky);
    EXPECT_EQ(box.left, onScreen.left);
    EXPECT_EQ(box.top, onScreen.top);
    EXPECT_EQ(box.right, onScreen.right);
    EXPECT_EQ(box.bottom, onScreen.bottom);
    EXPECT_EQ(box.count, 800L * 600L);

    EXPECT_EQ(EndLibrary(), 0);
    // The class lookup failing shows the window was destroyed, not just hidden.
    EXPECT_EQ(FindWindowA("D123987X", nullptr), nullptr) << "the window is gone after the end";
}

TEST(WindowDeviceTest, DeviceHasTheScreenSizeAPowerOfTwoDepthBufferAndIsNotLost) {
    ASSERT_EQ(StartWindowed(40, 160, 220), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(IsDeviceLost(), 0);
    const DevSurfaceDesc back = BackBufferDesc();
    EXPECT_EQ(back.width, 800u);
    EXPECT_EQ(back.height, 600u);
    EXPECT_EQ(back.format, FmtX8R8G8B8);
    EXPECT_EQ(GetDeviceFormats()->screen, FmtX8R8G8B8);
    EXPECT_EQ(GetDeviceFormats()->screenDepthColour, GetDeviceFormats()->draw32);

    // The screen reads back through whichever path the start-up found faster.
    const Rect area = {700, 500, 800, 600};
    BaseImage view;
    ASSERT_EQ(LockScreenImage(&area, &view, kTargetBackBuffer, 0, 1), 0);
    EXPECT_EQ(view.width, 100);
    EXPECT_EQ(view.height, 100);
    // The alpha byte is masked off because an X8R8G8B8 surface leaves it unused.
    EXPECT_EQ(ReadPixelAsArgb(&view, 99, 99) & 0x00FFFFFFu, kSky);
    // A second lock while the first is held is refused with -1, and the first lock stays until
    // UnlockScreenImage.
    EXPECT_EQ(LockScreenImage(&area, &view, kTargetBackBuffer, 0, 1), -1) << "one lock at a time";
    EXPECT_EQ(UnlockScreenImage(), 0);
    // A right edge of 801 is one past the 800-pixel screen, so this lock is refused even with no
    // lock held.
    const Rect outside = {700, 500, 801, 600};
    EXPECT_EQ(LockScreenImage(&outside, &view, kTargetBackBuffer, 0, 1), -1);

    int w = 0, h = 0;
    ASSERT_EQ(GetDepthBufferSize(&w, &h), 0);
    // 1024 is the smallest power of two that covers both 800 and 600.
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 1024);
    DevSurface* depth = nullptr;
    ASSERT_EQ(DevGetDepthStencilSurface(&depth), DevOk);
    DevSurfaceDesc desc;
    SurfaceGetDesc(depth, &desc);
    // The description is read before the release, while the surface is still held.
    DeviceObjectRelease(depth);
    EXPECT_EQ(desc.width, 1024u);
    EXPECT_EQ(desc.height, 1024u);
    EXPECT_EQ(desc.format, FmtD16);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
}

TEST(WindowDeviceTest, ReleasedDeviceComesBackWorkingAfterRecovery) {
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    RunFrames(100);
    // Releasing drops both the ready flag and the Direct3D device itself.
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    EXPECT_EQ(HasDirect3DDevice(), 0);

    // The rebuilt device clears to the colour of the moment and presents it.
    SetClearColor(200, 60, 90);
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(DevTestCooperativeLevel(), DevOk);
    RunFrames(300);
    const Picture shot = TakeScreenshot("recovered.png");
    ASSERT_TRUE(shot.Valid());
    // 0xC83C5A is 200, 60, 90 as red, green and blue bytes: 200 = 0xC8, 60 = 0x3C, 90 = 0x5A.
    EXPECT_EQ(FindColour(shot, 0xC83C5A).count, 800L * 600L);
    EXPECT_EQ(EndLibrary(), 0);
    ExpectNoLeaks(UntabbedLog());
}

TEST(WindowDeviceTest, SetScreenModeWhileRunningResizesTheWindowAndDevice) {
    ASSERT_EQ(StartWindowed(40, 160, 220), 0);
    HWND window = static_cast<HWND>(MainWindow());

    struct Case {
        int width, height, bits, refresh;
        int expected;
    };
    // Refused before anything changes.
    const Case refused[] = {
        {800, 600, 24, 0, -1}, {0, 600, 32, 0, -1}, {800, 0, 32, 0, -1}, {-800, 600, 32, 0, -1},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(SetScreenMode(c.width, c.height, c.bits, c.refresh), c.expected)
            << c.width << "x" << c.height << "x" << c.bits;
    }
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 800);

    // A valid mode resizes both the client area and the back buffer, and the device stays ready.
    ASSERT_EQ(SetScreenMode(640, 480, 32, 0), 0);
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 480);
    EXPECT_EQ(BackBufferDesc().width, 640u);
    EXPECT_EQ(GraphicsDeviceReady(), 1);

    // A windowed screen takes the desktop's 32 bits: the size changes, the 16 bits do not.
    EXPECT_EQ(SetScreenMode(900, 640, 16, 0), -1);
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 900);
    EXPECT_EQ(client.bottom, 640);
    EXPECT_EQ(GetScreenMode()->colourBits, 32);
    EXPECT_EQ(BackBufferDesc().height, 640u);

    RunFrames(300);
    const Picture shot = TakeScreenshot("resized.png");
    ASSERT_TRUE(shot.Valid());
    const RECT onScreen = ClientRectOnScreen(window);
    const ColourBox box = FindColour(shot, kSky);
    EXPECT_EQ(box.left, onScreen.left);
    EXPECT_EQ(box.top, onScreen.top);
    EXPECT_EQ(box.right, onScreen.right);
    EXPECT_EQ(box.bottom, onScreen.bottom);
    // 900 x 640 = 576000 pixels.
    EXPECT_EQ(box.count, 900L * 640L);
    EXPECT_EQ(EndLibrary(), 0);
    ExpectNoLeaks(UntabbedLog());
    // The mode setting outlives EndLibrary, so it is put back to 800 x 600 x 32 for later tests in
    // the same process.
    SetScreenMode(800, 600, 32, 0);
}

TEST(WindowDeviceTest, MinimisedWindowKeepsThePumpUntilRestored) {
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    HWND window = static_cast<HWND>(MainWindow());
    RunFrames(100);
    ASSERT_EQ(IsWindowActive(), 1);

    ShowWindow(window, SW_MINIMIZE);
    EXPECT_EQ(IsWindowMinimised(), 1);
    std::atomic<int> restored(0);
    // The helper thread restores the window while the main thread is inside PumpMessages.
    HANDLE restorer = CreateThread(nullptr, 0, RestoreLater, &restored, 0, nullptr);
    ASSERT_NE(restorer, nullptr);
    // PumpMessages keeps running while the window is minimised and returns 0 only after the
    // restore.
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(restored.load(), 1) << "PumpMessages returned while the window was minimised";
    // The thread is waited for, up to 10 s, before its handle is closed and the test goes on.
    WaitForSingleObject(restorer, 10000);
    CloseHandle(restorer);
    EXPECT_EQ(IsWindowMinimised(), 0);
    EXPECT_EQ(IsWindowActive(), 1);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(EndLibrary(), 0);
}

TEST(WindowDeviceTest, ActivationOfAMinimisedWindowCountsAsInactive) {
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    ASSERT_EQ(IsWindowActive(), 1);
    // In the activation wParam the low word is the activation state and a nonzero high word marks
    // the window as minimised.
    const struct {
        uintptr_t wParam;
        int active;
    } cases[] = {
        {MAKEWPARAM(WA_ACTIVE, 1), 0},  // the high word says minimised
        {WA_CLICKACTIVE, 1},
        {WA_INACTIVE, 0},
        {WA_ACTIVE, 1},
    };
    // The cases run in order on the state the previous case left: a click activation counts as
    // active, and an activation with the minimised word set counts as inactive.
    for (const auto& c : cases) {
        ApplyActivation(c.wParam, 0);
        EXPECT_EQ(IsWindowActive(), c.active) << std::hex << c.wParam;
    }
    EXPECT_EQ(GraphicsDeviceReady(), 1) << "a windowed device survives the activation changes";
    EXPECT_EQ(EndLibrary(), 0);
}

TEST(WindowDeviceTest, WindowClosedByAnotherProgramEndsTheLoop) {
    // Before any start, presenting fails with -1.
    EXPECT_EQ(PresentFrame(), -1) << "before the start";
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    RunFrames(100);
    ASSERT_EQ(RunHelper("close", nullptr), 0);

    int result = 0;
    const int start = ElapsedMilliseconds();
    // The wait is bounded at 20 s, so a close that is never noticed fails the test instead of
    // hanging it.
    while (result == 0 && ElapsedMilliseconds() - start < 20000) {
        PresentFrame();
        result = PumpMessages();
    }
    EXPECT_EQ(result, -1);
    // After the close, the pump keeps returning -1 on every later call.
    EXPECT_EQ(PumpMessages(), -1) << "and on every later call";
    EXPECT_EQ(PumpMessages(), -1);
    EXPECT_EQ(PresentFrame(), -1) << "the window was asked to close";
    EXPECT_EQ(EndLibrary(), 0);

    const std::vector<std::string> lines = UntabbedLog();
    // The shutdown lines are searched only after the closing line, so they must follow it.
    const size_t closing = FindLine(lines, "ウインドウを閉じようとしています");
    ASSERT_LT(closing, lines.size());
    EXPECT_LT(FindLine(lines, "ソフトを終了する準備が整いました", closing), lines.size());
    EXPECT_LT(FindLine(lines, "ＣＯＭを終了... 完了", closing), lines.size());
    ExpectNoLeaks(lines);

    // The library starts again after a closed window.
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(EndLibrary(), 0);
}

TEST(WindowDeviceTest, SecondInstanceIsRefusedAndTheFirstRunsOn) {
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    HWND window = static_cast<HWND>(MainWindow());
    RunFrames(100);

    // The second instance writes its log into the "second" directory, which is read back here.
    EXPECT_EQ(RunHelper("second", "second"), 1) << "InitLibrary of the second returned -1";
    std::ifstream in("second\\Log.txt", std::ios::binary);
    const std::string second((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(second.find("ソフトの二重起動検査... 二重起動されています、ソフトを終了します"),
              std::string::npos);
    // Its log has no class registration line, so it stopped before creating a window.
    EXPECT_EQ(second.find("ウインドウクラスを登録します"), std::string::npos);
    // Its allocation summary shows nothing allocated.
    EXPECT_NE(second.find("Total size:0(0.000kb)  Alloc num:0"), std::string::npos);

    // The first instance keeps its window and device and goes on pumping and presenting.
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(FindWindowA("D123987X", nullptr), window);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(PresentFrame(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(EndLibrary(), 0);
}

TEST(WindowDeviceTest, DisplayModeListAndAnUnlistedFullScreenModeFallsBackToAWindow) {
    const int count = CountDisplayModes();
    ASSERT_GT(count, 0);
    // Index -1 and index count lie just outside the list, and both give an entry of all -1.
    for (int index : {-1, count}) {
        const KvDisplayMode m = ReadDisplayModeEntry(index);
        EXPECT_EQ(m.width, -1);
        EXPECT_EQ(m.height, -1);
        EXPECT_EQ(m.colourBits, -1);
        EXPECT_EQ(m.refreshRate, -1);
    }
    // The 320 x 240 emulation draws in a quarter of a 640 x 480 screen.
    SetEmulate320x240(1);
    int w = 0, h = 0;
    GetDrawScreenSize(&w, &h);
    // Packing the width times 10000 plus the height checks both in one comparison: 320 x 240 gives
    // 3200240.
    EXPECT_EQ(w * 10000 + h, 320 * 10000 + 240);
    GetMainScreenSize(&w, &h);
    EXPECT_EQ(w * 10000 + h, 640 * 10000 + 480);
    SetEmulate320x240(0);
    // With the emulation off, the mode is set back so the draw size returns to 800 x 600.
    SetScreenMode(800, 600, 32, 0);
    GetDrawScreenSize(&w, &h);
    EXPECT_EQ(w * 10000 + h, 800 * 10000 + 600);

    const KvDisplayMode first = ReadDisplayModeEntry(0);
    EXPECT_GT(first.colourBits, 15);
    EXPECT_EQ(IsDisplayModeListed(first.width, first.height, first.colourBits), 1);
    // A listed size is still unlisted at 24 bits, since the bits must match too.
    EXPECT_EQ(IsDisplayModeListed(first.width, first.height, 24), 0);
    EXPECT_EQ(IsDisplayModeListed(777, 555, 32), 0);
    // 640 x 480 at 32 bits is not listed on this display, so the full-screen start below cannot
    // find it.
    EXPECT_EQ(IsDisplayModeListed(640, 480, 32), 0);

    // Full screen at 640 x 480, which this display does not list: 16 bits are retried at 32,
    // and then the library runs in a window instead.
    ChangeWindowMode(0);
    SetScreenMode(640, 480, 16, 0);
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(IsWindowedMode(), 1);
    RECT client;
    GetClientRect(static_cast<HWND>(MainWindow()), &client);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 480);
    EXPECT_EQ(EndLibrary(), 0);
    const std::vector<std::string> lines = UntabbedLog();
    // The log must show the 16-bit attempt, then "対応している画面モードなし", then the 32-bit retry, then the
    // window-mode flag line after that.
    const size_t at16 = FindLine(lines, "設定されている画面設定 640x480 16bit color");
    const size_t at32 = FindLine(lines, "設定されている画面設定 640x480 32bit color", at16);
    ASSERT_LT(at32, lines.size());
    EXPECT_LT(FindLine(lines, "対応している画面モードなし", at16), at32);
    EXPECT_LT(FindLine(lines, "ウインドウモードフラグが立てられました", at32), lines.size());
    SetScreenMode(800, 600, 32, 0);
}

TEST(WindowDeviceTest, MouseCursorFollowsShowMouseCursor) {
    ASSERT_EQ(StartWindowed(0, 0, 0), 0);
    // The check reads the system cursor state through the CURSOR_SHOWING flag of GetCursorInfo.
    auto showing = [] {
        CURSORINFO info;
        info.cbSize = sizeof(info);
        GetCursorInfo(&info);
        return (info.flags & CURSOR_SHOWING) != 0;
    };
    EXPECT_TRUE(showing()) << "shown in a window by default";
    const struct {
        int flag;
        bool shown;
    } steps[] = {{0, false}, {0, false}, {-1, false}, {1, true}, {-1, true}, {1, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(ShowMouseCursor(step.flag), 0);
        EXPECT_EQ(showing(), step.shown) << "after ShowMouseCursor(" << step.flag << ")";
    }
    // The cursor is hidden before the end so the last check shows that EndLibrary brings it back.
    ShowMouseCursor(0);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_TRUE(showing()) << "the end shows the cursor again";
}
