// KvCallGate.cpp — the call gate of InitLibrary, PumpMessages and EndLibrary.
//
// A recursive lock that is strictly first-come-first-served: a thread that finds the gate free
// while others are queued joins the queue, and a release hands the gate to the head of the queue
// only.  Each queue slot owns a manual-reset event; a waiter sleeps on the event of the slot it
// took, and the event moves down the queue with it.

#include <string.h>

#include "KvLibrary.h"
#include "KvPlatform.h"

namespace Kelvra {

namespace {

CallGate g_Gate;

// Creating and dismantling the gate happen under this lock, so two threads entering for the
// first time at once cannot both build it, or use it half-built.
PlatformLock* GateCreationLock() {
    // Initialised in place, once: a critical section must not be copied after it is made.
    static PlatformLock lock;
    static const bool ready = (PlatformLockInit(&lock), true);
    (void)ready;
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

}  // namespace Kelvra
