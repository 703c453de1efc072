// KvGraphicsBase.cpp — the graphics device and frame presentation.
//
// Device-facing and Windows-bound: every Direct3D 9 and DirectDraw 7 call goes through the thin
// layer of Windows/KvDirect3D9.  The device is always rebuilt whole after a loss, never reset.
// When no usable device can be made the screen is a software image copied to the window with
// GDI.  Main thread only; no locks (the device is made without D3DCREATE_MULTITHREADED).

#include "Windows/KvSystemBinding.h"

#include "Windows/KvDirect3D9.h"

#include "KvGraphicsBase.h"

#include <string.h>

#include "KvBaseImage.h"
#include "KvHandle.h"
#include "KvLibrary.h"
#include "KvLog.h"
#include "KvMath.h"
#include "KvMemImg.h"
#include "KvPlatform.h"
#include "KvString.h"
#include "Windows/KvWindow.h"

namespace Kelvra {

namespace {

constexpr UINT kSdkVersion = 32;
constexpr int kNanosecondsUnknown = -1;

struct GraphicsState {
    int systemUp;
    int direct3DInUse;
    int exDisabled;  // an Ex device failed once: the plain device from then on
    int hardwareVertexProcessing;
    int shadersInUse;
    int desktopChanged;
    int dwmDisabled;
    int emulate320x240;
    int emulationForbidden;
    int drawWidth, drawHeight;  // the effective drawing size
    DeviceCaps caps;
    DeviceFormats formats;
    IDirect3DSwapChain9* swapChain;
    IDirect3DSurface9* backBuffer;
    IDirect3DSurface9* subBackBuffer;
    IDirect3DSurface9* depthSurface;
    int depthWidth, depthHeight;
    int64_t vblankPeriod;  // microseconds; -1 while unknown
    int64_t lastVBlank;
    int directLock;  // the back-buffer benchmark found locking faster
    int presenting;
    int changingScreenMode;
    int waitVBlankOnPresent;
    int skipVBlankOnce;
    uint32_t clearColour;  // 0x00RRGGBB
};
GraphicsState g_Graphics = [] {
    GraphicsState s{};
    s.vblankPeriod = -1;
    s.waitVBlankOnPresent = 1;
    return s;
}();

ScreenMode g_ScreenMode = {0, 0, 0, 0};

struct DisplayModeList {
    int built;
    int count;
    KvDisplayMode* entries;  // from the process heap
};
DisplayModeList g_Modes;

// ---------------------------------------------------------------- format names

struct FormatName {
    D3DFORMAT format;
    const char* name;
};
const FormatName kFormatNames[] = {
    {D3DFMT_X8R8G8B8, "D3DFMT_X8R8G8B8"},
    {D3DFMT_R5G6B5, "D3DFMT_R5G6B5"},
    {D3DFMT_X1R5G5B5, "D3DFMT_X1R5G5B5"},
    {D3DFMT_A8R8G8B8, "D3DFMT_A8R8G8B8"},
    {D3DFMT_A4R4G4B4, "D3DFMT_A4R4G4B4"},
    {D3DFMT_A1R5G5B5, "D3DFMT_A1R5G5B5"},
    {D3DFMT_D16, "D3DFMT_D16"},
    {D3DFMT_D24X8, "D3DFMT_D24X8"},
    {D3DFMT_D32, "D3DFMT_D32"},
    {D3DFMT_A16B16G16R16, "D3DFMT_A16B16G16R16"},
    {D3DFMT_A16B16G16R16F, "D3DFMT_A16B16G16R16F"},
    {D3DFMT_A32B32G32R32F, "D3DFMT_A32B32G32R32F"},
    {D3DFMT_L8, "D3DFMT_L8"},
    {D3DFMT_A8L8, "D3DFMT_A8L8"},
    {D3DFMT_L16, "D3DFMT_L16"},
    {D3DFMT_G16R16, "D3DFMT_G16R16"},
    {D3DFMT_R16F, "D3DFMT_R16F"},
    {D3DFMT_G16R16F, "D3DFMT_G16R16F"},
    {D3DFMT_R32F, "D3DFMT_R32F"},
    {D3DFMT_G32R32F, "D3DFMT_G32R32F"},
    {D3DFMT_V8U8, "D3DFMT_V8U8"},
    {D3DFMT_A8B8G8R8, "D3DFMT_A8B8G8R8"},
    {D3DFMT_DXT1, "D3DFMT_DXT1"},
    {D3DFMT_DXT2, "D3DFMT_DXT2"},
    {D3DFMT_DXT3, "D3DFMT_DXT3"},
    {D3DFMT_DXT4, "D3DFMT_DXT4"},
    {D3DFMT_DXT5, "D3DFMT_DXT5"},
};

const char* NameOfFormat(int format) {
    for (const FormatName& f : kFormatNames) {
        if (f.format == static_cast<D3DFORMAT>(format)) return f.name;
    }
    return nullptr;
}

// How a drawable purpose's line names its format.
enum NameStyle {
    NamePlain = 0,
    NameR5G5B5 = 1,     // X1R5G5B5 is written "D3DFMT_R5G5B5"
    NameTwoChannel = 2  // A8L8 as "D3DFMT_V8U8", A8R8G8B8 as "D3DFMT_A8B8G8R8"
};

const char* DrawableName(int format, int style) {
    if (style == NameR5G5B5 && format == D3DFMT_X1R5G5B5) return "D3DFMT_R5G5B5";
    if (style == NameTwoChannel && format == D3DFMT_A8L8) return "D3DFMT_V8U8";
    if (style == NameTwoChannel && format == D3DFMT_A8R8G8B8) return "D3DFMT_A8B8G8R8";
    const char* name = NameOfFormat(format);
    return name != nullptr ? name : "D3DFMT_UNKNOWN";
}

// ---------------------------------------------------------------- small helpers

int NextPowerOfTwo(int value) {
    int p = 1;
    while (p < value && p < (1 << 30)) p <<= 1;
    return p;
}

int64_t Microseconds() { return ElapsedMicroseconds(); }

int64_t Nanoseconds() {
    const uint64_t frequency = PlatformPerformanceFrequency();
    if (frequency == 0) return Microseconds() * 1000;
    const UInt128 scaled = Mul64To128(PlatformPerformanceCounter(), 1000000000u);
    return static_cast<int64_t>(Div128By64(scaled, frequency));
}

HWND Window() { return static_cast<HWND>(MainWindow()); }

D3DFORMAT AdapterFormat() {
    D3DDISPLAYMODE mode;
    if (FAILED(D3DGetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode))) return D3DFMT_X8R8G8B8;
    return mode.Format;
}

// The first candidate the adapter accepts as a texture with this usage, or 0.
int FirstTextureFormat(D3DFORMAT adapter, DWORD usage, const D3DFORMAT* candidates, int count) {
    for (int i = 0; i < count; ++i) {
        if (D3DCheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, adapter, usage,
                                 D3DRTYPE_TEXTURE, candidates[i]) == D3D_OK) {
            return candidates[i];
        }
    }
    return 0;
}

int FirstDepthFormat(D3DFORMAT adapter, D3DFORMAT target, const D3DFORMAT* candidates,
                     int count) {
    for (int i = 0; i < count; ++i) {
        if (D3DCheckDepthStencilMatch(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, adapter, target,
                                      candidates[i]) == D3D_OK) {
            return candidates[i];
        }
    }
    return 0;
}

void LogFormatLine(const char* format, int value) {
    const char* name = NameOfFormat(value);
    LogWriteFormat(format, name != nullptr ? name : "D3DFMT_UNKNOWN");
}

// ---------------------------------------------------------------- display modes

