// KvWindow.cpp — the window, its procedure, activation, styles, COM and the system report.
//
// Activation changes that arrive while the message pump runs are not carried out inside the
// window procedure: they wait in the posted-request ring until the pump has finished its message
// passes, so a device rebuild never runs in the middle of a dispatch.  What follows a message
// (the end of the program, pausing, rebuilding the device, repainting) is reported to the life
// cycle through the WindowReports it installed; the window itself never calls another layer.
// Menus, tool bars, layered windows, message hooks, foreign windows and file drops are not
// offered.

#include "KvSystemBinding.h"

#include "../KvWindow.h"
#include "KvHResult.h"

#include <cpuid.h>
#include <stdio.h>
#include <string.h>
#include <x86intrin.h>

#include "../KvClock.h"
#include "../KvLog.h"
#include "../KvPlatform.h"
#include "../KvRandom.h"
#include "../KvScreen.h"
#include "../KvString.h"

namespace Kelvra {

namespace {

// Class name used when StartWindow finds neither a class name nor a window text already set.
// FindWindowA also looks it up to catch a second running copy.
constexpr char kDefaultClassName[] = "D123987X";
constexpr char kDefaultWindowText[] = "Kelvra";
// Printed as the version line at the top of the system report.
constexpr char kLibraryVersion[] = "0.1.0";
// Capacity of the activation ring. When the ring is full, QueueActivation applies a request at
// once instead of overwriting an older one.
constexpr int kPostedRequestSlots = 512;
// Private message number whose wParam and lParam the window procedure hands to
// g_Hooks.socketMessage.
constexpr UINT kSocketNotifyMessage = 0x0505;

// One deferred activation: the wParam of the WM_ACTIVATE or WM_ACTIVATEAPP that caused it, plus a
// flag for the latter. RunPostedRequests replays it through ApplyActivation.
struct PostedRequest {
    uintptr_t wParam;
    int fromActivateApp;
};

// All window state sits in one struct so that StartWindow can clear it with a single memset. Only
// the class name, window text, windowTextSet, windowed and styleApplied are carried across that
// clear.
struct WindowState {
    HWND window;
    HINSTANCE instance;
    char className[256];
    char windowText[256];
    int windowTextSet;
    int windowed;
    int styleApplied;
    int active;
    int minimised;
    // Set while a menu, move or size loop runs in windowed mode, so EnterModalLoop and
    // LeaveModalLoop each act only once per loop.
    int inModalLoop;
    // Nonzero from class registration until StartWindow finishes. While it is set, activation
    // changes only update active and report nothing, and the window procedure captures the handle.
    int creating;
    // Set through SetWindowChangingMode. While set, WM_MOVE does not track the client rectangle
    // and WM_DISPLAYCHANGE raises no report.
    int changingMode;
    int inPaint;
    // -1 until MarkWindowIdle stores a millisecond time here.
    int idleSince;
    int idleMarked;
    // The client area in screen coordinates. In full screen it is 0,0 to the screen size.
    RECT clientRect;
    RECT windowRect;
    int captionHeight;
    // cursorVisible is what the program asked for. cursorShown is the state the system cursor was
    // last driven to. ShowMouseCursor compares the two so it can skip work that would change
    // nothing.
    int cursorVisible;
    int cursorShown;
    int desktopWidth, desktopHeight, desktopBits;
    uint64_t memoryTotal, memoryFree;
    // Circular buffer: ringRead indexes the oldest request, ringWrite the next free slot, and
    // ringCount stays between 0 and kPostedRequestSlots.
    PostedRequest ring[kPostedRequestSlots];
    int ringCount, ringRead, ringWrite;
    int displayChanged;
    // Presses gathered since the last TakeMouseButtonPresses: bit value 1 for left, 2 for right, 4
    // for middle.
    int mouseButtons;
    // Running sums of signed wheel deltas; nothing in this file resets them.
    int wheelVertical, wheelHorizontal;
    int classRegistered;
    int screenSaverWasActive;
    // Counts the timeBeginPeriod calls that succeeded, so EndWindow can end exactly as many, each
    // with timerMinPeriod.
    int timerPeriodsBegun;
    UINT timerMinPeriod;
};
WindowState g_Window;

// Outside the window state, which the start-up clears: COM and the system report come first.
int g_ComStarted = 0;
// Filled by LogSystemInfo. StartWindow uses GlobalMemoryStatusEx only when osCode here is above
// OsWindowsNT4, so a report that has not run yet leads to the older memory query.
SystemInfo g_SystemInfo;
// Set by SetWindowMessageHooks. A null member means that message gets only default handling.
WindowMessageHooks g_Hooks;
// Set by SetWindowReports. Each null member is skipped, so the window also works before the life
// cycle installs anything.
WindowReports g_Reports;

// Each wrapper below does nothing, or returns 0, when the matching report is not installed.
void ReportQuit() {
    if (g_Reports.quit != nullptr) g_Reports.quit();
}
int LibraryInitialised() {
    return g_Reports.libraryInitialised != nullptr ? g_Reports.libraryInitialised() : 0;
}
int PumpRunning() { return g_Reports.pumpRunning != nullptr ? g_Reports.pumpRunning() : 0; }
int QuitSet() { return g_Reports.quitSet != nullptr ? g_Reports.quitSet() : 0; }

LRESULT CALLBACK LibraryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A popup with caption, system menu and minimise box but no sizing border, so only
// FitWindowToScreen changes the client size.
const DWORD kWindowedStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
const DWORD kWindowedExStyle = WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE;

// WS_VISIBLE is added only once styleApplied is set. Before that, a window created in windowed
// mode starts hidden until StartWindow calls ShowWindow.
DWORD WindowedStyle() { return kWindowedStyle | (g_Window.styleApplied ? WS_VISIBLE : 0); }

// The client size the window must have: the screen size (640 x 480 while emulating 320 x 240).
void WantedClientSize(int* width, int* height) { GetMainScreenSize(width, height); }

// Raises the multimedia timer resolution to the smallest period the device reports. LogSystemInfo
// and StartWindow both call it, so it can run twice; each success is counted in timerPeriodsBegun
// for EndWindow to undo.
void BeginTimerPeriod() {
    if (g_System.timeGetDevCaps == nullptr || g_System.timeBeginPeriod == nullptr) return;
    TIMECAPS caps;
    if (g_System.timeGetDevCaps(&caps, sizeof(caps)) != TIMERR_NOERROR) return;
    g_Window.timerMinPeriod = caps.wPeriodMin;
    if (g_System.timeBeginPeriod(caps.wPeriodMin) == TIMERR_NOERROR) ++g_Window.timerPeriodsBegun;
}

// ShowCursor keeps a display counter, and the cursor shows while that counter is 0 or more. The
// loops drive the counter to exactly 0 or -1 from any start; for example, from -3 showing takes
// three calls.
void SetCursorWanted(int shown) {
    if (shown) {
        while (ShowCursor(TRUE) < 0) {
        }
    } else {
        while (ShowCursor(FALSE) >= 0) {
        }
    }
}

// A posted WM_SETCURSOR for the client area makes the procedure redo its cursor handling with the
// new visibility without waiting for the mouse to move.
void PostSetCursor() {
    if (g_Window.window != nullptr) {
        PostMessageA(g_Window.window, WM_SETCURSOR, reinterpret_cast<WPARAM>(g_Window.window),
                     MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }
}

// ---------------------------------------------------------------- system report

void ClassifyOs(SystemInfo* info, OSVERSIONINFOA* version) {
    // The 9x family is split by minor version (below 10, 10 and up, 90 and up) and by the first
    // CSD letter. NT is split by major and minor. For example, major 6 minor 2 gives OsWindows8
    // and "Windows8", while major 10 minor 0 gives OsWindows8 and "Windows10.0".
    const DWORD major = version->dwMajorVersion;
    const DWORD minor = version->dwMinorVersion;
    const char* text = "";
    int code = OsWindows31;
    switch (version->dwPlatformId) {
        case VER_PLATFORM_WIN32s:
            code = OsWindows31;
            text = "3.1";
            break;
        case VER_PLATFORM_WIN32_WINDOWS:
            if (minor >= 90) {
                code = OsWindowsMe;
                text = "Me";
            } else if (minor >= 10) {
                code = OsWindows98;
                text = version->szCSDVersion[0] == 'A' ? "98 SE" : "98";
            } else {
                code = OsWindows95;
                text = version->szCSDVersion[0] == 'C' ? "95 OSR2" : "95";
            }
            break;
        default:
            if (major <= 3) {
                code = OsWindowsNT351;
                text = "NT 3.51";
            } else if (major == 4) {
                code = OsWindowsNT4;
                text = "4.0";
            } else if (major == 5) {
                code = minor == 0 ? OsWindows2000 : OsWindowsXP;
                text = minor == 0 ? "2000" : "XP";
            } else if (major == 6 && minor == 0) {
                code = OsWindowsVista;
                text = "Vista";
            } else if (major == 6 && minor == 1) {
                code = OsWindows7;
                text = "7";
            } else if (major == 6) {
                code = OsWindows8;
                text = "8";
            } else {
                // Newer than the table: compares as the newest code, named by its version.
                code = OsWindows8;
                text = nullptr;
            }
            break;
    }
    info->osCode = code;
    if (text != nullptr) {
        StrFormat(info->osText, sizeof(info->osText), "Windows%s", text);
    } else {
        StrFormat(info->osText, sizeof(info->osText), "Windows%lu.%lu",
                  static_cast<unsigned long>(major), static_cast<unsigned long>(minor));
    }
}

// cpuLevel is 0 without CPUID and 1 with CPUID but no MMX. It becomes 3, 4 or 5 for MMX, SSE or
// SSE2, and each step counts only if the one before it is present.
void ReadProcessor(SystemInfo* info, char vendor[13], int* hasCpuid, int* hasBrand) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid_max also checks, on 32-bit processors, that the identification flag toggles.
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    *hasCpuid = maxLeaf != 0;
    *hasBrand = 0;
    vendor[0] = '\0';
    info->cpuLevel = 0;
    if (!*hasCpuid) return;
    __get_cpuid(0, &a, &b, &c, &d);
    // Leaf 0 returns the vendor text in EBX, EDX, ECX order, 4 bytes each, for 12 characters plus
    // a terminator.
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    vendor[12] = '\0';
    info->cpuLevel = 1;
    if (maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) {
        // EDX bits from leaf 1: time stamp counter bit 4, MMX bit 23, SSE bit 25, SSE2 bit 26.
        info->hasTimeStampCounter = (d >> 4) & 1;
        info->hasMmx = (d >> 23) & 1;
        info->hasSse = info->hasMmx && ((d >> 25) & 1);
        info->hasSse2 = info->hasSse && ((d >> 26) & 1);
        if (info->hasMmx) info->cpuLevel = 3;
        if (info->hasSse) info->cpuLevel = 4;
        if (info->hasSse2) info->cpuLevel = 5;
    }
    // The brand string needs leaves 0x80000002 to 0x80000004, 16 bytes each, 48 bytes in all. The
    // 49th byte holds the terminator, because the string need not end in one.
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u) {
        unsigned brand[12];
        for (unsigned i = 0; i < 3; ++i) {
            __get_cpuid(0x80000002u + i, &brand[i * 4], &brand[i * 4 + 1], &brand[i * 4 + 2],
                        &brand[i * 4 + 3]);
        }
        char name[49];
        memcpy(name, brand, 48);
        name[48] = '\0';
        // The brand string is padded with blanks on either side.
        char* start = name;
        while (*start == ' ') ++start;
        // Trailing blanks are cut by writing terminators from the end backwards. A name made only
        // of blanks ends up empty, which leaves hasBrand at 0.
        for (size_t n = strlen(start); n > 0 && start[n - 1] == ' '; --n) start[n - 1] = '\0';
        StrCopyN(info->cpuName, start, sizeof(info->cpuName));
        *hasBrand = info->cpuName[0] != '\0';
    }
}

// ---------------------------------------------------------------- styles

void CentreOnDesktop(RECT* rect) {
    // Centres on the stored desktop size. For example, a 1024 x 768 desktop and {-3,-26,643,483}
    // (646 x 509) give dx 189 and dy 129, shifts of 192 and 155, and {189,129,835,638}.
    const int w = rect->right - rect->left;
    const int h = rect->bottom - rect->top;
    const int dx = (g_Window.desktopWidth - w) / 2;
    const int dy = (g_Window.desktopHeight - h) / 2;
    // Each edge moves by the same amount, so the rectangle keeps its size.
    const int shiftX = dx - rect->left;
    const int shiftY = dy - rect->top;
    rect->left += shiftX;
    rect->right += shiftX;
    rect->top += shiftY;
    rect->bottom += shiftY;
}

// GetClientRect returns a size with origin 0,0, so the origin is converted to screen coordinates
// separately and the size is added to it.
void ReadClientRect() {
    RECT rc;
    GetClientRect(g_Window.window, &rc);
    POINT origin = {0, 0};
    ClientToScreen(g_Window.window, &origin);
    g_Window.clientRect.left = origin.x;
    g_Window.clientRect.top = origin.y;
    g_Window.clientRect.right = origin.x + rc.right;
    g_Window.clientRect.bottom = origin.y + rc.bottom;
}

// ---------------------------------------------------------------- the window procedure

void RecordButton(UINT message) {
    // Only presses set bits; releases and moves only re-hide the cursor. While the program wants
    // the cursor hidden, every mouse message clears the shape and drives the display counter below
    // zero again.
    switch (message) {
        case WM_LBUTTONDOWN: g_Window.mouseButtons |= 1; break;
        case WM_RBUTTONDOWN: g_Window.mouseButtons |= 2; break;
        case WM_MBUTTONDOWN: g_Window.mouseButtons |= 4; break;
        default: break;
    }
    if (!g_Window.cursorVisible) {
        SetCursor(nullptr);
        while (ShowCursor(FALSE) >= 0) {
        }
    }
}

// Windowed only. The deactivation is applied directly rather than queued, so the life cycle hears
// of it before the modal loop takes over the thread.
void EnterModalLoop() {
    if (g_Window.windowed && !g_Window.inModalLoop) {
        g_Window.inModalLoop = 1;
        ApplyActivation(0, 0);
    }
}

// The reactivation goes through the queue, so it is applied by RunPostedRequests, or at once when
// the pump is not running. WM_SETCURSOR also calls this, so the first cursor message after a loop
// ends that loop's pause.
void LeaveModalLoop() {
    if (g_Window.inModalLoop) {
        g_Window.inModalLoop = 0;
        QueueActivation(1, 0);
    }
}

// In full screen, BeginPaint and EndPaint only validate the region. The paint report runs after
// EndPaint with whole set to 1 when the update area equals the whole client rectangle, and to 0
// for a partial repaint.
void HandlePaint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    int report = 0, whole = 0;
    if (g_Window.windowed) {
        g_Window.inPaint = 1;
        if (!LibraryInitialised()) {
            // Nothing is drawn before start-up ends; the background colour is black then.
            FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        } else {
            RECT client;
            GetClientRect(window, &client);
            report = 1;
            whole = EqualRect(&client, &ps.rcPaint) ? 1 : 0;
        }
    }
    EndPaint(window, &ps);
    if (report && g_Reports.paint != nullptr) g_Reports.paint(whole);
    g_Window.inPaint = 0;
}

