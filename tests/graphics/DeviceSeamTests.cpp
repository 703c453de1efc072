// The graphics device over the null device of the native build: the library's start-up and
// shutdown order, the order in which the graphics layers take part in the device's life, device
// loss and rebuild through the window's activation reports, the software screen, and the clock
// edge cases of presenting.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Host/KvDeviceNull.h"
#include "Host/KvPlatformHost.h"
#include "Host/KvWindowHost.h"
#include "Kelvra.h"
#include "KvBaseImage.h"
#include "KvGraphicsBase.h"
#include "KvHandle.h"
#include "KvLibrary.h"
#include "KvMath.h"
#include "KvPlatform.h"
#include "KvScreen.h"
#include "KvWindow.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvTest::ReadLogLines;
using KvTest::WithoutStamp;

namespace {

// What a layer saw: the step, and the device's state at that moment.
struct Seen {
    int layer;
    int step;
    int deviceExists;
    int presents;  // swap-chain presents recorded so far
};
// Rows are appended in the order the device's step observer reports them; SetUp clears them before
// each test, and tests clear them again to check only the rows after a given moment.
std::vector<Seen> g_Seen;

// The observer passes the step first and the layer second, while Seen stores the layer first. Each
// row samples whether the Direct3D device exists and how many swap-chain presents the null device
// has counted, so a test can tell whether a step ran before, after or between device events.
void Record(int step, int layer) {
    g_Seen.push_back(Seen{layer, step, HasDirect3DDevice(),
                          NullDeviceCountOf(NullOpSwapChainPresent)});
}

// Every row of the table is seen as it runs, whether or not its layer listens.
void WatchEveryRow() { SetDeviceStepObserver(Record); }
// TearDown calls this only after EndLibrary, so a test's shutdown rows are still recorded and then
// dropped by the next SetUp.
void WatchNoRow() { SetDeviceStepObserver(nullptr); }

// Returns (step, layer) pairs from index from onwards, so a test can compare only the rows after a
// size it remembered, as the shutdown check does with started.
std::vector<std::pair<int, int>> Steps(size_t from = 0) {
    std::vector<std::pair<int, int>> out;
    for (size_t i = from; i < g_Seen.size(); ++i) out.emplace_back(g_Seen[i].step, g_Seen[i].layer);
    return out;
}

// Returns the first matching row, or nullptr when the step never ran for that layer. For a step
// seen twice, such as StepFlush, only the earlier row is found.
const Seen* FindSeen(int step, int layer) {
    for (const Seen& s : g_Seen) {
        if (s.step == step && s.layer == layer) return &s;
    }
    return nullptr;
}

// The log's lines without stamps and tabs.
std::vector<std::string> Untabbed() {
    // Tabs and trailing spaces are stripped after the stamp, so the expected lines can be written
    // without the log's indentation.
    std::vector<std::string> out;
    for (const std::string& line : ReadLogLines()) {
        std::string l = WithoutStamp(line);
        while (!l.empty() && l[0] == '\t') l.erase(0, 1);
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Each expected line appears after the one before it.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // Each wanted line is matched as a prefix, and the search resumes after the previous match, so
    // other lines may come between. For lines {"A x", "C", "B"}, wanted {"A", "B"} passes and
    // {"B", "A"} fails. ASSERT_LT stops at the first line that is missing.
    size_t at = 0;
    for (const std::string& w : wanted) {
        while (at < lines.size() && lines[at].compare(0, w.size(), w) != 0) ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << w;
        ++at;
    }
}

// Each test starts from a reset null device, windowed mode and an 800 x 600 32-bit screen, which
// tests may change before InitLibrary.
class DeviceSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        NullDeviceReset();
        g_Seen.clear();
        ChangeWindowMode(1);
        SetScreenMode(800, 600, 32, 0);
    }
    // EndLibrary runs even when the test has already ended the library. The clock hooks are put
    // back so the next test sees both clocks and no tick offset.
    void TearDown() override {
        EndLibrary();
        WatchNoRow();
        HostSetTickOffset(0);
        HostSetPerformanceCounterPresent(1);
        HostSetTickClockPresent(1);
        NullDeviceReset();
        EXPECT_EQ(NullDeviceLiveObjects(), 0) << "every device object is released at the end";
    }
};

