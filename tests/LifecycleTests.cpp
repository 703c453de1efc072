// The library's life cycle: start, restart, end, the leak list, the clocks, fatal errors.

#include <gtest/gtest.h>

#include <string.h>

#include "Kelvra.h"
#include "KvLibrary.h"
#include "KvLog.h"
#include "KvMemory.h"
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
