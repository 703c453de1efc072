// The library's life cycle: start, restart, end, the leak list, the clocks, fatal errors.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>

#include "Kelvra.h"
#include "KvLibrary.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvThread.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvTest::LogContains;
using KvTest::ReadLogLines;
using KvTest::WithoutStamp;

TEST(LifecycleTest, EndBeforeStartAndClocksBeforeStart) {
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(ElapsedMilliseconds(), -1);
    EXPECT_EQ(ElapsedMicroseconds(), -1);
}

TEST(LifecycleTest, StartTwiceEndAndListLeaks) {
    ASSERT_EQ(InitLibrary(), 0);
    LogWrite("marker\n");
    EXPECT_EQ(InitLibrary(), 0);  // already started: changes nothing
    EXPECT_TRUE(LogContains("marker"));
    EXPECT_EQ(PumpMessages(), 0);

    const int ms = ElapsedMilliseconds();
    const long long us = ElapsedMicroseconds();
    EXPECT_GE(ms, 0);
    EXPECT_GT(us, 0);
    KvDateTime now;
    ASSERT_EQ(CurrentDateTime(&now), 0);
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12);

    char* leak = static_cast<char*>(KV_ALLOC(37));
    memcpy(leak, "leaked!", 8);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(EndLibrary(), 0);

    auto lines = ReadLogLines();
    size_t dump = 0;
    while (dump < lines.size() && WithoutStamp(lines[dump]) != "Alloc memory dump") ++dump;
    ASSERT_LT(dump + 2, lines.size());
    const std::string& block = lines[dump + 1];
    EXPECT_NE(block.find("\tsize:        37("), std::string::npos) << block;
    EXPECT_NE(block.find("file:ecycleTests.cpp "), std::string::npos) << block;  // last 15
    EXPECT_NE(block.find("data:<leaked!"), std::string::npos) << block;
    EXPECT_NE(WithoutStamp(lines[dump + 2]).find("\tTotal size:37(0.036kb)  Alloc num:1"),
              std::string::npos)
        << lines[dump + 2];
    LibFree(leak);
    EXPECT_EQ(ElapsedMilliseconds(), -1) << "system libraries are released at the end";
}

TEST(LifecycleTest, EveryStartEmptiesTheLog) {
    ASSERT_EQ(InitLibrary(), 0);
    LogWrite("from the first run\n");
    EndLibrary();
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_FALSE(LogContains("from the first run"));
    EndLibrary();
    // A clean run ends with an empty leak list.
    auto lines = ReadLogLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(WithoutStamp(lines[lines.size() - 3]), "Alloc memory dump");
    EXPECT_EQ(WithoutStamp(lines[lines.size() - 2]), "\tTotal size:0(0.000kb)  Alloc num:0");
    EXPECT_EQ(WithoutStamp(lines.back()), "");
}

TEST(LifecycleDeathTest, FatalErrorLogsEndsTheLibraryAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InitLibrary();
            FatalLibraryError("致命的な失敗です");
        },
        [](int code) { return code != 0; }, "");
    // The message follows the start-up's lines and precedes the shutdown's leak list.
    auto lines = ReadLogLines();
    size_t fatal = 0;
    while (fatal < lines.size() && WithoutStamp(lines[fatal]) != "致命的な失敗です") ++fatal;
    ASSERT_LT(fatal, lines.size());
    size_t dump = fatal;
    while (dump < lines.size() && WithoutStamp(lines[dump]) != "Alloc memory dump") ++dump;
    EXPECT_LT(dump, lines.size());
}

namespace {
std::atomic<int> g_PumpResult{1};
void PumpOnce(LibThread*, int) { g_PumpResult = PumpMessages(); }
void FailFromWorker(LibThread*, int) { FatalLibraryError("ワーカーからの致命的な失敗です"); }
}  // namespace

// EndLibrary dismantles the call gate; a thread queued at the gate meanwhile must still get its
// turn, find the library ended and return -1, and the last one out dismantles the gate.
TEST(LifecycleTest, ThreadWaitingInPumpMessagesWhileTheLibraryEndsGetsMinusOne) {
    ASSERT_EQ(InitLibrary(), 0);
    EnterCallGate();  // held as the main thread holds it while the library ends
    LibThread waiter;
    ASSERT_EQ(StartLibThread(&waiter, PumpOnce, 0), 0);
    ResumeLibThread(&waiter);
    for (int i = 0; i < 5000 && CallGateWaiterCount() == 0; ++i) PlatformSleep(1);
    ASSERT_EQ(CallGateWaiterCount(), 1);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(CallGateExists(), 1) << "not dismantled under a waiting thread";
    LeaveCallGate();
    ASSERT_EQ(PlatformThreadWait(waiter.handle, 20000), 1);
    CloseLibThread(&waiter);
    EXPECT_EQ(g_PumpResult, -1);
    EXPECT_EQ(CallGateExists(), 0) << "the last thread out dismantles the gate";
}

// A fatal error on another thread than the window's still ends the library and the process,
// although that thread cannot pump the window's messages.
TEST(LifecycleDeathTest, FatalErrorOnAWorkerThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InitLibrary();
            LibThread worker;
            StartLibThread(&worker, FailFromWorker, 0);
            ResumeLibThread(&worker);
            for (;;) PlatformSleep(100);  // the window's thread never pumps again
        },
        [](int code) { return code != 0; }, "");
    auto lines = ReadLogLines();
    size_t fatal = 0;
    while (fatal < lines.size() && WithoutStamp(lines[fatal]) != "ワーカーからの致命的な失敗です") ++fatal;
    ASSERT_LT(fatal, lines.size());
    size_t dump = fatal;
    while (dump < lines.size() && WithoutStamp(lines[dump]) != "Alloc memory dump") ++dump;
    EXPECT_LT(dump, lines.size()) << "the library ended";
}
