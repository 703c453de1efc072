// KvCallGate.h — the call gate of InitLibrary, PumpMessages and EndLibrary: a recursive lock
// that hands itself to waiting threads strictly in the order they came.
#pragma once

#include <stdint.h>

#include <atomic>

#include "KvThread.h"

namespace Kelvra {

constexpr int kCallGateWaiterSlots = 4096;

struct CallGateWaiter {
    uint32_t threadId;
    void* event;
};

struct CallGate {
    std::atomic<int> created;
    int depth;
    int owned;
    uint32_t owner;  // 0xFFFFFFFF after the last release
    CallGateWaiter waiters[kCallGateWaiterSlots];
    int waiterCount;
    TracedLock inner;
    // Threads between the start of EnterCallGate and the end of their LeaveCallGate (queued
    // ones included), and whether a dismantle waits for them: the last one out dismantles.
    int users;
    int dismantlePending;
};

void EnterCallGate();
void LeaveCallGate();
// Closes the gate's events and its lock (EndLibrary and FatalLibraryError).  While threads are
// still in or queued at the gate, the last of them to leave does it instead.
void DismantleCallGate();
// For tests and diagnostics: the number of queued threads and the current owner's depth.
int CallGateWaiterCount();
int CallGateDepth();
// 1 while the gate's events and lock exist.
int CallGateExists();

}  // namespace Kelvra