// For example, with a 1024 x 768 x 32 desktop, a change to 800 x 600 x 32 differs and is smaller,
// so it reports 0. A change to 1280 x 1024 x 16 differs, but none of the failing cases match, so
// it reports 1. displayChanged is set in every mode.
void HandleDisplayChange(WPARAM wParam, LPARAM lParam) {
    if (g_Window.windowed && !g_Window.changingMode) {
        const int bits = static_cast<int>(wParam);
        const int width = LOWORD(lParam);
        const int height = HIWORD(lParam);
        const bool differs = bits != g_Window.desktopBits || width != g_Window.desktopWidth ||
                             height != g_Window.desktopHeight;
        const bool cannotFollow = bits == 24 || (bits == 8 && g_Window.desktopBits != 8) ||
                                  width < g_Window.desktopWidth ||
                                  height < g_Window.desktopHeight;
        if (differs && cannotFollow) {
            LogWrite("復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します\n");
            LogWrite("またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します\n");
        }
        if (g_Reports.displayChange != nullptr) g_Reports.displayChange(differs && cannotFollow ? 0 : 1);
    }
    g_Window.displayChanged = 1;
}

LRESULT CALLBACK LibraryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent while CreateWindowEx runs already need the handle (WM_SIZE fits the window).
    if (g_Window.creating && g_Window.window == nullptr) g_Window.window = window;

    switch (message) {
        // PostQuitMessage queues WM_QUIT, and PumpOneWindowMessage turns that into ReportQuit. The
        // destroyed report runs inside this message.
        case WM_DESTROY:
            LogWrite("ウインドウが破棄されようとしています\n");
            PostQuitMessage(0);
            if (g_Reports.destroyed != nullptr) g_Reports.destroyed();
            LogWrite("ソフトを終了する準備が整いました\n");
            break;

        // DestroyWindow sends WM_DESTROY before it returns, so the destroyed report runs before
        // the closing report. Returning 0 keeps DefWindowProc from handling the close again.
        case WM_CLOSE:
            LogWrite("ウインドウを閉じようとしています\n");
            DestroyWindow(window);
            if (g_Reports.closing != nullptr) g_Reports.closing();
            return 0;

        // lParam carries the client origin in screen coordinates as two signed 16-bit values. The
        // short casts keep negative positions on monitors to the left of or above the primary one.
        // Width and height stay as they were.
        case WM_MOVE:
            GetWindowRect(window, &g_Window.windowRect);
            if (g_Window.windowed && !g_Window.changingMode) {
                const int w = g_Window.clientRect.right - g_Window.clientRect.left;
                const int h = g_Window.clientRect.bottom - g_Window.clientRect.top;
                g_Window.clientRect.left = static_cast<short>(LOWORD(lParam));
                g_Window.clientRect.top = static_cast<short>(HIWORD(lParam));
                g_Window.clientRect.right = g_Window.clientRect.left + w;
                g_Window.clientRect.bottom = g_Window.clientRect.top + h;
            }
            break;

        case WM_SIZE:
            GetWindowRect(window, &g_Window.windowRect);
            g_Window.minimised = wParam == SIZE_MINIMIZED ? 1 : 0;
            // A minimised window has no client area to fit; it is fitted again once restored.
            if (wParam != SIZE_MAXIMIZED && wParam != SIZE_MINIMIZED) FitWindowToScreen();
            break;

        case WM_PAINT:
            HandlePaint(window);
            return 0;

        // Only losing the application is queued here; gaining it arrives through WM_ACTIVATE.
        case WM_ACTIVATEAPP:
            if (wParam == 0) QueueActivation(0, 1);
            break;

        // The whole wParam is passed on: the low word is the activation state and the high word
        // the minimised flag, which ApplyActivation's range test uses.
        case WM_ACTIVATE:
            QueueActivation(wParam, 0);
            break;

        // WM_SETCURSOR matches no button in RecordButton, so that call only re-hides the cursor
        // when it should be hidden.
        case WM_SETCURSOR:
            LeaveModalLoop();
            RecordButton(message);
            break;

        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
            RecordButton(message);
            break;

        case WM_DISPLAYCHANGE:
            HandleDisplayChange(wParam, lParam);
            break;

        // Only in full screen with Direct3D: a point whose screen y is above 8 is reported as menu
        // area.
        case WM_NCHITTEST:
            if (!g_Window.windowed && IsDirect3DInUse() &&
                static_cast<short>(HIWORD(lParam)) < 8) {
                return HTMENU;
            }
            break;

        // A right click on the frame, a menu loop or a move/size loop each count as entering a
        // modal loop.
        case WM_NCRBUTTONDOWN:
        case WM_ENTERMENULOOP:
        case WM_ENTERSIZEMOVE:
            EnterModalLoop();
            break;

        case WM_EXITMENULOOP:
        case WM_EXITSIZEMOVE:
            LeaveModalLoop();
            break;

        // The low four bits of the command are masked because the system uses them itself. Monitor
        // power-off and screen saver requests are refused by returning 1 without default handling.
        case WM_SYSCOMMAND:
            switch (wParam & 0xFFF0) {
                case SC_MOVE: EnterModalLoop(); break;
                case SC_MONITORPOWER:
                case SC_SCREENSAVE: return 1;
                default: break;
            }
            break;

        // The hook only sees the message; default handling follows in every case.
        case WM_KEYDOWN:
        case WM_CHAR:
            if (g_Hooks.characterMessage != nullptr) {
                g_Hooks.characterMessage(window, message, wParam, lParam);
            }
            break;

        // The IME hook claims a message by returning nonzero, and its result then goes back to the
        // system without default handling.
        case WM_IME_STARTCOMPOSITION:
        case WM_IME_ENDCOMPOSITION:
        case WM_IME_COMPOSITION:
        case WM_IME_SETCONTEXT:
        case WM_IME_NOTIFY:
            if (g_Hooks.imeMessage != nullptr) {
                intptr_t result = 0;
                if (g_Hooks.imeMessage(window, message, wParam, lParam, &result)) return result;
            }
            break;

        // Each notch adds a signed step from the high word, for example +120 up and -120 down.
        case WM_MOUSEWHEEL:
            g_Window.wheelVertical += static_cast<short>(HIWORD(wParam));
            break;
        case WM_MOUSEHWHEEL:
            g_Window.wheelHorizontal += static_cast<short>(HIWORD(wParam));
            break;

        // In full screen, overwriting the proposed rectangle with the current one keeps the window
        // from moving.
        case WM_MOVING:
            if (!g_Window.windowed) {
                GetWindowRect(window, reinterpret_cast<RECT*>(lParam));
                return TRUE;
            }
            break;

        case MM_MCINOTIFY:
            if (g_Hooks.mciNotify != nullptr) g_Hooks.mciNotify(wParam, lParam);
            break;

        // The timer id, as given to StartWindowTimer, goes to the report, and returning 0 skips
        // default handling.
        case WM_TIMER:
            if (g_Reports.timer != nullptr) g_Reports.timer(static_cast<int>(wParam));
            return 0;

        // Like the IME hook, a nonzero return claims the message and supplies its result.
        case kSocketNotifyMessage:
            if (g_Hooks.socketMessage != nullptr) {
                intptr_t result = 0;
                if (g_Hooks.socketMessage(wParam, lParam, &result)) return result;
            }
            break;

        default:
            break;
    }
    // Every message not returned above, claimed ones excepted, reaches default handling.
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// ---------------------------------------------------------------- COM