TEST_F(DeviceSeamTest, StartUpAndShutdownRunInTheirOrderAndLeaveNothing) {
    WatchEveryRow();
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(IsGraphicsSystemUp(), 1);
    // Marks where the shutdown rows begin, so the start-up rows can be skipped below.
    const size_t started = g_Seen.size();
    const std::vector<std::pair<int, int>> startUp = {
        {StepStartConstants, LayerConstantStore}, {StepStartShaders, LayerConstantStore},
        {StepOpenKinds, LayerGraphics},           {StepOpenKinds, LayerShaders},
        {StepOpenKinds, LayerBuffers},            {StepStartStateCache, LayerStateCache},
        {StepResetDrawSettings, LayerDrawSettings}, {StepResetDrawSettings, LayerCamera},
        {StepStartFonts, LayerFonts},             {StepReapplyStates, LayerStateCache},
        {StepReapplyStates, LayerConstantStore},  {StepReapplyStates, LayerCamera},
    };
    EXPECT_EQ(Steps(), startUp);
    // Constants start before the device exists; everything else once it does.
    EXPECT_EQ(FindSeen(StepStartConstants, LayerConstantStore)->deviceExists, 0);
    EXPECT_EQ(FindSeen(StepStartShaders, LayerConstantStore)->deviceExists, 1);
    EXPECT_EQ(FindSeen(StepStartStateCache, LayerStateCache)->deviceExists, 1);
    EXPECT_EQ(IsHandleKindOpen(KindGraphic), 1);
    EXPECT_EQ(IsHandleKindOpen(KindVertexBuffer), 1);

    ASSERT_EQ(EndLibrary(), 0);
    const std::vector<std::pair<int, int>> shutdown = {
        {StepEndFonts, LayerFonts},     {StepEndCaches, LayerGraphics},
        {StepEndCaches, LayerShaders},
        {StepEndLights, LayerCamera},   {StepEndWork, LayerShaders},
        {StepEndWork, LayerStateCache},
    };
    EXPECT_EQ(Steps(started), shutdown);
    // Lights must be ended while the device still exists, and the work buffers only after it is
    // gone.
    EXPECT_EQ(FindSeen(StepEndLights, LayerCamera)->deviceExists, 1) << "lights go before the device";
    EXPECT_EQ(FindSeen(StepEndWork, LayerShaders)->deviceExists, 0) << "work buffers after it";
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    EXPECT_EQ(NullDeviceLiveObjects(), 0);

    // The expected lines are the log's own text, matched as prefixes in the order start-up and
    // shutdown write them.
    const std::vector<std::string> lines = Untabbed();
    ExpectInOrder(lines, {
        "システムの情報を出力します",
        "ＣＯＭの初期化... 成功しました",
        "ウインドウの作成に成功しました",
        "DirectDraw オブジェクトの取得を行います....  成功",
        "引き続き初期化処理... 初期化に成功しました",
        "IDirect3D9Ex オブジェクトを取得します.... 成功",
        "IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します",
        "成功",
        "Driver:null  Description:Kelvra null device",
        "画面のフォーマットは D3DFMT_X8R8G8B8 です",
        "描画用２チャンネル浮動小数点32ビット型カラーフォーマットは D3DFMT_G32R32F です",
        "一度に描画できるプリミティブの最大数:1048575",
        "ピクセルシェーダーバージョンコード：ffff0300",
        "Ｚバッファを作成します.... 成功",
        "プログラマブルシェーダーを使用しません",
        "Direct3DDevice9 の解放 2",
        "Direct3D9 DLL の解放 1",
        "ウインドウを閉じようとしています",
        "ウインドウが破棄されようとしています",
        "ソフトを終了する準備が整いました",
        "ＣＯＭを終了... 完了",
        "Alloc memory dump",
        "Total size:0(0.000kb)  Alloc num:0",
    });
}