void BuildDisplayModeList() {
    if (g_Modes.built) return;
    g_Modes.built = 1;
    g_Modes.count = 0;
    g_Modes.entries = nullptr;
    int qualifying = 0;
    for (DWORD i = 0;; ++i) {
        DEVMODEA mode;
        memset(&mode, 0, sizeof(mode));
        mode.dmSize = sizeof(mode);
        if (!EnumDisplaySettingsA(nullptr, i, &mode)) break;
        if (mode.dmBitsPerPel > 15) ++qualifying;
    }
    if (qualifying == 0) return;
    auto* entries = static_cast<KvDisplayMode*>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(KvDisplayMode) * static_cast<size_t>(qualifying)));
    if (entries == nullptr) return;
    int filled = 0;
    for (DWORD i = 0; filled < qualifying; ++i) {
        DEVMODEA mode;
        memset(&mode, 0, sizeof(mode));
        mode.dmSize = sizeof(mode);
        if (!EnumDisplaySettingsA(nullptr, i, &mode)) break;
        if (mode.dmBitsPerPel <= 15) continue;
        entries[filled].width = static_cast<int>(mode.dmPelsWidth);
        entries[filled].height = static_cast<int>(mode.dmPelsHeight);
        entries[filled].colourBits = static_cast<int>(mode.dmBitsPerPel);
        entries[filled].refreshRate = static_cast<int>(mode.dmDisplayFrequency);
        ++filled;
    }
    g_Modes.entries = entries;
    g_Modes.count = filled;
}

// ---------------------------------------------------------------- vertical blank

void MeasureVBlankPeriod() {
    g_Graphics.vblankPeriod = -1;
    if (DirectDraw7Object() == nullptr) return;
    DDrawWaitForVerticalBlank(DDWAITVB_BLOCKBEGIN);
    int64_t last = Microseconds();
    int64_t previous = 0;
    int64_t sum = 0;
    int run = 0;
    for (int i = 0; i < 60; ++i) {
        DDrawWaitForVerticalBlank(DDWAITVB_BLOCKBEGIN);
        const int64_t now = Microseconds();
        const int64_t interval = now - last;
        last = now;
        const int64_t change = interval > previous ? interval - previous : previous - interval;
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
        Sleep(5);
    }
    g_Graphics.lastVBlank = Microseconds();
    WaitVBlank();
}

// ---------------------------------------------------------------- the device

HRESULT ClearScreen(DWORD flags) {
    const DWORD colour = g_Graphics.clearColour & 0x00FFFFFFu;
    return DevClear(0, nullptr, flags, colour, 1.0f, 0);
}

int ChangeDisplayMode(int width, int height, int colourBits, int refreshRate);

int CreateDevice3D() {
    ScreenMode& mode = g_ScreenMode;
    HWND window = Window();
    D3DPRESENT_PARAMETERS pp;
    memset(&pp, 0, sizeof(pp));
    D3DDISPLAYMODEEX fullScreenMode;
    memset(&fullScreenMode, 0, sizeof(fullScreenMode));
    D3DDISPLAYMODEEX* fullScreenModePointer = nullptr;

    const bool windowed = IsWindowedMode() != 0;
    const bool emulatedOnDesktop = !windowed && g_Graphics.emulate320x240 &&
                                   CurrentSystemInfo()->osCode > OsWindowsXP;
    if (windowed) {
        D3DDISPLAYMODE desktop;
        if (FAILED(D3DGetAdapterDisplayMode(D3DADAPTER_DEFAULT, &desktop))) return -1;
        pp.BackBufferFormat = desktop.Format;
        switch (desktop.Format) {
            case D3DFMT_X8R8G8B8: mode.colourBits = 32; break;
            case D3DFMT_R5G6B5:
            case D3DFMT_X1R5G5B5:
            case D3DFMT_A1R5G5B5: mode.colourBits = 16; break;
            default: break;
        }
        pp.Windowed = TRUE;
        if (g_Graphics.dwmDisabled && g_System.DwmEnableComposition != nullptr) {
            g_System.DwmEnableComposition(1);
            g_Graphics.dwmDisabled = 0;
        }
    } else {
        if (mode.colourBits == 16) {
            pp.BackBufferFormat = D3DGetAdapterModeCount(D3DADAPTER_DEFAULT, D3DFMT_R5G6B5) > 0
                                      ? D3DFMT_R5G6B5
                                      : D3DFMT_X1R5G5B5;
        } else if (mode.colourBits == 32) {
            pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        } else {
            LogWrite("非対応のバックバッファービット深度が指定されました\n");
            return -1;
        }
        if (emulatedOnDesktop) {
            pp.Windowed = TRUE;
        } else {
            pp.Windowed = FALSE;
            pp.FullScreen_RefreshRateInHz = static_cast<UINT>(mode.refreshRate);
            fullScreenMode.Size = sizeof(fullScreenMode);
            fullScreenMode.Width = static_cast<UINT>(mode.width);
            fullScreenMode.Height = static_cast<UINT>(mode.height);
            fullScreenMode.RefreshRate = static_cast<UINT>(mode.refreshRate);
            fullScreenMode.Format = pp.BackBufferFormat;
            fullScreenMode.ScanLineOrdering = D3DSCANLINEORDERING_PROGRESSIVE;
            fullScreenModePointer = &fullScreenMode;
            if (g_System.DwmEnableComposition != nullptr) {
                g_System.DwmEnableComposition(0);
                g_Graphics.dwmDisabled = 1;
                LogWrite("Desktop Window Manager を無効にしました\n");
            }
        }
    }
    pp.BackBufferWidth = static_cast<UINT>(mode.width);
    pp.BackBufferHeight = static_cast<UINT>(mode.height);
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_COPY;
    pp.MultiSampleType = D3DMULTISAMPLE_NONE;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp.EnableAutoDepthStencil = FALSE;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    pp.hDeviceWindow = window;

    D3DCAPS9 halCaps;
    memset(&halCaps, 0, sizeof(halCaps));
    D3DGetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &halCaps);
    const bool shaders20 = D3DSHADER_VERSION_MAJOR(halCaps.VertexShaderVersion) >= 2 &&
                           D3DSHADER_VERSION_MAJOR(halCaps.PixelShaderVersion) >= 2;
    const DWORD behaviour =
        shaders20 ? D3DCREATE_MIXED_VERTEXPROCESSING : D3DCREATE_SOFTWARE_VERTEXPROCESSING;

    if (Direct3DObjectEx() != nullptr && !g_Graphics.exDisabled) {
        LogWrite("IDirect3DDevice9Ex オブジェクトを取得します.... ");
        if (SUCCEEDED(D3DCreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, behaviour, &pp,
                                        fullScreenModePointer))) {
            g_Graphics.hardwareVertexProcessing = behaviour == D3DCREATE_MIXED_VERTEXPROCESSING;
            LogWrite("ハードウエア頂点演算を使用します\n");
        } else if (SUCCEEDED(D3DCreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                                               fullScreenModePointer))) {
            g_Graphics.hardwareVertexProcessing = 0;
            LogWrite("ソフトウエア頂点演算を使用します\n");
        } else {
            g_Graphics.exDisabled = 1;
            LogWrite("Direct3DDevice9Ex の作成に失敗しました\n");
            return -2;
        }
        DevSetMaximumFrameLatency(1);
    } else {
        LogWrite("IDirect3DDevice9 オブジェクトを取得します.... ");
        if (SUCCEEDED(D3DCreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, behaviour, &pp))) {
            g_Graphics.hardwareVertexProcessing = behaviour == D3DCREATE_MIXED_VERTEXPROCESSING;
            LogWrite("ハードウエア頂点演算を使用します\n");
        } else if (SUCCEEDED(D3DCreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                             D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp))) {
            g_Graphics.hardwareVertexProcessing = 0;
            LogWrite("ソフトウエア頂点演算を使用します\n");
        } else {
            LogWrite("Direct3DDevice9 の作成に失敗しました\n");
            return -1;
        }
    }

    DevSetRenderState(D3DRS_ZENABLE, TRUE);
    // Every buffer of the chain shows the clear colour before the first frame.
    for (int i = 0; i < 4; ++i) {
        ClearScreen(D3DCLEAR_TARGET);
        if (i < 3) DevPresent(nullptr, nullptr, nullptr, nullptr);
    }
    DevGetSwapChain(0, &g_Graphics.swapChain);
    return 0;
}

