// Tracked memory: the block header, tracing, the leak report and damaged-block detection.

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>

#include "KvLog.h"
#include "KvMemory.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvTest::LogContains;
using KvTest::ReadLogLines;
using KvTest::WithoutStamp;

namespace {

// The header lies immediately before the data pointer that LibAlloc returns, so stepping back
// kAllocHeaderBytes reaches it. This only makes sense for pointers that came from LibAlloc or
// LibRealloc.
AllocHeader* HeaderOf(void* p) {
    return reinterpret_cast<AllocHeader*>(static_cast<unsigned char*>(p) - kAllocHeaderBytes);
}

class MemoryTest : public ::testing::Test {
protected:
    // StartLogHere makes each test read only its own log lines. The live count is taken here, so
    // blocks left by earlier tests don't count against this one.
    void SetUp() override {
        KvTest::StartLogHere();
        liveAtStart = AllocLiveCount();
    }
    // Any block the test allocates and doesn't free leaves the live count above its start, and the
    // test fails.
    void TearDown() override { EXPECT_EQ(AllocLiveCount(), liveAtStart) << "a test leaked"; }
    int liveAtStart = 0;
};

}  // namespace

// The unit name is 27 characters, so the header keeps only its last 15: "SourceUnitName.cpp" + 3
// skips "Sou" and leaves "rceUnitName.cpp".
TEST_F(MemoryTest, HeaderRecordsUnitLineSizeAndTheNameTail) {
    void* p = LibAlloc(100, "AVeryLongSourceUnitName.cpp", 1234);
    ASSERT_NE(p, nullptr);
    AllocHeader* h = HeaderOf(p);
    EXPECT_STREQ(h->info.name, "SourceUnitName.cpp" + 3);  // the last 15 characters
    EXPECT_EQ(h->info.line, 1234);
    EXPECT_EQ(h->info.size, 100u);

    void* q = LibAlloc(1, "Short.cpp", 1);
    AllocHeader* hq = HeaderOf(q);
    EXPECT_STREQ(hq->info.name, "Short.cpp");
    // "Short.cpp" is 9 bytes with its terminator at index 9. The test expects index 10 to still
    // hold 0xA5, so the name copy writes nothing past the terminator.
    EXPECT_EQ(static_cast<unsigned char>(hq->info.name[10]), 0xA5);
    // Serials are 16-bit. Casting the difference back to uint16_t keeps a wrap from 65535 to 0
    // counting as a step of 1.
    EXPECT_EQ(static_cast<uint16_t>(hq->info.serial - h->info.serial), 1);
    // Live blocks form a doubly linked list. A new block's older link points at the previous
    // newest block, and that block's newer link points back at it.
    EXPECT_EQ(hq->info.older, h);
    EXPECT_EQ(h->info.newer, hq);
    LibFree(q);
    LibFree(p);
}

TEST_F(MemoryTest, NullPointersAndTotals) {
    const uint32_t total = AllocTotalSize();
    // Freeing null returns 0 and changes neither the live count nor the total.
    EXPECT_EQ(LibFree(nullptr), 0);
    EXPECT_EQ(AllocLiveCount(), liveAtStart);
    // Resizing null acts as an allocation: one more live block and 40 more bytes in the total.
    void* p = LibRealloc(nullptr, 40, "U", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(AllocLiveCount(), liveAtStart + 1);
    EXPECT_EQ(AllocTotalSize(), total + 40);
    LibFree(p);
    EXPECT_EQ(AllocTotalSize(), total);
}

TEST_F(MemoryTest, ReallocToTheSameSizeKeepsTheBlockButRestampsIt) {
    void* p = LibAlloc(24, "First.cpp", 10);
    const uint16_t serial = HeaderOf(p)->info.serial;
    // A same-size resize returns the same pointer but stamps the new unit, the new line and a
    // fresh serial.
    void* q = LibRealloc(p, 24, "Second.cpp", 20);
    EXPECT_EQ(q, p);
    EXPECT_STREQ(HeaderOf(q)->info.name, "Second.cpp");
    EXPECT_EQ(HeaderOf(q)->info.line, 20);
    EXPECT_NE(HeaderOf(q)->info.serial, serial);
    LibFree(q);
}

TEST_F(MemoryTest, ReallocKeepsDataAndNeighboursAndZeroesGrowth) {
    char* a = static_cast<char*>(LibAlloc(8, "A", 1));
    char* b = static_cast<char*>(LibAlloc(8, "B", 2));
    char* c = static_cast<char*>(LibAlloc(8, "C", 3));
    memcpy(b, "1234567", 8);
    // Growing from 8 to 100000 bytes keeps the first 8 bytes, and the loop below expects every new
    // byte to be zero.
    char* grown = static_cast<char*>(LibRealloc(b, 100000, "B", 4));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "1234567");
    for (int i = 8; i < 100000; ++i) ASSERT_EQ(grown[i], 0) << "at " << i;
    // The grown block keeps b's place in the list: a's newer link and c's older link now point at
    // its header, not at the old one.
    EXPECT_EQ(HeaderOf(a)->info.newer, HeaderOf(grown));
    EXPECT_EQ(HeaderOf(c)->info.older, HeaderOf(grown));
    // Every neighbour's guards were rewritten: freeing them in any order passes the checks.
    LibFree(a);
    LibFree(grown);
    LibFree(c);
}