int InitCom() {
    // Returns -1 when COM is already started. When ole32 or its function is missing, E_NOTIMPL
    // takes the failure path, whose result comes from LogFailedHResult. The thread joins a
    // single-threaded apartment.
    if (g_ComStarted) return -1;
    LogWrite("ＣＯＭの初期化... ");
    const HRESULT hr = g_System.CoInitializeEx != nullptr
                           ? g_System.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)
                           : E_NOTIMPL;
    if (FAILED(hr)) return LogFailedHResult("ＣＯＭの初期化に失敗しました\n", hr);
    LogWrite("成功しました\n");
    g_ComStarted = 1;
    return 0;
}

// Returns -1 if InitCom never succeeded. The flag is cleared even when CoUninitialize is missing.
int EndCom() {
    if (!g_ComStarted) return -1;
    if (g_System.CoUninitialize != nullptr) g_System.CoUninitialize();
    g_ComStarted = 0;
    LogWrite("ＣＯＭを終了... 完了\n");
    return 0;
}

// ---------------------------------------------------------------- the system report

int LogSystemInfo() {
    SystemInfo& info = g_SystemInfo;
    // Clears the report first, so every field this pass does not fill, such as cyclesPerSecond
    // without a time stamp counter, reads as zero.
    memset(&info, 0, sizeof(info));
    LogWrite("システムの情報を出力します\n");
    LogTabAdd();

    {
        char line[64];
        StrFormat(line, sizeof(line), "ケルブラ Ver%s\n", kLibraryVersion);
        LogWrite(line);
    }

    SYSTEM_INFO si;
    GetSystemInfo(&si);
    info.logicalProcessors = static_cast<int>(si.dwNumberOfProcessors);
    LogWriteFormat("論理プロセッサの数 : %d", info.logicalProcessors);

    LogWrite("ＯＳ  ");
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof(version));
    // The size field must be set before the call. The rest starts zeroed, so a failed call leaves
    // dwPlatformId 0, which is VER_PLATFORM_WIN32s, and classifies as 3.1.
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExA(&version);
#pragma GCC diagnostic pop
    ClassifyOs(&info, &version);
    LogWriteFormat("%s ( Build %lu %s )", info.osText,
                   static_cast<unsigned long>(version.dwBuildNumber), version.szCSDVersion);

    // The first of two possible timer-period raises; EndWindow undoes each one that succeeded.
    BeginTimerPeriod();

    char vendor[13];
    int hasCpuid = 0, hasBrand = 0;
    ReadProcessor(&info, vendor, &hasCpuid, &hasBrand);

    // Without any clock the speed cannot be measured and the line is left out.
    const uint64_t before = __rdtsc();
    // Cycles counted over a 100 ms wait give MHz when divided by 100000 and cycles per second when
    // multiplied by 10. For example, 300,000,000 cycles print "3.00GHz" and store 3,000,000,000.
    if (info.hasTimeStampCounter && BusyWaitMilliseconds(100) == 0) {
        const uint64_t difference = __rdtsc() - before;
        const double mhz = static_cast<double>(difference) / 100000.0;
        info.cyclesPerSecond = static_cast<int64_t>(difference * 10);
        LogWriteFormat("ＣＰＵ動作速度：大体%.2fGHz", mhz / 1000.0);
    }

    // Level 2 is never produced. Levels 3 and up print the MMX line, and the SSE and SSE2 lines
    // follow by level.
    switch (info.cpuLevel) {
        case 0: LogWrite("ＣＰＵＩＤ命令は使えません\n"); break;
        case 1: LogWrite("ＭＭＸは使えません\n"); break;
        default:
            LogWrite("ＭＭＸ命令を使用します\n");
            if (info.cpuLevel >= 4) LogWrite("ＳＳＥ命令が使用可能です\n");
            if (info.cpuLevel >= 5) LogWrite("ＳＳＥ２命令が使用可能です\n");
            break;
    }

    if (hasCpuid) {
        LogWrite("ＣＰＵベンダ：");
        LogWrite(vendor);
        LogWrite("\n");
        if (hasBrand) LogWriteFormat("ＣＰＵ名：%s", info.cpuName);
    }

    LogTabSub();
    return 0;
}

