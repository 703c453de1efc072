// KvLibrary.h — the library's life cycle: the call gate, start-up, the message pump, shutdown,
// the fatal-error exit and the clocks.
//
// Only InitLibrary, PumpMessages and EndLibrary take the CallGate, a recursive lock that hands
// itself to waiting threads strictly in the order they came.  Every other public function runs
// on the main thread without it.
#pragma once

#include <stdint.h>

#include "KvBase.h"

#include "../Kelvra.h"
#include "KvThread.h"

namespace Kelvra {

struct LibraryState {
    int initialised;
    int ending;          // 1 from the start of EndLibraryCore; 4 when the window is asked to close
    int quitRequested;   // long-running operations read it to give up early
    int quit;            // PumpMessages returns -1 while it is 1
    int closePosted;     // the library itself posted WM_CLOSE to its window
    int windowDestroyed;
    int inPump;
    int pumpReentryGuard;
    int highResCounter;
    uint32_t mainThreadId;
    int logicalProcessors;
    char savedCurrentDirectory[256];
};
extern LibraryState g_Library;

constexpr int kCallGateWaiterSlots = 4096;

struct CallGateWaiter {
    uint32_t threadId;
    void* event;
};

struct CallGate {
    int created;
    int depth;
    int owned;
    uint32_t owner;  // 0xFFFFFFFF after the last release
    CallGateWaiter waiters[kCallGateWaiterSlots];
    int waiterCount;
    TracedLock inner;
};

void EnterCallGate();
void LeaveCallGate();
// Closes the gate's events and its lock (EndLibrary and FatalLibraryError).
void DismantleCallGate();
// For tests and diagnostics: the number of queued threads and the current owner.
int CallGateWaiterCount();
int CallGateDepth();

int InitLibraryCore();
int PumpMessagesCore();
int EndLibraryCore();

// Writes message and "\n" to the log, ends the library without the gate, dismantles the gate
// and ends the process with -1.
[[noreturn]] void FatalLibraryError(const char* message);
[[noreturn]] void FatalLibraryErrorFormat(const char* format, ...)
    KV_PRINTF_FORMAT(1, 2);

// Whether a Direct3D device exists (the on-screen log and others need one); answered by the
// graphics layer (KvGraphicsBase).
int GraphicsDeviceReady();

}  // namespace Kelvra
