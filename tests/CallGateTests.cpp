// The call gate and LibThread: first-come-first-served order, recursion, mutual exclusion.

#include <gtest/gtest.h>

#include <vector>

#include "KvLibrary.h"
#include "KvPlatform.h"
#include "KvThread.h"

using namespace Kelvra;

namespace {

std::vector<int> g_Order;

void TakeGateOnce(LibThread*, int index) {
    EnterCallGate();
    g_Order.push_back(index);
    LeaveCallGate();
}

int g_Counter = 0;
void Hammer(LibThread*, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        EnterCallGate();
        EnterCallGate();  // recursive entry by the owner
        int seen = g_Counter;
        PlatformSleep(0);
        g_Counter = seen + 1;
        LeaveCallGate();
        LeaveCallGate();
    }
}

void WaitForThread(LibThread* t) {
    PlatformThreadWait(t->handle, -1);
    CloseLibThread(t);
}

}  // namespace

TEST(CallGateTest, WaitersGetTheGateInTheOrderTheyCame) {
    constexpr int kThreads = 6;
    LibThread threads[kThreads];
    g_Order.clear();

    EnterCallGate();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(StartLibThread(&threads[i], TakeGateOnce, i), 0);
        EXPECT_EQ(ResumeLibThread(&threads[i]), 1);
        // The next thread starts only once this one is queued, so arrival order is known.
        while (CallGateWaiterCount() != i + 1) PlatformSleep(1);
    }
    // A free gate is not taken past the queue, even by a newcomer; the owner may re-enter.
    EnterCallGate();
    EXPECT_EQ(CallGateDepth(), 2);
    LeaveCallGate();
    LeaveCallGate();
    for (LibThread& t : threads) WaitForThread(&t);

    EXPECT_EQ(g_Order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(CallGateWaiterCount(), 0);
    DismantleCallGate();
}

TEST(CallGateTest, OneHolderAtATimeUnderContention) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;  // every hand-off waits for a scheduler turn under Wine
    LibThread threads[kThreads];
    g_Counter = 0;
    for (LibThread& t : threads) ASSERT_EQ(StartLibThread(&t, Hammer, kRounds), 0);
    for (LibThread& t : threads) ResumeLibThread(&t);
    for (LibThread& t : threads) WaitForThread(&t);
    EXPECT_EQ(g_Counter, kThreads * kRounds);
    EXPECT_EQ(CallGateDepth(), 0);
    DismantleCallGate();
    // A later entry makes the gate again.
    EnterCallGate();
    LeaveCallGate();
    DismantleCallGate();
}

TEST(LibThreadTest, RunsOnlyAfterResumeAndReportsSuspension) {
    static volatile int ran = 0;
    LibThread t;
    ASSERT_EQ(StartLibThread(&t, [](LibThread* self, int argument) {
        ran = argument + static_cast<int>(LibThreadId(self) != 0);
    }, 41), 0);
    EXPECT_EQ(LibThreadHasHandle(&t), 1);
    PlatformSleep(50);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(ResumeLibThread(&t), 1);
    PlatformThreadWait(t.handle, -1);
    EXPECT_EQ(ran, 42);
    EXPECT_EQ(ResumeLibThread(&t), 0);
    CloseLibThread(&t);
    EXPECT_EQ(LibThreadHasHandle(&t), 0);
}

TEST(TracedLockTest, RemembersItsHolder) {
    TracedLock lock;
    InitTracedLock(&lock);
    EXPECT_STREQ(lock.file, "");
    KV_LOCK(&lock);
    EXPECT_STREQ(lock.file, "CallGateTests.cpp");
    EXPECT_GT(lock.line, 0);
    EXPECT_EQ(lock.threadId, PlatformCurrentThreadId());
    KV_LOCK(&lock);  // recursive
    KV_UNLOCK(&lock);
    KV_UNLOCK(&lock);
    DeleteTracedLock(&lock);
}