const SystemInfo* CurrentSystemInfo() { return &g_SystemInfo; }

// ---------------------------------------------------------------- start-up

int StartWindow() {
    // Settings a program may make before start-up survive; everything else starts cleared.
    {
        char className[256], windowText[256];
        memcpy(className, g_Window.className, sizeof(className));
        memcpy(windowText, g_Window.windowText, sizeof(windowText));
        const int windowTextSet = g_Window.windowTextSet;
        const int windowed = g_Window.windowed;
        const int styleApplied = g_Window.styleApplied;
        memset(&g_Window, 0, sizeof(g_Window));
        memcpy(g_Window.className, className, sizeof(className));
        memcpy(g_Window.windowText, windowText, sizeof(windowText));
        g_Window.windowTextSet = windowTextSet;
        g_Window.windowed = windowed;
        g_Window.styleApplied = styleApplied;
    }
    // No idle time is recorded until MarkWindowIdle runs.
    g_Window.idleSince = -1;

    // The executable's own instance, used for the class registration and its icon.
    g_Window.instance = GetModuleHandleA(nullptr);
    // The life cycle has recorded this thread as the main thread.

    if (g_Window.className[0] == '\0') {
        // A window text set before start-up also becomes the class name, so two programs with the
        // same text count as the same program in the double-start check.
        StrCopyN(g_Window.className, g_Window.windowTextSet ? g_Window.windowText : kDefaultClassName,
                 sizeof(g_Window.className));
    }

    // Memory.
    if (g_SystemInfo.osCode > OsWindowsNT4) {
        // GlobalMemoryStatusEx is looked up by name, so a kernel without it leaves statusEx null
        // and the totals zero instead of failing to load.
        typedef BOOL(WINAPI * StatusExFunction)(LPMEMORYSTATUSEX);
        HMODULE kernel = GetModuleHandleA("Kernel32.dll");
        auto statusEx = reinterpret_cast<StatusExFunction>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "GlobalMemoryStatusEx")));
        MEMORYSTATUSEX status;
        status.dwLength = sizeof(status);
        if (statusEx != nullptr && statusEx(&status)) {
            g_Window.memoryTotal = status.ullTotalPhys;
            g_Window.memoryFree = status.ullAvailPhys;
        }
    } else {
        MEMORYSTATUS status;
        status.dwLength = sizeof(status);
        GlobalMemoryStatus(&status);
        g_Window.memoryTotal = status.dwTotalPhys;
        g_Window.memoryFree = status.dwAvailPhys;
    }
    // Bytes are divided by 1048576 to give MB; for example, 2147483648 bytes print as 2048.00MB.
    const double totalMb = static_cast<double>(g_Window.memoryTotal) / 1048576.0;
    const double freeMb = static_cast<double>(g_Window.memoryFree) / 1048576.0;
    LogWriteFormat("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", totalMb, freeMb);
    {
        char line[64];
        StrFormat(line, sizeof(line), "%.2fMB\n", freeMb);
        PlatformDebugOutput(line);
    }

    // The window is still null after the clear above, so this asks the system. The stored values
    // then serve every later GetDesktopMode call once the window exists.
    GetDesktopMode(&g_Window.desktopWidth, &g_Window.desktopHeight, &g_Window.desktopBits);

    // Timer check.
    const uint64_t frequency = PlatformPerformanceFrequency();
    BeginTimerPeriod();
    if (frequency != 0 && g_System.timeGetTime != nullptr) {
        LogWrite("タイマーの精度を検査します\n");
        int mmChanges = 0, counterChanges = 0;
        DWORD lastMm = g_System.timeGetTime();
        uint64_t lastCounter = PlatformPerformanceCounter();
        const int start = ElapsedMilliseconds();
        // Samples both clocks for up to about a second, or until either has changed 60 times. The
        // clock that changed less often is treated as coarser; for example, 60 timer changes
        // against 12 counter changes selects the millisecond clock.
        while (MillisecondsSince(start) < 999 && mmChanges < 60 && counterChanges < 60) {
            const DWORD mm = g_System.timeGetTime();
            if (mm != lastMm) {
                ++mmChanges;
                lastMm = mm;
            }
            const uint64_t counter = PlatformPerformanceCounter();
            if (counter != lastCounter) {
                ++counterChanges;
                lastCounter = counter;
            }
        }
        LogWriteFormat("精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d",
                       mmChanges, counterChanges);
        LogWrite(" ");
        if (counterChanges < mmChanges) {
            LogWriteFormat("Multi Media Timer を使用します Timer 精度 : %d.00 ms ",
                           static_cast<int>(g_Window.timerMinPeriod));
            UseMillisecondClockForMicroseconds();
        } else {
            LogWriteFormat("パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ",
                           static_cast<double>(frequency) / 1000.0);
        }
        LogWrite(" ");
    }

    SeedRandom(static_cast<uint32_t>(ElapsedMilliseconds()));

    // The screen saver stays off while the library runs; its setting comes back at the end.
    {
        BOOL wasActive = FALSE;
        SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &wasActive, 0);
        g_Window.screenSaverWasActive = wasActive ? 1 : 0;
        // A first parameter of 0 turns the screen saver off. RequestWindowEnd turns it back on
        // only if it was on here.
        SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, 0, nullptr, SPIF_SENDCHANGE);
    }

    // The OEM code page picks the character set only when the program has not chosen one.
    if (CurrentCharSetKind() == CharSetDefault) SetCharSetFromCodePage(static_cast<int>(GetOEMCP()));

    LogWrite("ソフトの二重起動検査... ");
    // A window of this class already present ends start-up with a quit report before any class is
    // registered.
    if (FindWindowA(g_Window.className, nullptr) != nullptr) {
        LogWrite("二重起動されています、ソフトを終了します\n");
        ReportQuit();
        return -1;
    }
    LogWrite("二重起動はされていませんでした\n");

    // A WM_QUIT left over from an earlier run of the library would end this one at once.
    {
        MSG stale;
        while (PeekMessageA(&stale, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }

    // Set before registration so that messages sent during CreateWindowEx take the creation paths
    // in the procedure and in ApplyActivation.
    g_Window.creating = 1;
    LogWrite("ウインドウクラスを登録します... ");
    WNDCLASSEXA wc;
    memset(&wc, 0, sizeof(wc));
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = LibraryWindowProc;
    wc.hInstance = g_Window.instance;
    wc.hIcon = LoadIconA(g_Window.instance, MAKEINTRESOURCEA(32512));
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    // With a null brush the system erases nothing; HandlePaint fills black until the library has
    // started.
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    wc.lpszClassName = g_Window.className;
    // A failed registration raises the quit report, but start-up goes on, and the window creation
    // below decides the result.
    if (RegisterClassExA(&wc) != 0) {
        g_Window.classRegistered = 1;
        LogWrite("登録に成功しました\n");
    } else {
        ReportQuit();
    }

    if (!g_Window.windowTextSet) {
        StrCopyN(g_Window.windowText, kDefaultWindowText, sizeof(g_Window.windowText));
    }

    int screenWidth = 0, screenHeight = 0;
    WantedClientSize(&screenWidth, &screenHeight);
    HWND window = nullptr;
    if (g_Window.windowed) {
        LogWrite("ウインドウモード起動用のウインドウを作成します\n");
        RECT rc = {0, 0, screenWidth, screenHeight};
        // AdjustWindowRectEx grows the client rectangle into the outer one, so the frame and
        // caption push its top negative. For example, a top of -26 stores 26 as captionHeight.
        AdjustWindowRectEx(&rc, WindowedStyle(), FALSE, kWindowedExStyle);
        g_Window.captionHeight = -rc.top;
        CentreOnDesktop(&rc);
        window = CreateWindowExA(kWindowedExStyle, g_Window.className, g_Window.windowText,
                                 WindowedStyle(), rc.left, rc.top, rc.right - rc.left,
                                 rc.bottom - rc.top, nullptr, nullptr, g_Window.instance, nullptr);
    } else {
        LogWrite("フルスクリーンモード用のウインドウを作成します\n");
        // Full screen: a topmost popup of the screen size at the origin.
        window = CreateWindowExA(WS_EX_TOPMOST, g_Window.className, g_Window.windowText, WS_POPUP,
                                 0, 0, screenWidth, screenHeight, nullptr, nullptr,
                                 g_Window.instance, nullptr);
    }
    // The handle captured by the procedure during creation is cleared, so nothing keeps a window
    // that does not exist.
    if (window == nullptr) {
        g_Window.window = nullptr;
        g_Window.creating = 0;
        ReportQuit();
        LogWrite("ウインドウの作成に失敗しました\n");
        return -1;
    }
    g_Window.window = window;
    LogWrite("ウインドウの作成に成功しました\n");
    LogWrite("ウインドウを表示します\n");
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);

    // Start-up assumes the window is active; activation messages during creation have already been
    // recorded without reports.
    g_Window.active = 1;
    if (!g_Window.windowed) {
        LogWrite("カーソルを不可視にしました\n");
        SetCursor(nullptr);
    }
    // The IME stays enabled on the window only when the hook reports it on.
    const int imeOn = g_Hooks.imeEnabled != nullptr && g_Hooks.imeEnabled();
    if (!imeOn) LogWrite("ＩＭＥを無効にしました\n");
    if (g_System.WINNLSEnableIME != nullptr) g_System.WINNLSEnableIME(window, imeOn ? TRUE : FALSE);

    if (g_Window.windowed) ReadClientRect();
    // The cursor stays visible in windowed mode and is hidden in full screen; ShowMouseCursor then
    // drives the system cursor to match.
    g_Window.cursorVisible = g_Window.windowed ? 1 : 0;
    g_Window.cursorShown = 1;  // the system starts with the cursor shown
    ShowMouseCursor(g_Window.cursorVisible);
    BringWindowToTop(window);
    // In windowed mode with styleApplied still 0, this also applies the windowed style once.
    FitWindowToScreen();
    g_Window.creating = 0;
    return 0;
}

