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

#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvString.h"

namespace Kelvra {

LibraryState g_Library;

namespace {

CallGate g_Gate;

// Creating and dismantling the gate happen under this lock, so two threads entering for the
// first time at once cannot both build it, or use it half-built.
PlatformLock* GateCreationLock() {
    static PlatformLock lock = [] {
        PlatformLock l;
        PlatformLockInit(&l);
        return l;
    }();
    return &lock;
}

constexpr uint32_t kNoOwner = 0xFFFFFFFFu;

void CreateCallGate() {
    PlatformLockEnter(GateCreationLock());
    if (!g_Gate.created) {
        for (CallGateWaiter& w : g_Gate.waiters) {
            w.threadId = 0;
            w.event = PlatformEventCreate(1, 0);
        }
        g_Gate.depth = 0;
        g_Gate.owned = 0;
        g_Gate.owner = kNoOwner;
        g_Gate.waiterCount = 0;
        InitTracedLock(&g_Gate.inner);
        g_Gate.created = 1;
    }
    PlatformLockLeave(GateCreationLock());
}

}  // namespace

// ---------------------------------------------------------------- the call gate

void EnterCallGate() {
    if (!g_Gate.created) CreateCallGate();
    const uint32_t self = PlatformCurrentThreadId();

    for (;;) {
        KV_LOCK(&g_Gate.inner);
        bool take = false;
        if (g_Gate.owned) {
            take = g_Gate.owner == self;
        } else if (g_Gate.waiterCount == 0 || g_Gate.owner == self) {
            take = true;
        } else if (g_Gate.waiters[0].threadId == self) {
            // Our turn: leave the head of the queue, keeping the queue's events in its slots.
            if (g_Gate.waiterCount > 1) {
                void* kept = g_Gate.waiters[0].event;
                memmove(&g_Gate.waiters[0], &g_Gate.waiters[1],
                        sizeof(CallGateWaiter) * static_cast<size_t>(g_Gate.waiterCount - 1));
                g_Gate.waiters[g_Gate.waiterCount - 1].event = kept;
                g_Gate.waiters[g_Gate.waiterCount - 1].threadId = 0;
            }
            g_Gate.waiterCount -= 1;
            take = true;
        }

        if (take) {
            g_Gate.depth += 1;
            g_Gate.owned = 1;
            g_Gate.owner = self;
            KV_UNLOCK(&g_Gate.inner);
            return;
        }

        // A free gate is never taken past queued threads: queue, or poll when the queue is full.
        if (g_Gate.waiterCount == kCallGateWaiterSlots) {
            KV_UNLOCK(&g_Gate.inner);
            PlatformSleep(1);
            continue;
        }
        CallGateWaiter& slot = g_Gate.waiters[g_Gate.waiterCount];
        slot.threadId = self;
        void* event = slot.event;
        g_Gate.waiterCount += 1;
        KV_UNLOCK(&g_Gate.inner);
        PlatformEventWait(event, -1);
        PlatformEventReset(event);
    }
}

void LeaveCallGate() {
    KV_LOCK(&g_Gate.inner);
    bool wake = false;
    if (g_Gate.depth == 1) {
        g_Gate.owned = 0;
        g_Gate.owner = kNoOwner;
        wake = g_Gate.waiterCount > 0;
    }
    g_Gate.depth -= 1;
    void* head = g_Gate.waiters[0].event;
    KV_UNLOCK(&g_Gate.inner);
    if (wake) {
        PlatformEventSet(head);
        PlatformSleep(0);
    }
}

void DismantleCallGate() {
    PlatformLockEnter(GateCreationLock());
    if (g_Gate.created) {
        g_Gate.created = 0;
        for (CallGateWaiter& w : g_Gate.waiters) {
            PlatformEventClose(w.event);
            w.event = nullptr;
        }
        DeleteTracedLock(&g_Gate.inner);
    }
    PlatformLockLeave(GateCreationLock());
}

int CallGateWaiterCount() {
    if (!g_Gate.created) return 0;
    KV_LOCK(&g_Gate.inner);
    int n = g_Gate.waiterCount;
    KV_UNLOCK(&g_Gate.inner);
    return n;
}

int CallGateDepth() { return g_Gate.created ? g_Gate.depth : 0; }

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

    g_Library.counterFrequency = PlatformPerformanceFrequency();
    g_Library.highResCounter = g_Library.counterFrequency != 0 ? 1 : 0;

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

extern "C" int ElapsedMilliseconds(void) {
    int available = 0;
    uint32_t t = PlatformTickMilliseconds(&available);
    if (!available) return -1;
    return static_cast<int>(t & 0x7FFFFFFFu);
}

extern "C" long long ElapsedMicroseconds(void) {
    int available = 0;
    uint32_t t = PlatformTickMilliseconds(&available);
    if (!available) return -1;
    if (g_Library.highResCounter) {
        UInt128 scaled = Mul64To128(PlatformPerformanceCounter(), 1000000u);
        return static_cast<long long>(Div128By64(scaled, g_Library.counterFrequency));
    }
    return static_cast<long long>(t) * 1000;
}

extern "C" int CurrentDateTime(KvDateTime* out) {
    if (out == nullptr) return -1;
    DateFields d;
    PlatformLocalTime(&d);
    out->year = d.year;
    out->month = d.month;
    out->day = d.day;
    out->hour = d.hour;
    out->minute = d.minute;
    out->second = d.second;
    return 0;
}