TEST_F(DeviceSeamTest, ReleaseAndRecoveryRunTheLayersAroundTheNewDevice) {
    WatchEveryRow();
    ASSERT_EQ(InitLibrary(), 0);
    // Drops the start-up rows, so only the release rows are compared.
    g_Seen.clear();
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    const std::vector<std::pair<int, int>> release = {
        {StepReleaseObjects, LayerStateCache}, {StepReleaseObjects, LayerGraphics},
        {StepReleaseObjects, LayerMovies},     {StepReleaseObjects, LayerBuffers},
        {StepReleaseObjects, LayerShaders},
    };
    EXPECT_EQ(Steps(), release);
    for (const Seen& s : g_Seen) EXPECT_EQ(s.deviceExists, 1) << "objects go before the device";

    g_Seen.clear();
    // Clears the recorded calls, so the present count in each recovery row starts from zero.
    NullDeviceClearCalls();
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    const std::vector<std::pair<int, int>> recovery = {
        {StepRestartInput, LayerInput},           {StepStartShaders, LayerConstantStore},
        {StepRecreateObjects, LayerGraphics},     {StepRecreateObjects, LayerBuffers},
        {StepRecreateObjects, LayerShaders},      {StepRememberTransforms, LayerCamera},
        {StepBindTarget, LayerDrawSettings},      {StepSendCachedStates, LayerStateCache},
        {StepFlush, LayerStateCache},             {StepFlush, LayerStateCache},
        {StepDeleteMarked, LayerGraphics},        {StepRestoreContents, LayerGraphics},
        {StepRebuildFonts, LayerFonts},           {StepReapplyStates, LayerStateCache},
        {StepReapplyStates, LayerConstantStore},  {StepReapplyStates, LayerCamera},
        {StepRestoreDrawArea, LayerDrawSettings},
        {StepRestoreTransforms, LayerCamera},     {StepRebindTargets, LayerDrawSettings},
        {StepRefreshMovies, LayerMovies},
    };
    EXPECT_EQ(Steps(), recovery);
    EXPECT_EQ(FindSeen(StepRestartInput, LayerInput)->deviceExists, 0) << "input restarts between";
    EXPECT_EQ(FindSeen(StepRecreateObjects, LayerGraphics)->deviceExists, 1);
    // The rebuilt device is cleared and presented twice between the states and the contents.
    EXPECT_EQ(FindSeen(StepSendCachedStates, LayerStateCache)->presents, 0);
    EXPECT_EQ(FindSeen(StepDeleteMarked, LayerGraphics)->presents, 2);
}

TEST_F(DeviceSeamTest, FullScreenDeactivationReleasesTheDeviceAndActivationRebuildsIt) {
    // Full-screen mode at 640 x 480 replaces the fixture's windowed setting before the library
    // starts.
    ChangeWindowMode(0);
    SetScreenMode(640, 480, 32, 0);
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(GraphicsDeviceReady(), 1);

    // A word of 0 is a deactivation. In full screen it releases the device and minimises the
    // window.
    HostWindowPost(HostEventActivate, 0);  // WA_INACTIVE
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    EXPECT_EQ(IsScreenLost(), 1);
    EXPECT_EQ(IsWindowMinimised(), 1) << "the desktop comes back and the window is minimised";

    HostWindowPost(HostEventRestore, 0);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 1);
    EXPECT_EQ(IsScreenLost(), 0);
}

TEST_F(DeviceSeamTest, WindowedActivationRebuildsOnlyALostDevice) {
    WatchEveryRow();
    ASSERT_EQ(InitLibrary(), 0);
    // The high word carries the minimised flag: an activation of a minimised window is none.
    HostWindowPost(HostEventActivate, 0x00010001);
    EXPECT_EQ(PumpMessages(), 0);
    HostWindowPost(HostEventActivate, 1);
    g_Seen.clear();
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(FindSeen(StepRecreateObjects, LayerGraphics), nullptr) << "the device was not lost";

    HostWindowPost(HostEventActivate, 0);
    EXPECT_EQ(PumpMessages(), 0);
    // Making the null device report loss between the deactivation and the activation makes that
    // activation take the rebuild path. The flag is cleared again before the checks.
    NullDeviceSetup()->deviceLost = 1;
    HostWindowPost(HostEventActivate, 1);
    EXPECT_EQ(PumpMessages(), 0);
    NullDeviceSetup()->deviceLost = 0;
    EXPECT_NE(FindSeen(StepRecreateObjects, LayerGraphics), nullptr) << "a lost device is rebuilt";
    EXPECT_EQ(GraphicsDeviceReady(), 1);
}

