// The sample program on the real window under Xvfb and the real Direct3D 9 device of Wine.
//
// The program itself runs as a child process: its start-up screenshot is checked against the
// projection of the wall's copies, its overlay of statistics and key help against the same lines
// drawn here over the same wall, and its log against the library's start-up and shutdown
// sequence.  The sample's scene also runs inside this test, so that real key events sent by
// xdotool can be followed frame by frame, through the DirectInput keyboard and through
// GetKeyboardState.

#include <gtest/gtest.h>

#include <windows.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvInput.h"
#include "KvWindow.h"
#include "SampleScene.h"
#include "SpriteMesh.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

using namespace KvWindowTest;

namespace {

constexpr unsigned kGrey = 0x808080;
constexpr int kWidth = 800, kHeight = 600;

// ---------------------------------------------------------------- what the wall should look like

// The picture's geometry (tools/make-sample-image.py): a disc touching all four edges of the
// 32 x 32 picture, a hole over pixel columns and rows 12..19.
constexpr float kImage = 32.0f;
constexpr float kHoleFrom = 12.0f, kHoleTo = 20.0f;

struct Box {
    float left, top, right, bottom;  // client pixels
};

// The camera of a scene: the projection of a world point into client pixels (60 degree vertical
// field of view, the look-at point in the middle); false behind the camera.
struct Projector {
    Mat4 viewProjection;
    explicit Projector(const SampleScene& scene) {
        const Vec3 eye = SampleCameraPosition(scene), at = {0, 0, 0}, up = {0, 1, 0};
        Mat4 view, projection;
        MatLookAt(&view, &eye, &at, &up);
        MatPerspectiveFov(&projection, 1.0471976f, kSampleNearClip, kSampleFarClip, 0.75f);
        MatMultiply(&viewProjection, &view, &projection);
    }
    bool Project(Vec3 world, float* x, float* y) const {
        float w = 1.0f, outW = 0.0f;
        Vec3 out;
        VecTransform4(&out, &outW, &world, &w, &viewProjection);
        if (outW <= 0.0f) return false;
        *x = (out.x / outW + 1.0f) * 0.5f * kWidth;
        *y = (1.0f - out.y / outW) * 0.5f * kHeight;
        return true;
    }
    // The screen box of an object-space box of the copy at (cx, cy, 0).
    Box ProjectBox(float cx, float cy, float x0, float x1, float y0, float y1, float z0, float z1) const {
        Box b = {1e9f, 1e9f, -1e9f, -1e9f};
        for (int k = 0; k < 8; ++k) {
            float x, y;
            const Vec3 corner = {cx + ((k & 1) ? x1 : x0), cy + ((k & 2) ? y1 : y0), (k & 4) ? z1 : z0};
            if (!Project(corner, &x, &y)) continue;
            b.left = std::min(b.left, x);
            b.right = std::max(b.right, x);
            b.top = std::min(b.top, y);
            b.bottom = std::max(b.bottom, y);
        }
        return b;
    }
};

// Where copy (i, j) of the wall stands (row i going up, column j to the right).
Vec3 CopyAt(int count, int i, int j) {
    const float offset = (count - 1) * kSampleSpacing * 0.5f;
    return Vec3{j * kSampleSpacing - offset, i * kSampleSpacing - offset, 0.0f};
}

// The screen box of a whole copy: object x -16..16, y 0..32 (the picture is upright, its bottom
// row at y = 0), z -1.5..1.5.
Box CopyBox(const Projector& p, Vec3 at) {
    return p.ProjectBox(at.x, at.y, -kImage / 2, kImage / 2, 0, kImage, -1.5f, 1.5f);
}

// The part of the screenshot that is the client area.
struct Client {
    const Picture* picture;
    int left, top;
    unsigned At(int x, int y) const { return picture->Pixel(left + x, top + y); }
    unsigned At(float x, float y) const {
        return At(static_cast<int>(floorf(x)), static_cast<int>(floorf(y)));
    }
    bool Inside(const Box& b) const {
        return b.left >= 0 && b.top >= 0 && b.right <= kWidth && b.bottom <= kHeight;
    }
};

// The overlay's three lines, 16 pixels apart from the top: line k's glyphs with their edges lie
// in the rows 16k .. 16k + 16 (the edge reaches one row into the next line's cell), and within
// these widths.  The first line's width leaves room for a rate of four digits (each digit is
// about 11 pixels: "FPS:0" ends near 186, "FPS:8888" near 219); a fast machine shows 100 and more.
constexpr int kOverlayLines = 3, kOverlayLineHeight = 16;
constexpr int kOverlayBottom = kOverlayLines * kOverlayLineHeight + 1;
constexpr int kOverlayLineWidths[kOverlayLines] = {232, 570, 200};

bool UnderOverlay(int x, int y) {
    const int line = std::min(y / kOverlayLineHeight, kOverlayLines - 1);
    const bool sharedRow = y % kOverlayLineHeight == 0 && y > 0;
    return y < kOverlayBottom &&
           (x < kOverlayLineWidths[line] || (sharedRow && x < kOverlayLineWidths[line - 1]));
}

// Checks a screenshot of the wall of count x count copies seen by the scene's camera: the grey
// background everywhere outside the copies' boxes (and the overlay's lines when it shows them),
// each copy filling its box, the picture's quarters in their colours, the hole open, and inside
// the hole the walls that face the camera.
void ExpectWall(const Client& c, const SampleScene& scene, bool withOverlay = false) {
    const Projector p(scene);
    std::vector<Box> boxes;
    for (int i = 0; i < scene.count; ++i) {
        for (int j = 0; j < scene.count; ++j) boxes.push_back(CopyBox(p, CopyAt(scene.count, i, j)));
    }
    // Outside every box (with a pixel of slack for the rasteriser's rounding): background.
    long stray = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            bool covered = false;
            for (const Box& b : boxes) {
                covered = covered || (x + 1 >= b.left - 1 && x <= b.right + 1 && y + 1 >= b.top - 1 &&
                                y <= b.bottom + 1);
            }
            if (!covered && c.At(x, y) != kGrey && !(withOverlay && UnderOverlay(x, y))) ++stray;
        }
    }
    EXPECT_EQ(stray, 0) << "pixels off the grey background outside the copies";

    for (int i = 0; i < scene.count; ++i) {
        for (int j = 0; j < scene.count; ++j) {
            SCOPED_TRACE("copy row " + std::to_string(i) + " column " + std::to_string(j));
            const Vec3 at = CopyAt(scene.count, i, j);
            const Box b = CopyBox(p, at);
            // The drawn pixels reach the box's edges.
            int left = kWidth, right = -1, top = kHeight, bottom = -1;
            for (int y = std::max(0, static_cast<int>(b.top) - 3); y < std::min(kHeight, static_cast<int>(b.bottom) + 4); ++y) {
                for (int x = std::max(0, static_cast<int>(b.left) - 3); x < std::min(kWidth, static_cast<int>(b.right) + 4); ++x) {
                    if (c.At(x, y) == kGrey || (withOverlay && UnderOverlay(x, y))) continue;
                    left = std::min(left, x);
                    right = std::max(right, x + 1);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y + 1);
                }
            }
            // A copy of the top row may lie wholly under the overlay's lines.
            if (right < 0 && withOverlay && b.top < kOverlayBottom) continue;
            ASSERT_GE(right, 0) << "nothing drawn";
            // A copy cut by the client area's edge: the round picture need not reach the rest
            // of its box there.
            if (!c.Inside(b)) continue;
            EXPECT_NEAR(left, b.left, 2.0);
            EXPECT_NEAR(right, b.right, 2.0);
            EXPECT_NEAR(top, b.top, 2.0);
            EXPECT_NEAR(bottom, b.bottom, 2.0);

            // The front face's quarters, at texel (8, 8), (24, 8), (8, 24), (24, 24).  Lighting
            // and the specular highlight change the brightness, not which channel leads; the
            // upper rows catch the highlight, so their colours are not compared.
            auto front = [&](float px, float py, float* x, float* y) {
                return p.Project(Vec3{at.x + px - kImage / 2, at.y + kImage - py, -1.5f}, x, y);
            };
            float x, y;
            if (i <= scene.count / 2) {
                struct Quarter {
                    float px, py;
                    int lead1, lead2;  // channel shifts that must lead
                } quarters[] = {{8, 8, 16, 16}, {24, 8, 8, 8}, {8, 24, 0, 0}, {24, 24, 16, 8}};
                for (const Quarter& q : quarters) {
                    ASSERT_TRUE(front(q.px, q.py, &x, &y));
                    const unsigned rgb = c.At(x, y);
                    const int lead = std::min(Channel(rgb, q.lead1), Channel(rgb, q.lead2));
                    for (int other : {16, 8, 0}) {
                        if (other == q.lead1 || other == q.lead2) continue;
                        EXPECT_GT(lead, Channel(rgb, other) + 30)
                            << "texel " << q.px << "," << q.py << " shows " << std::hex << rgb;
                    }
                }
            }
            // Through the middle of the hole: the background.
            ASSERT_TRUE(front(16, 16, &x, &y));
            EXPECT_EQ(c.At(x, y), kGrey) << "the hole is open";

            // Each wall of the hole: seen when its back edge lies inside the hole's front opening
            // (then the band between the two edges shows it), hidden otherwise (then the pixel
            // just inside the front edge looks through to the background).  The right and bottom
            // walls face the light as the front does, so they show the white rim as bright as
            // the front shows it (the back of the rim, which would fill the band without them,
            // is in the shade).
            ASSERT_TRUE(front(11.5f, 15.5f, &x, &y));
            const unsigned rim = c.At(x, y);
            const Box opening = p.ProjectBox(at.x, at.y, kHoleFrom - kImage / 2, kHoleTo - kImage / 2,
                                             kImage - kHoleTo, kImage - kHoleFrom, -1.5f, -1.5f);
            const Box inner = p.ProjectBox(at.x, at.y, kHoleFrom - kImage / 2, kHoleTo - kImage / 2,
                                         kImage - kHoleTo, kImage - kHoleFrom, 1.5f, 1.5f);
            const float midX = (opening.left + opening.right) / 2, midY = (opening.top + opening.bottom) / 2;
            struct Wall {
                const char* name;
                float frontEdge, backEdge, inward;  // inward: +1 when inside is the larger side
                bool vertical;                      // a left or right wall
            } walls[] = {{"left", opening.left, inner.left, 1, true},
                         {"right", opening.right, inner.right, -1, true},
                         {"top", opening.top, inner.top, 1, false},
                         {"bottom", opening.bottom, inner.bottom, -1, false}};
            for (const Wall& w : walls) {
                const float band = (w.backEdge - w.frontEdge) * w.inward;
                const float probe = band >= 3 ? (w.frontEdge + w.backEdge) / 2 : w.frontEdge + 1.5f * w.inward;
                if (band > -0.5f && band < 3) continue;  // too thin to tell
                const unsigned rgb = w.vertical ? c.At(probe, midY) : c.At(midX, probe);
                if (band >= 3) {
                    EXPECT_NE(rgb, kGrey) << "the hole's " << w.name << " wall shows";
                    if (w.inward < 0) {
                        for (int shift : {16, 8, 0}) {
                            EXPECT_NEAR(Channel(rgb, shift), Channel(rim, shift), 40)
                                << "the lit " << w.name << " wall " << std::hex << rgb
                                << " against the rim " << rim;
                        }
                    }
                } else {
                    EXPECT_EQ(rgb, kGrey) << "the hole's " << w.name << " wall is hidden";
                }
            }
        }
    }
}