// ---------------------------------------------------------------- the end

void RequestWindowEnd(int postClose) {
    // Does nothing without a window. Otherwise it restores the screen saver setting, the IME and
    // the cursor, and posts WM_CLOSE only when asked.
    HWND window = g_Window.window;
    if (window == nullptr) return;
    if (g_Window.screenSaverWasActive) {
        SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, 1, nullptr, SPIF_SENDCHANGE);
    }
    if (g_System.WINNLSEnableIME != nullptr) g_System.WINNLSEnableIME(window, TRUE);
    // Shown for good: the WM_SETCURSOR still queued must not hide it again.
    g_Window.cursorVisible = 1;
    if (!g_Window.cursorShown) {
        SetCursorWanted(1);
        g_Window.cursorShown = 1;
        PostSetCursor();
    }
    if (postClose) PostWindowClose();
}

void PostWindowClose() {
    // Posted rather than sent, so the close runs later from the message pump and not inside the
    // caller.
    if (g_Window.window != nullptr) PostMessageA(g_Window.window, WM_CLOSE, 0, 0);
}

// The class is unregistered and the key hook reset only while a window handle is recorded. The
// timer periods are ended in every case.
int EndWindow() {
    HWND window = g_Window.window;
    if (window != nullptr) {
        if (g_Window.classRegistered) {
            UnregisterClassA(g_Window.className, g_Window.instance);
            g_Window.classRegistered = 0;
        }
        if (g_Hooks.resetKeyInput != nullptr) g_Hooks.resetKeyInput();
    }
    if (g_System.timeEndPeriod != nullptr) {
        // Ends timerMinPeriod once for each successful begin and leaves the count at 0, so a
        // second call ends nothing.
        for (; g_Window.timerPeriodsBegun > 0; --g_Window.timerPeriodsBegun) {
            g_System.timeEndPeriod(g_Window.timerMinPeriod);
        }
    }
    return 0;
}

