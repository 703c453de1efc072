// KvDrawState.cpp — draw targets, the draw area, clearing, colours and the draw settings.

#include "KvDrawState.h"

#include <string.h>

#include "KvCamera.h"
#include "KvDeviceState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvScreen.h"
#include "KvWindow.h"

namespace Kelvra {

// The draw state starts with the front screen as its target and every other field
// zero-initialised: a zero draw area, no software target and no clear colour set.
DrawState g_DrawState = [] {
    DrawState s{};
    s.target = TARGET_FRONT_BUFFER;
    return s;
}();

namespace {

// The depth surface bound with the current target (null: none).
DevSurface* g_TargetDepth = nullptr;
// The target before the settings were last reset, chosen again after a screen-mode change.
int g_TargetBeforeReset = TARGET_FRONT_BUFFER;

// Only the back buffer and the front screen take their size from the draw screen. Targets -3 and
// -5 are neither screens nor graphics. ChooseDrawTarget leaves their stored size as it is, and
// SetDrawArea refuses them.
bool IsScreenTarget(int target) { return target == TARGET_BACK_BUFFER || target == TARGET_FRONT_BUFFER; }
bool IsUnsizedTarget(int target) { return target == -3 || target == -5; }

// The colour surface and depth surface of the current target, bound through the cache.
void BindTargetSurfaces() {
    DrawState& s = g_DrawState;
    DevSurface* colour = ScreenRenderSurface();
    DevSurface* depth = DefaultDepthSurface();
    // For a graphic target both surfaces start null. A missing or pieceless graphic therefore
    // binds no colour surface and unbinds the depth surface. Screen and unsized targets keep the
    // screen surface and the default depth surface.
    if (!IsScreenTarget(s.target) && !IsUnsizedTarget(s.target)) {
        GraphicRecord* g = GetGraphic(s.target);
        colour = nullptr;
        depth = nullptr;
        if (g != nullptr && g->set != nullptr && g->set->pieceCount > 0) {
            const TexturePiece& p = g->set->pieces[0];
            // A targetSurface outside 0..5 falls back to face 0, and so does a face that has no
            // surface.
            const int face = s.targetSurface >= 0 && s.targetSurface < 6 ? s.targetSurface : 0;
            colour = p.surfaces[face] != nullptr ? p.surfaces[face] : p.surfaces[0];
            if (p.depthSurface != nullptr) {
                depth = p.depthSurface;
            } else {
                int w = 0, h = 0;
                // A graphic without its own depth surface borrows the default depth buffer only
                // when that buffer is at least as large as the target on both sides. For example,
                // a 1024 x 768 depth buffer serves a 512 x 512 target but not a 2048 x 256 one.
                if (GetDepthBufferSize(&w, &h) == 0 && w >= s.targetWidth && h >= s.targetHeight) {
                    depth = DefaultDepthSurface();
                }
            }
        }
    }
    if (colour != nullptr) BindRenderTarget(colour, 0);
    BindDepthStencilSurface(depth);
    // Remembered so that ClearTarget adds a depth clear only while a depth surface is bound.
    g_TargetDepth = depth;
}

void ArmFrontScreenTimer() { StartWindowTimer(kFrontScreenTimerId, kFrontScreenTimerMs); }

// Called by the device for each step of its life, once RegisterDrawSettingsLayer has installed it.
// Steps not listed here do nothing.
void OnDeviceStep(int step) {
    switch (step) {
        case StepResetDrawSettings:
            ResetDrawSettings();
            break;
        case StepBindTarget:
            if (IsDirect3DInUse()) BindTargetSurfaces();
            break;
        case StepRestoreDrawArea: {
            // The area is copied before the call because SetDrawArea writes drawArea again.
            // Applying it anew sends the viewport and scissor to the device once more.
            const Rect a = g_DrawState.drawArea;
            SetDrawArea(a.left, a.top, a.right, a.bottom);
            break;
        }
        case StepRestoreTarget:
            // Only a screen target is chosen again. A graphic that was the target before the reset
            // is not restored.
            if (IsScreenTarget(g_TargetBeforeReset)) ChooseDrawTarget(g_TargetBeforeReset);
            break;
        default:
            break;
    }
}

// A graphic that is the draw target hands the target back to the front screen as it goes.
void GraphicDeleted(int handle) {
    if (g_DrawState.target == handle) ChooseDrawTarget(TARGET_FRONT_BUFFER);
}

}  // namespace

int ResetDrawSettings() {
    DrawSettings& s = g_DrawSettings;
    // Saved before the target changes below, so that StepRestoreTarget can return to it.
    g_TargetBeforeReset = g_DrawState.target;
    // All three address modes of every stage go back to clamping.
    for (auto& stage : s.address) {
        stage[0] = stage[1] = stage[2] = AddressClamp;
    }
    s.depth2D = DepthSettings{0, 0, CmpLessEqual, 0};
    s.depth3D = DepthSettings{0, 0, CmpLessEqual, 0};
    s.drawMode = DRAW_MODE_NEAREST;
    s.maxAnisotropy = 1;
    s.fillMode = FillSolid;
    s.cull3D = 0;
    s.blendMode = BLEND_NONE;
    s.blendParam = 0;
    s.alphaTestMode = -1;
    s.alphaTestRef = 0;
    // Full bright: 255, 255, 255 in the low 24 bits.
    s.bright = 0x00FFFFFFu;
    s.fogEnable = 0;
    s.fogMode = FogLinear;
    s.fogColor = 0x00FFFFFFu;
    s.fogStart = 0.0f;
    s.fogEnd = 1500.0f;
    s.lightingOff = 0;
    // Runs after bright and the alpha test are reset, as SetDrawAlphaTest also does after it
    // changes the alpha test.
    UpdateDrawDiffuse();
    g_DrawState.target = TARGET_BACK_BUFFER;
    // A size of 0 makes the front screen's area the whole screen.
    g_DrawState.targetWidth = g_DrawState.targetHeight = 0;
    ChooseDrawTarget(TARGET_FRONT_BUFFER);
    RaiseDrawSettingsChanged();
    return 0;
}

int DrawTargetIsBackBuffer() { return g_DrawState.target == TARGET_BACK_BUFFER ? 1 : 0; }

// The timer is stopped first and armed again only after a present. So the refresh stops when any
// check fails (system down, another target or face, inactive window) until ChooseDrawTarget picks
// the front screen again.
void FrontScreenTimerTick() {
    StopWindowTimer(kFrontScreenTimerId);
    const DrawState& s = g_DrawState;
    if (!IsGraphicsSystemUp() || s.target != TARGET_FRONT_BUFFER || s.targetSurface != 0 ||
        !IsWindowActive()) {
        return;
    }
    PresentFrontScreen(1);
    if (g_DrawState.target == TARGET_FRONT_BUFFER) ArmFrontScreenTimer();
}

void RegisterDrawSettingsLayer() {
    SetDeviceListener(LayerDrawSettings, OnDeviceStep);
    SetGraphicDeleteHook(GraphicDeleted);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

// The public form waits while the window is idle before choosing the target. It returns -1 before
// the graphics system is up.
extern "C" int SetDrawTarget(int target) {
    if (!IsGraphicsSystemUp()) return -1;
    WaitWhileIdle();
    return ChooseDrawTarget(target);
}

int Kelvra::ChooseDrawTarget(int target) {
    if (!IsGraphicsSystemUp()) return -1;
    DrawState& s = g_DrawState;
    // Width and height start as the stored size, which targets -3 and -5 keep.
    int width = s.targetWidth, height = s.targetHeight;
    int hasAlpha = 0;
    if (IsScreenTarget(target)) {
        GetDrawScreenSize(&width, &height);
    } else if (!IsUnsizedTarget(target)) {
        GraphicRecord* g = GetGraphic(target);
        // A missing graphic, one without a texture set, or one that is not drawable is refused
        // with -1 before any state changes.
        if (g == nullptr || g->set == nullptr || !g->set->spec.drawable) return -1;
        width = g->width;
        height = g->height;
        hasAlpha = g->set->spec.hasAlpha;
    }
    // The old size decides below whether the old draw area still applies.
    const int previousWidth = s.targetWidth, previousHeight = s.targetHeight;
    s.target = target;
    s.targetSurface = 0;
    s.targetWidth = width;
    s.targetHeight = height;
    g_DrawSettings.targetHasAlpha = hasAlpha;

    // Draws still in the batch belong to the old target, so they are flushed before the surfaces
    // change. Texture stage 0 is also unbound here.
    if (IsDirect3DInUse()) {
        FlushBatch();
        if (HasDirect3DDeviceEx()) EndSceneIfOpen();
        SetDeviceTexture(0, nullptr);
        BindTargetSurfaces();
    } else {
        GraphicRecord* g = IsScreenTarget(target) || IsUnsizedTarget(target) ? nullptr
                                                                              : GetGraphic(target);
        // Without a device, drawing goes into the graphic's view image. Screen and unsized targets
        // draw into the software screen.
        s.softwareTarget = g != nullptr ? &g->view : SoftwareScreenImage();
    }
    if (target == TARGET_FRONT_BUFFER) ArmFrontScreenTimer();

    Rect area = s.drawArea;
    // The old area is kept only when the size is unchanged. Moving from a 640 x 480 screen to a
    // 256 x 256 graphic gives (0, 0, 256, 256). Between two 640 x 480 targets the old area stays,
    // and SetDrawArea clamps it again.
    if (width != previousWidth || height != previousHeight) area = Rect{0, 0, width, height};
    SetDrawArea(area.left, area.top, area.right, area.bottom);
    ResetCameraForTarget(width, height);
    RaiseDrawSettingsChanged();
    return 0;
}

// Corners are swapped into order and then clamped to the target. For example, (700, -10, 100, 50)
// on a 640 x 480 target becomes (100, 0, 640, 50).
extern "C" int SetDrawArea(int x1, int y1, int x2, int y2) {
    DrawState& s = g_DrawState;
    int width, height;
    if (IsScreenTarget(s.target)) {
        GetDrawScreenSize(&width, &height);
    } else {
        GraphicRecord* g = IsUnsizedTarget(s.target) ? nullptr : GetGraphic(s.target);
        // Unsized targets and a missing graphic return -1 and leave the stored area unchanged.
        if (g == nullptr) return -1;
        width = g->width;
        height = g->height;
    }
    if (x1 > x2) {
        const int t = x1;
        x1 = x2;
        x2 = t;
    }
    if (y1 > y2) {
        const int t = y1;
        y1 = y2;
        y2 = t;
    }
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    x1 = clamp(x1, width);
    x2 = clamp(x2, width);
    y1 = clamp(y1, height);
    y2 = clamp(y2, height);
    s.drawArea = Rect{x1, y1, x2, y2};
    s.drawAreaF[0] = static_cast<float>(x1);
    s.drawAreaF[1] = static_cast<float>(y1);
    s.drawAreaF[2] = static_cast<float>(x2);
    s.drawAreaF[3] = static_cast<float>(y2);
    // An empty area is stored and flagged, but the device viewport and scissor keep their previous
    // values. ClearTarget then does not put the viewport back.
    if (x1 == x2 || y1 == y2) {
        s.drawAreaEmpty = 1;
        return 0;
    }
    s.drawAreaEmpty = 0;
    if (IsDirect3DInUse()) {
        SetDeviceViewport(x1, y1, x2 - x1, y2 - y1);
        SetDeviceScissorRect(x1, y1, x2, y2);
    }
    // The screen viewport takes a centre and a size. For (100, 0, 640, 50) that is a centre of
    // (370, 25) and a size of 540 x 50.
    SetScreenViewport((x1 + x2) * 0.5f, (y1 + y2) * 0.5f, static_cast<float>(x2 - x1),
                      static_cast<float>(y2 - y1));
    return 0;
}

// Components are stored as given. ClearTarget uses only the low 8 bits of each.
extern "C" int SetClearColor(int r, int g, int b) {
    DrawState& s = g_DrawState;
    s.clearColor[0] = r;
    s.clearColor[1] = g;
    s.clearColor[2] = b;
    s.clearColorSet = 1;
    // The device clears the screen with it when it is made or rebuilt.
    SetScreenClearColor(r, g, b);
    return 0;
}

extern "C" int ClearTarget(const KvRect* rect) {
    if (!IsGraphicsSystemUp()) return -1;
    const DrawState& s = g_DrawState;
    // A rectangle with a negative left or top means the whole target.
    if (rect != nullptr && (rect->left < 0 || rect->top < 0)) rect = nullptr;
    const int r = s.clearColor[0] & 0xFF, g = s.clearColor[1] & 0xFF, b = s.clearColor[2] & 0xFF;
    if (!IsDirect3DInUse()) {
        MEMIMG* image = s.softwareTarget;
        if (!IsScreenTarget(s.target) && !IsUnsizedTarget(s.target)) {
            GraphicRecord* graphic = GetGraphic(s.target);
            image = graphic != nullptr ? &graphic->view : nullptr;
        } else {
            image = SoftwareScreenImage();
        }
        // Having no valid image to clear is not an error: the call returns 0.
        if (image == nullptr || !IsMemImgValid(image)) return 0;
        const Rect area = rect != nullptr ? Rect{rect->left, rect->top, rect->right, rect->bottom}
                                          : Rect{0, 0, image->width, image->height};
        FillMemImgRect(image, &area, PackPixelColor(image->body->format, r, g, b, 0));
        return 0;
    }
    FlushBatch();
    if (HasDirect3DDeviceEx()) EndSceneIfOpen();
    // The viewport is widened to the whole target so that the clear is not limited to the draw
    // area. It is narrowed again afterwards unless the draw area is empty.
    SetDeviceViewport(0, 0, s.targetWidth, s.targetHeight);
    const uint32_t colour = (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
                            static_cast<uint32_t>(b);
    // Colour and depth in one call: the same rectangle of both.  The whole target is the
    // viewport just set, which a clear without rectangles covers (the device's fast path).
    const uint32_t flags = ClearFlagTarget | (g_TargetDepth != nullptr ? ClearFlagZBuffer : 0u);
    if (rect != nullptr) {
        const DevRect area = {rect->left, rect->top, rect->right, rect->bottom};
        DevClear(1, &area, flags, colour, 1.0f, 0);
    } else {
        DevClear(0, nullptr, flags, colour, 1.0f, 0);
    }
    if (!s.drawAreaEmpty) {
        SetDeviceViewport(s.drawArea.left, s.drawArea.top, s.drawArea.right - s.drawArea.left,
                          s.drawArea.bottom - s.drawArea.top);
    }
    return 0;
}

extern "C" int SetDrawBlendMode(int mode, int param) {
    const DrawSettings& s = g_DrawSettings;
    // An unchanged blend mode and parameter return at once, without the idle wait.
    if (mode == s.blendMode && param == s.blendParam) return 0;
    WaitWhileIdle();
    StoreDrawBlend(mode, param);
    return 0;
}

extern "C" int SetDrawAlphaTest(int mode, int ref) {
    DrawSettings& s = g_DrawSettings;
    if (mode == s.alphaTestMode && ref == s.alphaTestRef) return 0;
    WaitWhileIdle();
    s.alphaTestMode = mode;
    // Ref is clamped to 0..255, so 300 becomes 255. The mode is stored as given.
    s.alphaTestRef = ref < 0 ? 0 : ref > 255 ? 255 : ref;
    RaiseDrawSettingsChanged();
    UpdateDrawDiffuse();
    return 0;
}

extern "C" int SetDrawBright(int r, int g, int b) {
    StoreDrawBright(r, g, b);
    return 0;
}

// A 0xRRGGBB value is split into bytes: 0x102030 gives 16, 32, 48.
extern "C" int SetDrawBrightColor(unsigned int rgb) {
    return SetDrawBright(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                         static_cast<int>(rgb & 0xFF));
}

extern "C" int SetDrawMode(int mode) {
    // Modes outside NEAREST..ANISOTROPIC are refused. A valid mode is sent to the device even when
    // it is unchanged.
    if (mode < DRAW_MODE_NEAREST || mode > DRAW_MODE_ANISOTROPIC) return -1;
    DrawSettings& s = g_DrawSettings;
    if (mode != s.drawMode) {
        s.drawMode = mode;
        RaiseDrawSettingsChanged();
    }
    if (IsDirect3DInUse()) SetDeviceTextureFilter(mode);
    return 0;
}

namespace {

// Sets a depth switch of the 2D and 3D settings (either may be null), drawing what the batch
// holds first.
int SetDepthSwitch(int DepthSettings::*field, int flag, DepthSettings* a, DepthSettings* b) {
    // The flag is normalised to 0 or 1, so any nonzero value counts as on. The batch is flushed
    // only on a real change, so draws already batched keep the old setting.
    flag = flag != 0;
    if ((a != nullptr && a->*field != flag) || (b != nullptr && b->*field != flag)) {
        if (IsDirect3DInUse()) FlushBatch();
        if (a != nullptr) a->*field = flag;
        if (b != nullptr) b->*field = flag;
        RaiseDrawSettingsChanged();
    }
    return 0;
}

}  // namespace

// This switch and the depth-write switch below change both the 2D and the 3D settings.
// EnableDepthTest3DOnly changes only the 3D one.
extern "C" int EnableDepthTest3D(int flag) {
    return SetDepthSwitch(&DepthSettings::enable, flag, &g_DrawSettings.depth2D,
                          &g_DrawSettings.depth3D);
}

extern "C" int EnableDepthWrite3D(int flag) {
    return SetDepthSwitch(&DepthSettings::write, flag, &g_DrawSettings.depth2D,
                          &g_DrawSettings.depth3D);
}

extern "C" int EnableDepthTest3DOnly(int flag) {
    return SetDepthSwitch(&DepthSettings::enable, flag, nullptr, &g_DrawSettings.depth3D);
}

namespace {

// The screen's pixel layout for packing colours: with a device the library's 32-bit layout
// without alpha, or 5-6-5 on a 16-bit screen; without one the software screen's.
const PixelFormat* ScreenColourFormat() {
    // A 16-bit screen uses the 16-bit layout; any other colour depth uses the 32-bit one.
    const int sixteen = GetScreenMode()->colourBits == 16;
    return GetMemImgFormat(sixteen ? MemImgPixel16 : MemImgPixel32, 0, 0);
}

}  // namespace

extern "C" unsigned int PackColor(int r, int g, int b) {
    const PixelFormat* f = ScreenColourFormat();
    // Each channel keeps only its top bits. In 5-6-5, red 255 becomes 31 before the shift, and
    // green 255 becomes 63. The alpha mask is ORed in, so all alpha bits are set.
    const uint32_t red = (static_cast<uint32_t>(r) & 0xFF) >> (8 - f->redBits);
    const uint32_t green = (static_cast<uint32_t>(g) & 0xFF) >> (8 - f->greenBits);
    const uint32_t blue = (static_cast<uint32_t>(b) & 0xFF) >> (8 - f->blueBits);
    return (red << f->redShift) | (green << f->greenShift) | (blue << f->blueShift) | f->alphaMask;
}

extern "C" int UnpackColor(unsigned int colour, int* r, int* g, int* b) {
    const PixelFormat* f = ScreenColourFormat();
    // Each channel is scaled back to 0..255. In 5 bits, 31 gives 255 and 16 gives 16 * 255 / 31 =
    // 131.
    auto channel = [colour](uint32_t mask, int shift, int bits) {
        const uint32_t max = (1u << bits) - 1u;
        return static_cast<int>(((colour & mask) >> shift) * 255u / max);
    };
    if (r != nullptr) *r = channel(f->redMask, f->redShift, f->redBits);
    if (g != nullptr) *g = channel(f->greenMask, f->greenShift, f->greenBits);
    if (b != nullptr) *b = channel(f->blueMask, f->blueShift, f->blueBits);
    return 0;
}

// Each component keeps only its low 8 bits, so 300 becomes 44.
extern "C" ColorU8 MakeColorU8(int r, int g, int b, int a) {
    ColorU8 c;
    c.b = static_cast<unsigned char>(b & 0xFF);
    c.g = static_cast<unsigned char>(g & 0xFF);
    c.r = static_cast<unsigned char>(r & 0xFF);
    c.a = static_cast<unsigned char>(a & 0xFF);
    return c;
}
