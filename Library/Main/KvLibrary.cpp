// KvLibrary.cpp — the start-up and shutdown sequences, the message pump core, and what follows
// the window's reports.
//
// InitLibraryCore and EndLibraryCore list every step of the library's life in its fixed order.
// A step whose subsystem is not part of the library yet stands as a comment at its place, so the
// order stays readable and the subsystem's start or end call goes exactly there when it lands.

#include "KvLibrary.h"

#include <stdio.h>
#include <string.h>

#include "KvASyncLoad.h"
#include "KvArchive_.h"
#include "KvBaseImage.h"
#include "KvBuffers.h"
#include "KvCamera.h"
#include "KvClock.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvFile.h"
#include "KvFilter.h"
#include "KvFont.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvInput.h"
#include "KvInputString.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvMovie.h"
#include "KvNetwork.h"
#include "KvPlatform.h"
#include "KvScreen.h"
#include "KvShader.h"
#include "KvShaderConstants.h"
#include "KvSoftImage.h"
#include "KvSound.h"
#include "KvSoundConvert.h"
#include "KvString.h"
#include "KvWindow.h"

namespace Kelvra {

namespace {

constexpr int kRepaintThrottleMs = 64;
// How long the end waits for the window to be destroyed: it is normally gone within a few
// messages, but a window whose thread no longer pumps must not hold the end for ever.
constexpr int kWindowEndWaitMs = 5000;

struct RepaintState {
    int pending;
    int last;
};
RepaintState g_Repaint;

// A full-screen mode must be one the display lists: 640 x 480 at 16 bits is tried at 32 bits,
// 320 x 240 is shown enlarged from 640 x 480, anything else falls back to a window.
void CheckFullScreenMode() {
    for (;;) {
        const ScreenMode* mode = GetScreenMode();
        const int width = mode->width != 0 ? mode->width : 640;
        const int height = mode->height != 0 ? mode->height : 480;
        const int bits = mode->colourBits != 0 ? mode->colourBits : 16;
        LogWriteFormat("設定されている画面設定 %dx%d %dbit color", width, height, bits);
        if (IsDisplayModeListed(width, height, bits)) break;
        LogWriteFormat("対応している画面モードなし");
        if (width == 640 && height == 480 && bits == 16) {
            SetScreenMode(640, 480, 32, mode->refreshRate);
            continue;
        }
        if (width == 320 && height == 240 && Is320x240EmulationAllowed()) break;
        ChangeWindowMode(1);
        break;
    }
    const ScreenMode* mode = GetScreenMode();
    if (!IsWindowedMode() && mode->width == 320 && mode->height == 240) SetEmulate320x240(1);
}

// A failed start-up ends whatever had started, although the library never became initialised.
int FailStartUp() {
    g_Library.initialised = 1;
    EndLibraryCore();
    return -1;
}

// ---------------------------------------------------------------- the window's reports

void WindowQuit() { RequestQuit(); }

void WindowDestroyed() {
    g_Library.windowDestroyed = 1;
    RequestQuit();
}

void WindowClosing() {
    int expected = 0;
    g_Library.ending.compare_exchange_strong(expected, 4);
}

// Posts WM_CLOSE to the window once; the flag is cleared when a window is made.
void CloseWindowOnce() {
    int expected = 0;
    if (g_Library.closePosted.compare_exchange_strong(expected, 1)) PostWindowClose();
}

void WindowDisplayChange(int canFollow) {
    if (!canFollow) {
        CloseWindowOnce();
        return;
    }
    RefreshMovies();
    ResumeAllMovies();
}

int LibraryInitialisedQuery() { return g_Library.initialised; }
int PumpRunningQuery() { return g_Library.inPump; }
int QuitSetQuery() { return g_Library.quit; }

void WindowTimer(int id) {
    if (id == kFrontScreenTimerId) FrontScreenTimerTick();
}

const WindowReports kWindowReports = {
    WindowQuit,      WindowDestroyed,         WindowClosing,    ApplyActivationChange,
    RepaintScreen,   WindowDisplayChange,     LibraryInitialisedQuery,
    PumpRunningQuery, QuitSetQuery,           WindowTimer,
};

const LifeCycleRoutines kRoutines = {PumpMessagesCore, EndLibraryCore};

// The window messages that belong to other layers.
const WindowMessageHooks kMessageHooks = {
    CharacterMessage, ImeMessageHandler, IsImeEnabled, RequestImeRestore, ResetKeyInput,
    nullptr,  // MIDI notifications
    nullptr,  // socket notifications
};

// Waits for the window to be destroyed after WM_CLOSE.  Only the window's own thread can pump
// its messages; another thread (a fatal error on a worker) waits a bounded time for that thread
// to do it.
void WaitForWindowEnd() {
    const int start = ElapsedMilliseconds();
    while (MainWindow() != nullptr && !g_Library.windowDestroyed &&
           MillisecondsSince(start) < kWindowEndWaitMs) {
        if (OnMainThread()) {
            if (PumpMessagesCore() != 0) break;
        } else {
            PlatformSleep(10);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- start-up

int InitLibraryCore() {
    if (g_Library.initialised) return 0;
    g_Library.quitRequested = 0;
    g_Library.quit = 0;  // a window closed in an earlier run does not end this one
    SetLifeCycleRoutines(&kRoutines);
    SetWindowReports(&kWindowReports);
    SetWindowMessageHooks(&kMessageHooks);

    LoadSystemEntryPoints();
    BuildMovieColorTables();
    InitArchiveManager();  // the archive reader's lock

    // The default stream table; its current directory is kept to be restored at the end, and
    // is the log's folder unless a folder was chosen.
    ChangeStreamFunctions(nullptr);
    {
        static_assert(sizeof(g_Library.savedCurrentDirectory) >= kMaxPath,
                      "the saved folder holds whatever GetDir gives");
        char directory[kMaxPath] = "";
        StreamGetDir(directory);
        directory[kMaxPath - 1] = '\0';
        StrCopyN(g_Library.savedCurrentDirectory, directory,
                 static_cast<int>(sizeof(g_Library.savedCurrentDirectory)));
        if (directory[0] == '\0') {
            // The log is not open yet: the debugger output is the only place to say so.
            char line[256];
            snprintf(line, sizeof(line),
                     "起動時のカレントディレクトリを取得できませんでした( 扱えるのは %d バイト未満の"
                     "パスです )、終了時に元のディレクトリへ戻せません\n",
                     kMaxPath);
            PlatformDebugOutput(line);
        }
    }
    InitFileAccess();
    if (GetLogFolder()[0] == '\0') SetLogFolder(g_Library.savedCurrentDirectory);

    InitLog();

    if (!IsWindowedMode()) CheckFullScreenMode();
    {
        int desktopWidth = 0, desktopHeight = 0, desktopBits = 0;
        GetDesktopMode(&desktopWidth, &desktopHeight, &desktopBits);
        if ((IsWindowedMode() && desktopBits == 24) || GetScreenMode()->colourBits == 24) {
            LogWrite("ケルブラは２４ビットカラーモードに対応していません\n");
            return -1;
        }
    }

    g_Library.highResCounter = StartMicrosecondClock();

    LogSystemInfo();
    g_Library.logicalProcessors = CurrentSystemInfo()->logicalProcessors;
    // The graphics layers join the device's life; the graphics layer brings the default
    // graphics-restore routine.
    RegisterStateCacheLayer();
    RegisterDrawSettingsLayer();
    RegisterGraphicsLayer();
    RegisterBufferLayer();
    RegisterCameraLayer();
    RegisterFontLayer();
    RegisterShaderLayer();
    RegisterFilterLayer();
    InitCom();
    g_Library.mainThreadId = PlatformCurrentThreadId();
    g_Library.closePosted = 0;
    g_Library.windowDestroyed = 0;
    CreateLoadPoolLock();  // owned by this thread, the main thread
    if (StartWindow() < 0) return FailStartUp();
    g_Library.ending = 0;
    g_Library.highResCounter = IsMicrosecondClockHighResolution();
    if (StartLoadWorkers(g_Library.logicalProcessors) < 0) {
        LogWrite("非同期読み込み処理を行うスレッドの立ち上げに失敗しました\n");
        RequestQuit();
        return FailStartUp();
    }

    if (StartInput() < 0) return FailStartUp();
    InitSoundConvert();  // results ignored: the library runs without sound
    InitSound();
    InitBaseImages();
    InitSoftImages();
    InitMovies();
    RegisterMovieLayer();
    // The graphics layers' parts in the device's life.
    InstallConstantStoreLayer();
    if (InitGraphicsSystem() < 0) return FailStartUp();
    StartCharInput();

    g_Library.initialised = 1;
    if (!IsWindowedMode()) ForceForeground(MainWindow(), 0);
    InitOnScreenLog();
    SetDrawTarget(TARGET_BACK_BUFFER);
    SetDrawTarget(TARGET_FRONT_BUFFER);
    // The model handle kinds open here.
    return 0;
}

// ---------------------------------------------------------------- the message pump

// While the window is inactive or minimised this does not return: it keeps handling messages
// and background work with short sleeps until the window is active again or the program is
// told to quit.  While active it returns once the queue is empty or 5 messages were handled.
int PumpMessagesCore() {
    if (g_Library.pumpReentryGuard) return 0;
    g_Library.inPump = 1;
    if (MainWindow() == nullptr) {
        g_Library.inPump = 0;
        return g_Library.quit == 1 ? -1 : 0;
    }

    const bool onMainThread = OnMainThread();
    int handled = 0;
    int passes = 0;
    int idleTaken = 0;
    int passDone = 0;
    for (;;) {
        const int idle = !IsWindowActive() || IsWindowMinimised();
        if (g_Library.closePosted || PostedRequestCount() > 0 || !idle) {
            if (passDone || g_Library.quit) break;
        }
        if (idle && !idleTaken) {
            idleTaken = 1;
            MarkWindowIdle(ElapsedMilliseconds());
        }
        passDone = 1;
        if (idle) {
            PlatformSleep(1);
            RepaintIfPending();
        }
        int leave = 0;
        for (;;) {
            const int r = PumpOneWindowMessage();
            if (r == PumpNoMessage) break;
            if (r == PumpLeavePasses) {
                leave = 1;
                break;
            }
            if (++handled == 5) {
                handled = 0;
                passDone = 1;
                break;
            }
            passDone = 0;
        }
        if (leave) break;
        if (idle) {
            ProcessNetMessages(1);
            ServiceSoundsFromPump();
            PurgeTransferCaches();
            ProcessMainThreadRequests();
            PlatformSleep(24);
        }
        if (g_Library.quit || !onMainThread) break;
        ++passes;
        if (g_Library.ending != 0 && passes >= 10) break;
    }

    if (onMainThread) AutoMenuDisplay();
    if (!g_Library.closePosted) RunPostedRequests();
    // Per-frame work, in this order: the sound service (on one logical processor), the
    // transfer-cache purge, and unless quitting the main-thread side of asynchronous loading;
    ServiceSoundsFromPump();
    PurgeTransferCaches();
    if (!g_Library.quit) ProcessMainThreadRequests();
    // then MIDI buffers, input devices, joypad vibration, network messages, and then, with
    // pumpReentryGuard set, the character input.
    UpdateInputDevices();
    UpdateJoypadVibration();
    ProcessNetMessages(1);
    g_Library.pumpReentryGuard = 1;
    ImeRestoreSteps();
    g_Library.pumpReentryGuard = 0;
    g_Library.inPump = 0;
    return g_Library.quit == 1 ? -1 : 0;
}

// ---------------------------------------------------------------- what follows the reports

void ApplyActivationChange(int active) {
    const int windowed = IsWindowedMode();
    if (active) {
        if (windowed) {
            if (IsDirect3DInUse() && IsDeviceLost()) RecoverLostDevice();
        } else if (g_Library.initialised) {
            RecoverLostDevice();
            SetScreenLost(0);
        }
        // Movies resume, then the sounds, and the input devices are acquired again.
        ResumeAllMovies();
        ResumeSoundsOnActivate();
        RefreshInputAcquisition();
    } else if (windowed) {
        // Movies pause, then the sounds, and the input devices are acquired again.
        PauseAllMovies();
        PauseSoundsOnDeactivate();
        RefreshInputAcquisition();
    } else {
        const int hadDevice = IsDirect3DInUse();
        ReleaseGraphicsDevice();
        if (CurrentSystemInfo()->osCode > OsWindowsXP || !hadDevice) RestoreDesktopAndMinimise();
        // Movies pause, then the sounds, and the input devices are acquired again.
        PauseAllMovies();
        PauseSoundsOnDeactivate();
        RefreshInputAcquisition();
        if (hadDevice) SetScreenLost(1);
    }
    ApplyVibrationState();
}

void RepaintScreen(int wholeClient) {
    if (!DrawTargetIsBackBuffer()) return;
    const int now = ElapsedMilliseconds();
    if (!wholeClient) {
        if (!g_Repaint.pending) {
            g_Repaint.pending = 1;
            g_Repaint.last = now;
            return;
        }
        if (MillisecondsSince(g_Repaint.last) <= kRepaintThrottleMs) return;
        g_Repaint.last = now;
    }
    PresentFrontScreen(0);
}

void RepaintIfPending() {
    if (!g_Repaint.pending) return;
    if (MillisecondsSince(g_Repaint.last) <= kRepaintThrottleMs) return;
    PresentFrontScreen(0);
    g_Repaint.last = ElapsedMilliseconds();
    g_Repaint.pending = 0;
}

// ---------------------------------------------------------------- shutdown

int EndLibraryCore() {
    if (!g_Library.initialised) return 0;
    g_Library.ending = 1;

    FreeAllSoftImages();
    EndOnScreenLog();
    EndNetwork();
    StopMusic();
    // The model layer ends here.
    EndGraphicsSystem();  // fonts, masks, graphics, buffers, shaders, lights, the device
    EndBaseImages();
    EndSoftImages();
    // The movies still open (their graphics went with the graphics system), then input, sound
    // and sound conversion, in this order.
    EndMovies();
    EndInput();
    EndSound();
    EndSoundConvert();
    if (MainWindow() != nullptr) {
        int expected = 0;
        RequestWindowEnd(g_Library.closePosted.compare_exchange_strong(expected, 1) ? 1 : 0);
        WaitForWindowEnd();
    }
    StopLoadWorkers();
    DeleteLoadPoolLock();
    EndWindow();
    EndCom();

    g_Library.initialised = 0;
    SweepWindowClass();

    EndFileAccess();  // closes the file handles a program left open
    if (g_Library.savedCurrentDirectory[0] != '\0') StreamChangeDir(g_Library.savedCurrentDirectory);
    EndArchiveManager();  // closes unused archives and deletes the lock

    DumpAllocations();
    ReleaseSystemEntryPoints();
    g_Library.ending = 0;
    return 0;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public entry points

using namespace Kelvra;

extern "C" int InitLibrary(void) {
    if (g_Library.initialised) return 0;
    EnterCallGate();
    int r = InitLibraryCore();
    LeaveCallGate();
    return r;
}

extern "C" int PumpMessages(void) {
    EnterCallGate();
    PumpMessagesCore();
    LeaveCallGate();
    return g_Library.quit == 1 ? -1 : 0;
}

extern "C" int EndLibrary(void) {
    if (!g_Library.initialised) return 0;
    EnterCallGate();
    EndLibraryCore();
    LeaveCallGate();
    DismantleCallGate();
    return 0;
}