void SweepWindowClass() {
    if (g_Window.instance == nullptr) return;
    UnregisterClassA(g_Window.className, g_Window.instance);
    g_Window.classRegistered = 0;
    if (g_Window.window == nullptr) return;
    // Only the library's own window: another program's window of the same class is not ours.
    // Only the window's thread can destroy it; from another thread (a fatal error on a worker)
    // the tries end after a while and the process's end takes the window.
    for (int tries = 0; tries < 20 && FindWindowA(g_Window.className, nullptr) == g_Window.window;
         ++tries) {
        DestroyWindow(g_Window.window);
        Sleep(100);
    }
    g_Window.window = nullptr;
}

// ---------------------------------------------------------------- activation

int QueueActivation(uintptr_t wParam, int fromActivateApp) {
    // Applied at once when the pump is not running, during creation, or when all 512 slots are
    // taken; otherwise the request waits for RunPostedRequests.
    if (!PumpRunning() || g_Window.creating || g_Window.ringCount == kPostedRequestSlots) {
        return ApplyActivation(wParam, fromActivateApp);
    }
    g_Window.ring[g_Window.ringWrite] = PostedRequest{wParam, fromActivateApp};
    // The write index wraps with the modulo, for example from 511 back to 0.
    g_Window.ringWrite = (g_Window.ringWrite + 1) % kPostedRequestSlots;
    ++g_Window.ringCount;
    return 0;
}

