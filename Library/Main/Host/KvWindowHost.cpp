// KvWindowHost.cpp — the window block (KvWindow.h) for the native build: a window without a
// display.  It keeps the window's state, answers its queries, and turns the events the tests post
// (Host/KvWindowHost.h) into the reports and activation changes the Windows window makes, so the
// life cycle's start-up, pump and shutdown run natively.

#include "KvWindowHost.h"

#include <string.h>

#include "../KvLog.h"
#include "../KvPlatform.h"
#include "../KvRandom.h"
#include "../KvScreen.h"
#include "../KvString.h"
#include "../KvWindow.h"

namespace Kelvra {

namespace {

constexpr char kDefaultClassName[] = "D123987X";
// Capacity of the deferred activation ring; when it is full, QueueActivation applies at once.
constexpr int kPostedRequestSlots = 512;
// Capacity of the test event queue; HostWindowPost refuses a post once this many events are
// waiting.
constexpr int kEventSlots = 256;

// An activation change saved by QueueActivation and applied later, in order, by RunPostedRequests.
struct PostedRequest {
    uintptr_t wParam;
    int fromActivateApp;
};

struct HostEvent {
    int event;
    uintptr_t wParam;
};

struct HostWindowState {
    int exists;
    int windowed;
    int active;
    int minimised;
    int creating;
    int changingMode;
    int cursorVisible;
    // -1 after StartWindow until MarkWindowIdle stores a time.
    int idleSince;
    PostedRequest ring[kPostedRequestSlots];
    int ringCount, ringRead, ringWrite;
    HostEvent events[kEventSlots];
    int eventCount, eventRead;
    int mouseButtons;
};
// StartWindow zeroes all of this except windowed, so queued events and deferred activations from
// an earlier window are dropped.
HostWindowState g_Host;
// Outside the window state, which the start-up clears: COM and the system report come first.
int g_ComStarted = 0;
SystemInfo g_SystemInfo;
WindowReports g_Reports;
WindowMessageHooks g_Hooks;
// The address MainWindow gives while the window exists.
char g_WindowToken;

// When a report is not set, these answer 0 or do nothing.
int PumpRunning() { return g_Reports.pumpRunning != nullptr ? g_Reports.pumpRunning() : 0; }
int QuitSet() { return g_Reports.quitSet != nullptr ? g_Reports.quitSet() : 0; }
void ReportQuit() {
    if (g_Reports.quit != nullptr) g_Reports.quit();
}

// Window timers: they end with the window.
struct HostTimer {
    int id, period;
};
// Eight slots; a period of 0 marks a free slot.
HostTimer g_Timers[8];

// Runs at most once per window because it clears exists first. Freeing the timers means timer
// events still queued are dropped by the pump.
void Destroy() {
    if (!g_Host.exists) return;
    LogWrite("ウインドウが破棄されようとしています\n");
    g_Host.exists = 0;
    for (HostTimer& t : g_Timers) t = HostTimer{0, 0};
    if (g_Reports.destroyed != nullptr) g_Reports.destroyed();
    LogWrite("ソフトを終了する準備が整いました\n");
}

}  // namespace

// A ring whose write slot is (eventRead + eventCount) modulo 256.
int HostWindowPost(int event, uintptr_t wParam) {
    if (g_Host.eventCount == kEventSlots) return -1;
    g_Host.events[(g_Host.eventRead + g_Host.eventCount) % kEventSlots] = HostEvent{event, wParam};
    ++g_Host.eventCount;
    return 0;
}

int HostWindowPending() { return g_Host.eventCount; }

// ---------------------------------------------------------------- start-up and end

int InitCom() {
    // Both COM calls are one-way toggles: starting twice, or ending when not started, returns -1.
    if (g_ComStarted) return -1;
    LogWrite("ＣＯＭの初期化... ");
    LogWrite("成功しました\n");
    g_ComStarted = 1;
    return 0;
}

int EndCom() {
    if (!g_ComStarted) return -1;
    g_ComStarted = 0;
    LogWrite("ＣＯＭを終了... 完了\n");
    return 0;
}

int LogSystemInfo() {
    memset(&g_SystemInfo, 0, sizeof(g_SystemInfo));
    LogWrite("システムの情報を出力します\n");
    LogTabAdd();
    // The native report always names Windows 7 with the text "Host"; only the processor count is
    // real.
    g_SystemInfo.osCode = OsWindows7;
    StrCopyN(g_SystemInfo.osText, "Host", sizeof(g_SystemInfo.osText));
    g_SystemInfo.logicalProcessors = PlatformLogicalProcessorCount();
    LogWriteFormat("論理プロセッサの数 : %d", g_SystemInfo.logicalProcessors);
    LogTabSub();
    return 0;
}

const SystemInfo* CurrentSystemInfo() { return &g_SystemInfo; }

int StartWindow() {
    // The window-mode flag is kept across the reset, so SetWindowModeFlag may be called before the
    // window starts.
    const int windowed = g_Host.windowed;
    memset(&g_Host, 0, sizeof(g_Host));
    g_Host.windowed = windowed;
    g_Host.idleSince = -1;
    // The random generator is seeded from the elapsed milliseconds at each window start.
    SeedRandom(static_cast<uint32_t>(ElapsedMilliseconds()));
    g_Host.creating = 1;
    g_Host.exists = 1;
    LogWrite("ウインドウの作成に成功しました\n");
    g_Host.active = 1;
    // The cursor starts shown in windowed mode and hidden in full screen.
    g_Host.cursorVisible = windowed;
    g_Host.creating = 0;
    return 0;
}

void RequestWindowEnd(int postClose) {
    // Only posts a close event; the window is destroyed when the pump takes that event.
    if (g_Host.exists && postClose) PostWindowClose();
}

int EndWindow() {
    if (g_Hooks.resetKeyInput != nullptr) g_Hooks.resetKeyInput();
    return 0;
}

void PostWindowClose() { HostWindowPost(HostEventClose, 0); }

void SweepWindowClass() { g_Host.exists = 0; }

// ---------------------------------------------------------------- window and activation

int ApplyWindowStyle() { return g_Host.exists ? 0 : -1; }
int FitWindowToScreen() { return g_Host.exists ? 0 : -1; }
void ForceForeground(void*, int) {}

int QueueActivation(uintptr_t wParam, int fromActivateApp) {
    // Activation is applied at once when no pump is running, while the window is being created, or
    // when the ring is full; otherwise it waits for RunPostedRequests.
    if (!PumpRunning() || g_Host.creating || g_Host.ringCount == kPostedRequestSlots) {
        return ApplyActivation(wParam, fromActivateApp);
    }
    g_Host.ring[g_Host.ringWrite] = PostedRequest{wParam, fromActivateApp};
    g_Host.ringWrite = (g_Host.ringWrite + 1) % kPostedRequestSlots;
    ++g_Host.ringCount;
    return 0;
}

int ApplyActivation(uintptr_t wParam, int) {
    if (g_Host.creating) {
        // During creation only the low word counts, and no report or IME restore is made.
        g_Host.active = (wParam & 0xFFFF) != 0 ? 1 : 0;
        return 0;
    }
    // After creation, active means wParam lies in 1..65535, so 0x10001 counts as inactive even
    // though its low word is 1.
    const int next = (wParam >= 1 && wParam <= 65535) ? 1 : 0;
    // Reports and the IME restore happen only on a real change; repeating the same state does
    // nothing.
    if (next == g_Host.active) return 0;
    g_Host.active = next;
    if (next && g_Hooks.imeEnabled != nullptr && g_Hooks.imeEnabled() &&
        g_Hooks.imeRestore != nullptr) {
        g_Hooks.imeRestore();
    }
    if (g_Reports.activation != nullptr) g_Reports.activation(next);
    return 0;
}

void RestoreDesktopAndMinimise() { g_Host.minimised = 1; }
void AutoMenuDisplay() {}

void SetWindowModeFlag(int windowed) {
    g_Host.windowed = windowed ? 1 : 0;
    LogWrite(windowed ? "ウインドウモードフラグが立てられました\n"
                      : "ウインドウモードフラグが倒されました\n");
}
void SetWindowChangingMode(int changing) { g_Host.changingMode = changing ? 1 : 0; }

// ---------------------------------------------------------------- used by the message pump

int PumpOneWindowMessage() {
    // One event per call, taken from the front of the queue; an empty queue gives PumpNoMessage.
    if (g_Host.eventCount == 0) return PumpNoMessage;
    const HostEvent e = g_Host.events[g_Host.eventRead];
    g_Host.eventRead = (g_Host.eventRead + 1) % kEventSlots;
    --g_Host.eventCount;
    switch (e.event) {
        case HostEventActivate:
            QueueActivation(e.wParam, 0);
            break;
        case HostEventActivateApp:
            // In windowed mode the low word sets active directly, without a report. When quit is
            // already set, the pump is told to leave before any deactivation is queued.
            if (g_Host.windowed) {
                g_Host.active = (e.wParam & 0xFFFF) != 0 ? 1 : 0;
                if (QuitSet()) return PumpLeavePasses;
            }
            // Only a wParam of exactly 0 queues a deactivation, marked as coming from ActivateApp.
            if (e.wParam == 0) QueueActivation(0, 1);
            break;
        case HostEventMinimise:
            g_Host.minimised = 1;
            QueueActivation(0, 0);
            break;
        case HostEventRestore:
            g_Host.minimised = 0;
            QueueActivation(1, 0);
            break;
        case HostEventClose:
            if (g_Host.exists) {
                LogWrite("ウインドウを閉じようとしています\n");
                // Destroy runs before the closing report; a close arriving after the window is
                // gone does nothing.
                Destroy();
                if (g_Reports.closing != nullptr) g_Reports.closing();
            }
            break;
        case HostEventQuit:
            ReportQuit();
            break;
        case HostEventTimer:
            // A timer event is delivered only while a timer with that id runs, so events posted
            // after StopWindowTimer or Destroy are dropped.
            if (HostWindowTimerPeriod(static_cast<int>(e.wParam)) > 0 && g_Reports.timer != nullptr) {
                g_Reports.timer(static_cast<int>(e.wParam));
            }
            break;
        case HostEventPaint:
            // Painting is reported only in windowed mode, once the library says it is initialised.
            if (g_Host.windowed && g_Reports.paint != nullptr && g_Reports.libraryInitialised != nullptr &&
                g_Reports.libraryInitialised()) {
                g_Reports.paint(e.wParam != 0 ? 1 : 0);
            }
            break;
        case HostEventKeyDown:
        case HostEventChar:
            if (g_Hooks.characterMessage != nullptr) {
                // Key-down and char events reach the hook as the message numbers WM_KEYDOWN and
                // WM_CHAR, with the window token as the window.
                g_Hooks.characterMessage(&g_WindowToken,
                                         e.event == HostEventKeyDown ? 0x0100u : 0x0102u, e.wParam, 0);
            }
            break;
        case HostEventMouseButton:
            // Only the low three bits are kept, and they accumulate until TakeMouseButtonPresses
            // clears them.
            g_Host.mouseButtons |= static_cast<int>(e.wParam & 7);
            break;
        default:
            break;
    }
    return PumpHandledMessage;
}

int PostedRequestCount() { return g_Host.ringCount; }

// Drains the whole ring in arrival order; ApplyActivation never queues again, so this loop ends.
void RunPostedRequests() {
    while (g_Host.ringCount > 0) {
        const PostedRequest request = g_Host.ring[g_Host.ringRead];
        g_Host.ringRead = (g_Host.ringRead + 1) % kPostedRequestSlots;
        --g_Host.ringCount;
        ApplyActivation(request.wParam, request.fromActivateApp);
    }
}

void MarkWindowIdle(int milliseconds) { g_Host.idleSince = milliseconds; }

// ---------------------------------------------------------------- accessors

void* MainWindow() { return g_Host.exists ? &g_WindowToken : nullptr; }
int IsWindowedMode() { return g_Host.windowed; }
int IsWindowActive() { return g_Host.active; }
int IsWindowMinimised() { return g_Host.minimised; }
int IsWindowCreating() { return g_Host.creating; }
int IsWindowPainting() { return 0; }

void GetClientRectangle(int out[4]) {
    int w = 0, h = 0;
    // The client area is always the main screen's size at the origin.
    GetMainScreenSize(&w, &h);
    out[0] = 0;
    out[1] = 0;
    out[2] = w;
    out[3] = h;
}

// The desktop is fixed at 1024 by 768 with 32 bits.
void GetDesktopMode(int* width, int* height, int* bits) {
    *width = 1024;
    *height = 768;
    *bits = 32;
}

const char* WindowClassName() { return kDefaultClassName; }
// Reading the presses also clears them, so each press is reported once.
int TakeMouseButtonPresses() {
    const int pressed = g_Host.mouseButtons;
    g_Host.mouseButtons = 0;
    return pressed;
}
int MouseWheelTotal(int) { return 0; }

// Needs a window. An id that is already running gets its new period; otherwise the first free slot
// is used, and -1 is returned when all eight are busy. A period of zero or less becomes 1.
int StartWindowTimer(int id, int milliseconds) {
    if (!g_Host.exists) return -1;
    for (HostTimer& t : g_Timers) {
        if (t.period > 0 && t.id == id) {
            t.period = milliseconds > 0 ? milliseconds : 1;
            return 0;
        }
    }
    for (HostTimer& t : g_Timers) {
        if (t.period == 0) {
            t = HostTimer{id, milliseconds > 0 ? milliseconds : 1};
            return 0;
        }
    }
    return -1;
}

// Frees every running slot with this id; an id that is not running does nothing.
void StopWindowTimer(int id) {
    for (HostTimer& t : g_Timers) {
        if (t.period > 0 && t.id == id) t = HostTimer{0, 0};
    }
}

int HostWindowTimerPeriod(int id) {
    for (const HostTimer& t : g_Timers) {
        if (t.period > 0 && t.id == id) return t.period;
    }
    return 0;
}

void SetWindowReports(const WindowReports* reports) {
    // A null pointer clears every report, and the callers above treat null entries as absent.
    if (reports != nullptr) {
        g_Reports = *reports;
    } else {
        memset(&g_Reports, 0, sizeof(g_Reports));
    }
}

void SetWindowMessageHooks(const WindowMessageHooks* hooks) {
    if (hooks != nullptr) {
        g_Hooks = *hooks;
    } else {
        memset(&g_Hooks, 0, sizeof(g_Hooks));
    }
}

const WindowMessageHooks* GetWindowMessageHooks() { return &g_Hooks; }

}  // namespace Kelvra

using namespace Kelvra;

extern "C" int ShowMouseCursor(int flag) {
    // -1 leaves the cursor state unchanged; 1 shows it and any other value hides it. The result is
    // always 0.
    if (flag != -1) g_Host.cursorVisible = flag == 1 ? 1 : 0;
    return 0;
}