// ---------------------------------------------------------------- the scene in this process

SampleScene g_Scene;
SpriteMesh g_Mesh;
const FrameStats* g_Overlay = nullptr;  // the statistics the overlay shows; null: no overlay

void StillFrame() {
    DrawSampleScene(g_Scene, g_Mesh);
    if (g_Overlay != nullptr) DrawSampleOverlay(g_Scene, *g_Overlay);
    PresentFrame();
    PumpMessages();
}

// The client area of a screenshot as 0xRRGGBB pixels.
struct Screen {
    std::vector<unsigned> pixels;
    unsigned At(int x, int y) const { return pixels[static_cast<size_t>(y) * kWidth + x]; }
};

Screen ClientPixels(const Picture& shot, const RECT& client) {
    Screen s;
    s.pixels.reserve(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) s.pixels.push_back(shot.Pixel(client.left + x, client.top + y));
    }
    return s;
}

// The box of the pixels in which two screens differ, and how many of them are the overlay's
// white body, its black edge, or something else.
struct Difference {
    int left = kWidth, top = kHeight, right = -1, bottom = -1;
    long white = 0, black = 0, other = 0;
    long Count() const { return white + black + other; }
};
Difference Compare(const Screen& a, const Screen& b, int top = 0, int bottom = kHeight) {
    Difference d;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const unsigned p = a.At(x, y);
            if (p == b.At(x, y)) continue;
            (p == 0xFFFFFF ? d.white : p == 0x000000 ? d.black : d.other) += 1;
            d.left = std::min(d.left, x);
            d.right = std::max(d.right, x + 1);
            d.top = std::min(d.top, y);
            d.bottom = std::max(d.bottom, y + 1);
        }
    }
    return d;
}