void ReadDeviceCaps() {
    D3DCAPS9 caps;
    memset(&caps, 0, sizeof(caps));
    DevGetDeviceCaps(&caps);
    DeviceCaps& c = g_Graphics.caps;
    c.renderTargetCount = static_cast<int>(caps.NumSimultaneousRTs > 16 ? 16 : caps.NumSimultaneousRTs);
    c.textureStageTemp = (caps.PrimitiveMiscCaps & 0x400) != 0;
    c.subtractBlend = (caps.PrimitiveMiscCaps & 0x800) != 0;
    c.vertexShader20 = D3DSHADER_VERSION_MAJOR(caps.VertexShaderVersion) >= 2;
    c.pixelShader20 = D3DSHADER_VERSION_MAJOR(caps.PixelShaderVersion) >= 2;
    c.vertexShader30 = D3DSHADER_VERSION_MAJOR(caps.VertexShaderVersion) >= 3;
    c.pixelShader30 = D3DSHADER_VERSION_MAJOR(caps.PixelShaderVersion) >= 3;
    c.nonPow2Conditional = (caps.TextureCaps & 0x100) != 0;
    c.pow2Only = (caps.TextureCaps & 0x2) != 0;
    c.maxTextureWidth = caps.MaxTextureWidth != 0 ? static_cast<int>(caps.MaxTextureWidth) : 256;
    c.maxTextureHeight = caps.MaxTextureHeight != 0 ? static_cast<int>(caps.MaxTextureHeight) : 256;
    c.maxTextureSize = c.maxTextureWidth < c.maxTextureHeight ? c.maxTextureWidth : c.maxTextureHeight;
    c.maxPrimitiveCount = static_cast<int>(caps.MaxPrimitiveCount);
    c.maxVertexIndex = static_cast<int>(caps.MaxVertexIndex);
}

// Probes every purpose's format.  -1 when a purpose the library cannot do without has none.
int ProbeDeviceFormats(D3DFORMAT backBufferFormat) {
    DeviceFormats& f = g_Graphics.formats;
    memset(&f, 0, sizeof(f));
    const D3DFORMAT adapter = AdapterFormat();

    f.screen = backBufferFormat;
    const char* screenName = NameOfFormat(backBufferFormat);
    if (screenName != nullptr) {
        LogWriteFormat("画面のフォーマットは %s です", screenName);
    } else {
        LogWriteFormat("バックバッファが対応していないフォーマット %d です",
                       static_cast<int>(backBufferFormat));
    }

    f.depth16 = D3DFMT_D16;
    LogFormatLine("16bit Zバッファフォーマットは %s です", f.depth16);
    {
        const D3DFORMAT c[] = {D3DFMT_D24X8, D3DFMT_D32};
        f.depth24 = FirstDepthFormat(adapter, backBufferFormat, c, 2);
        if (f.depth24 == 0) f.depth24 = D3DFMT_D16;
        LogFormatLine("24bit Zバッファフォーマットは %s です", f.depth24);
    }
    {
        const D3DFORMAT c[] = {D3DFMT_D32, D3DFMT_D24X8, D3DFMT_D16};
        f.depth32 = FirstDepthFormat(adapter, backBufferFormat, c, 3);
        LogFormatLine("32bit Zバッファフォーマットは %s です", f.depth32);
    }

    struct Required {
        int* field;
        D3DFORMAT candidates[3];
        int count;
        const char* missing;
        const char* line;
    };
    const Required colours[] = {
        {&f.colour16, {D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}, 2,
         "使用できる 16bit カラーフォーマットが見つかりませんでした\n",
         "16bit カラーフォーマットは %s です"},
        {&f.colour32, {D3DFMT_X8R8G8B8}, 1, nullptr, "32bit カラーフォーマットは %s です"},
        {&f.alpha16, {D3DFMT_A4R4G4B4, D3DFMT_A8R8G8B8}, 2,
         "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n",
         "アルファ付き 16bit カラーフォーマットは %s です"},
        {&f.alpha32, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}, 2,
         "使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n",
         "アルファ付き 32bit カラーフォーマットは %s です"},
        {&f.alphaTest16, {D3DFMT_A1R5G5B5, D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}, 3,
         "使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n",
         "アルファテスト用 16bit カラーフォーマットは %s です"},
        {&f.alphaTest32, {D3DFMT_A8R8G8B8, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4}, 3,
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
    const D3DFORMAT dxt[5] = {D3DFMT_DXT1, D3DFMT_DXT2, D3DFMT_DXT3, D3DFMT_DXT4, D3DFMT_DXT5};
    for (int i = 0; i < 5; ++i) {
        const int found = FirstTextureFormat(adapter, 0, &dxt[i], 1);
        f.dxt[i] = found != 0 ? found : (i == 0 ? f.alphaTest16 : f.alpha32);
        LogWriteFormat("%sテクスチャフォーマットは%s", kDxtNames[i],
                       found != 0 ? kDxtFound[i] : "使えません");
    }

    struct Drawable {
        int* field;
        const char* words;
        D3DFORMAT candidates[4];
        int count;
        int style;
    };
    const D3DFORMAT matching16 =
        backBufferFormat == D3DFMT_R5G6B5 ? D3DFMT_R5G6B5 : D3DFMT_X1R5G5B5;
    const D3DFORMAT other16 = matching16 == D3DFMT_R5G6B5 ? D3DFMT_X1R5G5B5 : D3DFMT_R5G6B5;
    const Drawable drawables[] = {
        {&f.draw16, " 16bit ", {matching16, other16, D3DFMT_X8R8G8B8}, 3, NameR5G5B5},
        {&f.draw32, " 32bit ", {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}, 3, NameR5G5B5},
        {&f.drawAlpha32, "アルファ付き 32bit ", {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}, 2, NamePlain},
        {&f.drawAbgrInt16, "ABGR整数16ビット型", {D3DFMT_A16B16G16R16}, 1, NamePlain},
        {&f.drawAbgrFloat16, "ABGR浮動小数点16ビット型", {D3DFMT_A16B16G16R16F}, 1, NamePlain},
        {&f.drawAbgrFloat32, "ABGR浮動小数点32ビット型",
         {D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}, 2, NamePlain},
        {&f.drawOneInt8, "１チャンネル整数8ビット型", {D3DFMT_L8, D3DFMT_A8L8, D3DFMT_A8R8G8B8}, 3,
         NamePlain},
        {&f.drawOneInt16, "１チャンネル整数16ビット型",
         {D3DFMT_L16, D3DFMT_G16R16, D3DFMT_A16B16G16R16}, 3, NamePlain},
        {&f.drawOneFloat16, "１チャンネル浮動小数点16ビット型",
         {D3DFMT_R16F, D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F}, 4, NamePlain},
        {&f.drawOneFloat32, "１チャンネル浮動小数点32ビット型",
         {D3DFMT_R32F, D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}, 4, NamePlain},
        {&f.drawTwoInt8, "２チャンネル整数8ビット型", {D3DFMT_A8L8, D3DFMT_A8R8G8B8}, 2,
         NameTwoChannel},
        {&f.drawTwoInt16, "２チャンネル整数16ビット型", {D3DFMT_G16R16, D3DFMT_A16B16G16R16}, 2,
         NamePlain},
        {&f.drawTwoFloat16, "２チャンネル浮動小数点16ビット型",
         {D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F}, 3, NamePlain},
        {&f.drawTwoFloat32, "２チャンネル浮動小数点32ビット型",
         {D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}, 3, NamePlain},
    };
    for (const Drawable& d : drawables) {
        *d.field = FirstTextureFormat(adapter, D3DUSAGE_RENDERTARGET, d.candidates, d.count);
        char line[256];
        if (*d.field == 0) {
            StrFormat(line, sizeof(line), "使用できる描画用%sカラーフォーマットがありませんでした\n",
                      d.words);
            LogWrite(line);
        } else {
            StrFormat(line, sizeof(line), "描画用%sカラーフォーマットは %%s です", d.words);
            LogWriteFormat(line, DrawableName(*d.field, d.style));
        }
    }

    if (g_ScreenMode.colourBits == 32) {
        f.screenDepthColour = f.draw32;
        f.screenDepthAlphaTest = f.alphaTest32;
    } else {
        f.screenDepthColour = f.draw16;
        f.screenDepthAlphaTest = f.alphaTest16;
    }
    return 0;
}

void LogCapabilityLines() {
    const DeviceCaps& c = g_Graphics.caps;
    D3DCAPS9 caps;
    memset(&caps, 0, sizeof(caps));
    DevGetDeviceCaps(&caps);
    D3DCAPS9 halCaps;
    memset(&halCaps, 0, sizeof(halCaps));
    D3DGetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &halCaps);
    LogWriteFormat("一度に描画できるプリミティブの最大数:%d", c.maxPrimitiveCount);
    LogWriteFormat("対応している最大頂点インデックス:%d", c.maxVertexIndex);
    LogWriteFormat("同時にレンダリングできるバッファの数:%d", c.renderTargetCount);
    LogWriteFormat("最大テクスチャサイズ　幅:%d 高さ:%d", c.maxTextureWidth, c.maxTextureHeight);
    LogWriteFormat("テクスチャステージテンポラリレジスタ：%s", c.textureStageTemp ? "使用可" : "使用不可");
    LogWriteFormat("減算合成のハードウェア対応：%s", c.subtractBlend ? "ネイティブ" : "エミュレート");
    LogWriteFormat("ハードウェア頂点シェーダーバージョンコード：%x",
                   static_cast<unsigned>(halCaps.VertexShaderVersion));
    if (g_Graphics.hardwareVertexProcessing) {
        LogWrite("エミュレーション頂点シェーダーバージョンコード：エミュレーション無し\n");
    } else {
        LogWriteFormat("エミュレーション頂点シェーダーバージョンコード：%x",
                       static_cast<unsigned>(caps.VertexShaderVersion));
    }
    LogWriteFormat("ピクセルシェーダーバージョンコード：%x",
                   static_cast<unsigned>(caps.PixelShaderVersion));
}