TEST_F(MemoryTest, ZeroByteRequestIsTracedUnderTheDefaultSettings) {
    void* p = LibAlloc(0, "Zero.cpp", 7);
    LibFree(p);
    auto lines = ReadLogLines();
    ASSERT_GE(lines.size(), 2u);
    const std::string alloc = WithoutStamp(lines[0]);
    // rfind(text, 0) == 0 is a starts-with test. The size is right-aligned and given in kilobytes
    // with three decimals.
    EXPECT_EQ(alloc.rfind("mem alloc  \tsize:         0(     0.000kb)  file:Zero.cpp", 0), 0u)
        << alloc;
    // A zero-byte block dumps an empty text part.
    EXPECT_NE(alloc.find("  data:<> ]"), std::string::npos) << alloc;
    EXPECT_EQ(WithoutStamp(lines[1]).rfind("mem free  \tsize:         0", 0), 0u);
}

TEST_F(MemoryTest, LeakReportListsEveryLiveBlockNewestFirst) {
    InitLog();
    char* older = static_cast<char*>(LibAlloc(5, "LeakA.cpp", 11));
    // Byte 0x01 isn't printable, so the dump shows it as '.' in the text part and as 01 in the hex
    // part.
    memcpy(older, "ab\x01" "cd", 5);
    char* newer = static_cast<char*>(LibAlloc(40, "LeakB.cpp", 22));
    memset(newer, 'z', 40);
    const int live = AllocLiveCount();
    DumpAllocations();
    LibFree(newer);
    LibFree(older);

    auto lines = ReadLogLines();
    int dump = -1;
    // If the heading appears more than once, the last one wins, so the lines after it belong to
    // this dump.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (WithoutStamp(lines[i]) == "Alloc memory dump") dump = static_cast<int>(i);
    }
    ASSERT_GE(dump, 0);
    // The dump lists the newest block first. 40 bytes / 1024 = 0.0390625, shown as 0.039kb.
    EXPECT_NE(lines[dump + 1].find("size:        40(     0.039kb)  file:LeakB.cpp"), std::string::npos);
    // Exactly 16 'z' before '>' means the text part shows only the first 16 of the 40 bytes.
    EXPECT_NE(lines[dump + 1].find("data:<zzzzzzzzzzzzzzzz> [7a 7a"), std::string::npos);
    EXPECT_NE(lines[dump + 2].find("file:LeakA.cpp"), std::string::npos);
    EXPECT_NE(lines[dump + 2].find("line:11"), std::string::npos);
    EXPECT_NE(lines[dump + 2].find("data:<ab.cd> [61 62 01 63 64]"), std::string::npos);
    const std::string totals = "\tTotal size:";
    bool found = false;
    for (const auto& l : lines) {
        if (WithoutStamp(l).rfind(totals, 0) == 0) {
            found = true;
            // The total's block count must equal the live count taken just before the dump, with
            // both test blocks still allocated.
            EXPECT_NE(l.find("Alloc num:" + std::to_string(live)), std::string::npos) << l;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(MemoryTest, TotalsAfterEachAndTraceSize) {
    // With traceSize 77, only the 77-byte request is logged and the 78-byte one is not.
    // totalsAfterEach adds a totals line after each traced call.
    AllocTrace()->traceSize = 77;
    AllocTrace()->totalsAfterEach = 1;
    void* p = LibAlloc(77, "Traced.cpp", 1);
    void* q = LibAlloc(78, "Quiet.cpp", 1);
    LibFree(q);
    LibFree(p);
    *AllocTrace() = AllocTraceSettings{};
    EXPECT_TRUE(LogContains("mem alloc  \tsize:        77"));
    EXPECT_FALSE(LogContains("file:Quiet.cpp"));
    EXPECT_TRUE(LogContains("\tTotal size:"));
}

using MemoryDeathTest = MemoryTest;

TEST_F(MemoryDeathTest, DamageBeforeOrAfterTheDataEndsTheProcessWithAReport) {
    // With the threadsafe style the child re-runs the test binary. Its report reaches the parent
    // only through Log.txt, which the checks below read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsigned char* p = static_cast<unsigned char*>(LibAlloc(16, "Damaged.cpp", 5));
            p[-1] ^= 0xFF;  // the last byte of the front guard copy
            LibFree(p);
        },
        [](int code) { return code != 0; }, "");
    // The report has a heading line, header dumps labelled HEAD BASE and HEAD TEMP1/TEMP2, and the
    // damaged block's unit name.
    EXPECT_TRUE(LogContains("以下のメモリ確保情報が破損しました、強制終了します"));
    EXPECT_TRUE(LogContains("HEAD  BASE:"));
    EXPECT_TRUE(LogContains("HEAD TEMP1:"));
    EXPECT_TRUE(LogContains("file:Damaged.cpp"));

    EXPECT_EXIT(
        {
            unsigned char* p = static_cast<unsigned char*>(LibAlloc(16, "Overrun.cpp", 5));
            p[16] ^= 0xFF;  // one past the end: the rear guard copy
            LibFree(p);
        },
        [](int code) { return code != 0; }, "");
    EXPECT_TRUE(LogContains("HEAD TEMP2:"));
    EXPECT_TRUE(LogContains("file:Overrun.cpp"));
}