// ---------------------------------------------------------------- the program as a child

std::string ProgramPath() {
    std::string path = "Z:" SAMPLE_PROGRAM_PATH;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Runs the sample in the folder "run" for the seconds given and takes the screenshot it asks for
// at the end: its client area, the size of that area, and the program's exit code.
void RunProgram(const char* seconds, Screen* screen, SIZE* clientSize, DWORD* exitCode) {
    CreateDirectoryA("run", nullptr);
    ASSERT_TRUE(CopyFileA("32x32Test.png", "run\\32x32Test.png", FALSE));
    DeleteFileA("run\\shot.png");
    std::string command = "\"" + ProgramPath() + "\" --seconds " + seconds + " --screenshot shot.png";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, "run",
                               &si, &pi))
        << command;
    CloseHandle(pi.hThread);

    // The program asks for its screenshot once its seconds have passed.
    const DWORD start = GetTickCount();
    while (!Exists("run\\shot.png.ready") && GetTickCount() - start < 60000 &&
           WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
        Sleep(50);
    }
    ASSERT_TRUE(Exists("run\\shot.png.ready")) << "the program did not ask for its screenshot";
    HWND window = FindWindowA("D123987X", nullptr);
    ASSERT_NE(window, nullptr);
    const RECT client = ClientRectOnScreen(window);
    ASSERT_TRUE(RunUnixShell("xwd -root -silent | convert xwd:- run/shot.png && rm -f run/shot.png.ready"));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    *exitCode = 1;
    GetExitCodeProcess(pi.hProcess, exitCode);
    CloseHandle(pi.hProcess);

    const Picture shot = ReadPicture("run\\shot.png");
    ASSERT_TRUE(shot.Valid());
    clientSize->cx = client.right - client.left;
    clientSize->cy = client.bottom - client.top;
    ASSERT_EQ(clientSize->cx, kWidth);
    ASSERT_EQ(clientSize->cy, kHeight);
    *screen = ClientPixels(shot, client);
}

