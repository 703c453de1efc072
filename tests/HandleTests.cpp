// The handle manager: check values, stale handles, capacity, slot choice, lists and records.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "KvHandle.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "TestSupport.h"

using namespace Kelvra;

namespace {

// Records are read back through both HandleHeader* and TestRecord*, so the header stays the first
// member, and Open gives sizeof(TestRecord) as the record size so that payload lies inside the
// record.
struct TestRecord {
    HandleHeader header;
    int payload;
};

// g_KeepAlive is what KeepWhenAsked returns when a handle of its kind is released. A return of 1
// keeps the record alive (see ReleaseTwiceAndKeepAlive), and g_Deleted counts each call.
int g_KeepAlive = 0;
int g_Deleted = 0;
int KeepWhenAsked(HandleHeader*) {
    ++g_Deleted;
    return g_KeepAlive;
}

// SetUp sends the log to this test and notes how many allocations are live. TearDown closes every
// kind still open, so tests need not close their own, then expects the allocation count back at
// that start value.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        liveAtStart = AllocLiveCount();
    }
    void TearDown() override {
        for (int kind = 0; kind < kHandleKindCount; ++kind) {
            if (IsHandleKindOpen(kind)) CloseHandleKind(kind);
        }
        EXPECT_EQ(AllocLiveCount(), liveAtStart) << "records or slot arrays leaked";
    }
    // Opens a kind of TestRecord-sized records with the given capacity and optional delete
    // callback, and returns 0 or -1 as OpenHandleKind does; -1 comes, for example, for a kind
    // already open.
    int Open(int kind, int capacity, HandleDeleteFunction onDelete = nullptr) {
        return OpenHandleKind(kind, sizeof(TestRecord), capacity, nullptr, onDelete, "テスト");
    }
    int liveAtStart = 0;
};

}  // namespace