// Copies an h x h block between two locked rectangles of the same format.
void CopyLockedRows(const D3DLOCKED_RECT& from, const D3DLOCKED_RECT& to, int rowBytes, int rows) {
    for (int y = 0; y < rows; ++y) {
        memcpy(static_cast<char*>(to.pBits) + static_cast<ptrdiff_t>(y) * to.Pitch,
               static_cast<const char*>(from.pBits) + static_cast<ptrdiff_t>(y) * from.Pitch,
               static_cast<size_t>(rowBytes));
    }
}

int BytesPerPixelOf(D3DFORMAT format) {
    switch (format) {
        case D3DFMT_R5G6B5:
        case D3DFMT_X1R5G5B5:
        case D3DFMT_A1R5G5B5:
        case D3DFMT_A4R4G4B4: return 2;
        default: return 4;
    }
}

// Decides how the screen is read back: by locking the back buffer, or through a temporary
// render target, whichever copies an h x h block faster.
void BenchmarkBackBufferLock() {
    g_Graphics.directLock = 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    int h = 256;
    while (h > 1 && (h > width || h > height)) h >>= 1;
    D3DSURFACE_DESC desc;
    if (FAILED(SurfaceGetDesc(g_Graphics.backBuffer, &desc))) {
        LogWrite("バックバッファロックはロックできません\n");
        return;
    }
    const int rowBytes = h * BytesPerPixelOf(desc.Format);
    const RECT block = {0, 0, h, h};
    int64_t lockTime = kNanosecondsUnknown;
    int64_t targetTime = kNanosecondsUnknown;
    for (int round = 0; round < 3; ++round) {
        lockTime = kNanosecondsUnknown;
        targetTime = kNanosecondsUnknown;
        IDirect3DSurface9* memory = nullptr;
        if (FAILED(DevCreateOffscreenPlainSurface(h, h, desc.Format, D3DPOOL_SYSTEMMEM, &memory))) {
            continue;
        }
        // (a) lock the back buffer and copy the block.
        {
            const int64_t start = Nanoseconds();
            D3DLOCKED_RECT from, to;
            if (SUCCEEDED(SurfaceLockRect(g_Graphics.backBuffer, &from, &block, D3DLOCK_READONLY))) {
                if (SUCCEEDED(SurfaceLockRect(memory, &to, nullptr, 0))) {
                    CopyLockedRows(from, to, rowBytes, h);
                    SurfaceUnlockRect(memory);
                    lockTime = Nanoseconds() - start;
                }
                SurfaceUnlockRect(g_Graphics.backBuffer);
            }
        }
        // (b) through a temporary render target.
        {
            const int64_t start = Nanoseconds();
            IDirect3DSurface9* target = nullptr;
            if (SUCCEEDED(DevCreateRenderTarget(h, h, desc.Format, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                &target))) {
                D3DLOCKED_RECT to;
                if (SUCCEEDED(DevStretchRect(g_Graphics.backBuffer, &block, target, nullptr,
                                             D3DTEXF_NONE)) &&
                    SUCCEEDED(DevGetRenderTargetData(target, memory)) &&
                    SUCCEEDED(SurfaceLockRect(memory, &to, nullptr, D3DLOCK_READONLY))) {
                    SurfaceUnlockRect(memory);
                    targetTime = Nanoseconds() - start;
                }
                ReleaseAndClear(target);
            }
        }
        ReleaseAndClear(memory);
    }
    if (lockTime == kNanosecondsUnknown || targetTime == kNanosecondsUnknown) {
        LogWrite("バックバッファロックはロックできません\n");
        return;
    }
    LogWriteFormat("バックバッファロック転送の時間:%dnsec  一時的な描画可能バッファを使用した転送の時間:%dnsec",
                   static_cast<int>(lockTime), static_cast<int>(targetTime));
    g_Graphics.directLock = lockTime < targetTime;
    LogWrite(g_Graphics.directLock ? "バックバッファロックを使用します\n"
                                   : "バックバッファロックを使用しません\n");
}

// -2: the Ex device could not be made (Ex is off from now on); -1: failure.
int SetupDevice3D() {
    int r = CreateDevice3D();
    // A mode the adapter refuses is retried at 32 bits, then at 800 x 600, then 1024 x 768.
    const int fallbackWidth[3] = {-1, 800, 1024};
    const int fallbackHeight[3] = {-1, 600, 768};
    for (int i = 0; r == -1 && i < 3; ++i) {
        g_ScreenMode.colourBits = 32;
        if (fallbackWidth[i] > 0) {
            StoreScreenMode(fallbackWidth[i], fallbackHeight[i], 32, g_ScreenMode.refreshRate);
        }
        r = CreateDevice3D();
    }
    if (r < 0) return r;

    MeasureVBlankPeriod();
    if (FAILED(DevGetBackBuffer(0, 0, &g_Graphics.backBuffer))) return -1;
    LogWrite("成功\n");
    ReadDeviceCaps();
    D3DADAPTER_IDENTIFIER9 id;
    memset(&id, 0, sizeof(id));
    D3DGetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &id);
    LogWriteFormat("Driver:%s  Description:%s", id.Driver, id.Description);
    D3DSURFACE_DESC desc;
    if (FAILED(SurfaceGetDesc(g_Graphics.backBuffer, &desc))) return -1;
    if (ProbeDeviceFormats(desc.Format) < 0) return -1;
    LogCapabilityLines();
    BenchmarkBackBufferLock();
    return 0;
}

