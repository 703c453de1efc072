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

#include "KvClock.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvString.h"

namespace Kelvra {

LibraryState g_Library;

// ---------------------------------------------------------------- start-up

int InitLibraryCore() {
    if (g_Library.initialised) return 0;
    g_Library.quitRequested = 0;

    LoadSystemEntryPoints();
    // Movie colour-conversion tables: built here by the movie layer.
    // Archive reader's lock: created here by the archive layer.

    // The current directory is kept to be restored at the end, and is the log's folder unless a
    // folder was chosen.  (The stream table, once installed here, answers this.)
    if (PlatformGetCurrentDirectory(g_Library.savedCurrentDirectory,
                                    sizeof(g_Library.savedCurrentDirectory)) != 0) {
        g_Library.savedCurrentDirectory[0] = '\0';
    }
    if (GetLogFolder()[0] == '\0') SetLogFolder(g_Library.savedCurrentDirectory);

    InitLog();

    // Full-screen mode check and the 24-bit colour refusal: made here by the window and graphics
    // layers, which own the screen mode.

    g_Library.highResCounter = StartMicrosecondClock();

    // System report (with the logical processor count), the graphics-restore routine, COM and
    // the window start-up come here; the window start-up records the main thread.  Until the
    // window exists the thread that starts the library is the main thread.
    g_Library.mainThreadId = PlatformCurrentThreadId();
    g_Library.logicalProcessors = PlatformLogicalProcessorCount();

    // Input, sound conversion and sound start-up; the base-image layer, the soft-image and
    // movie handle kinds and the graphics device; the character input: in this order, here.

    g_Library.initialised = 1;
    InitOnScreenLog();
    // Draw target (back buffer, then front buffer) and the model handle kinds: here.
    return 0;
}

// ---------------------------------------------------------------- the message pump

int PumpMessagesCore() {
    if (g_Library.pumpReentryGuard) return 0;
    g_Library.inPump = 1;

    // Without a main window there are no messages to handle and no per-frame work to run; the
    // window layer takes over from here once it has made the window.
    g_Library.inPump = 0;
    return g_Library.quit == 1 ? -1 : 0;
}

// ---------------------------------------------------------------- shutdown

int EndLibraryCore() {
    if (!g_Library.initialised) return 0;
    g_Library.ending = 1;

    // Soft images are released here.
    EndOnScreenLog();
    // Network, MIDI music, the model layer, graphics (fonts, masks, models, graphics, shadow
    // maps, buffers, shaders, lights, the device, software images and their handle kinds), the
    // base-image layer with the soft-image and movie kinds, input, sound, sound conversion, the
    // window and COM end here, in this order.

    g_Library.initialised = 0;

    // The window layer pumps here until its window is gone and then makes sure no window of
    // the library's class is left.

    if (g_Library.savedCurrentDirectory[0] != '\0') {
        PlatformSetCurrentDirectory(g_Library.savedCurrentDirectory);
    }
    // The archive reader's lock is deleted here.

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

int GraphicsDeviceReady() { return 0; }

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