int ApplyActivation(uintptr_t wParam, int fromActivateApp) {
    (void)fromActivateApp;
    if (g_Window.creating) {
        // During creation only the low word, the activation state, is kept, and no reports are
        // made.
        g_Window.active = LOWORD(wParam) != 0 ? 1 : 0;
        return 0;
    }
    // The high word carries the minimised flag: an activation of a minimised window is none.
    const int next = (wParam >= 1 && wParam <= 65535) ? 1 : 0;
    // An unchanged state is dropped, so paired WM_ACTIVATEAPP and WM_ACTIVATE messages report
    // once.
    if (next == g_Window.active) return 0;
    g_Window.active = next;

    // The IME's restore steps come before everything the life cycle does on activation.
    if (next && g_Hooks.imeEnabled != nullptr && g_Hooks.imeEnabled() &&
        g_Hooks.imeRestore != nullptr) {
        g_Hooks.imeRestore();
    }
    if (g_Reports.activation != nullptr) g_Reports.activation(next);
    return 0;
}

void RestoreDesktopAndMinimise() {
    // A null mode returns the display to the mode stored in the registry before the window is
    // minimised.
    ChangeDisplaySettingsA(nullptr, 0);
    if (g_Window.window != nullptr) ShowWindow(g_Window.window, SW_MINIMIZE);
}

int PostedRequestCount() { return g_Window.ringCount; }

void RunPostedRequests() {
    // Runs in first-in, first-out order. The count is read again on each pass, so requests queued
    // while it runs are also run.
    while (g_Window.ringCount > 0) {
        const PostedRequest request = g_Window.ring[g_Window.ringRead];
        g_Window.ringRead = (g_Window.ringRead + 1) % kPostedRequestSlots;
        --g_Window.ringCount;
        ApplyActivation(request.wParam, request.fromActivateApp);
    }
}

void MarkWindowIdle(int milliseconds) {
    g_Window.idleSince = milliseconds;
    g_Window.idleMarked = 1;
}

int PumpOneWindowMessage() {
    MSG msg;
    // Tries messages for any window of the thread first, then thread messages with no window
    // (handle -1), then the library window.
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) &&
        !PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE) &&
        (g_Window.window == nullptr || !PeekMessageA(&msg, g_Window.window, 0, 0, PM_REMOVE))) {
        return PumpNoMessage;
    }
    // In windowed mode the active flag follows the message directly. If quitting is already set,
    // the message is dropped without being dispatched so the pump can leave its passes.
    if (msg.message == WM_ACTIVATEAPP && g_Window.windowed) {
        g_Window.active = LOWORD(msg.wParam) != 0 ? 1 : 0;
        if (QuitSet()) return PumpLeavePasses;
    }
    // WM_QUIT raises the quit report here, and this call still reports it as handled.
    if (msg.message == WM_QUIT) ReportQuit();
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return PumpHandledMessage;
}

void AutoMenuDisplay() {
    // Only in full screen with Direct3D and an existing window.
    if (g_Window.windowed || !IsDirect3DInUse() || g_Window.window == nullptr) return;
    POINT p;
    if (!GetCursorPos(&p)) return;
    ScreenToClient(g_Window.window, &p);
    // When the cursor is within the top 60 client rows, -1 re-applies the program's stored cursor
    // visibility without changing it.
    if (p.y < 60) ShowMouseCursor(-1);
}

// ---------------------------------------------------------------- styles

int ApplyWindowStyle() {
    HWND window = g_Window.window;
    if (window == nullptr) return -1;
    int width = 0, height = 0;
    WantedClientSize(&width, &height);
    if (g_Window.windowed) {
        LogWrite("ウインドウスタイルをウインドウモード用に変更します... ");
        // Windowed: the styles are swapped, the outer rectangle is sized for the wanted client
        // area and centred, and the window leaves the topmost band.
        SetWindowLongPtrA(window, GWL_EXSTYLE, kWindowedExStyle);
        SetWindowLongPtrA(window, GWL_STYLE, WindowedStyle());
        RECT rc = {0, 0, width, height};
        AdjustWindowRectEx(&rc, WindowedStyle(), FALSE, kWindowedExStyle);
        g_Window.captionHeight = -rc.top;
        CentreOnDesktop(&rc);
        SetWindowPos(window, HWND_NOTOPMOST, rc.left, rc.top, rc.right - rc.left,
                     rc.bottom - rc.top, SWP_FRAMECHANGED | SWP_SHOWWINDOW);
        ReadClientRect();
        // The client rectangle is moved onto the screen while its size is kept; for example, left
        // -3 and right 637 become 0 and 640.
        if (g_Window.clientRect.left < 0) {
            g_Window.clientRect.right -= g_Window.clientRect.left;
            g_Window.clientRect.left = 0;
        }
        if (g_Window.clientRect.top < 0) {
            g_Window.clientRect.bottom -= g_Window.clientRect.top;
            g_Window.clientRect.top = 0;
        }
        ShowMouseCursor(1);
    } else {
        LogWrite("ウインドウスタイルをフルスクリーンモード用に変更します... ");
        SetWindowLongPtrA(window, GWL_EXSTYLE, WS_EX_TOPMOST);
        SetWindowLongPtrA(window, GWL_STYLE, WS_POPUP);
        // Full screen: a topmost popup at the origin with the client rectangle equal to the
        // screen.
        SetRect(&g_Window.clientRect, 0, 0, width, height);
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
        SetWindowPos(window, HWND_TOPMOST, 0, 0, width, height, SWP_NOREDRAW | SWP_FRAMECHANGED);
        ShowMouseCursor(0);
    }
    LogWrite("完了\n");
    SetActiveWindow(window);
    // Both modes end by activating the window and posting a cursor update so the new visibility
    // takes effect.
    PostSetCursor();
    return 0;
}

