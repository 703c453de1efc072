// KvCallGate.cpp — the call gate of InitLibrary, PumpMessages and EndLibrary.
//
// A recursive lock that is strictly first-come-first-served: a thread that finds the gate free
// while others are queued joins the queue, and a release hands the gate to the head of the queue
// only.  Each queue slot owns a manual-reset event; a waiter sleeps on the event of the slot it
// took, and the event moves down the queue with it.
//
// The gate is dismantled at the end of the library, but never under a thread that is still in
// it or queued at it: such a thread would wake on a closed event or take a deleted lock.  Every
// thread counts itself in and out under the creation lock, and the last one out carries out a
// dismantle that came while it was there.

#include "KvCallGate.h"

#include <string.h>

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

// Under the creation lock.
void DismantleNow() {
    g_Gate.created = 0;
    g_Gate.dismantlePending = 0;
    for (CallGateWaiter& w : g_Gate.waiters) {
        PlatformEventClose(w.event);
        w.event = nullptr;
    }
    DeleteTracedLock(&g_Gate.inner);
}

// Makes the gate when it does not exist and counts the caller in.
void JoinCallGate() {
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
    g_Gate.users += 1;
    PlatformLockLeave(GateCreationLock());
}

void LeaveUsers() {
    PlatformLockEnter(GateCreationLock());
    g_Gate.users -= 1;
    if (g_Gate.users == 0 && g_Gate.dismantlePending && g_Gate.created) DismantleNow();
    PlatformLockLeave(GateCreationLock());
}

}  // namespace

// ---------------------------------------------------------------- the call gate

void EnterCallGate() {
    JoinCallGate();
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
    LeaveUsers();
}

void DismantleCallGate() {
    PlatformLockEnter(GateCreationLock());
    if (g_Gate.created) {
        if (g_Gate.users == 0) {
            DismantleNow();
        } else {
            g_Gate.dismantlePending = 1;
        }
    }
    PlatformLockLeave(GateCreationLock());
}

int CallGateExists() { return g_Gate.created; }

int CallGateWaiterCount() {
    PlatformLockEnter(GateCreationLock());
    int n = 0;
    if (g_Gate.created) {
        KV_LOCK(&g_Gate.inner);
        n = g_Gate.waiterCount;
        KV_UNLOCK(&g_Gate.inner);
    }
    PlatformLockLeave(GateCreationLock());
    return n;
}

int CallGateDepth() {
    PlatformLockEnter(GateCreationLock());
    int depth = 0;
    if (g_Gate.created) {
        KV_LOCK(&g_Gate.inner);
        depth = g_Gate.depth;
        KV_UNLOCK(&g_Gate.inner);
    }
    PlatformLockLeave(GateCreationLock());
    return depth;
}

}  // namespace Kelvra