int CreateDirect3DObject() {
    if (!g_Graphics.exDisabled) {
        LogWrite("IDirect3D9Ex オブジェクトを取得します.... ");
        if (HasDirect3DCreate9Ex() && SUCCEEDED(CallDirect3DCreate9Ex(kSdkVersion))) {
            LogWrite("成功\n");
            return 0;
        }
    }
    LogWrite("IDirect3D9 オブジェクトを取得します.... ");
    if (!HasDirect3DCreate9()) {
        LogWrite("Direct3DCreate9 APIのアドレス取得に失敗しました\n");
        return -1;
    }
    if (CallDirect3DCreate9(kSdkVersion) != 0) {
        LogWrite("IDirect3D9 オブジェクトの取得に失敗しました\n");
        return -1;
    }
    LogWrite("成功\n");
    return 0;
}

int CreateDepthBuffer() {
    LogWrite("Ｚバッファを作成します.... ");
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    const int w = NextPowerOfTwo(width);
    const int h = NextPowerOfTwo(height);
    IDirect3DSurface9* depth = nullptr;
    if (FAILED(DevCreateDepthStencilSurface(w, h, static_cast<D3DFORMAT>(g_Graphics.formats.depth16),
                                            D3DMULTISAMPLE_NONE, 0, TRUE, &depth)) ||
        FAILED(DevSetDepthStencilSurface(depth))) {
        ReleaseAndClear(depth);
        LogWrite("Ｚバッファの作成に失敗しました\n");
        return -1;
    }
    g_Graphics.depthSurface = depth;
    g_Graphics.depthWidth = w;
    g_Graphics.depthHeight = h;
    DevClear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
    LogWrite("成功\n");
    return 0;
}

// The compiled shaders ship inside the program as packed archives.  None is embedded in this
// build, so there is no code to make shader objects from.
const void* FindEmbeddedShaderArchive() { return nullptr; }

void StartShaders() {
    g_Graphics.shadersInUse = 0;
    const DeviceCaps& c = g_Graphics.caps;
    const bool model30 = c.vertexShader30 && c.pixelShader30;
    const bool model20 = c.vertexShader20 && c.pixelShader20;
    if ((model30 || model20) && FindEmbeddedShaderArchive() != nullptr) {
        // The shader layer unpacks the archive and makes the model pairs, the basic pixel
        // shaders and the mask shader here; any failure leaves shaders off.
    }
    LogWrite(g_Graphics.shadersInUse ? "プログラマブルシェーダーを使用します\n"
                                     : "プログラマブルシェーダーを使用しません\n");
    // The shader constant store loads its two default constant sets here.
}

int CreateSubBackBuffer() {
    if (g_Graphics.subBackBuffer != nullptr) return 0;
    D3DSURFACE_DESC desc;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(SurfaceGetDesc(g_Graphics.backBuffer, &desc)) ||
        FAILED(DevCreateRenderTarget(width, height, desc.Format, D3DMULTISAMPLE_NONE, 0, FALSE,
                                     &surface))) {
        LogWrite("サブバックバッファの作成に失敗しました\n");
        return -1;
    }
    DevStretchRect(g_Graphics.backBuffer, nullptr, surface, nullptr, D3DTEXF_NONE);
    DevSetRenderTarget(0, surface);
    D3DVIEWPORT9 viewport = {0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height), 0.0f, 1.0f};
    DevSetViewport(&viewport);
    g_Graphics.subBackBuffer = surface;
    return 0;
}