// The first handle of a freshly opened kind takes slot 0, and its kind and slot can be read back
// from the handle value alone.
TEST_F(HandleTest, HandleLayoutCarriesKindCheckAndSlot) {
    ASSERT_EQ(Open(KindMovie, 100), 0);
    int h = IssueHandle(KindMovie, -1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(HandleKindOf(h), KindMovie);
    EXPECT_EQ(HandleIndexOf(h), 0);
    HandleHeader* r = LookupHandle(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->handle, h);
    EXPECT_EQ(r->recordSize, static_cast<int>(sizeof(TestRecord)));
    EXPECT_EQ(reinterpret_cast<TestRecord*>(r)->payload, 0);  // records are zero-filled
    // Each lookup below fails on a different field: a negative value, the sign bit set, the kind
    // bits changed to another kind, and h + 100, which moves slot 0 to slot 100, one past the last
    // slot (0 to 99) of a capacity of 100.
    EXPECT_EQ(LookupHandle(-1), nullptr);
    EXPECT_EQ(LookupHandle(h | 0x80000000), nullptr);
    EXPECT_EQ(LookupHandle((h & ~kHandleKindMask) | (KindSound << kHandleKindShift)), nullptr);
    EXPECT_EQ(LookupHandle(h + 100), nullptr);  // index beyond the capacity
}

// One slot is issued and released 1025 times, so every handle reuses slot 0 with a new check
// value.
TEST_F(HandleTest, CheckValuesWrapAt1023AndStaleHandlesStayInvalid) {
    ASSERT_EQ(Open(KindSoftImage, 8192), 0);
    std::vector<int> checks;
    int previous = -1;
    for (int i = 0; i < 1025; ++i) {
        int h = IssueHandle(KindSoftImage, -1);
        ASSERT_GE(h, 0);
        checks.push_back(HandleCheckOf(h));
        ASSERT_EQ(ReleaseHandle(h), 0);
        // The slot is reused, but the released handle never becomes valid again.
        if (previous != -1) {
            EXPECT_EQ(LookupHandle(previous), nullptr);
        }
        previous = h;
    }
    // The check runs 1, 2, … 1022, then wraps to 0 on the 1023rd issue (checks[1022]) and to 1 on
    // the next, so 1023 never appears.
    EXPECT_EQ(checks[0], 1);
    EXPECT_EQ(checks[1021], 1022);
    EXPECT_EQ(checks[1022], 0);  // 1023 is never issued
    EXPECT_EQ(checks[1023], 1);
    EXPECT_EQ(std::set<int>(checks.begin(), checks.end()).count(1023), 0u);

    // The slot's check has moved on, so the newest released handle stays invalid while the new one
    // in its slot is valid.
    int reused = IssueHandle(KindSoftImage, -1);
    EXPECT_EQ(HandleIndexOf(reused), HandleIndexOf(previous));
    EXPECT_EQ(LookupHandle(previous), nullptr);
    EXPECT_NE(LookupHandle(reused), nullptr);
}

// Closing a kind keeps the slot's check counter, so a handle from before the close still fails
// after reopening.
TEST_F(HandleTest, CheckValueSurvivesClosingTheKind) {
    ASSERT_EQ(Open(KindMusic, 256), 0);
    int before = IssueHandle(KindMusic, -1);
    ASSERT_EQ(CloseHandleKind(KindMusic), 0);
    ASSERT_EQ(Open(KindMusic, 256), 0);
    int after = IssueHandle(KindMusic, -1);
    EXPECT_EQ(HandleIndexOf(after), HandleIndexOf(before));
    EXPECT_NE(after, before);
    EXPECT_EQ(LookupHandle(before), nullptr);
}

// With the kind's own capacity, 40 handles fit. The 41st returns -1 and logs the limit of 40 with
// the kind's type name.
TEST_F(HandleTest, AFullKindRefusesWithTheCapacityMessage) {
    ASSERT_EQ(OpenHandleKind(KindFont, sizeof(TestRecord), HandleKindCapacity(KindFont), nullptr,
                             nullptr, HandleKindTypeName(KindFont)),
              0);
    for (int i = 0; i < 40; ++i) ASSERT_GE(IssueHandle(KindFont, -1), 0) << i;
    EXPECT_EQ(IssueHandle(KindFont, -1), -1);
    EXPECT_TRUE(KvTest::LogContains(
        "フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません"));
}

TEST_F(HandleTest, SlotChoiceAfterReleases) {
    ASSERT_EQ(Open(KindMask, 6), 0);
    int h[6];
    for (int i = 0; i < 4; ++i) h[i] = IssueHandle(KindMask, -1);
    // Slots 0-3 used.  Free 2, then the highest (3): the highest steps down past the free 2,
    // so the next handle takes slot 2 (just above the new highest), not the freed 3.
    ReleaseHandle(h[2]);
    ReleaseHandle(h[3]);
    EXPECT_EQ(HandleIndexOf(IssueHandle(KindMask, -1)), 2);
    // Slots 3, 4 and 5 are now taken in turn above the highest one used.
    h[3] = IssueHandle(KindMask, -1);
    h[4] = IssueHandle(KindMask, -1);
    h[5] = IssueHandle(KindMask, -1);
    EXPECT_EQ(HandleIndexOf(h[5]), 5);
    // Full to the top: below the lowest (when that is 1 or more), else the first free slot.
    ReleaseHandle(h[0]);
    ReleaseHandle(h[1]);
    // With slots 0 and 1 free, the lowest used slot is 2, so slot 1 is taken. The lowest is then
    // 1, so slot 0 comes next.
    EXPECT_EQ(HandleIndexOf(IssueHandle(KindMask, -1)), 1);
    EXPECT_EQ(HandleIndexOf(IssueHandle(KindMask, -1)), 0);
}

TEST_F(HandleTest, WantedHandleReusesItsSlotAndCheckValue) {
    ASSERT_EQ(Open(KindFont, 40), 0);
    int a = IssueHandle(KindFont, -1);
    IssueHandle(KindFont, -1);
    ReleaseHandle(a);
    // Asking for a released handle returns exactly that value, the same slot with the same check,
    // when the slot is free.
    int again = IssueHandle(KindFont, a);
    EXPECT_EQ(again, a);
    // An index past the capacity is not taken as a slot.
    int far = (a & ~kHandleIndexMask) | 5000;
    int other = IssueHandle(KindFont, far);
    EXPECT_GE(other, 0);
    EXPECT_LT(HandleIndexOf(other), 40);
}

// The first release calls KeepWhenAsked, which returns 1. The record stays, but the handle's lost
// flag is set to -1. The second release frees it, and after that the handle is refused (-1) by
// both ReleaseHandle and IsHandleLoading.
TEST_F(HandleTest, ReleaseTwiceAndKeepAlive) {
    ASSERT_EQ(Open(KindSound, 32768, KeepWhenAsked), 0);
    int h = IssueHandle(KindSound, -1);
    int lost = 0;
    SetHandleLostFlag(h, &lost);
    g_KeepAlive = 1;
    EXPECT_EQ(ReleaseHandle(h), 0);
    EXPECT_NE(LookupHandle(h), nullptr) << "onDelete returning 1 keeps the record";
    EXPECT_EQ(lost, -1);
    g_KeepAlive = 0;
    EXPECT_EQ(ReleaseHandle(h), 0);
    EXPECT_EQ(ReleaseHandle(h), -1);
    EXPECT_EQ(IsHandleLoading(h), -1);
}

// A record that is resized may move in memory. The loop checks that each list node's data still
// points at a header carrying that node's handle, and that the list runs newest first.
TEST_F(HandleTest, ListIsNewestFirstAndResizingRepairsIt) {
    ASSERT_EQ(Open(KindGraphic, 32768), 0);
    int a = IssueHandle(KindGraphic, -1);
    int b = IssueHandle(KindGraphic, -1);
    int c = IssueHandle(KindGraphic, -1);
    ASSERT_EQ(ResizeHandleRecord(b, 100000), 0);  // large enough to move
    HandleHeader* rb = LookupHandle(b);
    EXPECT_EQ(rb->recordSize, 100000);

    HandleTable* t = GetHandleTable(KindGraphic);
    std::vector<int> order;
    // The walk starts after the head node and stops at the node whose next is null, so neither end
    // node is read as a record.
    for (HandleListNode* n = t->listHead.next; n->next != nullptr; n = n->next) {
        order.push_back(n->handle);
        EXPECT_EQ(static_cast<HandleHeader*>(n->data)->handle, n->handle);
    }
    EXPECT_EQ(order, (std::vector<int>{c, b, a}));
}

// Records get payload i % 2. The filter keeps the odd ones (it returns 1) and releases the five
// even ones.
TEST_F(HandleTest, ReleaseAllWithAFilter) {
    ASSERT_EQ(Open(KindVertexBuffer, 16384), 0);
    std::vector<int> hs;
    for (int i = 0; i < 10; ++i) {
        int h = IssueHandle(KindVertexBuffer, -1);
        reinterpret_cast<TestRecord*>(LookupHandle(h))->payload = i % 2;
        hs.push_back(h);
    }
    // The filter returns 0 for the records to release: the even ones here.
    ReleaseAllHandles(KindVertexBuffer, [](HandleHeader* r) {
        return reinterpret_cast<TestRecord*>(r)->payload;
    });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(LookupHandle(hs[i]) != nullptr, i % 2 == 1) << i;
    EXPECT_EQ(GetHandleTable(KindVertexBuffer)->liveCount, 5);
    EXPECT_EQ(ReleaseAllHandles(KindIndexBuffer, nullptr), -1);  // not open
}

// Opening an open kind fails, and so do closing a closed kind and issuing from it. BeginHandleLoad
// stores the request number in the record until EndHandleLoad clears the loading state.
TEST_F(HandleTest, OpeningTwiceAndPendingLoads) {
    ASSERT_EQ(Open(KindShader, 4096), 0);
    EXPECT_EQ(Open(KindShader, 4096), -1);
    int h = IssueHandle(KindShader, -1);
    EXPECT_EQ(IsHandleLoading(h), 0);
    EXPECT_EQ(BeginHandleLoad(h, 9), 0);
    EXPECT_EQ(IsHandleLoading(h), 1);
    EXPECT_EQ(LookupHandle(h)->loadRequest, 9);
    EXPECT_EQ(EndHandleLoad(h), 0);
    EXPECT_EQ(IsHandleLoading(h), 0);
    EXPECT_EQ(CloseHandleKind(KindShader), 0);
    EXPECT_EQ(CloseHandleKind(KindShader), -1);
    EXPECT_EQ(IssueHandle(KindShader, -1), -1);
}
