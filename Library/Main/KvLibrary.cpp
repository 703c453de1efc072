// KvLibrary.cpp — the call gate, the start-up and shutdown sequences, the message pump core,
// the fatal-error exit and the clocks.
//
// InitLibraryCore and EndLibraryCore list every step of the library's life in its fixed order.
// A step whose subsystem is not part of the library yet stands as a comment at its place, so the
// order stays readable and the subsystem's start or end call goes exactly there when it lands.

#include "KvLibrary.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "KvArchive_.h"
#include "KvClock.h"
#include "KvFile.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvSoftImage.h"
#include "KvString.h"

#include "KvGraphicsBase.h"
#include "Windows/KvWindow.h"

namespace Kelvra {

LibraryState g_Library;

namespace {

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

}  // namespace

// ---------------------------------------------------------------- start-up

int InitLibraryCore() {
    if (g_Library.initialised) return 0;
    g_Library.quitRequested = 0;
    g_Library.quit = 0;  // a window closed in an earlier run does not end this one

    LoadSystemEntryPoints();
    // Movie colour-conversion tables: built here by the movie layer.
    InitArchiveManager();  // the archive reader's lock

    // The default stream table; its current directory is kept to be restored at the end, and
    // is the log's folder unless a folder was chosen.
    ChangeStreamFunctions(nullptr);
    {
        char directory[kMaxPath] = "";
        StreamGetDir(directory);
        if (strlen(directory) >= sizeof(g_Library.savedCurrentDirectory)) directory[0] = '\0';
        StrCopyN(g_Library.savedCurrentDirectory, directory,
                 static_cast<int>(sizeof(g_Library.savedCurrentDirectory)));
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

    LogSystemInfo();  // also counts the logical processors
    // The default graphics-restore routine is installed here.
    InitCom();
    if (StartWindow() < 0) return FailStartUp();  // records the main thread

    // Input, sound conversion and sound start-up: here.
    InitBaseImages();
    InitSoftImages();
    // The movie handle kind opens here.
    if (InitGraphicsSystem() < 0) return FailStartUp();
    // The character input starts here.

    g_Library.initialised = 1;
    if (!IsWindowedMode()) ForceForeground(MainWindow(), 0);
    InitOnScreenLog();
    // Draw target (back buffer, then front buffer) and the model handle kinds: here.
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

    const bool onMainThread = PlatformCurrentThreadId() == g_Library.mainThreadId;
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
            // Network messages, the sound service (on one logical processor), the transfer-cache
            // purge and the main-thread side of asynchronous loading run here.
            PlatformSleep(24);
        }
        if (g_Library.quit || !onMainThread) break;
        ++passes;
        if (g_Library.ending != 0 && passes >= 10) break;
    }

    if (onMainThread) AutoMenuDisplay();
    if (!g_Library.closePosted) RunPostedRequests();
    // Per-frame work, in this order: the sound service (on one logical processor), the
    // transfer-cache purge, unless quitting the main-thread side of asynchronous loading, MIDI
    // buffers, input devices, joypad vibration, network messages, and then, with
    // pumpReentryGuard set, the character input.
    g_Library.inPump = 0;
    return g_Library.quit == 1 ? -1 : 0;
}

// ---------------------------------------------------------------- shutdown

int EndLibraryCore() {
    if (!g_Library.initialised) return 0;
    g_Library.ending = 1;

    FreeAllSoftImages();
    EndOnScreenLog();
    // Network, MIDI music and the model layer end here.
    EndGraphicsSystem();  // fonts, masks, graphics, buffers, shaders, lights, the device
    EndBaseImages();
    EndSoftImages();
    // The movie kind, input, sound and sound conversion end here, in this order.
    EndWindow();
    EndCom();

    g_Library.initialised = 0;

    while (MainWindow() != nullptr && !g_Library.quit && !g_Library.windowDestroyed) {
        if (PumpMessagesCore() != 0) break;
    }
    SweepWindowClass();

    EndFileAccess();  // closes the file handles a program left open
    if (g_Library.savedCurrentDirectory[0] != '\0') StreamChangeDir(g_Library.savedCurrentDirectory);
    EndArchiveManager();  // closes unused archives and deletes the lock

    DumpAllocations();
    ReleaseSystemEntryPoints();
    g_Library.ending = 0;
    return 0;
}

// ---------------------------------------------------------------- fatal errors

void FatalLibraryError(const char* message) {
    LogWrite(message);
    LogWrite("\n");
    EndLibraryCore();
    DismantleCallGate();
    PlatformExitProcess(-1);
}

void FatalLibraryErrorFormat(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    FatalLibraryError(buffer);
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
