// ByteRing: growth with the held bytes kept in order (also when they wrap), reads and peeks, and
// positions that stopped at the end of the buffer.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "KvMemory.h"
#include "KvRingBuffer.h"
#include "TestSupport.h"

using namespace Kelvra;

namespace {

// A ring whose held bytes run from readPosition for count bytes, wrapping at size. writePosition
// is where the next byte goes.
class ByteRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        liveAtStart = AllocLiveCount();
        // The ring is a plain member, so ClearByteRing puts it in its empty state before the first
        // reserve allocates anything.
        ClearByteRing(&ring);
    }
    void TearDown() override {
        // FreeByteRing runs before the leak check, so the buffer itself doesn't count as leaked.
        FreeByteRing(&ring);
        EXPECT_EQ(AllocLiveCount(), liveAtStart) << "a test leaked";
    }
    // A producer's write as the users of the ring do it: reserve, write in up to two pieces,
    // advance.
    void Write(const unsigned char* bytes, int32_t n) {
        ASSERT_EQ(ReserveByteRing(&ring, n), 0);
        // The first piece is whatever fits before the end of the buffer. For example, with size
        // 1010, write position 800 and n = 300, it writes 210 bytes there and the other 90 at the
        // start.
        const int32_t first = ring.size - ring.writePosition < n ? ring.size - ring.writePosition : n;
        memcpy(ring.data + ring.writePosition, bytes, static_cast<size_t>(first));
        memcpy(ring.data, bytes + first, static_cast<size_t>(n - first));
        // The modulo sends a write that ends exactly at the end of the buffer to 0, as a full
        // 1010-byte write does.
        ring.writePosition = (ring.writePosition + n) % ring.size;
        ring.count += n;
    }
    void WriteSequence(int32_t n, unsigned char start) {
        std::vector<unsigned char> bytes(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(start + i);
        Write(bytes.data(), n);
    }
    ByteRing ring;
    int liveAtStart = 0;
};

TEST_F(ByteRingTest, FirstReserveAllocatesTheRequestPlusAThousand) {
    EXPECT_EQ(ReserveByteRing(&ring, 10), 0);
    // The first reserve allocates the request plus 1000 bytes: 10 + 1000 = 1010.
    EXPECT_EQ(ring.size, 1010);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.readPosition, 0);
    EXPECT_EQ(ring.writePosition, 0);
    EXPECT_NE(ring.data, nullptr);
}

TEST_F(ByteRingTest, GrowthKeepsTheHeldBytesInOrderWhetherOrNotTheyWrapped) {
    for (int wrapped = 0; wrapped < 2; ++wrapped) {
        SCOPED_TRACE(wrapped ? "wrapped" : "straight");
        FreeByteRing(&ring);
        ASSERT_EQ(ReserveByteRing(&ring, 10), 0);  // 1010 bytes
        if (wrapped) {
            // Move the read position to 500 so that 1000 held bytes run over the end.
            WriteSequence(500, 0);
            std::vector<unsigned char> sink(500);
            ASSERT_EQ(ReadByteRing(&ring, sink.data(), 500, 0), 0);
            EXPECT_EQ(ring.readPosition, 500);
        }
        WriteSequence(1000, 7);
        ASSERT_EQ(ring.size, 1010);
        ASSERT_EQ(ReserveByteRing(&ring, 20), 0);
        // A 20-byte reserve with 1000 held needs more than the 10 bytes free, so the ring grows to
        // 2520. Either way the held bytes are moved to start at 0, as the checks below show.
        EXPECT_EQ(ring.size, 20 + 1500 + 1000);
        EXPECT_EQ(ring.readPosition, 0);
        EXPECT_EQ(ring.writePosition, 1000);
        EXPECT_EQ(ring.count, 1000);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(ring.data[i], static_cast<unsigned char>(7 + i)) << "byte " << i;
        }
    }
}

TEST_F(ByteRingTest, ReserveWithRoomChangesNothingButAPositionAtTheEnd) {
    ASSERT_EQ(ReserveByteRing(&ring, 10), 0);
    WriteSequence(1010, 0);  // full: the write position wrapped to 0
    std::vector<unsigned char> out(1010);
    ASSERT_EQ(ReadByteRing(&ring, out.data(), 1010, 0), 0);
    // A read that ends at the buffer's end leaves readPosition at 1010 rather than wrapping it to
    // 0.
    EXPECT_EQ(ring.readPosition, 1010);  // stopped at the end of the buffer
    unsigned char* before = ring.data;
    // There is room, so nothing is reallocated, but the position that stopped at the end is
    // wrapped to 0.
    ASSERT_EQ(ReserveByteRing(&ring, 100), 0);
    EXPECT_EQ(ring.data, before);
    EXPECT_EQ(ring.size, 1010);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.readPosition, 0);  // wrapped
    EXPECT_EQ(ring.writePosition, 0);
}

TEST_F(ByteRingTest, PeekCopiesWithoutConsumingAndShortReadsFail) {
    ASSERT_EQ(ReserveByteRing(&ring, 10), 0);
    WriteSequence(900, 0);
    std::vector<unsigned char> sink(800);
    ASSERT_EQ(ReadByteRing(&ring, sink.data(), 800, 0), 0);
    WriteSequence(300, 100);  // held: 100 bytes at 800..899, then 300 bytes wrapping at 1010
    const ByteRing before = ring;
    unsigned char out[400];
    ASSERT_EQ(ReadByteRing(&ring, out, 400, 1), 0);
    // Comparing the whole struct shows the peek changed no field, not just the count.
    EXPECT_EQ(memcmp(&ring, &before, sizeof(ring)), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], static_cast<unsigned char>(800 + i));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(out[100 + i], static_cast<unsigned char>(100 + i));

    memset(out, 0xEE, sizeof(out));
    // Asking for 401 bytes when 400 are held fails without copying anything. A negative length
    // also fails.
    EXPECT_EQ(ReadByteRing(&ring, out, 401, 0), -1);
    EXPECT_EQ(out[0], 0xEE);  // nothing copied
    EXPECT_EQ(ReadByteRing(&ring, out, -1, 0), -1);
    EXPECT_EQ(memcmp(&ring, &before, sizeof(ring)), 0);

    ASSERT_EQ(ReadByteRing(&ring, out, 400, 0), 0);  // across the end of the buffer
    EXPECT_EQ(ring.count, 0);
    // The read started at 800 and wrapped: 800 + 400 - 1010 = 190, where the write position
    // already is.
    EXPECT_EQ(ring.readPosition, 800 + 400 - 1010);
    EXPECT_EQ(ring.readPosition, ring.writePosition);
}

TEST_F(ByteRingTest, AFailedGrowthLogsAndKeepsTheHeldBytes) {
    ASSERT_EQ(ReserveByteRing(&ring, 10), 0);
    WriteSequence(5, 1);
    // A request this large can't be granted. The call returns -1, logs the line below, and leaves
    // the old buffer and its bytes in place.
    EXPECT_EQ(ReserveByteRing(&ring, INT32_MAX - 10), -1);
    EXPECT_TRUE(KvTest::LogContains("リングバッファの再確保に失敗しました(確保しようとしたサイズ"));
    EXPECT_EQ(ring.count, 5);
    EXPECT_EQ(ring.size, 1010);
    unsigned char out[5];
    ASSERT_EQ(ReadByteRing(&ring, out, 5, 0), 0);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(ReserveByteRing(&ring, -1), -1);
}

}  // namespace