int ChangeDisplayMode(int width, int height, int colourBits, int refreshRate) {
    LogWriteFormat("画面モードの変更処理を開始します %u x %u  %u bit ", static_cast<unsigned>(width),
                   static_cast<unsigned>(height), static_cast<unsigned>(colourBits));
    LogTabAdd();
    int result = -1;
    if (colourBits == 16 || colourBits == 32) {
        LogWrite("画面解像度を変更します... ");
        DEVMODEA mode;
        memset(&mode, 0, sizeof(mode));
        mode.dmSize = sizeof(mode);
        mode.dmBitsPerPel = static_cast<DWORD>(colourBits);
        mode.dmPelsWidth = static_cast<DWORD>(width);
        mode.dmPelsHeight = static_cast<DWORD>(height);
        mode.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
        if (refreshRate > 0) {
            mode.dmDisplayFrequency = static_cast<DWORD>(refreshRate);
            mode.dmFields |= DM_DISPLAYFREQUENCY;
        }
        LONG r = ChangeDisplaySettingsA(&mode, CDS_FULLSCREEN);
        if (r != DISP_CHANGE_SUCCESSFUL) {
            mode.dmFields &= ~static_cast<DWORD>(DM_DISPLAYFREQUENCY);
            mode.dmDisplayFrequency = 0;
            r = ChangeDisplaySettingsA(&mode, 0);
        }
        if (r != DISP_CHANGE_SUCCESSFUL && width == 320 && height == 240 &&
            !g_Graphics.emulationForbidden) {
            // No 320 x 240 mode: a 640 x 480 screen shows it enlarged.
            mode.dmPelsWidth = 640;
            mode.dmPelsHeight = 480;
            r = ChangeDisplaySettingsA(&mode, 0);
            if (r == DISP_CHANGE_SUCCESSFUL) {
                g_Graphics.emulate320x240 = 1;
                StoreScreenMode(640, 480, colourBits, refreshRate);
                FitWindowToScreen();
            }
        }
        if (r == DISP_CHANGE_SUCCESSFUL) {
            LogWrite("成功しました\n");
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
    int locked;
    IDirect3DSurface9* surface;  // the locked surface
    int ownsSurface;             // a system-memory copy made for this lock
};
ScreenLock g_ScreenLock;

}  // namespace

// ---------------------------------------------------------------- screen mode

const ScreenMode* GetScreenMode() { return &g_ScreenMode; }

void StoreScreenMode(int width, int height, int colourBits, int refreshRate) {
    g_ScreenMode.width = width;
    g_ScreenMode.height = height;
    g_ScreenMode.colourBits = colourBits;
    g_ScreenMode.refreshRate = refreshRate;
    int w = width != 0 ? width : 640;
    int h = height != 0 ? height : 480;
    if (g_Graphics.emulate320x240 && w == 640 && h == 480) {
        w = 320;
        h = 240;
    }
    g_Graphics.drawWidth = w;
    g_Graphics.drawHeight = h;
    SetMathScreenSize(w, h);
}

void GetMainScreenSize(int* width, int* height) {
    *width = g_ScreenMode.width != 0 ? g_ScreenMode.width : 640;
    *height = g_ScreenMode.height != 0 ? g_ScreenMode.height : 480;
}

void GetDrawScreenSize(int* width, int* height) {
    GetMainScreenSize(width, height);
    if (g_Graphics.emulate320x240 && *width == 640 && *height == 480) {
        *width = 320;
        *height = 240;
    }
}

int IsEmulating320x240() { return g_Graphics.emulate320x240; }

void SetEmulate320x240(int on) {
    g_Graphics.emulate320x240 = on ? 1 : 0;
    if (on) {
        StoreScreenMode(640, 480, g_ScreenMode.colourBits, g_ScreenMode.refreshRate);
    } else {
        StoreScreenMode(g_ScreenMode.width, g_ScreenMode.height, g_ScreenMode.colourBits,
                        g_ScreenMode.refreshRate);
    }
}

int Is320x240EmulationAllowed() { return g_Graphics.emulationForbidden ? 0 : 1; }

// ---------------------------------------------------------------- device facts

const DeviceCaps* GetGraphicsDeviceCaps() { return &g_Graphics.caps; }
const DeviceFormats* GetDeviceFormats() { return &g_Graphics.formats; }
int IsDirect3DInUse() { return g_Graphics.direct3DInUse; }
int GraphicsDeviceReady() { return g_Graphics.direct3DInUse && Direct3DDevice() != nullptr; }
int IsDeviceLost() {
    if (Direct3DDevice() == nullptr) return 0;
    return DevTestCooperativeLevel() != D3D_OK ? 1 : 0;
}
int AreShadersInUse() { return g_Graphics.shadersInUse; }
int IsGraphicsSystemUp() { return g_Graphics.systemUp; }

int GetDepthBufferSize(int* width, int* height) {
    if (g_Graphics.depthSurface == nullptr) return -1;
    *width = g_Graphics.depthWidth;
    *height = g_Graphics.depthHeight;
    return 0;
}

void SetScreenClearColor(int r, int g, int b) {
    g_Graphics.clearColour = (static_cast<uint32_t>(r & 0xFF) << 16) |
                             (static_cast<uint32_t>(g & 0xFF) << 8) | static_cast<uint32_t>(b & 0xFF);
}
uint32_t ScreenClearColor() { return g_Graphics.clearColour; }

int IsPresenting() { return g_Graphics.presenting; }
void SetWaitVBlankOnPresent(int on) { g_Graphics.waitVBlankOnPresent = on ? 1 : 0; }
int DrawTargetIsBackBuffer() { return 1; }

void WaitVBlank() {
    if (DirectDraw7Object() == nullptr) return;
    const int64_t threshold =
        g_Graphics.vblankPeriod >= 0 ? g_Graphics.vblankPeriod - 3000 : 4000;
    if (Microseconds() - g_Graphics.lastVBlank >= threshold) {
        DDrawWaitForVerticalBlank(DDWAITVB_BLOCKBEGIN);
        g_Graphics.lastVBlank = Microseconds();
        Sleep(0);
        return;
    }
    Sleep(0);
    while (Microseconds() - g_Graphics.lastVBlank < threshold) Sleep(1);
    DDrawWaitForVerticalBlank(DDWAITVB_BLOCKBEGIN);
    g_Graphics.lastVBlank = Microseconds();
}

// ---------------------------------------------------------------- Direct3D

int InitDirect3D() {
    const bool haveDll = LoadDirect3D9Library() == 0;
    if (!haveDll) LogWrite("d3d9.dll の読み込みに失敗しました\n");

    LogWrite("DirectDraw オブジェクトの取得を行います....  ");
    if (FAILED(CreateDirectDraw7Object())) {
        LogWrite("オブジェクトの取得に失敗しました\n");
        return -1;
    }
    LogWrite("成功\n");
    LogWrite("引き続き初期化処理... ");
    if (FAILED(DDrawInitialize(nullptr))) {
        LogWrite("DirectDrawオブジェクトの初期化に失敗しました\n");
        return -1;
    }
    LogWrite("初期化に成功しました\n");
    // DirectDraw only waits for the vertical blank, so it is not tied to the window: bound to
    // the window Direct3D presents into, the two fight over it (under Wine the window's drawable
    // is made anew on every present).
    DDrawSetCooperativeLevel(nullptr, DDSCL_NORMAL);

    const bool windowed = IsWindowedMode() != 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    bool tryDirect3D = haveDll;
    bool displaySwitched = false;
    if (tryDirect3D && !windowed && CurrentSystemInfo()->osCode > OsWindowsXP &&
        g_Graphics.emulate320x240) {
        displaySwitched = ChangeDisplayMode(width, height, g_ScreenMode.colourBits,
                                            g_ScreenMode.refreshRate) == 0;
        tryDirect3D = displaySwitched;
    }
    g_Graphics.direct3DInUse = 0;
    while (tryDirect3D) {
        if (CreateDirect3DObject() != 0) break;
        const int r = SetupDevice3D();
        if (r == -2) {
            ReleaseDirect3DObject();
            continue;
        }
        if (r < 0 || CreateDepthBuffer() < 0) break;
        g_Graphics.direct3DInUse = 1;
        break;
    }
    if (g_Graphics.direct3DInUse) {
        StartShaders();
        // With shaders the shader layer makes its vertex declarations here.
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
        if (ChangeDisplayMode(width, height, g_ScreenMode.colourBits, g_ScreenMode.refreshRate) < 0) {
            return -1;
        }
    }
    MeasureVBlankPeriod();
    return 0;
}

int EndDirect3D() {
    if (g_ScreenLock.locked) UnlockScreenImage();
    // The shader layer releases its vertex declarations and shaders here.
    g_Graphics.shadersInUse = 0;
    if (g_Graphics.desktopChanged) {
        ChangeDisplaySettingsA(nullptr, 0);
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
    g_Graphics.direct3DInUse = 0;
    FreeDisplayModeList();
    return 0;
}

// ---------------------------------------------------------------- the graphics system

namespace {

struct KindToOpen {
    int kind;
    int recordSize;
};

// The graphics layers define their records; until then a handle carries only its header.
const KindToOpen kGraphicsKinds[] = {
    {KindGraphic, static_cast<int>(sizeof(HandleHeader))},
    {KindShader, static_cast<int>(sizeof(HandleHeader))},
    {KindVertexBuffer, static_cast<int>(sizeof(HandleHeader))},
    {KindIndexBuffer, static_cast<int>(sizeof(HandleHeader))},
    {KindShadowMap, static_cast<int>(sizeof(HandleHeader))},
};

void OpenKind(int kind, int recordSize) {
    if (IsHandleKindOpen(kind)) return;
    OpenHandleKind(kind, recordSize, HandleKindCapacity(kind), nullptr, nullptr,
                   HandleKindTypeName(kind));
}

}  // namespace

int InitGraphicsSystem() {
    if (g_Graphics.systemUp) return 0;
    {
        const ScreenMode m = g_ScreenMode;
        const int width = m.width != 0 ? m.width : 640;
        const int height = m.height != 0 ? m.height : 480;
        const int bits = m.colourBits != 0 ? m.colourBits : 16;
        if (!IsWindowedMode() && width == 320 && height == 240 && !g_Graphics.emulationForbidden) {
            g_Graphics.emulate320x240 = 1;
            StoreScreenMode(640, 480, bits, m.refreshRate);
        } else {
            StoreScreenMode(width, height, bits, m.refreshRate);
        }
    }
    // The shader constant store starts here.
    if (InitDirect3D() < 0) {
        EndDirect3D();
        EndGraphicsSystem();
        return -1;
    }
    g_Graphics.systemUp = 1;
    for (const KindToOpen& k : kGraphicsKinds) OpenKind(k.kind, k.recordSize);

    if (g_Graphics.direct3DInUse) {
        // The device-state cache starts here: every cached value unknown, the batch vertices
        // prepared, the default sampler and render states sent, the material read back.
    } else if (CreateSoftwareScreen() < 0) {
        FatalLibraryError("プライマリサーフェス用の MEMIMG の作成に失敗しました");
    }
    // The draw settings are reset here.
    BuildProductTable();
    // The font system starts here.
    OpenKind(KindMask, static_cast<int>(sizeof(HandleHeader)));
    // Every device state is applied again here; with shaders the inversion filter tests itself.
    return 0;
}

int EndGraphicsSystem() {
    // The fonts release their device objects here.
    if (!g_Graphics.systemUp) return 0;
    CloseHandleKind(KindMask);
    ReleaseAllHandles(KindGraphic, nullptr);
    ReleaseAllHandles(KindShadowMap, nullptr);
    // The transfer-texture and transfer-surface caches are emptied here.
    ReleaseAllHandles(KindVertexBuffer, nullptr);
    ReleaseAllHandles(KindIndexBuffer, nullptr);
    ReleaseAllHandles(KindShader, nullptr);
    // Every light and the default light are deleted here.
    EndDirect3D();
    ReleaseSoftwareScreen();
    // The unpacked shader archives and the graphics layer's work buffers are freed here.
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
    // In this order, their layers release: the transfer caches' textures and surfaces, every
    // graphic's textures (and a movie graphic's YUV surface), every vertex and index buffer's
    // device buffer, every application shader's device object.  Records and handles stay.
    return 0;
}

int ReleaseGraphicsDevice() {
    if (g_Graphics.direct3DInUse) ReleaseGraphicsDeviceObjects();
    EndDirect3D();
    return 0;
}

int RecoverLostDevice() {
    if (g_Graphics.direct3DInUse) ReleaseGraphicsDeviceObjects();
    EndDirect3D();
    // The input devices end and start again here.
    InitDirect3D();
    if (g_Graphics.direct3DInUse) {
        ReleaseSoftwareScreen();
        // Their layers re-create what was released, in the same order; the view, projection
        // and viewport are remembered; the draw target is bound and every cached setting sent.
        for (int i = 0; i < 2; ++i) {
            ClearScreen(g_Graphics.depthSurface != nullptr ? D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER
                                                           : D3DCLEAR_TARGET);
            PresentBackBuffer();
        }
        // Graphics marked for deletion on a loss go, the restore routine and the fonts rebuild,
        // device states are applied again and the draw area, transforms and extra targets are
        // restored here.
    } else if (CreateSoftwareScreen() < 0) {
        FatalLibraryError("プライマリサーフェス用の MEMIMG の作成に失敗しました");
    }
    // The movie layer refreshes its movies here.
    return 0;
}

// ---------------------------------------------------------------- presenting

int PresentBackBuffer() {
    if (!g_Graphics.direct3DInUse) return PresentSoftwareScreen();
    // The vertex batch is flushed and the scene ended here.
    if (g_Graphics.subBackBuffer != nullptr &&
        FAILED(DevStretchRect(g_Graphics.subBackBuffer, nullptr, g_Graphics.backBuffer, nullptr,
                              D3DTEXF_NONE))) {
        return -1;
    }
    if (g_Graphics.swapChain == nullptr) return 0;
    if (IsWindowMinimised()) return 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    HRESULT hr;
    if (IsWindowedMode()) {
        // The window shows the screen at scale 1.0.
        const RECT source = {0, 0, width, height};
        const RECT destination = {0, 0, width, height};
        hr = SwapChainPresent(g_Graphics.swapChain, &source, &destination, Window(), nullptr, 0);
    } else if (g_Graphics.emulate320x240) {
        const RECT source = {0, 0, 320, 240};
        hr = SwapChainPresent(g_Graphics.swapChain, &source, nullptr, Window(), nullptr, 0);
    } else {
        hr = SwapChainPresent(g_Graphics.swapChain, nullptr, nullptr, Window(), nullptr, 0);
    }
    return FAILED(hr) ? -1 : 0;
}

int PresentFrontScreen(int waitVBlank) {
    if (!IsWindowedMode() && g_Graphics.direct3DInUse && g_Graphics.subBackBuffer == nullptr) {
        // The vertex batch is flushed here.
        if (Direct3DDeviceEx() != nullptr) DevEndScene();
        CreateSubBackBuffer();
    }
    if (!waitVBlank) g_Graphics.skipVBlankOnce = 1;
    const int r = PresentFrame();
    g_Graphics.skipVBlankOnce = 0;
    return r;
}

// ---------------------------------------------------------------- changing the mode

int ChangeScreenMode(int width, int height, int colourBits, int force, int refreshRate) {
    g_Graphics.changingScreenMode = 1;
    // Drawing is flushed here.
    const ScreenMode before = g_ScreenMode;
    const int beforeEmulation = g_Graphics.emulate320x240;
    int beforeWidth = 0, beforeHeight = 0;
    GetDrawScreenSize(&beforeWidth, &beforeHeight);

    int w = width >= 0 ? width : beforeWidth;
    int h = height >= 0 ? height : beforeHeight;
    const int bits = colourBits >= 0 ? colourBits : (before.colourBits != 0 ? before.colourBits : 16);
    const int refresh = refreshRate >= 0 ? refreshRate : before.refreshRate;
    int emulate = 0;
    if (!IsWindowedMode() && w == 320 && h == 240 && !g_Graphics.emulationForbidden) {
        emulate = 1;
        w = 640;
        h = 480;
    }

    int mainWidth = 0, mainHeight = 0;
    GetMainScreenSize(&mainWidth, &mainHeight);
    const bool differs = w != mainWidth || h != mainHeight || bits != before.colourBits ||
                         refresh != before.refreshRate || emulate != beforeEmulation;
    if (!differs && !force) {
        g_Graphics.changingScreenMode = 0;
        return 0;
    }
    LogWrite("画面モード変更処理を開始します\n");
    LogTabAdd();
    // The default font's settings are remembered here.

    int result = 0;
    if (g_Library.initialised && (IsWindowedMode() || IsDisplayModeListed(w, h, bits))) {
        EndGraphicsSystem();
        g_Graphics.emulate320x240 = emulate;
        StoreScreenMode(w, h, bits, refresh);
        // The default font is made again with the remembered settings here.
        if (InitGraphicsSystem() < 0) {
            struct Attempt {
                int width, height, bits, refresh, emulate;
            };
            const bool asked320 = (width == 320 && height == 240) && !emulate &&
                                  !g_Graphics.emulationForbidden;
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
                g_Graphics.emulate320x240 = a.emulate;
                StoreScreenMode(a.width, a.height, a.bits, a.refresh);
                if (InitGraphicsSystem() == 0) {
                    recovered = true;
                    break;
                }
            }
            if (!recovered) FatalLibraryError("予期せぬ画面モード変更不能現象が起きました2");
            result = -1;
        }
        if (IsWindowedMode()) FitWindowToScreen();
        LogTabSub();
        LogWrite("画面モード変更処理は正常に終了しました\n");
        PumpMessagesCore();
        // The draw target is restored and the extra render targets 1 ... n unbound here.
    } else {
        if (!g_Library.initialised) {
            g_Graphics.emulate320x240 = emulate;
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
    if (g_Modes.entries != nullptr) HeapFree(GetProcessHeap(), 0, g_Modes.entries);
    g_Modes.entries = nullptr;
    g_Modes.count = 0;
    g_Modes.built = 0;
}

// ---------------------------------------------------------------- the software screen

namespace {

int CreateSoftwareScreen() {
    if (IsMemImgValid(&g_SoftwareScreen)) return 0;
    int width = 0, height = 0;
    GetMainScreenSize(&width, &height);
    const int pixelType = g_ScreenMode.colourBits == 16 ? MemImgPixel16 : MemImgPixel32;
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
    if (!IsMemImgValid(&g_SoftwareScreen)) return 0;
    if (g_Graphics.waitVBlankOnPresent) WaitVBlank();
    const MemImgBody* body = g_SoftwareScreen.body;
    const int bytesPerPixel = body->format->bytesPerPixel;
    struct {
        BITMAPINFOHEADER header;
        DWORD masks[3];
    } info;
    memset(&info, 0, sizeof(info));
    info.header.biSize = sizeof(info.header);
    info.header.biWidth = body->pitch / bytesPerPixel;
    info.header.biHeight = -body->height;  // rows top-down
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(body->format->bitsPerPixel);
    info.header.biCompression = BI_BITFIELDS;
    info.masks[0] = body->format->redMask;
    info.masks[1] = body->format->greenMask;
    info.masks[2] = body->format->blueMask;
    const BITMAPINFO* bitmap = reinterpret_cast<const BITMAPINFO*>(&info);

    HWND window = Window();
    HDC dc = GetDC(window);
    if (dc == nullptr) return -1;
    int result = 0;
    if (g_Graphics.emulate320x240) {
        // The top-left quarter fills the 640 x 480 screen.
        if (StretchDIBits(dc, 0, 0, 640, 480, 0, 0, 320, 240, body->pixels, bitmap,
                          DIB_RGB_COLORS, SRCCOPY) == 0) {
            result = -1;
        }
    } else if (SetDIBitsToDevice(dc, 0, 0, body->width, body->height, 0, 0, 0, body->height,
                                 body->pixels, bitmap, DIB_RGB_COLORS) == 0) {
        result = -1;
    }
    ReleaseDC(window, dc);
    return result;
}

// The pixel layout of a surface format, for a BaseImage view of locked memory.
int FormatOfSurface(D3DFORMAT format, PixelFormat* out) {
    switch (format) {
        case D3DFMT_X8R8G8B8:
            MakeFormatFromMasks(out, 32, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0, 0, 0, 0);
            return 0;
        case D3DFMT_A8R8G8B8:
            MakeFormatFromMasks(out, 32, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u, 0, 0, 0);
            return 0;
        case D3DFMT_R5G6B5:
            MakeFormatFromMasks(out, 16, 0xF800u, 0x07E0u, 0x001Fu, 0, 0, 0, 0);
            return 0;
        case D3DFMT_X1R5G5B5:
            MakeFormatFromMasks(out, 16, 0x7C00u, 0x03E0u, 0x001Fu, 0, 0, 0, 0);
            return 0;
        case D3DFMT_A1R5G5B5:
            MakeFormatFromMasks(out, 16, 0x7C00u, 0x03E0u, 0x001Fu, 0x8000u, 0, 0, 0);
            return 0;
        default:
            return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------- reading the screen back

int LockScreenImage(const Rect* rect, BaseImage* image, int target, int surfaceIndex,
                    int readOnly) {
    (void)surfaceIndex;
    if (g_ScreenLock.locked || rect == nullptr || image == nullptr) return -1;
    // Graphics as draw targets belong to the texture layer, which reads them back itself.
    if (target != kTargetBackBuffer && target != kTargetFrontBuffer) return -1;
    // The vertex batch is flushed and the scene ended here.
    int width = 0, height = 0;
    GetDrawScreenSize(&width, &height);
    if (rect->left < 0 || rect->top < 0 || rect->right > width || rect->bottom > height ||
        rect->left >= rect->right || rect->top >= rect->bottom) {
        return -1;
    }
    memset(image, 0, sizeof(*image));
    image->width = rect->right - rect->left;
    image->height = rect->bottom - rect->top;

    if (!g_Graphics.direct3DInUse) {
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

    IDirect3DSurface9* source =
        g_Graphics.subBackBuffer != nullptr ? g_Graphics.subBackBuffer : g_Graphics.backBuffer;
    D3DSURFACE_DESC desc;
    if (FAILED(SurfaceGetDesc(source, &desc)) || FormatOfSurface(desc.Format, &image->format) < 0) {
        return -1;
    }
    const RECT area = {rect->left, rect->top, rect->right, rect->bottom};
    D3DLOCKED_RECT locked;
    if (g_Graphics.directLock &&
        SUCCEEDED(SurfaceLockRect(source, &locked, &area, readOnly ? D3DLOCK_READONLY : 0))) {
        g_ScreenLock = ScreenLock{1, source, 0};
    } else {
        IDirect3DSurface9* target = nullptr;
        if (FAILED(DevCreateRenderTarget(image->width, image->height, desc.Format,
                                         D3DMULTISAMPLE_NONE, 0, FALSE, &target))) {
            LogWrite("バックバッファロック用描画可能サーフェスの作成に失敗しました\n");
            return -1;
        }
        IDirect3DSurface9* memory = nullptr;
        if (FAILED(DevCreateOffscreenPlainSurface(image->width, image->height, desc.Format,
                                                  D3DPOOL_SYSTEMMEM, &memory))) {
            ReleaseAndClear(target);
            LogWrite("バックバッファロック用システムメモリサーフェスの作成に失敗しました\n");
            return -1;
        }
        const bool copied =
            SUCCEEDED(DevStretchRect(source, &area, target, nullptr, D3DTEXF_NONE)) &&
            SUCCEEDED(DevGetRenderTargetData(target, memory)) &&
            SUCCEEDED(SurfaceLockRect(memory, &locked, nullptr, readOnly ? D3DLOCK_READONLY : 0));
        ReleaseAndClear(target);
        if (!copied) {
            ReleaseAndClear(memory);
            return -1;
        }
        g_ScreenLock = ScreenLock{1, memory, 1};
    }
    image->pitch = locked.Pitch;
    image->pixels = static_cast<unsigned char*>(locked.pBits);
    return 0;
}

int UnlockScreenImage() {
    if (!g_ScreenLock.locked) return -1;
    if (g_ScreenLock.surface != nullptr) {
        SurfaceUnlockRect(g_ScreenLock.surface);
        if (g_ScreenLock.ownsSurface) g_ScreenLock.surface->Release();
    }
    g_ScreenLock = ScreenLock{0, nullptr, 0};
    return 0;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int SetScreenMode(int width, int height, int colourBits, int refreshRate) {
    if (width <= 0 || height <= 0) return -1;
    if (colourBits != 8 && colourBits != 16 && colourBits != 32) return -1;
    if (!g_Library.initialised) {
        StoreScreenMode(width, height, colourBits, refreshRate);
        return 0;
    }
    int beforeWidth = 0, beforeHeight = 0;
    GetDrawScreenSize(&beforeWidth, &beforeHeight);
    const ScreenMode before = g_ScreenMode;

    ChangeScreenMode(width, height, colourBits, 0, refreshRate);

    int nowWidth = 0, nowHeight = 0;
    GetDrawScreenSize(&nowWidth, &nowHeight);
    const ScreenMode& now = g_ScreenMode;
    const bool windowed = IsWindowedMode() != 0;
    if (nowWidth == width && nowHeight == height &&
        (!windowed || (now.colourBits == colourBits && now.refreshRate == refreshRate))) {
        return 0;
    }
    const bool changed = nowWidth != beforeWidth || nowHeight != beforeHeight ||
                         now.colourBits != before.colourBits ||
                         now.refreshRate != before.refreshRate;
    const bool isDefault = nowWidth == 640 && nowHeight == 480 &&
                           (!windowed || (now.colourBits == 16 && now.refreshRate == 0));
    return changed && isDefault ? -2 : -1;
}

extern "C" int PresentFrame(void) {
    if (!g_Library.initialised || g_Library.ending) return -1;
    g_Graphics.presenting = 1;
    if (!g_Graphics.direct3DInUse && g_Graphics.skipVBlankOnce) {
        // A repaint shows the picture at once.
        const int wait = g_Graphics.waitVBlankOnPresent;
        g_Graphics.waitVBlankOnPresent = 0;
        PresentBackBuffer();
        g_Graphics.waitVBlankOnPresent = wait;
    } else {
        PresentBackBuffer();
    }
    g_Graphics.presenting = 0;
    return 0;
}

extern "C" int CountDisplayModes(void) {
    BuildDisplayModeList();
    return g_Modes.count;
}

extern "C" KvDisplayMode ReadDisplayModeEntry(int index) {
    BuildDisplayModeList();
    if (index < 0 || index >= g_Modes.count) return KvDisplayMode{-1, -1, -1, -1};
    return g_Modes.entries[index];
}

extern "C" int IsDisplayModeListed(int width, int height, int colourBits) {
    BuildDisplayModeList();
    for (int i = 0; i < g_Modes.count; ++i) {
        const KvDisplayMode& m = g_Modes.entries[i];
        if (m.width == width && m.height == height && m.colourBits == colourBits) return 1;
    }
    return 0;
}