TEST_F(DeviceSeamTest, WithoutDirect3DTheSoftwareScreenIsShown) {
    // A failed d3d9 load still lets the library start, with no device and the software screen in
    // its place.
    NullDeviceSetup()->libraryMissing = 1;
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(GraphicsDeviceReady(), 0);
    // Without the vertical-blank wait, PresentFrame returns at once. The wait is turned back on
    // before the library ends.
    SetWaitVBlankOnPresent(0);
    EXPECT_EQ(PresentFrame(), 0);
    // Keeps the last software-screen present. Its a and b are the width and height, 800 and 600
    // from the fixture.
    const NullDeviceCall* last = nullptr;
    for (int i = 0; i < NullDeviceCallCount(); ++i) {
        if (NullDeviceCallAt(i)->op == NullOpPresentSoftwareScreen) last = NullDeviceCallAt(i);
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->a, 800);
    EXPECT_EQ(last->b, 600);
    SetWaitVBlankOnPresent(1);
    EXPECT_EQ(EndLibrary(), 0);
    ExpectInOrder(Untabbed(), {"d3d9.dll の読み込みに失敗しました"});
}

TEST_F(DeviceSeamTest, ScreenReadsBackTheClearColour) {
    // 40, 160 and 220 are 0x28, 0xA0 and 0xDC, hence the expected 0x28A0DC once alpha is masked
    // off.
    SetClearColor(40, 160, 220);
    ASSERT_EQ(InitLibrary(), 0);
    // This area spans 100 x 100 pixels, so view pixel (99, 99) is screen pixel (799, 599), the
    // bottom-right corner.
    const Rect area = {700, 500, 800, 600};
    BaseImage view;
    ASSERT_EQ(LockScreenImage(&area, &view, kTargetBackBuffer, 0, 1), 0);
    EXPECT_EQ(view.width, 100);
    EXPECT_EQ(ReadPixelAsArgb(&view, 99, 99) & 0x00FFFFFFu, 0x28A0DCu);
    // A second lock while the first is held fails with -1, and the first lock stays in place until
    // UnlockScreenImage.
    EXPECT_EQ(LockScreenImage(&area, &view, kTargetBackBuffer, 0, 1), -1) << "one lock at a time";
    EXPECT_EQ(UnlockScreenImage(), 0);
    SetClearColor(0, 0, 0);
}

// Without a performance counter the microsecond clock is made from the 32-bit millisecond
// clock.  Its wrap (every 49.7 days) must not send it back, or the software screen's wait for
// the vertical blank never ends.
TEST_F(DeviceSeamTest, SoftwareScreenPresentsAcrossTheMillisecondClocksWrap) {
    HostSetPerformanceCounterPresent(0);
    NullDeviceSetup()->libraryMissing = 1;
    ASSERT_EQ(InitLibrary(), 0);
    // Put the 32-bit clock 100 ms before its wrap.
    HostSetTickOffset(0);
    int available = 0;
    // Read with a zero offset, this is the host's raw tick value.
    const uint32_t raw = PlatformTickMilliseconds(&available);
    // With raw + offset = 0xFFFFFFFF - 100, the 32-bit clock wraps about 100 ms into the loop
    // below.
    HostSetTickOffset(0xFFFFFFFFu - 100u - raw);
    const auto start = std::chrono::steady_clock::now();
    long long last = ElapsedMicroseconds();
    const long long first = last;
    // The loop runs 300 ms of real time, well past the wrap, presenting and checking that time
    // never goes back.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
        ASSERT_EQ(PresentFrame(), 0);
        const long long t = ElapsedMicroseconds();
        ASSERT_GE(t, last) << "the microsecond clock never goes back";
        last = t;
    }
    // More than 200 ms must pass on the microsecond clock. A clock that stalled at the wrap
    // instead of going on would fail here.
    EXPECT_GT(last - first, 200000) << "the frames went on across the wrap";
}

}  // namespace