class SampleProgramTest : public ::testing::Test {
protected:
    // The start-up wall drawn here as the program draws it: bare, with the overlay of the first
    // second ("DrawNum:25  FPS:0") and with a rate of 88.
    static Screen s_Bare, s_FirstSecond, s_Rate88;

    static void SetUpTestSuite() {
        ChangeWindowMode(1);
        SetScreenMode(kWidth, kHeight, 32, 60);
        ASSERT_EQ(InitLibrary(), 0);
        ASSERT_EQ(SetDefaultFontStyle(FONT_EDGE), 0);
        ASSERT_EQ(BuildSpriteMesh(&g_Mesh, "32x32Test.png"), 0);
        SetDrawTarget(TARGET_BACK_BUFFER);
        g_Scene = StartSampleScene();
        SetClearColor(kSampleGrey, kSampleGrey, kSampleGrey);
        const RECT client = ClientRectOnScreen(static_cast<HWND>(Kelvra::MainWindow()));
        FrameStats firstSecond = StartFrameStats(), rate88 = firstSecond;
        rate88.fps = 88;
        struct {
            const char* name;
            const FrameStats* overlay;
            Screen* screen;
        } shots[] = {{"bare.png", nullptr, &s_Bare},
                     {"first-second.png", &firstSecond, &s_FirstSecond},
                     {"rate-88.png", &rate88, &s_Rate88}};
        for (const auto& shot : shots) {
            g_Overlay = shot.overlay;
            for (int k = 0; k < 3; ++k) StillFrame();
            const Picture picture = TakeScreenshot(shot.name, StillFrame);
            ASSERT_TRUE(picture.Valid());
            *shot.screen = ClientPixels(picture, client);
        }
        g_Overlay = nullptr;
        ASSERT_EQ(EndLibrary(), 0);
    }
};
Screen SampleProgramTest::s_Bare, SampleProgramTest::s_FirstSecond, SampleProgramTest::s_Rate88;

