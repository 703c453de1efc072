// KvGraphicsBase.cpp — the graphics device and frame presentation.
//
// Every device call goes through the device block (KvDevice.h): Direct3D 9 and DirectDraw 7 on
// Windows, the recording null device natively.  The device is always rebuilt whole after a loss,
// never reset.  When no usable device can be made the screen is a software image copied to the
// window.  The graphics layers over the device take their part through the table of device
// steps below.  Main thread only; no locks (the device is made without multithreading).

#include "KvGraphicsBase.h"

#include <string.h>

#include "KvBaseImage.h"
#include "KvDevice.h"
#include "KvHandle.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMath.h"
#include "KvMemImg.h"
#include "KvPlatform.h"
#include "KvShaderCode.h"
#include "KvString.h"
#include "KvWindow.h"

namespace Kelvra {

namespace {

// Marks a benchmark time as not measured. A round that fails to copy leaves its time at this
// value, and BenchmarkBackBufferLock then keeps the screen read-back on the copying path.
constexpr int kNanosecondsUnknown = -1;

// The one instance, g_Graphics, is shared by device creation, presentation, the vertical-blank
// waits and the screen read-back. RecoverLostDevice and ChangeScreenMode rebuild the device around
// its flags, and those flags must outlive the device.
struct GraphicsState {
    int systemUp;
    int exDisabled;  // an Ex device failed once: the plain device from then on
    // Set only when the device was made with the mixed behaviour. A device made on the
    // software-vertex-processing retry clears it.
    int hardwareVertexProcessing;
    int shadersInUse;
    // Set by ChangeDisplayMode when it changes the desktop mode, so that EndDirect3D restores the
    // desktop mode once and then clears the flag.
    int desktopChanged;
    // Set when a full-screen device turned composition off. The next windowed device turns
    // composition back on and clears the flag.
    int dwmDisabled;
    DeviceCaps caps;
    DeviceFormats formats;
    DevCaps halCaps;    // the adapter's capabilities, read before the device is made
    DevCaps deviceCaps; // the device's own
    DevSwapChain* swapChain;
    DevSurface* backBuffer;
    DevSurface* subBackBuffer;
    DevSurface* depthSurface;
    // The power-of-two size CreateDepthBuffer gave the depth surface. It can be larger than the
    // screen.
    int depthWidth, depthHeight;
    int64_t vblankPeriod;  // microseconds; -1 while unknown
    // The microsecond reading taken just after the last vertical-blank wait. WaitVBlank measures
    // its threshold from this value.
    int64_t lastVBlank;
    int directLock;  // the back-buffer benchmark found locking faster
    // Only ChangeScreenMode sets and clears this flag, around its whole run.
    int changingScreenMode;
    int deviceAway;  // released until RecoverLostDevice has rebuilt it (or the software screen)
    // Only the software screen's present reads this. A Direct3D present waits through its own
    // presentation interval instead.
    int waitVBlankOnPresent;
    // Set by PresentFrontScreen for one PresentFrame call only, and cleared again right after that
    // call.
    int skipVBlankOnce;
    uint32_t clearColour;  // 0x00RRGGBB
};
// Every field starts at zero except two. The vertical-blank period starts at -1, meaning unknown,
// so WaitVBlank uses its 4000 µs threshold until a measurement succeeds. The wait on a software
// present starts on.
GraphicsState g_Graphics = [] {
    GraphicsState s{};
    s.vblankPeriod = -1;
    s.waitVBlankOnPresent = 1;
    return s;
}();

// BuildDisplayModeList fills this list lazily on the first query. FreeDisplayModeList empties it
// and resets built, so the next query enumerates the modes again, as it must after a mode change.
struct DisplayModeList {
    int built;
    int count;
    KvDisplayMode* entries;  // from the process heap
};
DisplayModeList g_Modes;

// ---------------------------------------------------------------- the layers' table

struct DeviceRow {
    // A row pairs a device step with the layer that takes part in that step. The same step can
    // appear in several rows.
    int step;
    int layer;
};

// The order in which the layers take part in each step of the device's life.  A native test
// pins it.
const DeviceRow kDeviceTable[] = {
    // InitGraphicsSystem
    {StepStartConstants, LayerConstantStore},
    {StepStartShaders, LayerConstantStore},  // the two default sets (also on a rebuild)
    {StepOpenKinds, LayerGraphics},
    {StepOpenKinds, LayerShaders},
    {StepOpenKinds, LayerBuffers},
    {StepStartStateCache, LayerStateCache},
    {StepResetDrawSettings, LayerDrawSettings},
    {StepResetDrawSettings, LayerCamera},
    {StepStartFonts, LayerFonts},
    {StepReapplyStates, LayerStateCache},
    {StepReapplyStates, LayerConstantStore},  // the whole mirror
    {StepReapplyStates, LayerCamera},  // lights sent again at their next use
    {StepSelfTest, LayerFilters},
    // ReleaseGraphicsDeviceObjects
    {StepReleaseObjects, LayerStateCache},  // pending vertices drawn, released objects forgotten
    {StepReleaseObjects, LayerGraphics},    // the transfer caches, then every graphic's textures
    {StepReleaseObjects, LayerMovies},    // the movies' YUV surfaces
    {StepReleaseObjects, LayerBuffers},
    {StepReleaseObjects, LayerShaders},
    // RecoverLostDevice
    {StepRestartInput, LayerInput},
    {StepRecreateObjects, LayerGraphics},
    {StepRecreateObjects, LayerBuffers},  // refilled from their system-memory copies
    {StepRecreateObjects, LayerShaders},
    {StepRememberTransforms, LayerCamera},
    {StepBindTarget, LayerDrawSettings},
    {StepSendCachedStates, LayerStateCache},
    {StepDeleteMarked, LayerGraphics},
    {StepRestoreContents, LayerGraphics},
    {StepRebuildFonts, LayerFonts},
    {StepRestoreDrawArea, LayerDrawSettings},
    {StepRestoreTransforms, LayerCamera},
    {StepRebindTargets, LayerDrawSettings},
    {StepRefreshMovies, LayerMovies},
    // Presenting, reading back, changing the mode
    {StepFlush, LayerStateCache},
    {StepRememberFont, LayerFonts},
    {StepRecreateFont, LayerFonts},
    {StepRestoreTarget, LayerDrawSettings},
    // EndGraphicsSystem
    {StepEndFonts, LayerFonts},
    {StepEndCaches, LayerGraphics},
    {StepEndCaches, LayerShaders},  // the vertex declarations, while the device is there
    {StepEndLights, LayerCamera},
    {StepEndWork, LayerShaders},
    {StepEndWork, LayerStateCache},
};

// One listener per layer, indexed by the layer number. A layer that never installed a listener
// keeps a null entry, and RunStep skips that entry.
DeviceListener g_Listeners[GraphicsLayerCount];
DeviceStepObserver g_StepObserver;

// Walks the whole table in its written order, so a step reaches its layers in table order. The
// observer hears of every matching row, even one whose layer has no listener, which lets a test
// pin the order without the layers being installed.
void RunStep(int step) {
    for (const DeviceRow& row : kDeviceTable) {
        if (row.step != step) continue;
        if (g_StepObserver != nullptr) g_StepObserver(step, row.layer);
        if (g_Listeners[row.layer] != nullptr) g_Listeners[row.layer](step);
    }
}

// ---------------------------------------------------------------- format names

struct FormatName {
    int format;
    const char* name;
};
const FormatName kFormatNames[] = {
    {FmtX8R8G8B8, "D3DFMT_X8R8G8B8"},
    {FmtR5G6B5, "D3DFMT_R5G6B5"},
    {FmtX1R5G5B5, "D3DFMT_X1R5G5B5"},
    {FmtA8R8G8B8, "D3DFMT_A8R8G8B8"},
    {FmtA4R4G4B4, "D3DFMT_A4R4G4B4"},
    {FmtA1R5G5B5, "D3DFMT_A1R5G5B5"},
    {FmtD16, "D3DFMT_D16"},
    {FmtD24X8, "D3DFMT_D24X8"},
    {FmtD32, "D3DFMT_D32"},
    {FmtA16B16G16R16, "D3DFMT_A16B16G16R16"},
    {FmtA16B16G16R16F, "D3DFMT_A16B16G16R16F"},
    {FmtA32B32G32R32F, "D3DFMT_A32B32G32R32F"},
    {FmtL8, "D3DFMT_L8"},
    {FmtA8L8, "D3DFMT_A8L8"},
    {FmtL16, "D3DFMT_L16"},
    {FmtG16R16, "D3DFMT_G16R16"},
    {FmtR16F, "D3DFMT_R16F"},
    {FmtG16R16F, "D3DFMT_G16R16F"},
    {FmtR32F, "D3DFMT_R32F"},
    {FmtG32R32F, "D3DFMT_G32R32F"},
    {FmtV8U8, "D3DFMT_V8U8"},
    {FmtA8B8G8R8, "D3DFMT_A8B8G8R8"},
    {FmtDxt1, "D3DFMT_DXT1"},
    {FmtDxt2, "D3DFMT_DXT2"},
    {FmtDxt3, "D3DFMT_DXT3"},
    {FmtDxt4, "D3DFMT_DXT4"},
    {FmtDxt5, "D3DFMT_DXT5"},
};

// A linear search of the name table. It returns null for a format the table lacks, and each caller
// then writes "D3DFMT_UNKNOWN" or its own message in place of a name.
const char* NameOfFormat(int format) {
    for (const FormatName& f : kFormatNames) {
        if (f.format == format) return f.name;
    }
    return nullptr;
}

// How a drawable purpose's line names its format.
enum NameStyle {
    NamePlain = 0,
    NameR5G5B5 = 1,     // X1R5G5B5 is written "D3DFMT_R5G5B5"
    NameTwoChannel = 2  // A8L8 as "D3DFMT_V8U8", A8R8G8B8 as "D3DFMT_A8B8G8R8"
};

// The overrides apply only to their exact style and format pairs. For example, NameR5G5B5 with
// R5G6B5 is not overridden and falls through to the table's "D3DFMT_R5G6B5".
const char* DrawableName(int format, int style) {
    if (style == NameR5G5B5 && format == FmtX1R5G5B5) return "D3DFMT_R5G5B5";
    if (style == NameTwoChannel && format == FmtA8L8) return "D3DFMT_V8U8";
    if (style == NameTwoChannel && format == FmtA8R8G8B8) return "D3DFMT_A8B8G8R8";
    const char* name = NameOfFormat(format);
    return name != nullptr ? name : "D3DFMT_UNKNOWN";
}

// ---------------------------------------------------------------- small helpers

int NextPowerOfTwo(int value) {
    // Gives the smallest power of two at or above the value, capped at 1 << 30 so the shift cannot
    // overflow. For example, 600 gives 1024, 480 gives 512, and 0 or 1 gives 1.
    int p = 1;
    while (p < value && p < (1 << 30)) p <<= 1;
    return p;
}

int64_t Microseconds() { return ElapsedMicroseconds(); }

// Microseconds since an earlier reading; a clock that cannot be read, or one that went back,
// counts as a long time, so waits on it end.
int64_t MicrosecondsSince(int64_t then) {
    // A failing clock counts as a long time. Because INT64_MAX is larger than any threshold,
    // WaitVBlank waits at once instead of sleeping forever.
    const int64_t now = Microseconds();
    if (now < 0 || then < 0 || now < then) return INT64_MAX;
    return now - then;
}

// Converts the performance counter to nanoseconds through a 128-bit product, so counter × 10^9
// cannot overflow. For example, a counter of 25,000,000 at 10 MHz gives 2,500,000,000 ns. A zero
// frequency falls back to the microsecond clock × 1000.
int64_t Nanoseconds() {
    const uint64_t frequency = PlatformPerformanceFrequency();
    if (frequency == 0) return Microseconds() * 1000;
    const UInt128 scaled = Mul64To128(PlatformPerformanceCounter(), 1000000000u);
    return static_cast<int64_t>(Div128By64(scaled, frequency));
}

// The desktop's current format. The format probes use it as the adapter format, and it falls back
// to X8R8G8B8 when the mode cannot be read.
int AdapterFormat() {
    DevDisplayMode mode;
    if (DevFailed(D3DGetAdapterDisplayMode(kDevAdapterDefault, &mode))) return FmtX8R8G8B8;
    return mode.format;
}

// The first candidate the adapter accepts as a texture with this usage, or 0.
int FirstTextureFormat(int adapter, uint32_t usage, const int* candidates, int count) {
    // The candidates are tried in the order given, so the array's order is the order of
    // preference. The result is 0 only when the adapter refuses every candidate for this usage.
    for (int i = 0; i < count; ++i) {
        if (D3DCheckDeviceFormat(kDevAdapterDefault, DevTypeHal, adapter, usage,
                                 DevResourceTexture, candidates[i]) == DevOk) {
            return candidates[i];
        }
    }
    return 0;
}

// Accepts a depth format only if the adapter allows it together with the target format. The depth
// buffer must match the back buffer's format, so each candidate is checked against it.
int FirstDepthFormat(int adapter, int target, const int* candidates, int count) {
    for (int i = 0; i < count; ++i) {
        if (D3DCheckDepthStencilMatch(kDevAdapterDefault, DevTypeHal, adapter, target,
                                      candidates[i]) == DevOk) {
            return candidates[i];
        }
    }
    return 0;
}

// Logs a format line with the format's table name, or "D3DFMT_UNKNOWN" when the table lacks the
// format.
void LogFormatLine(const char* format, int value) {
    const char* name = NameOfFormat(value);
    LogWriteFormat(format, name != nullptr ? name : "D3DFMT_UNKNOWN");
}

// ---------------------------------------------------------------- display modes

void BuildDisplayModeList() {
    // Set before any work is done, so an empty result is not enumerated again until
    // FreeDisplayModeList resets it. This holds both for no qualifying mode and for a failed
    // allocation.
    if (g_Modes.built) return;
    g_Modes.built = 1;
    g_Modes.count = 0;
    g_Modes.entries = nullptr;
    // The first pass only counts the modes of more than 15 bits, such as 16 and 32 bits. Modes of
    // 8 bits never enter the list.
    int qualifying = 0;
    KvDisplayMode mode;
    for (uint32_t i = 0; DisplayEnumerateMode(i, &mode); ++i) {
        if (mode.colourBits > 15) ++qualifying;
    }
    if (qualifying == 0) return;
    auto* entries = static_cast<KvDisplayMode*>(
        PlatformHeapAlloc(sizeof(KvDisplayMode) * static_cast<size_t>(qualifying)));
    if (entries == nullptr) return;
    int filled = 0;
    // The second pass stops at the counted number, so a longer enumeration on this pass cannot
    // write past the block.
    for (uint32_t i = 0; filled < qualifying && DisplayEnumerateMode(i, &mode); ++i) {
        if (mode.colourBits > 15) entries[filled++] = mode;
    }
    g_Modes.entries = entries;
    g_Modes.count = filled;
}

// ---------------------------------------------------------------- vertical blank

void MeasureVBlankPeriod() {
    // Stays at -1, meaning unknown, without DirectDraw, or when 60 waits never give ten steady
    // intervals in a row.
    g_Graphics.vblankPeriod = -1;
    if (!HasDirectDraw7Object()) return;
    // This first wait only sets the starting point, so the first measured interval runs from one
    // blank to the next.
    DDrawWaitForVerticalBlank();
    int64_t last = Microseconds();
    int64_t previous = 0;
    int64_t sum = 0;
    int run = 0;
    for (int i = 0; i < 60; ++i) {
        DDrawWaitForVerticalBlank();
        const int64_t now = Microseconds();
        const int64_t interval = now - last;
        last = now;
        const int64_t change = interval > previous ? interval - previous : previous - interval;
        // An interval more than 999 µs away from the previous one starts a new run, counting
        // itself as the first sample. The first pass always does this, since previous starts at 0.
        // For example, at 60 Hz intervals near 16,667 µs stay within 999 µs of each other, so ten
        // in a row average to about 16,667.
        if (change > 999) {
            run = 1;
            sum = interval;
        } else {
            ++run;
            sum += interval;
        }
        previous = interval;
        if (run == 10) {
            g_Graphics.vblankPeriod = sum / 10;
            break;
        }
        // The 5 ms sleep comes before the next wait call. A refresh period longer than 5 ms still
        // ends in that wait, so the interval stays one period long.
        PlatformSleep(5);
    }
    // Records the blank just passed, then waits again through WaitVBlank, so the next wait is
    // measured from a fresh blank.
    g_Graphics.lastVBlank = Microseconds();
    WaitVBlank();
}

// ---------------------------------------------------------------- the device

DevResult ClearScreen(uint32_t flags) {
    // Keeps only the RGB bits of the clear colour. The depth clear value is 1.0 and the stencil
    // clear value is 0.
    const uint32_t colour = g_Graphics.clearColour & 0x00FFFFFFu;
    return DevClear(0, nullptr, flags, colour, 1.0f, 0);
}

// Returns 0 on success. It returns -1 when the mode or the plain device fails, and SetupDevice3D
// then retries other modes. It returns -2 when even the software-vertex-processing Ex device
// fails; exDisabled is then set, and InitDirect3D starts again with the plain Direct3D object.
int CreateDevice3D() {
    const ScreenMode& mode = *GetScreenMode();
    void* window = MainWindow();
    DevPresentParameters pp;
    memset(&pp, 0, sizeof(pp));
    DevDisplayModeEx fullScreenMode;
    memset(&fullScreenMode, 0, sizeof(fullScreenMode));
    DevDisplayModeEx* fullScreenModePointer = nullptr;

    const bool windowed = IsWindowedMode() != 0;
    // Under the 320 x 240 emulation on a system later than XP, the display was already switched by
    // ChangeDisplayMode, so the device runs windowed over that mode.
    const bool emulatedOnDesktop = !windowed && IsEmulating320x240() &&
                                   CurrentSystemInfo()->osCode > OsWindowsXP;
    if (windowed) {
        DevDisplayMode desktop;
        if (DevFailed(D3DGetAdapterDisplayMode(kDevAdapterDefault, &desktop))) return -1;
        // A windowed back buffer must have the desktop's format. The screen's colour bits are
        // corrected to match it, and a desktop format not listed here leaves the bits as they
        // were.
        pp.backBufferFormat = desktop.format;
        switch (desktop.format) {
            case FmtX8R8G8B8: StoreScreenColourBits(32); break;
            case FmtR5G6B5:
            case FmtX1R5G5B5:
            case FmtA1R5G5B5: StoreScreenColourBits(16); break;
            default: break;
        }
        pp.windowed = 1;
        if (g_Graphics.dwmDisabled) {
            DisplaySetComposition(1);
            g_Graphics.dwmDisabled = 0;
        }
    } else {
        // Prefers R5G6B5 when the adapter lists any mode of that format, and otherwise uses
        // X1R5G5B5.
        if (mode.colourBits == 16) {
            pp.backBufferFormat = D3DGetAdapterModeCount(kDevAdapterDefault, FmtR5G6B5) > 0
                                      ? FmtR5G6B5
                                      : FmtX1R5G5B5;
        } else if (mode.colourBits == 32) {
            pp.backBufferFormat = FmtX8R8G8B8;
        } else {
            LogWrite("非対応のバックバッファービット深度が指定されました\n");
            return -1;
        }
        if (emulatedOnDesktop) {
            pp.windowed = 1;
        } else {
            pp.windowed = 0;
            pp.fullScreenRefreshRateInHz = static_cast<uint32_t>(mode.refreshRate);
            fullScreenMode.size = sizeof(fullScreenMode);
            fullScreenMode.width = static_cast<uint32_t>(mode.width);
            fullScreenMode.height = static_cast<uint32_t>(mode.height);
            fullScreenMode.refreshRate = static_cast<uint32_t>(mode.refreshRate);
            fullScreenMode.format = pp.backBufferFormat;
            fullScreenMode.scanLineOrdering = kScanLineOrderingProgressive;
            fullScreenModePointer = &fullScreenMode;
            // A zero return means composition is now off. The flag makes the next windowed device
            // turn it back on.
            if (DisplaySetComposition(0) == 0) {
                g_Graphics.dwmDisabled = 1;
                LogWrite("Desktop Window Manager を無効にしました\n");
            }
        }
    }
    pp.backBufferWidth = static_cast<uint32_t>(mode.width);
    pp.backBufferHeight = static_cast<uint32_t>(mode.height);
    pp.backBufferCount = 1;
    // A single copy-swapped back buffer that can be locked. BenchmarkBackBufferLock and the direct
    // path of LockScreenImage both lock this surface.
    pp.swapEffect = SwapEffectCopy;
    pp.multiSampleType = kMultiSampleNone;
    pp.flags = kPresentFlagLockableBackBuffer;
    // No automatic depth buffer. CreateDepthBuffer makes its own, at a power-of-two size.
    pp.enableAutoDepthStencil = 0;
    pp.presentationInterval = kPresentIntervalOne;
    pp.deviceWindow = window;

    // The adapter's capabilities are read before the device exists. Mixed vertex processing is
    // asked for only when both vertex and pixel shaders reach model 2.0.
    DevCaps& halCaps = g_Graphics.halCaps;
    memset(&halCaps, 0, sizeof(halCaps));
    D3DGetDeviceCaps(kDevAdapterDefault, DevTypeHal, &halCaps);
    const bool shaders20 = DevShaderMajor(halCaps.vertexShaderVersion) >= 2 &&
                           DevShaderMajor(halCaps.pixelShaderVersion) >= 2;
    const uint32_t behaviour =
        shaders20 ? CreateMixedVertexProcessing : CreateSoftwareVertexProcessing;

    // The Ex device is tried first unless an earlier Ex failure disabled it. Each kind of device
    // tries the chosen behaviour first, then software vertex processing.
    if (HasDirect3DObjectEx() && !g_Graphics.exDisabled) {
        LogWrite("IDirect3DDevice9Ex オブジェクトを取得します.... ");
        if (!DevFailed(D3DCreateDeviceEx(kDevAdapterDefault, DevTypeHal, window, behaviour, &pp,
                                         fullScreenModePointer))) {
            g_Graphics.hardwareVertexProcessing = behaviour == CreateMixedVertexProcessing;
            LogWrite("ハードウエア頂点演算を使用します\n");
        } else if (!DevFailed(D3DCreateDeviceEx(kDevAdapterDefault, DevTypeHal, window,
                                                CreateSoftwareVertexProcessing, &pp,
                                                fullScreenModePointer))) {
            g_Graphics.hardwareVertexProcessing = 0;
            LogWrite("ソフトウエア頂点演算を使用します\n");
        } else {
            g_Graphics.exDisabled = 1;
            LogWrite("Direct3DDevice9Ex の作成に失敗しました\n");
            return -2;
        }
        // Runs only on the Ex path, and limits the device to one queued frame.
        DevSetMaximumFrameLatency(1);
    } else {
        LogWrite("IDirect3DDevice9 オブジェクトを取得します.... ");
        if (!DevFailed(D3DCreateDevice(kDevAdapterDefault, DevTypeHal, window, behaviour, &pp))) {
            g_Graphics.hardwareVertexProcessing = behaviour == CreateMixedVertexProcessing;
            LogWrite("ハードウエア頂点演算を使用します\n");
        } else if (!DevFailed(D3DCreateDevice(kDevAdapterDefault, DevTypeHal, window,
                                              CreateSoftwareVertexProcessing, &pp))) {
            g_Graphics.hardwareVertexProcessing = 0;
            LogWrite("ソフトウエア頂点演算を使用します\n");
        } else {
            LogWrite("Direct3DDevice9 の作成に失敗しました\n");
            return -1;
        }
    }

    DevSetRenderState(RsZEnable, 1);
    // Every buffer of the chain shows the clear colour before the first frame.
    for (int i = 0; i < 4; ++i) {
        ClearScreen(ClearFlagTarget);
        if (i < 3) DevPresent(nullptr, nullptr, nullptr);
    }
    // The swap chain kept here is what PresentBackBuffer presents through. Without it,
    // PresentBackBuffer presents nothing.
    DevGetSwapChain(0, &g_Graphics.swapChain);
    return 0;
}

// Turns the device's capabilities into the library's form. The simultaneous render targets are
// capped at 16, and a zero maximum texture width or height becomes 256. The maximum size is the
// smaller side: 4096 x 2048 gives 2048.
void ReadDeviceCaps() {
    DevCaps& caps = g_Graphics.deviceCaps;
    memset(&caps, 0, sizeof(caps));
    DevGetDeviceCaps(&caps);
    DeviceCaps& c = g_Graphics.caps;
    c.renderTargetCount = static_cast<int>(caps.numSimultaneousRTs > 16 ? 16 : caps.numSimultaneousRTs);
    c.textureStageTemp = (caps.primitiveMiscCaps & 0x400) != 0;
    c.subtractBlend = (caps.primitiveMiscCaps & 0x800) != 0;
    c.vertexShader20 = DevShaderMajor(caps.vertexShaderVersion) >= 2;
    c.pixelShader20 = DevShaderMajor(caps.pixelShaderVersion) >= 2;
    c.vertexShader30 = DevShaderMajor(caps.vertexShaderVersion) >= 3;
    c.pixelShader30 = DevShaderMajor(caps.pixelShaderVersion) >= 3;
    c.nonPow2Conditional = (caps.textureCaps & 0x100) != 0;
    c.pow2Only = (caps.textureCaps & kTextureCapsPow2) != 0;
    c.squareOnly = (caps.textureCaps & kTextureCapsSquareOnly) != 0;
    c.maxTextureWidth = caps.maxTextureWidth != 0 ? static_cast<int>(caps.maxTextureWidth) : 256;
    c.maxTextureHeight = caps.maxTextureHeight != 0 ? static_cast<int>(caps.maxTextureHeight) : 256;
    c.maxTextureSize = c.maxTextureWidth < c.maxTextureHeight ? c.maxTextureWidth : c.maxTextureHeight;
    c.maxPrimitiveCount = static_cast<int>(caps.maxPrimitiveCount);
    c.maxVertexIndex = static_cast<int>(caps.maxVertexIndex);
}

// Probes every purpose's format.  -1 when a purpose the library cannot do without has none.
int ProbeDeviceFormats(int backBufferFormat) {
    // Every entry starts at 0. A drawable purpose the adapter cannot do keeps 0, and so does the
    // 32-bit depth format.
    DeviceFormats& f = g_Graphics.formats;
    memset(&f, 0, sizeof(f));
    const int adapter = AdapterFormat();

    f.screen = backBufferFormat;
    const char* screenName = NameOfFormat(backBufferFormat);
    if (screenName != nullptr) {
        LogWriteFormat("画面のフォーマットは %s です", screenName);
    } else {
        LogWriteFormat("バックバッファが対応していないフォーマット %d です",
                       static_cast<int>(backBufferFormat));
    }

    // The 16-bit depth format is D16 without any probe. CreateDepthBuffer always uses it.
    f.depth16 = FmtD16;
    LogFormatLine("16bit Zバッファフォーマットは %s です", f.depth16);
    {
        const int c[] = {FmtD24X8, FmtD32};
        // Falls back to D16 when neither D24X8 nor D32 matches the back buffer. The 32-bit probe
        // below has no such fallback.
        f.depth24 = FirstDepthFormat(adapter, backBufferFormat, c, 2);
        if (f.depth24 == 0) f.depth24 = FmtD16;
        LogFormatLine("24bit Zバッファフォーマットは %s です", f.depth24);
    }
    {
        const int c[] = {FmtD32, FmtD24X8, FmtD16};
        f.depth32 = FirstDepthFormat(adapter, backBufferFormat, c, 3);
        LogFormatLine("32bit Zバッファフォーマットは %s です", f.depth32);
    }

    struct Required {
        int* field;
        int candidates[3];
        int count;
        const char* missing;
        const char* line;
    };
    // The candidates are listed in order of preference. If a purpose has no accepted candidate,
    // the whole probe fails, except the 32-bit colour, which takes the 16-bit one.
    const Required colours[] = {
        {&f.colour16, {FmtR5G6B5, FmtX1R5G5B5}, 2,
         "使用できる 16bit カラーフォーマットが見つかりませんでした\n",
         "16bit カラーフォーマットは %s です"},
        {&f.colour32, {FmtX8R8G8B8}, 1, nullptr, "32bit カラーフォーマットは %s です"},
        {&f.alpha16, {FmtA4R4G4B4, FmtA8R8G8B8}, 2,
         "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n",
         "アルファ付き 16bit カラーフォーマットは %s です"},
        {&f.alpha32, {FmtA8R8G8B8, FmtA4R4G4B4}, 2,
         "使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n",
         "アルファ付き 32bit カラーフォーマットは %s です"},
        {&f.alphaTest16, {FmtA1R5G5B5, FmtA8R8G8B8, FmtA4R4G4B4}, 3,
         "使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n",
         "アルファテスト用 16bit カラーフォーマットは %s です"},
        {&f.alphaTest32, {FmtA8R8G8B8, FmtA1R5G5B5, FmtA4R4G4B4}, 3,
         "使用できるアルファテスト用 32bit カラーフォーマットが見つかりませんでした\n",
         "アルファテスト用 32bit カラーフォーマットは %s です"},
    };
    for (const Required& r : colours) {
        *r.field = FirstTextureFormat(adapter, 0, r.candidates, r.count);
        if (*r.field == 0) {
            if (r.field == &f.colour32) {
                *r.field = f.colour16;  // a 32-bit colour falls back to the 16-bit one
            } else {
                LogWrite(r.missing);
                return -1;
            }
        }
        LogFormatLine(r.line, *r.field);
    }

    static const char* const kDxtNames[5] = {"ＤＸＴ１", "ＤＸＴ２", "ＤＸＴ３", "ＤＸＴ４", "ＤＸＴ５"};
    static const char* const kDxtFound[5] = {"D3DFMT_DXT1 です", "D3DFMT_DXT2 です",
                                             "D3DFMT_DXT3 です", "D3DFMT_DXT4 です",
                                             "D3DFMT_DXT5 です"};
    const int dxt[5] = {FmtDxt1, FmtDxt2, FmtDxt3, FmtDxt4, FmtDxt5};
    for (int i = 0; i < 5; ++i) {
        const int found = FirstTextureFormat(adapter, 0, &dxt[i], 1);
        // A missing DXT format is replaced by a plain format, so a graphic asking for it still
        // gets a texture. DXT1 takes the 16-bit alpha-test format and DXT2 to DXT5 take the 32-bit
        // alpha format. The log still reports the DXT format as unusable.
        f.dxt[i] = found != 0 ? found : (i == 0 ? f.alphaTest16 : f.alpha32);
        LogWriteFormat("%sテクスチャフォーマットは%s", kDxtNames[i],
                       found != 0 ? kDxtFound[i] : "使えません");
    }

    struct Drawable {
        int* field;
        const char* words;
        int candidates[4];
        int count;
        int style;
    };
    // The 16-bit drawable format prefers the back buffer's own 16-bit layout. For example, an
    // R5G6B5 back buffer tries R5G6B5 first, while an X8R8G8B8 back buffer tries X1R5G5B5 first,
    // then R5G6B5, then X8R8G8B8.
    const int matching16 =
        backBufferFormat == FmtR5G6B5 ? FmtR5G6B5 : FmtX1R5G5B5;
    const int other16 = matching16 == FmtR5G6B5 ? FmtX1R5G5B5 : FmtR5G6B5;
    const Drawable drawables[] = {
        {&f.draw16, " 16bit ", {matching16, other16, FmtX8R8G8B8}, 3, NameR5G5B5},
        {&f.draw32, " 32bit ", {FmtX8R8G8B8, FmtR5G6B5, FmtX1R5G5B5}, 3, NameR5G5B5},
        {&f.drawAlpha32, "アルファ付き 32bit ", {FmtA8R8G8B8, FmtA4R4G4B4}, 2, NamePlain},
        {&f.drawAbgrInt16, "ABGR整数16ビット型", {FmtA16B16G16R16}, 1, NamePlain},
        {&f.drawAbgrFloat16, "ABGR浮動小数点16ビット型", {FmtA16B16G16R16F}, 1, NamePlain},
        {&f.drawAbgrFloat32, "ABGR浮動小数点32ビット型",
         {FmtA32B32G32R32F, FmtA16B16G16R16F}, 2, NamePlain},
        {&f.drawOneInt8, "１チャンネル整数8ビット型", {FmtL8, FmtA8L8, FmtA8R8G8B8}, 3,
         NamePlain},
        {&f.drawOneInt16, "１チャンネル整数16ビット型",
         {FmtL16, FmtG16R16, FmtA16B16G16R16}, 3, NamePlain},
        {&f.drawOneFloat16, "１チャンネル浮動小数点16ビット型",
         {FmtR16F, FmtG16R16F, FmtA16B16G16R16F, FmtA32B32G32R32F}, 4, NamePlain},
        {&f.drawOneFloat32, "１チャンネル浮動小数点32ビット型",
         {FmtR32F, FmtG32R32F, FmtA32B32G32R32F, FmtA16B16G16R16F}, 4, NamePlain},
        {&f.drawTwoInt8, "２チャンネル整数8ビット型", {FmtA8L8, FmtA8R8G8B8}, 2,
         NameTwoChannel},
        {&f.drawTwoInt16, "２チャンネル整数16ビット型", {FmtG16R16, FmtA16B16G16R16}, 2,
         NamePlain},
        {&f.drawTwoFloat16, "２チャンネル浮動小数点16ビット型",
         {FmtG16R16F, FmtA16B16G16R16F, FmtA32B32G32R32F}, 3, NamePlain},
        {&f.drawTwoFloat32, "２チャンネル浮動小数点32ビット型",
         {FmtG32R32F, FmtA32B32G32R32F, FmtA16B16G16R16F}, 3, NamePlain},
    };
    // Drawable formats are probed with render-target usage. A purpose with no accepted candidate
    // is only logged and left at 0, and the probe goes on.
    for (const Drawable& d : drawables) {
        *d.field = FirstTextureFormat(adapter, UsageRenderTarget, d.candidates, d.count);
        char line[256];
        if (*d.field == 0) {
            StrFormat(line, sizeof(line), "使用できる描画用%sカラーフォーマットがありませんでした\n",
                      d.words);
            LogWrite(line);
        } else {
            // The doubled percent sign leaves a "%s" in the built line, which LogWriteFormat then
            // fills with the chosen format's name.
            StrFormat(line, sizeof(line), "描画用%sカラーフォーマットは %%s です", d.words);
            LogWriteFormat(line, DrawableName(*d.field, d.style));
        }
    }

    // The formats that follow the screen depth are picked by the screen mode's colour bits: 32
    // bits takes the 32-bit ones, and any other depth takes the 16-bit ones.
    if (GetScreenMode()->colourBits == 32) {
        f.screenDepthColour = f.draw32;
        f.screenDepthAlphaTest = f.alphaTest32;
    } else {
        f.screenDepthColour = f.draw16;
        f.screenDepthAlphaTest = f.alphaTest16;
    }
    return 0;
}

// Reads the adapter's capabilities again for the hardware vertex shader version. The device's own
// version is logged as the emulated one only when vertex processing is not in hardware.
void LogCapabilityLines() {
    const DeviceCaps& c = g_Graphics.caps;
    const DevCaps& caps = g_Graphics.deviceCaps;
    DevCaps halCaps;
    memset(&halCaps, 0, sizeof(halCaps));
    D3DGetDeviceCaps(kDevAdapterDefault, DevTypeHal, &halCaps);
    LogWriteFormat("一度に描画できるプリミティブの最大数:%d", c.maxPrimitiveCount);
    LogWriteFormat("対応している最大頂点インデックス:%d", c.maxVertexIndex);
    LogWriteFormat("同時にレンダリングできるバッファの数:%d", c.renderTargetCount);
    LogWriteFormat("最大テクスチャサイズ　幅:%d 高さ:%d", c.maxTextureWidth, c.maxTextureHeight);
    LogWriteFormat("テクスチャステージテンポラリレジスタ：%s", c.textureStageTemp ? "使用可" : "使用不可");
    LogWriteFormat("減算合成のハードウェア対応：%s", c.subtractBlend ? "ネイティブ" : "エミュレート");
    LogWriteFormat("ハードウェア頂点シェーダーバージョンコード：%x",
                   static_cast<unsigned>(halCaps.vertexShaderVersion));
    if (g_Graphics.hardwareVertexProcessing) {
        LogWrite("エミュレーション頂点シェーダーバージョンコード：エミュレーション無し\n");
    } else {
        LogWriteFormat("エミュレーション頂点シェーダーバージョンコード：%x",
                       static_cast<unsigned>(caps.vertexShaderVersion));
    }
    LogWriteFormat("ピクセルシェーダーバージョンコード：%x",
                   static_cast<unsigned>(caps.pixelShaderVersion));
}

// Copies an h x h block between two locked rectangles of the same format.
void CopyLockedRows(const DevLockedRect& from, const DevLockedRect& to, int rowBytes, int rows) {
    // Copies row by row, because the two locks can have different pitches. rowBytes must fit
    // within both rows.
    for (int y = 0; y < rows; ++y) {
        memcpy(static_cast<char*>(to.bits) + static_cast<ptrdiff_t>(y) * to.pitch,
               static_cast<const char*>(from.bits) + static_cast<ptrdiff_t>(y) * from.pitch,
               static_cast<size_t>(rowBytes));
    }
}

// Two bytes for the four 16-bit layouts listed here, and four bytes for every other format. The
// only caller passes the back buffer's format.
int BytesPerPixelOf(int format) {
    switch (format) {
        case FmtR5G6B5:
        case FmtX1R5G5B5:
        case FmtA1R5G5B5:
        case FmtA4R4G4B4: return 2;
        default: return 4;
    }
}

// Decides how the screen is read back: by locking the back buffer, or through a temporary
// render target, whichever copies an h x h block faster.
void BenchmarkBackBufferLock() {
    // Starts off, so any failure below leaves read-back on the copying path.
    g_Graphics.directLock = 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    int h = 256;
    while (h > 1 && (h > width || h > height)) h >>= 1;
    DevSurfaceDesc desc;
    if (DevFailed(SurfaceGetDesc(g_Graphics.backBuffer, &desc))) {
        LogWrite("バックバッファロックはロックできません\n");
        return;
    }
    const int rowBytes = h * BytesPerPixelOf(desc.format);
    const DevRect block = {0, 0, h, h};
    int64_t lockTime = kNanosecondsUnknown;
    int64_t targetTime = kNanosecondsUnknown;
    // Three rounds, with both times reset at the start of each. The times compared at the end are
    // therefore those of the last round.
    for (int round = 0; round < 3; ++round) {
        lockTime = kNanosecondsUnknown;
        targetTime = kNanosecondsUnknown;
        DevSurface* memory = nullptr;
        // A round whose system-memory surface cannot be made measures nothing, and both of its
        // times stay unknown.
        if (DevFailed(DevCreateOffscreenPlainSurface(h, h, desc.format, PoolSystemMem, &memory))) {
            continue;
        }
        // (a) lock the back buffer and copy the block.
        {
            const int64_t start = Nanoseconds();
            DevLockedRect from, to;
            if (!DevFailed(SurfaceLockRect(g_Graphics.backBuffer, &from, &block, LockReadOnly))) {
                if (!DevFailed(SurfaceLockRect(memory, &to, nullptr, 0))) {
                    CopyLockedRows(from, to, rowBytes, h);
                    SurfaceUnlockRect(memory);
                    lockTime = Nanoseconds() - start;
                }
                SurfaceUnlockRect(g_Graphics.backBuffer);
            }
        }
        // (b) through a temporary render target.
        {
            // This time includes making the render target, stretching the block into it, fetching
            // it to system memory and locking the copy.
            const int64_t start = Nanoseconds();
            DevSurface* target = nullptr;
            if (!DevFailed(DevCreateRenderTarget(h, h, desc.format, kMultiSampleNone, 0, 0,
                                                 &target))) {
                DevLockedRect to;
                if (!DevFailed(DevStretchRect(g_Graphics.backBuffer, &block, target, nullptr,
                                              FilterNone)) &&
                    !DevFailed(DevGetRenderTargetData(target, memory)) &&
                    !DevFailed(SurfaceLockRect(memory, &to, nullptr, LockReadOnly))) {
                    SurfaceUnlockRect(memory);
                    targetTime = Nanoseconds() - start;
                }
                ReleaseAndClear(target);
            }
        }
        ReleaseAndClear(memory);
    }
    // If either way failed in the last round, nothing is compared and directLock stays 0.
    if (lockTime == kNanosecondsUnknown || targetTime == kNanosecondsUnknown) {
        LogWrite("バックバッファロックはロックできません\n");
        return;
    }
    LogWriteFormat("バックバッファロック転送の時間:%dnsec  一時的な描画可能バッファを使用した転送の時間:%dnsec",
                   static_cast<int>(lockTime), static_cast<int>(targetTime));
    // Locking directly is chosen only when it was strictly faster.
    g_Graphics.directLock = lockTime < targetTime;
    LogWrite(g_Graphics.directLock ? "バックバッファロックを使用します\n"
                                   : "バックバッファロックを使用しません\n");
}

// -2: the Ex device could not be made (Ex is off from now on); -1: failure.
int SetupDevice3D() {
    // A -1 result is retried three times, each at 32 bits. The first retry keeps the size, the
    // second uses 800 x 600 and the third 1024 x 768, and each fallback size is stored as the
    // screen mode. A -2 result is not retried here but returned to InitDirect3D.
    int r = CreateDevice3D();
    // A mode the adapter refuses is retried at 32 bits, then at 800 x 600, then 1024 x 768.
    const int fallbackWidth[3] = {-1, 800, 1024};
    const int fallbackHeight[3] = {-1, 600, 768};
    for (int i = 0; r == -1 && i < 3; ++i) {
        StoreScreenColourBits(32);
        if (fallbackWidth[i] > 0) {
            StoreScreenMode(fallbackWidth[i], fallbackHeight[i], 32, GetScreenMode()->refreshRate);
        }
        r = CreateDevice3D();
    }
    if (r < 0) return r;

    // Measured after the device exists. Before the back buffer is fetched and the formats are
    // probed, the vertical-blank period is known.
    MeasureVBlankPeriod();
    if (DevFailed(DevGetBackBuffer(0, 0, &g_Graphics.backBuffer))) return -1;
    LogWrite("成功\n");
    ReadDeviceCaps();
    DevAdapterIdentifier id;
    memset(&id, 0, sizeof(id));
    D3DGetAdapterIdentifier(kDevAdapterDefault, kAdapterIdentifierFlagsNone, &id);
    LogWriteFormat("Driver:%s  Description:%s", id.driver, id.description);
    DevSurfaceDesc desc;
    if (DevFailed(SurfaceGetDesc(g_Graphics.backBuffer, &desc))) return -1;
    // The back buffer's actual format, read from its description, is what the probe matches the
    // depth and drawable formats against.
    if (ProbeDeviceFormats(desc.format) < 0) return -1;
    LogCapabilityLines();
    BenchmarkBackBufferLock();
    return 0;
}

// Makes the Ex object unless an Ex device failed earlier, and otherwise the plain object. The
// result is 0 or -1.
int CreateDirect3DObject() {
    if (!g_Graphics.exDisabled) {
        LogWrite("IDirect3D9Ex オブジェクトを取得します.... ");
        if (HasDirect3DCreate9Ex() && !DevFailed(CallDirect3DCreate9Ex(kDevSdkVersion))) {
            LogWrite("成功\n");
            return 0;
        }
    }
    LogWrite("IDirect3D9 オブジェクトを取得します.... ");
    if (!HasDirect3DCreate9()) {
        LogWrite("Direct3DCreate9 APIのアドレス取得に失敗しました\n");
        return -1;
    }
    if (CallDirect3DCreate9(kDevSdkVersion) != 0) {
        LogWrite("IDirect3D9 オブジェクトの取得に失敗しました\n");
        return -1;
    }
    LogWrite("成功\n");
    return 0;
}

// The depth buffer is power-of-two sized in each direction, so a 640 x 480 screen gets 1024 x 512.
// It uses the 16-bit depth format and becomes the device's depth surface. On failure it is
// released and -1 is returned.
int CreateDepthBuffer() {
    LogWrite("Ｚバッファを作成します.... ");
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    const int w = NextPowerOfTwo(width);
    const int h = NextPowerOfTwo(height);
    DevSurface* depth = nullptr;
    if (DevFailed(DevCreateDepthStencilSurface(w, h, g_Graphics.formats.depth16, kMultiSampleNone,
                                               0, 1, &depth)) ||
        DevFailed(DevSetDepthStencilSurface(depth))) {
        ReleaseAndClear(depth);
        LogWrite("Ｚバッファの作成に失敗しました\n");
        return -1;
    }
    g_Graphics.depthSurface = depth;
    g_Graphics.depthWidth = w;
    g_Graphics.depthHeight = h;
    // Clears only the depth buffer, to 1.0.
    DevClear(0, nullptr, ClearFlagZBuffer, 0, 1.0f, 0);
    LogWrite("成功\n");
    return 0;
}

// ---------------------------------------------------------------- built-in shaders

struct BuiltinShaders {
    // Slot 0 holds model 2.0 and slot 1 model 3.0. DefaultVertexShader and DefaultPixelShader map
    // a model number to slot model - 2.
    DevVertexShader* vertex[2];  // model 2.0, 3.0
    DevPixelShader* pixel[2];
    DevPixelShader* untextured[kUntexturedPixelShaderCount];
    DevPixelShader* textured[kTexturedPixelShaderCount];
    DevPixelShader* maskBlend;
};
BuiltinShaders g_Builtin;

// Releases every built-in shader, so a failed StartShaders leaves no partly made set.
void ReleaseBuiltinShaders() {
    for (int m = 0; m < 2; ++m) {
        ReleaseAndClear(g_Builtin.vertex[m]);
        ReleaseAndClear(g_Builtin.pixel[m]);
    }
    for (DevPixelShader*& s : g_Builtin.untextured) ReleaseAndClear(s);
    for (DevPixelShader*& s : g_Builtin.textured) ReleaseAndClear(s);
    ReleaseAndClear(g_Builtin.maskBlend);
}

// A pixel shader of the basic archive.  1 made, 0 the archive does not hold the file, -1 the
// device refused the code.
int CreateBasicPixelShader(const char* name, DevPixelShader** out) {
    const uint32_t* code = nullptr;
    // A nonzero result from the archive lookup means the file is absent, which is reported as 0
    // rather than as a failure.
    if (FindShaderCode(ShaderArchiveBasic, name, &code, nullptr) != 0) return 0;
    return DevFailed(DevCreatePixelShader(code, out)) ? -1 : 1;
}

// The default pair of a model; a file the archive lacks fails like a refused one.
bool CreateDefaultPair(int slot, const char* vertexName, const char* pixelName) {
    // Both shaders of the pair must be made. Here a file the archive lacks counts as a failure,
    // unlike in CreateBasicPixelShaders.
    const uint32_t* code = nullptr;
    if (FindShaderCode(ShaderArchiveBasic, vertexName, &code, nullptr) != 0 ||
        DevFailed(DevCreateVertexShader(code, &g_Builtin.vertex[slot]))) {
        LogWrite("頂点シェーダーオブジェクトの作成に失敗しました\n");
        return false;
    }
    if (CreateBasicPixelShader(pixelName, &g_Builtin.pixel[slot]) <= 0) {
        LogWrite("ピクセルシェーダーオブジェクトの作成に失敗しました\n");
        return false;
    }
    return true;
}

// A missing file leaves its slot empty and is not a failure, since only -1 stops the loops.
bool CreateBasicPixelShaders() {
    char name[64];
    for (int r = 0; r < 7; ++r) {
        for (int a = 0; a < 2; ++a) {
            StrFormat(name, sizeof(name), "ps_nonetex_type%d_ach%d.pso", r, a);
            // Untextured slots are numbered 2r + a, giving 14 entries for seven types and two
            // alpha choices.
            if (CreateBasicPixelShader(name, &g_Builtin.untextured[2 * r + a]) < 0) {
                LogWrite("基本シェーダーオブジェクトの作成に失敗しました\n");
                return false;
            }
        }
    }
    for (int b = 0; b < 4; ++b) {
        for (int r = 0; r < 7; ++r) {
            for (int c = 0; c < 2; ++c) {
                for (int t = 0; t < 2; ++t) {
                    for (int a = 0; a < 2; ++a) {
                        StrFormat(name, sizeof(name),
                                  "ps_blend%d_type%d_igcolor%d_igtalpha%d_ach%d.pso", b, r, c, t, a);
                        // For example, blend 1, type 2, ignore-colour 1, ignore-texture-alpha 0
                        // and alpha 1 gives slot 56 + 16 + 4 + 0 + 1 = 77.
                        DevPixelShader** slot =
                            &g_Builtin.textured[56 * b + 8 * r + 4 * c + 2 * t + a];
                        if (CreateBasicPixelShader(name, slot) < 0) {
                            LogWrite("基本シェーダーオブジェクトの作成に失敗しました\n");
                            return false;
                        }
                    }
                }
            }
        }
    }
    return true;
}

// Shaders are used when the device runs vertex and pixel shaders of model 3.0, or of 2.0; their
// code comes from the embedded archives, unpacked once per start of the graphics system.  Any
// failure leaves shaders off.  The constant store then writes its two default sets.
void StartShaders() {
    // Starts off, so a failure anywhere below leaves shaders off and every built-in shader
    // released.
    g_Graphics.shadersInUse = 0;
    const DeviceCaps& c = g_Graphics.caps;
    const bool model30 = c.vertexShader30 && c.pixelShader30;
    const bool model20 = c.vertexShader20 && c.pixelShader20;
    bool ok = (model30 || model20) && UnpackShaderArchives() == 0;
    // The 3.0 pair is made only when both shader kinds reach model 3.0. The 2.0 pair is made
    // whenever shaders are used at all.
    if (ok && model30) ok = CreateDefaultPair(1, "vs_default_30.vso", "ps_default_30.pso");
    if (ok) ok = CreateDefaultPair(0, "vs_default_20.vso", "ps_default_20.pso");
    if (ok) ok = CreateBasicPixelShaders();
    if (ok && CreateBasicPixelShader("ps_mask_blend.pso", &g_Builtin.maskBlend) <= 0) {
        LogWrite("マスク処理用シェーダーオブジェクトの作成に失敗しました\n");
        ok = false;
    }
    if (!ok) ReleaseBuiltinShaders();
    g_Graphics.shadersInUse = ok ? 1 : 0;
    LogWrite(ok ? "プログラマブルシェーダーを使用します\n" : "プログラマブルシェーダーを使用しません\n");
    // The constant store's step runs whether shaders ended on or off.
    RunStep(StepStartShaders);
}

// Makes it only once. The sub back buffer is a screen-sized render target that starts as a copy of
// the back buffer, and from then on drawing goes into it. PresentBackBuffer copies it back to the
// back buffer on every present.
int CreateSubBackBuffer() {
    if (g_Graphics.subBackBuffer != nullptr) return 0;
    DevSurfaceDesc desc;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    DevSurface* surface = nullptr;
    if (DevFailed(SurfaceGetDesc(g_Graphics.backBuffer, &desc)) ||
        DevFailed(DevCreateRenderTarget(width, height, desc.format, kMultiSampleNone, 0, 0,
                                        &surface))) {
        LogWrite("サブバックバッファの作成に失敗しました\n");
        return -1;
    }
    DevStretchRect(g_Graphics.backBuffer, nullptr, surface, nullptr, FilterNone);
    DevSetRenderTarget(0, surface);
    const DevViewport viewport = {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                  0.0f, 1.0f};
    DevSetViewport(&viewport);
    g_Graphics.subBackBuffer = surface;
    // The draw targets bind the screen's surfaces through their cache: bind them again.
    RunStep(StepBindTarget);
    return 0;
}

// Only 16 and 32 bits are attempted, and any other depth returns -1 at once. The first try asks
// for the refresh rate; a failure is retried with rate 0. A 320 x 240 request that still fails may
// fall back to an enlarged 640 x 480 mode.
int ChangeDisplayMode(int width, int height, int colourBits, int refreshRate) {
    LogWriteFormat("画面モードの変更処理を開始します %u x %u  %u bit ", static_cast<unsigned>(width),
                   static_cast<unsigned>(height), static_cast<unsigned>(colourBits));
    LogTabAdd();
    int result = -1;
    if (colourBits == 16 || colourBits == 32) {
        LogWrite("画面解像度を変更します... ");
        int r = DisplayChangeMode(width, height, colourBits, refreshRate, 1);
        if (r != 0) r = DisplayChangeMode(width, height, colourBits, 0, 0);
        if (r != 0 && width == 320 && height == 240 && Is320x240EmulationAllowed()) {
            // No 320 x 240 mode: a 640 x 480 screen shows it enlarged.
            r = DisplayChangeMode(640, 480, colourBits, 0, 0);
            if (r == 0) {
                SetEmulate320x240Flag(1);
                StoreScreenMode(640, 480, colourBits, refreshRate);
                FitWindowToScreen();
            }
        }
        if (r == 0) {
            LogWrite("成功しました\n");
            // Remembered so that EndDirect3D puts the desktop back.
            g_Graphics.desktopChanged = 1;
            result = 0;
        } else {
            LogWrite("画面モードの変更に失敗しました\n");
        }
    }
    LogTabSub();
    return result;
}

// The software screen: made when no device can be, shown with GDI.
MEMIMG g_SoftwareScreen;
int CreateSoftwareScreen();
void ReleaseSoftwareScreen();
int PresentSoftwareScreen();

// The one outstanding read-back lock of the screen.
struct ScreenLock {
    // Only one read-back lock can be held at a time. LockScreenImage refuses while this is set.
    int locked;
    DevSurface* surface;  // the locked surface
    // Set only on the copying path. UnlockScreenImage then releases the surface as well as
    // unlocking it.
    int ownsSurface;      // a system-memory copy made for this lock
};
ScreenLock g_ScreenLock;

}  // namespace

// ---------------------------------------------------------------- the layers' part

void SetDeviceListener(int layer, DeviceListener listener) {
    // A layer number outside the table's range is ignored without error.
    if (layer >= 0 && layer < GraphicsLayerCount) g_Listeners[layer] = listener;
}

void SetDeviceStepObserver(DeviceStepObserver observer) { g_StepObserver = observer; }

// Lets a test read the table one row at a time. An index outside the table returns -1 and leaves
// the outputs untouched.
int DeviceTableRow(int index, int* step, int* layer) {
    const int rows = static_cast<int>(sizeof(kDeviceTable) / sizeof(kDeviceTable[0]));
    if (index < 0 || index >= rows) return -1;
    *step = kDeviceTable[index].step;
    *layer = kDeviceTable[index].layer;
    return 0;
}

// ---------------------------------------------------------------- device facts

const DeviceCaps* GetGraphicsDeviceCaps() { return &g_Graphics.caps; }
const DeviceFormats* GetDeviceFormats() { return &g_Graphics.formats; }
// Without a device nothing counts as lost. With one, any cooperative level other than ok counts as
// lost.
int IsDeviceLost() {
    if (!HasDirect3DDevice()) return 0;
    return DevTestCooperativeLevel() != DevOk ? 1 : 0;
}
int AreShadersInUse() { return g_Graphics.shadersInUse; }

// An index out of range, or a slot left empty, gives null.
DevPixelShader* UntexturedPixelShader(int index) {
    return index >= 0 && index < kUntexturedPixelShaderCount ? g_Builtin.untextured[index] : nullptr;
}
DevPixelShader* TexturedPixelShader(int index) {
    return index >= 0 && index < kTexturedPixelShaderCount ? g_Builtin.textured[index] : nullptr;
}
DevPixelShader* MaskBlendPixelShader() { return g_Builtin.maskBlend; }
DevVertexShader* DefaultVertexShader(int model) {
    return model == 2 || model == 3 ? g_Builtin.vertex[model - 2] : nullptr;
}
DevPixelShader* DefaultPixelShader(int model) {
    return model == 2 || model == 3 ? g_Builtin.pixel[model - 2] : nullptr;
}
int IsGraphicsSystemUp() { return g_Graphics.systemUp; }

// Returns -1 without a depth buffer. The size given is the power-of-two one, not the screen's.
int GetDepthBufferSize(int* width, int* height) {
    if (g_Graphics.depthSurface == nullptr) return -1;
    *width = g_Graphics.depthWidth;
    *height = g_Graphics.depthHeight;
    return 0;
}

void SetScreenClearColor(int r, int g, int b) {
    // Keeps only the low byte of each channel. For example, (255, 128, 0) gives 0x00FF8000, and
    // 256 for red becomes 0.
    g_Graphics.clearColour = (static_cast<uint32_t>(r & 0xFF) << 16) |
                             (static_cast<uint32_t>(g & 0xFF) << 8) | static_cast<uint32_t>(b & 0xFF);
}
uint32_t ScreenClearColor() { return g_Graphics.clearColour; }

void SetWaitVBlankOnPresent(int on) { g_Graphics.waitVBlankOnPresent = on ? 1 : 0; }

DevSurface* ScreenRenderSurface() {
    // Drawing goes to the sub back buffer once PresentFrontScreen has made it, and to the back
    // buffer before that.
    return g_Graphics.subBackBuffer != nullptr ? g_Graphics.subBackBuffer : g_Graphics.backBuffer;
}
DevSurface* DefaultDepthSurface() { return g_Graphics.depthSurface; }
MEMIMG* SoftwareScreenImage() {
    return IsMemImgValid(&g_SoftwareScreen) ? &g_SoftwareScreen : nullptr;
}
int IsHardwareVertexProcessing() { return g_Graphics.hardwareVertexProcessing; }

// Waits only when DirectDraw is available. The threshold is the period less 3000 µs, or 4000 µs
// while the period is unknown.
void WaitVBlank() {
    if (!HasDirectDraw7Object()) return;
    const int64_t threshold =
        g_Graphics.vblankPeriod >= 0 ? g_Graphics.vblankPeriod - 3000 : 4000;
    // If the threshold has already passed since the last blank, the wait starts at once.
    if (MicrosecondsSince(g_Graphics.lastVBlank) >= threshold) {
        DDrawWaitForVerticalBlank();
        g_Graphics.lastVBlank = Microseconds();
        PlatformSleep(0);
        return;
    }
    PlatformSleep(0);
    while (MicrosecondsSince(g_Graphics.lastVBlank) < threshold) PlatformSleep(1);
    DDrawWaitForVerticalBlank();
    g_Graphics.lastVBlank = Microseconds();
}

// ---------------------------------------------------------------- Direct3D

int InitDirect3D() {
    // A missing d3d9 library only rules out Direct3D. A DirectDraw failure fails the whole start,
    // since the vertical-blank waits need DirectDraw.
    const bool haveDll = LoadDirect3D9Library() == 0;
    if (!haveDll) LogWrite("d3d9.dll の読み込みに失敗しました\n");

    LogWrite("DirectDraw オブジェクトの取得を行います....  ");
    if (DevFailed(CreateDirectDraw7Object())) {
        LogWrite("オブジェクトの取得に失敗しました\n");
        return -1;
    }
    LogWrite("成功\n");
    LogWrite("引き続き初期化処理... ");
    if (DevFailed(DDrawInitialize())) {
        LogWrite("DirectDrawオブジェクトの初期化に失敗しました\n");
        return -1;
    }
    LogWrite("初期化に成功しました\n");
    // DirectDraw only waits for the vertical blank, so it is not tied to the window: bound to
    // the window Direct3D presents into, the two fight over it (under Wine the window's drawable
    // is made anew on every present).
    DDrawSetCooperativeLevelNormal();

    const bool windowed = IsWindowedMode() != 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    bool tryDirect3D = haveDll;
    bool displaySwitched = false;
    // With the 320 x 240 emulation on a system later than XP, the display is switched before the
    // device is made. If that switch fails, Direct3D is not tried at all.
    if (tryDirect3D && !windowed && CurrentSystemInfo()->osCode > OsWindowsXP &&
        IsEmulating320x240()) {
        displaySwitched = ChangeDisplayMode(width, height, GetScreenMode()->colourBits,
                                            GetScreenMode()->refreshRate) == 0;
        tryDirect3D = displaySwitched;
    }
    SetDirect3DInUse(0);
    // A -2 from SetupDevice3D has already set exDisabled, so the next pass makes the plain object.
    // Any other failure, or success, leaves the loop.
    while (tryDirect3D) {
        if (CreateDirect3DObject() != 0) break;
        const int r = SetupDevice3D();
        if (r == -2) {
            ReleaseDirect3DObject();
            continue;
        }
        if (r < 0 || CreateDepthBuffer() < 0) break;
        SetDirect3DInUse(1);
        break;
    }
    if (IsDirect3DInUse()) {
        StartShaders();
        return 0;
    }

    // Without Direct3D: drop what was made and draw in software.
    ReleaseAndClear(g_Graphics.depthSurface);
    ReleaseAndClear(g_Graphics.backBuffer);
    ReleaseAndClear(g_Graphics.swapChain);
    ReleaseDirect3DDevice();
    ReleaseDirect3DObject();
    if (!windowed && !displaySwitched) {
        GetMainScreenSize(&width, &height);
        if (ChangeDisplayMode(width, height, GetScreenMode()->colourBits,
                              GetScreenMode()->refreshRate) < 0) {
            return -1;
        }
    }
    // Measures the period on the software path too, because PresentSoftwareScreen waits for the
    // blank through WaitVBlank.
    MeasureVBlankPeriod();
    return 0;
}

int EndDirect3D() {
    // An outstanding screen lock is ended first, since it may hold a device surface.
    if (g_ScreenLock.locked) UnlockScreenImage();
    ReleaseBuiltinShaders();
    g_Graphics.shadersInUse = 0;
    if (g_Graphics.desktopChanged) {
        DisplayRestoreMode();
        g_Graphics.desktopChanged = 0;
    }
    ReleaseAndClear(g_Graphics.depthSurface);
    g_Graphics.depthWidth = g_Graphics.depthHeight = 0;
    ReleaseAndClear(g_Graphics.subBackBuffer);
    ReleaseAndClear(g_Graphics.backBuffer);
    ReleaseAndClear(g_Graphics.swapChain);
    if (ReleaseDirect3DDevice()) LogWrite("Direct3DDevice9 の解放 2\n");
    ReleaseDirect3DObject();
    ReleaseDirectDraw7Object();
    if (FreeDirect3D9Library()) LogWrite("Direct3D9 DLL の解放 1\n");
    SetDirect3DInUse(0);
    // Frees the mode list, so it is enumerated again after the mode has changed.
    FreeDisplayModeList();
    return 0;
}

// ---------------------------------------------------------------- the graphics system

namespace {

// The kinds the graphics system owns.  A layer opens its kind with its own record at
// StepOpenKinds; a kind no layer opened carries only the header.
const int kGraphicsKinds[] = {KindGraphic, KindShader, KindVertexBuffer, KindIndexBuffer,
                              KindShadowMap};

// Opens a kind that no layer opened at StepOpenKinds with only the header and no callbacks. A kind
// a layer already opened keeps that layer's record.
void OpenKind(int kind) {
    if (IsHandleKindOpen(kind)) return;
    OpenHandleKind(kind, static_cast<int>(sizeof(HandleHeader)), HandleKindCapacity(kind), nullptr,
                   nullptr, HandleKindTypeName(kind));
}

}  // namespace

int InitGraphicsSystem() {
    // A second call while the system is up does nothing and returns 0.
    if (g_Graphics.systemUp) return 0;
    {
        const ScreenMode m = *GetScreenMode();
        // Unset values default to 640 x 480 at 16 bits. A full-screen 320 x 240 request is stored
        // as 640 x 480 under the emulation, if the emulation is allowed.
        const int width = m.width != 0 ? m.width : 640;
        const int height = m.height != 0 ? m.height : 480;
        const int bits = m.colourBits != 0 ? m.colourBits : 16;
        if (!IsWindowedMode() && width == 320 && height == 240 && Is320x240EmulationAllowed()) {
            SetEmulate320x240Flag(1);
            StoreScreenMode(640, 480, bits, m.refreshRate);
        } else {
            StoreScreenMode(width, height, bits, m.refreshRate);
        }
    }
    RunStep(StepStartConstants);
    // A failed start tears down whatever was made, through both end routines, and returns -1.
    if (InitDirect3D() < 0) {
        EndDirect3D();
        EndGraphicsSystem();
        return -1;
    }
    g_Graphics.systemUp = 1;
    // Runs before the default kinds are opened, so each layer's own record size is what the kind
    // gets.
    RunStep(StepOpenKinds);
    for (int kind : kGraphicsKinds) OpenKind(kind);

    if (IsDirect3DInUse()) {
        RunStep(StepStartStateCache);
    } else if (CreateSoftwareScreen() < 0) {
        FatalLibraryError("プライマリサーフェス用の MEMIMG の作成に失敗しました");
    }
    RunStep(StepResetDrawSettings);
    BuildProductTable();
    RunStep(StepStartFonts);
    OpenKind(KindMask);
    RunStep(StepReapplyStates);
    // The filters' self test runs only with a device whose shaders are in use.
    if (IsDirect3DInUse() && g_Graphics.shadersInUse) RunStep(StepSelfTest);
    return 0;
}

int EndGraphicsSystem() {
    // The fonts end even when the system is not up. Everything else is skipped in that case.
    RunStep(StepEndFonts);
    if (!g_Graphics.systemUp) return 0;
    CloseHandleKind(KindMask);
    // The graphics and shadow maps are released before the caches end. Buffers and shaders follow,
    // and all of this happens while the device still exists, before EndDirect3D.
    ReleaseAllHandles(KindGraphic, nullptr);
    ReleaseAllHandles(KindShadowMap, nullptr);
    RunStep(StepEndCaches);
    ReleaseAllHandles(KindVertexBuffer, nullptr);
    ReleaseAllHandles(KindIndexBuffer, nullptr);
    ReleaseAllHandles(KindShader, nullptr);
    RunStep(StepEndLights);
    EndDirect3D();
    ReleaseSoftwareScreen();
    FreeShaderArchives();
    RunStep(StepEndWork);
    CloseHandleKind(KindShadowMap);
    CloseHandleKind(KindVertexBuffer);
    CloseHandleKind(KindIndexBuffer);
    CloseHandleKind(KindShader);
    CloseHandleKind(KindGraphic);
    g_Graphics.systemUp = 0;
    return 0;
}

// ---------------------------------------------------------------- losing and rebuilding

int ReleaseGraphicsDeviceObjects() {
    // Each layer drops its device objects in table order. Pending vertices are drawn first, and
    // the shaders are dropped last.
    RunStep(StepReleaseObjects);
    return 0;
}

int ReleaseGraphicsDevice() {
    // Stays set after this call. Only RecoverLostDevice clears it again.
    g_Graphics.deviceAway = 1;
    if (IsDirect3DInUse()) ReleaseGraphicsDeviceObjects();
    EndDirect3D();
    return 0;
}

int IsGraphicsDeviceAway() { return g_Graphics.deviceAway; }

int RecoverLostDevice() {
    // Loads that reach the main thread meanwhile (the input restart pumps messages) wait.
    g_Graphics.deviceAway = 1;
    if (IsDirect3DInUse()) ReleaseGraphicsDeviceObjects();
    EndDirect3D();
    RunStep(StepRestartInput);
    InitDirect3D();
    if (IsDirect3DInUse()) {
        ReleaseSoftwareScreen();
        RunStep(StepRecreateObjects);
        RunStep(StepRememberTransforms);
        RunStep(StepBindTarget);
        RunStep(StepSendCachedStates);
        // Twice cleared and presented before any contents are restored, so no stale frame shows.
        for (int i = 0; i < 2; ++i) {
            ClearScreen(g_Graphics.depthSurface != nullptr ? ClearFlagTarget | ClearFlagZBuffer
                                                           : ClearFlagTarget);
            PresentBackBuffer();
        }
        // Graphics marked for deletion go before their contents are restored, so the restore does
        // not refill them.
        RunStep(StepDeleteMarked);
        RunStep(StepRestoreContents);
        RunStep(StepRebuildFonts);
        RunStep(StepReapplyStates);
        RunStep(StepRestoreDrawArea);
        RunStep(StepRestoreTransforms);
        RunStep(StepRebindTargets);
    } else if (CreateSoftwareScreen() < 0) {
        FatalLibraryError("プライマリサーフェス用の MEMIMG の作成に失敗しました");
    }
    // The movies are refreshed on either path. deviceAway is cleared only after this, once the
    // rebuild is complete.
    RunStep(StepRefreshMovies);
    g_Graphics.deviceAway = 0;
    return 0;
}

// ---------------------------------------------------------------- presenting

int PresentBackBuffer() {
    // Without Direct3D the software screen is presented instead. Otherwise pending drawing is
    // flushed, and a sub back buffer is copied into the back buffer, before presenting.
    if (!IsDirect3DInUse()) return PresentSoftwareScreen();
    RunStep(StepFlush);
    if (g_Graphics.subBackBuffer != nullptr &&
        DevFailed(DevStretchRect(g_Graphics.subBackBuffer, nullptr, g_Graphics.backBuffer, nullptr,
                                 FilterNone))) {
        return -1;
    }
    if (g_Graphics.swapChain == nullptr) return 0;
    // A minimised window presents nothing but still counts as success.
    if (IsWindowMinimised()) return 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    DevResult hr;
    if (IsWindowedMode()) {
        // The window shows the screen at scale 1.0.
        const DevRect source = {0, 0, width, height};
        const DevRect destination = {0, 0, width, height};
        hr = SwapChainPresent(g_Graphics.swapChain, &source, &destination, MainWindow(), 0);
    } else if (IsEmulating320x240()) {
        // Under the emulation, only the top-left 320 x 240 of the back buffer is presented,
        // stretched over the whole 640 x 480 screen.
        const DevRect source = {0, 0, 320, 240};
        hr = SwapChainPresent(g_Graphics.swapChain, &source, nullptr, MainWindow(), 0);
    } else {
        hr = SwapChainPresent(g_Graphics.swapChain, nullptr, nullptr, MainWindow(), 0);
    }
    return DevFailed(hr) ? -1 : 0;
}

int PresentFrontScreen(int waitVBlank) {
    // In full screen with a device, the first call moves drawing onto a sub back buffer. It
    // flushes first and, on an Ex device, ends the scene before making it.
    if (!IsWindowedMode() && IsDirect3DInUse() && g_Graphics.subBackBuffer == nullptr) {
        RunStep(StepFlush);
        if (HasDirect3DDeviceEx()) DevEndScene();
        CreateSubBackBuffer();
    }
    // Skipping the wait affects only a software present, where PresentFrame turns the wait off for
    // this one call.
    if (!waitVBlank) g_Graphics.skipVBlankOnce = 1;
    const int r = PresentFrame();
    g_Graphics.skipVBlankOnce = 0;
    return r;
}

// ---------------------------------------------------------------- changing the mode

int ChangeScreenMode(int width, int height, int colourBits, int force, int refreshRate) {
    g_Graphics.changingScreenMode = 1;
    RunStep(StepFlush);
    const ScreenMode before = *GetScreenMode();
    const int beforeEmulation = IsEmulating320x240();
    int beforeWidth = 0, beforeHeight = 0;
    GetDrawScreenSize(&beforeWidth, &beforeHeight);

    // Negative arguments keep the current values. A missing colour depth falls back to 16 bits.
    int w = width >= 0 ? width : beforeWidth;
    int h = height >= 0 ? height : beforeHeight;
    const int bits = colourBits >= 0 ? colourBits : (before.colourBits != 0 ? before.colourBits : 16);
    const int refresh = refreshRate >= 0 ? refreshRate : before.refreshRate;
    int emulate = 0;
    // A full-screen 320 x 240 request becomes 640 x 480 with the emulation on.
    if (!IsWindowedMode() && w == 320 && h == 240 && Is320x240EmulationAllowed()) {
        emulate = 1;
        w = 640;
        h = 480;
    }

    int mainWidth = 0, mainHeight = 0;
    GetMainScreenSize(&mainWidth, &mainHeight);
    const bool differs = w != mainWidth || h != mainHeight || bits != before.colourBits ||
                         refresh != before.refreshRate || emulate != beforeEmulation;
    // A mode that already matches, without force, returns 0 and rebuilds nothing.
    if (!differs && !force) {
        g_Graphics.changingScreenMode = 0;
        return 0;
    }
    LogWrite("画面モード変更処理を開始します\n");
    LogTabAdd();
    RunStep(StepRememberFont);

    int result = 0;
    // The whole graphics system is rebuilt only when the library is up and the mode is either
    // windowed or a listed display mode. Before start-up the mode is only stored; after start-up
    // an unlisted full-screen mode returns -1.
    if (IsLibraryInitialised() && (IsWindowedMode() || IsDisplayModeListed(w, h, bits))) {
        EndGraphicsSystem();
        SetEmulate320x240Flag(emulate);
        StoreScreenMode(w, h, bits, refresh);
        RunStep(StepRecreateFont);
        if (InitGraphicsSystem() < 0) {
            struct Attempt {
                int width, height, bits, refresh, emulate;
            };
            // True only for a 320 x 240 request that did not get the emulation while the emulation
            // is allowed. Only then is the first attempt, 640 x 480 under the emulation, tried.
            const bool asked320 = (width == 320 && height == 240) && !emulate &&
                                  Is320x240EmulationAllowed();
            // The modes are tried in order: the enlarged 320 x 240, then the previous mode, then
            // 640 x 480 at 16 bits and at 32 bits. If none of them starts, the error is fatal.
            const Attempt attempts[] = {
                {640, 480, bits, refresh, asked320 ? 1 : -1},
                {before.width, before.height, before.colourBits, before.refreshRate,
                 beforeEmulation},
                {640, 480, 16, 0, 0},
                {640, 480, 32, 0, 0},
            };
            bool recovered = false;
            for (const Attempt& a : attempts) {
                if (a.emulate < 0) continue;
                SetEmulate320x240Flag(a.emulate);
                StoreScreenMode(a.width, a.height, a.bits, a.refresh);
                if (InitGraphicsSystem() == 0) {
                    recovered = true;
                    break;
                }
            }
            if (!recovered) FatalLibraryError("予期せぬ画面モード変更不能現象が起きました2");
            // The result is -1 even when a fallback mode started, because the requested mode is
            // not the one in use.
            result = -1;
        }
        if (IsWindowedMode()) FitWindowToScreen();
        LogTabSub();
        LogWrite("画面モード変更処理は正常に終了しました\n");
        PumpMessagesOnce();
        // Runs only after a rebuild, once messages have been pumped once.
        RunStep(StepRestoreTarget);
    } else {
        if (!IsLibraryInitialised()) {
            SetEmulate320x240Flag(emulate);
            StoreScreenMode(w, h, bits, refresh);
        } else {
            result = -1;
        }
        LogTabSub();
    }
    g_Graphics.changingScreenMode = 0;
    return result;
}

void FreeDisplayModeList() {
    // Resets built, so the next query enumerates the modes again.
    if (g_Modes.entries != nullptr) PlatformHeapFree(g_Modes.entries);
    g_Modes.entries = nullptr;
    g_Modes.count = 0;
    g_Modes.built = 0;
}

// ---------------------------------------------------------------- the software screen

namespace {

int CreateSoftwareScreen() {
    // Makes the software screen only once. Its pixel type follows the screen's colour bits, and it
    // starts filled with the clear colour.
    if (IsMemImgValid(&g_SoftwareScreen)) return 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    const int pixelType = GetScreenMode()->colourBits == 16 ? MemImgPixel16 : MemImgPixel32;
    if (CreateScreenMemImg(&g_SoftwareScreen, width, height, pixelType) < 0) return -1;
    const uint32_t c = g_Graphics.clearColour;
    FillMemImgRect(&g_SoftwareScreen, nullptr,
                   PackPixelColor(g_SoftwareScreen.body->format, (c >> 16) & 0xFF, (c >> 8) & 0xFF,
                                  c & 0xFF, 0));
    // The draw-target layer points its software renderer at this image.
    return 0;
}

void ReleaseSoftwareScreen() { ReleaseMemImg(&g_SoftwareScreen); }

int PresentSoftwareScreen() {
    // Without a software screen nothing is shown, and the call still returns 0.
    if (!IsMemImgValid(&g_SoftwareScreen)) return 0;
    if (g_Graphics.waitVBlankOnPresent) WaitVBlank();
    const MemImgBody* body = g_SoftwareScreen.body;
    SoftwareScreenView view;
    view.pixels = body->pixels;
    view.pitch = body->pitch;
    view.width = body->width;
    view.height = body->height;
    view.bitsPerPixel = body->format->bitsPerPixel;
    view.redMask = body->format->redMask;
    view.greenMask = body->format->greenMask;
    view.blueMask = body->format->blueMask;
    // The 320 x 240 emulation shows the top-left quarter enlarged to the 640 x 480 screen.
    if (IsEmulating320x240()) {
        // Under the emulation, the top-left 320 x 240 of the image is enlarged to 640 x 480.
        return PresentSoftwareScreenToWindow(MainWindow(), &view, 320, 240, 640, 480);
    }
    return PresentSoftwareScreenToWindow(MainWindow(), &view, body->width, body->height,
                                         body->width, body->height);
}

}  // namespace

// ---------------------------------------------------------------- pixel layouts

int PixelFormatOfDeviceFormat(int format, PixelFormat* out) {
    // Describes each listed device format by its bits and masks. The float formats give no masks
    // and pass their layout through the last three arguments instead. Any other format returns -1,
    // which makes LockScreenImage fail for a back buffer of that format.
    switch (format) {
        case FmtX8R8G8B8:
            MakeFormatFromMasks(out, 32, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0, 0, 0, 0);
            return 0;
        case FmtA8R8G8B8:
            MakeFormatFromMasks(out, 32, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u, 0, 0, 0);
            return 0;
        case FmtA8B8G8R8:
            MakeFormatFromMasks(out, 32, 0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u, 0, 0, 0);
            return 0;
        case FmtX8B8G8R8:
            MakeFormatFromMasks(out, 32, 0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0, 0, 0, 0);
            return 0;
        case FmtR5G6B5:
            MakeFormatFromMasks(out, 16, 0xF800u, 0x07E0u, 0x001Fu, 0, 0, 0, 0);
            return 0;
        case FmtX1R5G5B5:
            MakeFormatFromMasks(out, 16, 0x7C00u, 0x03E0u, 0x001Fu, 0, 0, 0, 0);
            return 0;
        case FmtA1R5G5B5:
            MakeFormatFromMasks(out, 16, 0x7C00u, 0x03E0u, 0x001Fu, 0x8000u, 0, 0, 0);
            return 0;
        case FmtA4R4G4B4:
            MakeFormatFromMasks(out, 16, 0x0F00u, 0x00F0u, 0x000Fu, 0xF000u, 0, 0, 0);
            return 0;
        case FmtL8:
            MakeFormatFromMasks(out, 8, 0xFFu, 0, 0, 0, 0, 0, 0);
            return 0;
        case FmtA8L8:
            MakeFormatFromMasks(out, 16, 0x00FFu, 0, 0, 0xFF00u, 0, 0, 0);
            return 0;
        case FmtA16B16G16R16F:
            MakeFormatFromMasks(out, 64, 0, 0, 0, 0, 4, 16, 1);
            return 0;
        case FmtA32B32G32R32F:
            MakeFormatFromMasks(out, 128, 0, 0, 0, 0, 4, 32, 1);
            return 0;
        default:
            return -1;
    }
}

// ---------------------------------------------------------------- reading the screen back

int LockScreenImage(const Rect* rect, BaseImage* image, int target, int surfaceIndex,
                    int readOnly) {
    (void)surfaceIndex;
    // Only one lock can be held, and only for the back or front buffer.
    if (g_ScreenLock.locked || rect == nullptr || image == nullptr) return -1;
    // Graphics as draw targets belong to the texture layer, which reads them back itself.
    if (target != kTargetBackBuffer && target != kTargetFrontBuffer) return -1;
    RunStep(StepFlush);
    int width = 0, height = 0;
    GetDrawScreenSize(&width, &height);
    // The rectangle must lie inside the drawing screen and must not be empty. On a 640 x 480
    // screen, (600, 0, 700, 10) is refused, and so is (10, 10, 10, 20).
    if (rect->left < 0 || rect->top < 0 || rect->right > width || rect->bottom > height ||
        rect->left >= rect->right || rect->top >= rect->bottom) {
        return -1;
    }
    memset(image, 0, sizeof(*image));
    image->width = rect->right - rect->left;
    image->height = rect->bottom - rect->top;

    // The software path points the image straight into the software screen at the rectangle's
    // corner, without copying. Its lock holds no surface, so unlocking only clears the state.
    if (!IsDirect3DInUse()) {
        if (!IsMemImgValid(&g_SoftwareScreen)) return -1;
        const MemImgBody* body = g_SoftwareScreen.body;
        image->format = *body->format;
        image->pitch = body->pitch;
        image->pixels = g_SoftwareScreen.pixels +
                        static_cast<ptrdiff_t>(rect->top) * body->pitch +
                        static_cast<ptrdiff_t>(rect->left) * body->format->bytesPerPixel;
        g_ScreenLock.locked = 1;
        return 0;
    }

    DevSurface* source =
        g_Graphics.subBackBuffer != nullptr ? g_Graphics.subBackBuffer : g_Graphics.backBuffer;
    DevSurfaceDesc desc;
    if (DevFailed(SurfaceGetDesc(source, &desc)) || PixelFormatOfDeviceFormat(desc.format, &image->format) < 0) {
        return -1;
    }
    const DevRect area = {rect->left, rect->top, rect->right, rect->bottom};
    DevLockedRect locked;
    // A direct lock is tried only when the benchmark chose it. If that lock fails, the copying
    // path is used instead.
    if (g_Graphics.directLock &&
        !DevFailed(SurfaceLockRect(source, &locked, &area, readOnly ? LockReadOnly : 0))) {
        g_ScreenLock = ScreenLock{1, source, 0};
    } else {
        // The copying path stretches the rectangle into a render target of the rectangle's size,
        // fetches it into a system-memory surface and locks that surface. The lock owns that
        // surface until UnlockScreenImage releases it.
        DevSurface* copy = nullptr;
        if (DevFailed(DevCreateRenderTarget(image->width, image->height, desc.format,
                                            kMultiSampleNone, 0, 0, &copy))) {
            LogWrite("バックバッファロック用描画可能サーフェスの作成に失敗しました\n");
            return -1;
        }
        DevSurface* memory = nullptr;
        if (DevFailed(DevCreateOffscreenPlainSurface(image->width, image->height, desc.format,
                                                     PoolSystemMem, &memory))) {
            ReleaseAndClear(copy);
            LogWrite("バックバッファロック用システムメモリサーフェスの作成に失敗しました\n");
            return -1;
        }
        const bool copied =
            !DevFailed(DevStretchRect(source, &area, copy, nullptr, FilterNone)) &&
            !DevFailed(DevGetRenderTargetData(copy, memory)) &&
            !DevFailed(SurfaceLockRect(memory, &locked, nullptr, readOnly ? LockReadOnly : 0));
        ReleaseAndClear(copy);
        if (!copied) {
            ReleaseAndClear(memory);
            return -1;
        }
        g_ScreenLock = ScreenLock{1, memory, 1};
    }
    // The pitch comes from the lock. Rows can be wider than the rectangle, so callers must step by
    // the pitch.
    image->pitch = locked.pitch;
    image->pixels = static_cast<unsigned char*>(locked.bits);
    return 0;
}

int UnlockScreenImage() {
    // Returns -1 when nothing is locked. Otherwise it unlocks whichever surface the lock holds,
    // releases the surface only if the copying path made it, and clears the state.
    if (!g_ScreenLock.locked) return -1;
    if (g_ScreenLock.surface != nullptr) {
        SurfaceUnlockRect(g_ScreenLock.surface);
        if (g_ScreenLock.ownsSurface) DeviceObjectRelease(g_ScreenLock.surface);
    }
    g_ScreenLock = ScreenLock{0, nullptr, 0};
    return 0;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int SetScreenMode(int width, int height, int colourBits, int refreshRate) {
    // Only positive sizes and 8, 16 or 32 bits are accepted. Before the library starts, the mode
    // is only stored.
    if (width <= 0 || height <= 0) return -1;
    if (colourBits != 8 && colourBits != 16 && colourBits != 32) return -1;
    if (!IsLibraryInitialised()) {
        StoreScreenMode(width, height, colourBits, refreshRate);
        return 0;
    }
    int beforeWidth = 0, beforeHeight = 0;
    GetDrawScreenSize(&beforeWidth, &beforeHeight);
    const ScreenMode before = *GetScreenMode();

    ChangeScreenMode(width, height, colourBits, 0, refreshRate);

    int nowWidth = 0, nowHeight = 0;
    GetDrawScreenSize(&nowWidth, &nowHeight);
    const ScreenMode& now = *GetScreenMode();
    const bool windowed = IsWindowedMode() != 0;
    // In full screen, success is judged by the drawing size alone. A windowed screen must also
    // keep the requested colour bits and refresh rate.
    if (nowWidth == width && nowHeight == height &&
        (!windowed || (now.colourBits == colourBits && now.refreshRate == refreshRate))) {
        return 0;
    }
    const bool changed = nowWidth != beforeWidth || nowHeight != beforeHeight ||
                         now.colourBits != before.colourBits ||
                         now.refreshRate != before.refreshRate;
    const bool isDefault = nowWidth == 640 && nowHeight == 480 &&
                           (!windowed || (now.colourBits == 16 && now.refreshRate == 0));
    // -2 means the change landed on the 640 x 480 default instead, which is a fallback. Any other
    // result that differs from the request returns -1.
    return changed && isDefault ? -2 : -1;
}

extern "C" int PresentFrame(void) {
    // Returns 0 once the library is running, whatever the present itself returned.
    if (!IsLibraryInitialised() || IsLibraryEnding()) return -1;
    SetPresenting(1);
    // A software present asked not to wait turns the vertical-blank wait off for this one present,
    // then puts the wait setting back.
    if (!IsDirect3DInUse() && g_Graphics.skipVBlankOnce) {
        // A repaint shows the picture at once.
        const int wait = g_Graphics.waitVBlankOnPresent;
        g_Graphics.waitVBlankOnPresent = 0;
        PresentBackBuffer();
        g_Graphics.waitVBlankOnPresent = wait;
    } else {
        PresentBackBuffer();
    }
    SetPresenting(0);
    return 0;
}

extern "C" int ChangeWindowMode(int windowed) {
    windowed = windowed ? 1 : 0;
    LogWrite("ChangeWindowMode実行 \n");
    // A request for the mode already in use does nothing and returns 0.
    if (windowed == IsWindowedMode()) return 0;

    if (!windowed && MainWindow() != nullptr) {
        const ScreenMode* mode = GetScreenMode();
        const int requestedWidth = mode->width != 0 ? mode->width : 640;
        const int requestedHeight = mode->height != 0 ? mode->height : 480;
        const int bits = mode->colourBits != 0 ? mode->colourBits : 16;
        const bool emulate = requestedWidth == 320 && requestedHeight == 240 &&
                             Is320x240EmulationAllowed();
        // Full screen needs a listed mode for the stored size and bits, unless the size is 320 x
        // 240 under an allowed emulation.
        if (!emulate && !IsDisplayModeListed(requestedWidth, requestedHeight, bits)) return -1;
        if (emulate) SetEmulate320x240(1);
    }

    SetWindowModeFlag(windowed);
    // Without a window, or before the library starts, only the flag is stored.
    if (MainWindow() == nullptr || !IsLibraryInitialised()) return 0;
    SetWindowChangingMode(1);
    ApplyWindowStyle();
    // Forces a rebuild at the current mode, since the windowed flag alone has changed.
    const int result = ChangeScreenMode(-1, -1, -1, 1, -1);
    SetWindowChangingMode(0);
    return result;
}

extern "C" int CountDisplayModes(void) {
    BuildDisplayModeList();
    return g_Modes.count;
}

extern "C" KvDisplayMode ReadDisplayModeEntry(int index) {
    BuildDisplayModeList();
    // An index out of range gives an entry whose every field is -1.
    if (index < 0 || index >= g_Modes.count) return KvDisplayMode{-1, -1, -1, -1};
    return g_Modes.entries[index];
}

// Needs an exact match of width, height and colour bits. Because the list holds only modes of more
// than 15 bits, an 8-bit mode is never listed.
extern "C" int IsDisplayModeListed(int width, int height, int colourBits) {
    BuildDisplayModeList();
    for (int i = 0; i < g_Modes.count; ++i) {
        const KvDisplayMode& m = g_Modes.entries[i];
        if (m.width == width && m.height == height && m.colourBits == colourBits) return 1;
    }
    return 0;
}