// A resize relinks through the block's header, so it checks the block first, as a free does:
// damage to a guard copy or to the header's links gives the free's report and ends the process.
TEST_F(MemoryDeathTest, ReallocOfADamagedBlockEndsTheProcessWithTheSameReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Negative offset from the data back to the start of the header, used to reach the older link
    // inside it.
    const ptrdiff_t header = -static_cast<ptrdiff_t>(kAllocHeaderBytes);
    struct Case {
        const char* unit;  // at most 15 characters, as the header keeps them
        ptrdiff_t at;      // the damaged byte, from the data
    } cases[] = {
        {"ReFront.cpp", -1},                                                        // front copy
        {"ReLink.cpp", header + static_cast<ptrdiff_t>(offsetof(AllocInfo, older))},  // a link
        {"ReRear.cpp", 16},                                                         // rear copy
    };
    // Each case runs in its own child process. The unit name written into that child's report
    // tells the cases apart.
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                unsigned char* p = static_cast<unsigned char*>(LibAlloc(16, c.unit, 5));
                p[c.at] ^= 0xFF;
                LibRealloc(p, 64, "Grown.cpp", 6);
            },
            [](int code) { return code != 0; }, "")
            << c.unit;
        // Whichever part was damaged, the report carries the heading and all three header dumps.
        for (const char* text : {"以下のメモリ確保情報が破損しました、強制終了します", "HEAD  BASE:",
                                 "HEAD TEMP1:", "HEAD TEMP2:"}) {
            EXPECT_TRUE(LogContains(text)) << c.unit << ": " << text;
        }
        EXPECT_TRUE(LogContains(std::string("file:") + c.unit)) << c.unit;
    }
}