// Where an overlay changed the bare wall: white bodies and black edges in each line's band,
// from the left edge and no wider than the line, nothing below the three lines.
void ExpectOverlayOver(const Screen& bare, const Screen& shown) {
    EXPECT_EQ(Compare(shown, bare, kOverlayBottom).Count(), 0) << "nothing changed below the overlay";
    for (int line = 0; line < kOverlayLines; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        const int top = line * kOverlayLineHeight;
        const Difference d = Compare(shown, bare, top, top + kOverlayLineHeight + 1);
        EXPECT_GT(d.white, 40) << "white bodies";
        EXPECT_GT(d.black, 80) << "black edges";
        EXPECT_EQ(d.other, 0) << "only white and black";
        // The rows inside the line's cell tell its width (the shared rows hold the neighbour's
        // edges too).
        const Difference inner = Compare(shown, bare, top + 1, top + kOverlayLineHeight);
        EXPECT_LT(inner.left, 10) << "from the left edge";
        EXPECT_LT(inner.right, kOverlayLineWidths[line]);
    }
}

// The overlay drawn over the wall with the statistics of the first second; the program's own
// screen at its very start ("DrawNum:25  FPS:0") is the same, pixel for pixel.
TEST_F(SampleProgramTest, OverlayOfTheFirstSecond) {
    ASSERT_FALSE(s_FirstSecond.pixels.empty());
    ExpectOverlayOver(s_Bare, s_FirstSecond);

    Screen program;
    SIZE size;
    DWORD exitCode;
    // A thousandth of a second: the loop ends well inside the first second, whatever the load.
    RunProgram("0.001", &program, &size, &exitCode);
    if (HasFatalFailure()) return;
    EXPECT_EQ(exitCode, 0u);
    const Difference d = Compare(program, s_FirstSecond);
    EXPECT_EQ(d.Count(), 0) << "the program's screen differs in the box " << d.left << "," << d.top
                            << " - " << d.right << "," << d.bottom;
}

// The sample's start-up: the wall of 5 x 5 copies on grey, seen from (0, 0, -150), textured,
// lit, with the holes' inner walls, and after more than a second the measured rate in the
// overlay; then its log: the library's start-up with input between the window and the sound and
// graphics, no joypad lines, the shutdown in reverse and no tracked block left.
TEST_F(SampleProgramTest, StartUpScreenAndLog) {
    Screen program;
    SIZE size;
    DWORD exitCode;
    RunProgram("2", &program, &size, &exitCode);
    if (HasFatalFailure()) return;
    EXPECT_EQ(exitCode, 0u);
    Picture picture;
    picture.width = kWidth;
    picture.height = kHeight;
    for (unsigned p : program.pixels) {
        picture.rgb.push_back(static_cast<unsigned char>(p >> 16));
        picture.rgb.push_back(static_cast<unsigned char>(p >> 8));
        picture.rgb.push_back(static_cast<unsigned char>(p));
    }
    ExpectWall(Client{&picture, 0, 0}, StartSampleScene(), true);

    // The overlay over the same wall; it differs from the first second's only in the rate's
    // digits, which start where "FPS:0" and "FPS:88" part (give or take the pixel or two by
    // which digits' ink starts apart).
    ExpectOverlayOver(s_Bare, program);
    const Difference digits = Compare(s_Rate88, s_FirstSecond);
    ASSERT_GT(digits.Count(), 0);
    ASSERT_LE(digits.bottom, kOverlayLineHeight + 1);
    const Difference rate = Compare(program, s_FirstSecond);
    EXPECT_GT(rate.Count(), 0) << "a rate measured, not 0";
    EXPECT_GT(rate.left, digits.left - 3) << "\"DrawNum:25  FPS:\" unchanged";
    EXPECT_LE(rate.bottom, kOverlayLineHeight + 1) << "the help lines and the wall unchanged";

    ASSERT_TRUE(SetCurrentDirectoryA("run"));
    const std::vector<KvTest::LogLine> lines = KvTest::ReadIndentedLog();
    SetCurrentDirectoryA("..");
    const std::vector<size_t> at = KvTest::ExpectLinesInOrder(
        lines, {"システムの情報を出力します", "ＣＯＭの初期化... 成功しました",
                "ウインドウの作成に成功しました", "DirectInput関係初期化処理",
                "ジョイパッドの初期化... ", "ジョイパッドの初期化は正常に終了しました",
                "キーボードデバイスの初期化... 初期化成功",
                "DirectInput 関連の初期化は正常に終了しました", "XAudio2 の初期化を行います",
                "IDirect3DDevice9Ex オブジェクトを取得します", "Ｚバッファを作成します.... 成功",
                "文字コードバッファの初期化を行います... 完了しました",
                "Direct3DDevice9 の解放", "DirectInput 関連の終了処理... 完了",
                "ウインドウを閉じようとしています", "ＣＯＭを終了... 完了", "Alloc memory dump",
                "Total size:0(0.000kb)  Alloc num:0"});
    ASSERT_EQ(at.size(), 18u);
    EXPECT_EQ(at[5], at[4] + 1) << "no joypad: nothing between the joypad lines";
    EXPECT_EQ(at[17], at[16] + 1) << "no tracked block left";
}