int FitWindowToScreen() {
    HWND window = g_Window.window;
    if (window == nullptr) return -1;
    int width = 0, height = 0;
    WantedClientSize(&width, &height);
    RECT client;
    GetClientRect(window, &client);
    // The outer size grows by the client shortfall. For example, a wanted 640 x 480 with a 636 x
    // 476 client and a 646 x 509 outer gives 650 x 513.
    if (client.right != width || client.bottom != height) {
        RECT outer;
        GetWindowRect(window, &outer);
        MoveWindow(window, outer.left, outer.top,
                   (outer.right - outer.left) + (width - client.right),
                   (outer.bottom - outer.top) + (height - client.bottom), TRUE);
    }
    // Only right and bottom are derived; left and top keep the position WM_MOVE or
    // ApplyWindowStyle stored.
    g_Window.clientRect.right = g_Window.clientRect.left + width;
    g_Window.clientRect.bottom = g_Window.clientRect.top + height;
    if (g_Window.windowed && !g_Window.styleApplied) {
        // styleApplied is set before the call because the resize inside ApplyWindowStyle sends
        // WM_SIZE, which returns here; the flag stops a second style change.
        g_Window.styleApplied = 1;
        ApplyWindowStyle();
    }
    return 0;
}

void ForceForeground(void* target, int topMost) {
    HWND window = static_cast<HWND>(target);
    if (window == nullptr) return;
    const DWORD own = GetWindowThreadProcessId(window, nullptr);
    const DWORD foreground = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    // Input is attached only when another thread owns the foreground, so both threads share input
    // state and SetForegroundWindow is allowed.
    const bool attach = foreground != 0 && foreground != own;
    if (attach) AttachThreadInput(own, foreground, TRUE);
    DWORD timeout = 0;
    SystemParametersInfoA(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    // The foreground lock timeout is zeroed only around SetForegroundWindow and then put back as
    // it was.
    SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
    SetForegroundWindow(window);
    SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(timeout)), 0);
    if (attach) AttachThreadInput(own, foreground, FALSE);
    // The topmost placement applies to the library window, not to target.
    if (topMost && g_Window.window != nullptr) {
        SetWindowPos(g_Window.window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }
}

// ---------------------------------------------------------------- accessors

void* MainWindow() { return g_Window.window; }
int IsWindowedMode() { return g_Window.windowed; }
int IsWindowActive() { return g_Window.active; }
int IsWindowMinimised() { return g_Window.minimised; }
int IsWindowCreating() { return g_Window.creating; }
int IsWindowPainting() { return g_Window.inPaint; }

// Left, top, right, bottom; screen coordinates in windowed mode, 0,0 to the screen size in full
// screen.
void GetClientRectangle(int out[4]) {
    out[0] = g_Window.clientRect.left;
    out[1] = g_Window.clientRect.top;
    out[2] = g_Window.clientRect.right;
    out[3] = g_Window.clientRect.bottom;
}

void GetDesktopMode(int* width, int* height, int* bits) {
    // Cached values are used once the window exists and a width is stored. Otherwise the system is
    // asked, and bits are the plane count times the bits per pixel.
    if (g_Window.window != nullptr && g_Window.desktopWidth != 0) {
        *width = g_Window.desktopWidth;
        *height = g_Window.desktopHeight;
        *bits = g_Window.desktopBits;
        return;
    }
    *width = GetSystemMetrics(SM_CXSCREEN);
    *height = GetSystemMetrics(SM_CYSCREEN);
    HDC dc = GetDC(nullptr);
    *bits = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(nullptr, dc);
}

const char* WindowClassName() {
    // Before a class name exists, the default is returned.
    return g_Window.className[0] != '\0' ? g_Window.className : kDefaultClassName;
}

int TakeMouseButtonPresses() {
    // Reading clears the bits, so each press is reported once; for example, a left press followed
    // by a right press returns 3.
    const int pressed = g_Window.mouseButtons;
    g_Window.mouseButtons = 0;
    return pressed;
}

int MouseWheelTotal(int horizontal) {
    // Running totals, not cleared by reading.
    return horizontal ? g_Window.wheelHorizontal : g_Window.wheelVertical;
}

int StartWindowTimer(int id, int milliseconds) {
    if (g_Window.window == nullptr) return -1;
    // The timer's WM_TIMER goes to the timer report with this id. The result is 0 on success and
    // -1 without a window or when SetTimer fails.
    return SetTimer(g_Window.window, static_cast<UINT_PTR>(id), static_cast<UINT>(milliseconds),
                    nullptr) != 0
               ? 0
               : -1;
}

void StopWindowTimer(int id) {
    if (g_Window.window != nullptr) KillTimer(g_Window.window, static_cast<UINT_PTR>(id));
}

void SetWindowReports(const WindowReports* reports) {
    // The structure is copied, so the caller's copy can go away. A null pointer clears every
    // report.
    if (reports != nullptr) {
        g_Reports = *reports;
    } else {
        memset(&g_Reports, 0, sizeof(g_Reports));
    }
}

void SetWindowModeFlag(int windowed) {
    // Setting styleApplied keeps FitWindowToScreen from applying the style by itself after a mode
    // change, and displayChanged is cleared.
    g_Window.styleApplied = 1;
    g_Window.displayChanged = 0;
    g_Window.windowed = windowed ? 1 : 0;
    LogWrite(windowed ? "ウインドウモードフラグが立てられました\n"
                      : "ウインドウモードフラグが倒されました\n");
}

void SetWindowChangingMode(int changing) { g_Window.changingMode = changing ? 1 : 0; }

void SetWindowMessageHooks(const WindowMessageHooks* hooks) {
    // Same copy-or-clear rule as SetWindowReports.
    if (hooks != nullptr) {
        g_Hooks = *hooks;
    } else {
        memset(&g_Hooks, 0, sizeof(g_Hooks));
    }
}

const WindowMessageHooks* GetWindowMessageHooks() { return &g_Hooks; }

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int ShowMouseCursor(int flag) {
    // 1 shows and -1 re-applies the stored choice; any other value hides, so 2 hides. Before a
    // window exists the choice is only recorded.
    if (flag != -1) g_Window.cursorVisible = flag == 1 ? 1 : 0;
    const int wanted = g_Window.cursorVisible;
    if (g_Window.window == nullptr) return 0;
    // An unchanged state is skipped, except with -1, which drives the cursor again even when
    // nothing changed.
    if (wanted == g_Window.cursorShown && flag != -1) return 0;
    SetCursorWanted(wanted);
    PostSetCursor();
    g_Window.cursorShown = wanted;
    return 0;
}
