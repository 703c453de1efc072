// KvLibraryState.h — what every layer may use of the life cycle: the library's state flags, the
// fatal-error exit, and the wait while the window is idle.
//
// The life cycle itself (KvLibrary: start-up, the message pump, shutdown) sits above every layer
// and calls their start and end; the layers reach back only through this unit, which reaches the
// life cycle through the routines it registered (SetLifeCycleRoutines), so no layer and the life
// cycle include each other.  The flags are atomic: other threads read them (a thread waiting in
// PumpMessages, a loading worker asking whether the program ends).
#pragma once

#include <stdint.h>

#include <atomic>

#include "KvBase.h"

namespace Kelvra {

struct LibraryState {
    std::atomic<int> initialised;
    std::atomic<int> ending;         // 1 from the start of EndLibraryCore; 4 when the window is
                                     // asked to close
    std::atomic<int> quitRequested;  // long-running operations read it to give up early
    std::atomic<int> quit;           // PumpMessages returns -1 while it is 1
    std::atomic<int> closePosted;    // the library itself posted WM_CLOSE to its window
    std::atomic<int> windowDestroyed;
    std::atomic<int> inPump;
    int pumpReentryGuard;
    int highResCounter;
    std::atomic<uint32_t> mainThreadId;
    int logicalProcessors;
    char savedCurrentDirectory[260];  // as GetDir of the stream table gives it (kMaxPath)
};
extern LibraryState g_Library;

int IsLibraryInitialised();
int IsLibraryEnding();
// Sets quit and quitRequested: PumpMessages returns -1 from now on.
void RequestQuit();
// 1 on the thread that started the library (the main thread).
int OnMainThread();

// Writes message and "\n" to the log, ends the library without the gate, dismantles the gate
// and ends the process with -1.
[[noreturn]] void FatalLibraryError(const char* message);
[[noreturn]] void FatalLibraryErrorFormat(const char* format, ...) KV_PRINTF_FORMAT(1, 2);

// Many operations call this first: while the window is inactive or minimised it keeps the
// message pump running until the window is active again or the program is told to end.
void WaitWhileIdle();
// One run of the message pump (what PumpMessages does, without the gate); 0, or -1 once the
// program is to end.
int PumpMessagesOnce();

// The life cycle's routines that the services above run.  Installed by the life cycle before
// anything can need them.
struct LifeCycleRoutines {
    int (*pump)();       // PumpMessagesCore
    int (*endLibrary)(); // EndLibraryCore
};
void SetLifeCycleRoutines(const LifeCycleRoutines* routines);

}  // namespace Kelvra