// ---------------------------------------------------------------- keys sent to the window

void SampleFrame() {
    ReadSampleInput(&g_Scene);
    StillFrame();
}

// Runs frames until done() holds (at most 8 s); whether it did.
template <typename F>
bool FramesUntil(F done) {
    const int start = ElapsedMilliseconds();
    while (!done()) {
        // Generous: with other tests beside it the sample may draw only a few frames a second.
        if (ElapsedMilliseconds() - start > 30000) return false;
        SampleFrame();
    }
    return true;
}

// The value a held key leaves, stepping as the sample does while the test allows.
float PitchAfterHolding(float pitch, float sign) {
    if (sign > 0) {
        while (pitch < kSamplePitchLimit) pitch += kSampleAngleStep;
    } else {
        while (pitch > -kSamplePitchLimit) pitch -= kSampleAngleStep;
    }
    return pitch;
}

// How far two screenshots differ inside the client area.
long Differing(const Picture& a, const Picture& b, const RECT& client) {
    long n = 0;
    for (int y = client.top; y < client.bottom; ++y) {
        for (int x = client.left; x < client.right; ++x) n += a.Pixel(x, y) != b.Pixel(x, y);
    }
    return n;
}

enum KeyPath { ThroughDirectInput, ThroughGetKeyboardState };

