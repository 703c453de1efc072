// KvLibraryState.cpp — the library's state flags, the fatal-error exit and the idle wait.

#include "KvLibraryState.h"

#include <stdarg.h>
#include <stdio.h>

#include "KvCallGate.h"
#include "KvLog.h"
#include "KvPlatform.h"
#include "KvScreen.h"
#include "KvWindow.h"

namespace Kelvra {

LibraryState g_Library;

namespace {

// Zeroed as a namespace-scope object, so both routines stay null until SetLifeCycleRoutines copies
// a table in; each user below checks for null before calling.
LifeCycleRoutines g_Routines;

}  // namespace

void SetLifeCycleRoutines(const LifeCycleRoutines* routines) { g_Routines = *routines; }

int IsLibraryInitialised() { return g_Library.initialised; }
int IsLibraryEnding() { return g_Library.ending != 0 ? 1 : 0; }

void RequestQuit() {
    g_Library.quitRequested = 1;
    g_Library.quit = 1;
}

int OnMainThread() { return PlatformCurrentThreadId() == g_Library.mainThreadId ? 1 : 0; }

int PumpMessagesOnce() {
    // Before the routines are installed, the quit flag alone gives the answer: -1 after
    // RequestQuit, otherwise 0.
    if (g_Routines.pump == nullptr) return g_Library.quit == 1 ? -1 : 0;
    return g_Routines.pump();
}

void WaitWhileIdle() {
    if (IsPresenting() || IsWindowPainting() || g_Routines.pump == nullptr) return;
    if (IsWindowActive() && !IsWindowMinimised()) return;
    if (MainWindow() == nullptr || g_Library.quit) return;
    MarkWindowIdle(ElapsedMilliseconds());
    // After each pump run that returns 0, the window is checked again; a nonzero return (-1 once
    // the program is to end) also leaves the loop.
    while (g_Routines.pump() == 0) {
        if (IsWindowActive() && !IsWindowMinimised()) break;
    }
}

void FatalLibraryError(const char* message) {
    LogWrite(message);
    LogWrite("\n");
    // The registered end routine is called directly rather than through the gate, and is skipped
    // when none was installed.
    if (g_Routines.endLibrary != nullptr) g_Routines.endLibrary();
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