// Keys sent to the window move the camera as the sample's loop reads them: left and right turn
// it, up and down tilt it until the limit, shift with up brings it to 46 and no nearer, shift
// with down takes it away again; Z and X change the wall, X stopping at one copy.  The screen
// changes with each; the single copy left at the end is checked against its projection.
TEST(SampleKeysTest, KeysMoveTheCameraAndChangeTheWall) {
    for (KeyPath path : {ThroughDirectInput, ThroughGetKeyboardState}) {
        SCOPED_TRACE(path == ThroughDirectInput ? "DirectInput keyboard" : "GetKeyboardState");
        SetUseDirectInput(1);
        SetDirectInputKeyboardOnNewOs(path == ThroughDirectInput);
        ChangeWindowMode(1);
        SetScreenMode(kWidth, kHeight, 32, 60);
        ASSERT_EQ(InitLibrary(), 0);
        Kelvra::InputFacts facts;
        Kelvra::GetInputFacts(&facts);
        EXPECT_EQ(facts.readsDirectInput, path == ThroughDirectInput ? 1 : 0);
        ASSERT_EQ(BuildSpriteMesh(&g_Mesh, "32x32Test.png"), 0);
        SetDrawTarget(TARGET_BACK_BUFFER);
        g_Scene = StartSampleScene();
        SetClearColor(kSampleGrey, kSampleGrey, kSampleGrey);
        const RECT client = ClientRectOnScreen(static_cast<HWND>(Kelvra::MainWindow()));
        const bool screenshots = path == ThroughDirectInput;
        Picture before;
        if (screenshots) {
            before = TakeScreenshot("keys-0.png", StillFrame);
            ASSERT_TRUE(before.Valid());
        }
        auto expectChanged = [&](const char* name) {
            if (!screenshots) return;
            const Picture after = TakeScreenshot(name, StillFrame);
            ASSERT_TRUE(after.Valid());
            EXPECT_GT(Differing(before, after, client), 1000) << name;
            before = after;
        };

        // Turning: whole steps of 0.1 to either side.
        const float yaw0 = g_Scene.yaw;
        ASSERT_TRUE(RunXdotool("keydown Left", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.yaw < yaw0 - 0.25f; }));
        ASSERT_TRUE(RunXdotool("keyup Left", SampleFrame));
        for (int k = 0; k < 20; ++k) SampleFrame();
        const float turned = (yaw0 - g_Scene.yaw) / kSampleAngleStep;
        EXPECT_NEAR(turned, roundf(turned), 1e-3) << "whole steps";
        EXPECT_EQ(g_Scene.pitch, 0.0f);
        expectChanged("keys-left.png");
        ASSERT_TRUE(RunXdotool("keydown Right", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.yaw > yaw0 + 0.25f; }));
        ASSERT_TRUE(RunXdotool("keyup Right", SampleFrame));
        expectChanged("keys-right.png");

        // Tilting up stops near 1.5, the last step starting just below the limit; down likewise.
        const float top = PitchAfterHolding(0.0f, 1);
        EXPECT_NEAR(top, 1.5f, 1e-5);
        ASSERT_TRUE(RunXdotool("keydown Up", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.pitch == top; }));
        for (int k = 0; k < 10; ++k) SampleFrame();
        EXPECT_EQ(g_Scene.pitch, top) << "held at the limit";
        ASSERT_TRUE(RunXdotool("keyup Up", SampleFrame));
        expectChanged("keys-up.png");
        const float bottom = PitchAfterHolding(top, -1);
        ASSERT_TRUE(RunXdotool("keydown Down", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.pitch == bottom; }));
        for (int k = 0; k < 10; ++k) SampleFrame();
        EXPECT_EQ(g_Scene.pitch, bottom);
        EXPECT_LT(bottom, -1.4707963f);
        ASSERT_TRUE(RunXdotool("keyup Down", SampleFrame));
        g_Scene.pitch = 0.0f;

        // Shift with up: from 150 in steps of 8 to 46, where the test (above 50) stops it.
        // Shift first, as a person presses it: a frame may read the keys between two events.
        ASSERT_TRUE(RunXdotool("keydown Shift_L", SampleFrame));
        EXPECT_TRUE(FramesUntil([] { return IsKeyDown(KEY_LSHIFT) == 1; }));
        ASSERT_TRUE(RunXdotool("keydown Up", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.distance == 46.0f; }));
        for (int k = 0; k < 10; ++k) SampleFrame();
        EXPECT_EQ(g_Scene.distance, 46.0f);
        EXPECT_EQ(g_Scene.pitch, 0.0f) << "shift held: up does not tilt";
        ASSERT_TRUE(RunXdotool("keyup Up", SampleFrame));
        ASSERT_TRUE(RunXdotool("keydown Down", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.distance >= 70.0f; }));
        ASSERT_TRUE(RunXdotool("keyup Down Shift_L", SampleFrame));
        EXPECT_EQ(fmodf(g_Scene.distance - 46.0f, 8.0f), 0.0f);
        expectChanged("keys-shift.png");

        // Z and X, either case, one byte per frame.
        g_Scene.yaw = kSampleStartYaw;
        g_Scene.distance = kSampleStartDistance;
        while (TakeInputChar(1) != 0) {
        }
        ASSERT_TRUE(RunXdotool("type --delay 40 zZ", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.count == 7; }));
        expectChanged("keys-z.png");
        ASSERT_TRUE(RunXdotool("type --delay 40 xXxxxxxxxx", SampleFrame));
        EXPECT_TRUE(FramesUntil([&] { return g_Scene.count == 1 && TakeInputChar(0) == 0; }));
        for (int k = 0; k < 20; ++k) SampleFrame();
        EXPECT_EQ(g_Scene.count, 1) << "X stops at one copy";
        if (screenshots) {
            const Picture one = TakeScreenshot("keys-x.png", StillFrame);
            ASSERT_TRUE(one.Valid());
            ExpectWall(Client{&one, static_cast<int>(client.left), static_cast<int>(client.top)},
                       g_Scene);
        }
        ASSERT_EQ(EndLibrary(), 0);
        EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0"));
    }
}

}  // namespace
