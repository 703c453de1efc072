// The loading pool with controlled requests: how many workers run for a processor count, the
// order requests start in, cancelling queued and running requests, the hand-off to the main
// thread, and ending the pool with requests queued, running and waiting for the main thread.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "Kelvra.h"
#include "KvASyncLoad.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvThread.h"
#include "TestSupport.h"

using namespace Kelvra;

namespace {

bool WaitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    for (int i = 0; i < milliseconds; ++i) {
        if (done()) return true;
        PlatformSleep(1);
    }
    return done();
}

// What the controlled requests report.
struct Probe {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> gateOpen{0};
    std::mutex orderLock;
    std::vector<int> order;

    void Reset() {
        running = peak = started = finished = gateOpen = 0;
        std::lock_guard<std::mutex> hold(orderLock);
        order.clear();
    }
    std::vector<int> Order() {
        std::lock_guard<std::mutex> hold(orderLock);
        return order;
    }
};
Probe g_Probe;

enum Behaviour {
    Quick = 0,     // ends at once
    Gated = 1,     // waits until the gate opens (at most 10 s)
    Slow = 2,      // takes 100 ms
    HandOff = 3,   // asks the main thread for a value through RunOnMainThread
};

struct Controlled {
    int id;
    int behaviour;
};

void PackControlled(LoadParamWriter* w, const void* a) {
    const auto* c = static_cast<const Controlled*>(a);
    PackLoadInt(w, c->id);
    PackLoadInt(w, c->behaviour);
}

std::atomic<int> g_HandOffAsked{0};
std::atomic<uint32_t> g_HandOffThread{0};
std::atomic<int> g_HandOffResult{0};

int AnswerOnMainThread(void* context) {
    g_HandOffThread = PlatformCurrentThreadId();
    return *static_cast<int*>(context);
}

void RunControlled(LoadRequest* request) {
    LoadParamReader reader;
    BeginLoadParams(&reader, request);
    const int id = UnpackLoadInt(&reader);
    const int behaviour = UnpackLoadInt(&reader);
    {
        std::lock_guard<std::mutex> hold(g_Probe.orderLock);
        g_Probe.order.push_back(id);
    }
    g_Probe.started += 1;
    const int now = g_Probe.running.fetch_add(1) + 1;
    for (int seen = g_Probe.peak; now > seen && !g_Probe.peak.compare_exchange_weak(seen, now);) {
    }
    if (behaviour == Gated) {
        WaitFor([] { return g_Probe.gateOpen.load() != 0; });
    } else if (behaviour == Slow) {
        PlatformSleep(100);
    } else if (behaviour == HandOff) {
        int answer = 42;
        g_HandOffAsked = 1;
        g_HandOffResult = RunOnMainThread(AnswerOnMainThread, &answer);
    }
    g_Probe.running -= 1;
    g_Probe.finished += 1;
}

// Queues a controlled request; its number.
int Queue(int id, int behaviour) {
    const Controlled c = {id, behaviour};
    LoadRequest* r = BuildLoadRequest(RunControlled, PackControlled, &c);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return -1;
    const int number = QueueLoadRequest(r);  // r may be gone already
    EXPECT_GE(number, 0);
    return number;
}

class LoadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoadSystemEntryPoints();
        g_Probe.Reset();
        g_HandOffAsked = 0;
        g_HandOffThread = 0;
        g_HandOffResult = 0;
        live = AllocLiveCount();
        ASSERT_EQ(CreateLoadPoolLock(), 0);
    }
    void TearDown() override {
        g_Probe.gateOpen = 1;
        EXPECT_EQ(StopLoadWorkers(), 0);
        EXPECT_EQ(DeleteLoadPoolLock(), 0);
        EXPECT_EQ(AllocLiveCount(), live) << "requests left in tracked memory";
    }
    int live = 0;
};

}  // namespace

// Workers allowed to run at once: logical processors - 1, at least 1.  With more requests than
// that queued, exactly that many run; with none, every worker stays parked.
TEST_F(LoadPoolTest, RunningWorkersFollowTheProcessorCount) {
    const struct {
        int processors;
        int maxRunning;
    } cases[] = {{1, 1}, {2, 1}, {4, 3}, {8, 7}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        g_Probe.Reset();
        ASSERT_EQ(StartLoadWorkers(c.processors), 0);
        EXPECT_EQ(LoadPoolMaxRunning(), c.maxRunning);
        PlatformSleep(20);
        EXPECT_EQ(LoadPoolRunningWorkers(), 0) << "nothing queued: all parked";

        for (int i = 0; i < c.maxRunning + 3; ++i) Queue(i, Gated);
        EXPECT_TRUE(WaitFor([&] { return g_Probe.running == c.maxRunning; }));
        PlatformSleep(50);
        EXPECT_EQ(g_Probe.peak, c.maxRunning);
        EXPECT_EQ(LoadPoolRunningWorkers(), c.maxRunning);

        g_Probe.gateOpen = 1;
        EXPECT_TRUE(WaitFor([] { return QueuedLoadRequestCount() == 0; }));
        EXPECT_EQ(g_Probe.finished, c.maxRunning + 3);
        EXPECT_EQ(g_Probe.peak, c.maxRunning);
        EXPECT_TRUE(WaitFor([] { return LoadPoolRunningWorkers() == 0; })) << "all park again";
        ASSERT_EQ(StopLoadWorkers(), 0);
    }
}

// Requests start oldest first, also those queued within one millisecond, and one queued while
// the only worker allowed is busy waits until that worker is free.
TEST_F(LoadPoolTest, OldestRequestStartsFirst) {
    ASSERT_EQ(StartLoadWorkers(1), 0);
    Queue(100, Gated);
    ASSERT_TRUE(WaitFor([] { return g_Probe.started == 1; }));
    for (int i = 0; i < 10; ++i) Queue(i, Quick);
    PlatformSleep(50);
    EXPECT_EQ(g_Probe.started, 1) << "nothing starts beside the running request";
    EXPECT_EQ(QueuedLoadRequestCount(), 11);

    g_Probe.gateOpen = 1;
    ASSERT_TRUE(WaitFor([] { return QueuedLoadRequestCount() == 0; }));
    EXPECT_EQ(g_Probe.Order(), (std::vector<int>{100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Cancelling: a queued request is removed and never runs; a running one is refused when asked
// to (-2); an unknown or already removed number gives -1, also when its slot now holds another
// request.
TEST_F(LoadPoolTest, CancellingQueuedAndRunningRequests) {
    ASSERT_EQ(StartLoadWorkers(1), 0);
    const int running = Queue(1, Gated);
    ASSERT_TRUE(WaitFor([] { return g_Probe.started == 1; }));
    const int queuedA = Queue(2, Quick);
    const int queuedB = Queue(3, Quick);

    EXPECT_EQ(CancelLoadRequest(running, 1), -2);
    EXPECT_EQ(CancelLoadRequest(queuedA, 1), 0);
    EXPECT_EQ(CancelLoadRequest(queuedA, 1), -1);
    EXPECT_EQ(CancelLoadRequest(queuedB, 0), 0);
    EXPECT_EQ(CancelLoadRequest(12345, 1), -1);
    EXPECT_EQ(CancelLoadRequest(-1, 1), -1);
    EXPECT_EQ(QueuedLoadRequestCount(), 1);

    g_Probe.gateOpen = 1;
    ASSERT_TRUE(WaitFor([] { return QueuedLoadRequestCount() == 0; }));
    EXPECT_EQ(g_Probe.Order(), std::vector<int>{1}) << "cancelled requests never ran";

    // The table is empty again, so the next request takes the finished one's slot.
    g_Probe.gateOpen = 0;
    const int reuser = Queue(4, Gated);
    EXPECT_EQ(reuser & 0x7FFF, running & 0x7FFF);
    EXPECT_EQ(CancelLoadRequest(running, 1), -1) << "an old number never names its slot's new request";
    ASSERT_TRUE(WaitFor([] { return g_Probe.started == 2; }));
    EXPECT_EQ(CancelLoadRequest(reuser, 1), -2);
    g_Probe.gateOpen = 1;
    ASSERT_TRUE(WaitFor([] { return QueuedLoadRequestCount() == 0; }));
    EXPECT_EQ(g_Probe.finished, 2);
}

// Parameters come back in the order and form they were packed; strings and records too long
// for their 16-bit length refuse the request.
TEST_F(LoadPoolTest, ParametersRoundTrip) {
    struct Args {
        const char* text;
        std::vector<unsigned char> record;
    };
    const auto pack = [](LoadParamWriter* w, const void* a) {
        const auto* args = static_cast<const Args*>(a);
        PackLoadInt(w, -7);
        PackLoadString(w, args->text);
        PackLoadRecord(w, args->record.data(), static_cast<int>(args->record.size()));
        PackLoadString(w, nullptr);
        PackLoadInt(w, 0x7FFFFFFF);
    };
    const Args args = {"画像\\a.png", {1, 2, 3, 4, 5}};
    LoadRequest* r = BuildLoadRequest(RunControlled, pack, &args);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->paramBytes, 4 + 2 + 11 + 2 + 5 + 2 + 4);
    LoadParamReader reader;
    BeginLoadParams(&reader, r);
    EXPECT_EQ(UnpackLoadInt(&reader), -7);
    EXPECT_STREQ(UnpackLoadString(&reader), "画像\\a.png");
    int size = 0;
    const unsigned char* record = UnpackLoadRecord(&reader, &size);
    ASSERT_EQ(size, 5);
    EXPECT_EQ(std::vector<unsigned char>(record, record + size), args.record);
    EXPECT_EQ(UnpackLoadString(&reader), nullptr);
    EXPECT_EQ(UnpackLoadInt(&reader), 0x7FFFFFFF);
    EXPECT_EQ(UnpackLoadInt(&reader), 0) << "past the end";
    EXPECT_EQ(UnpackLoadRecord(&reader, &size), nullptr);
    EXPECT_EQ(size, -1);
    FreeLoadRequest(r);

    const Args tooLong = {nullptr, std::vector<unsigned char>(0xFFFE)};
    EXPECT_EQ(BuildLoadRequest(RunControlled, pack, &tooLong), nullptr);
}

// Ending the pool with requests running, one waiting for the main thread and more queued: every
// started request runs to its end, the hand-off is served, the queued ones are dropped, every
// worker exits and no request is left in tracked memory (checked by the fixture).
TEST_F(LoadPoolTest, EndingWithRequestsQueuedRunningAndWaitingForTheMainThread) {
    ASSERT_EQ(StartLoadWorkers(4), 0);
    Queue(0, HandOff);
    ASSERT_TRUE(WaitFor([] { return g_HandOffAsked.load() != 0; }));
    for (int i = 1; i <= 3; ++i) Queue(i, Slow);
    for (int i = 4; i < 24; ++i) Queue(i, Gated);
    ASSERT_TRUE(WaitFor([] { return g_Probe.started >= 3; }));

    EXPECT_EQ(StopLoadWorkers(), 0);
    EXPECT_EQ(LoadPoolRunningWorkers(), 0);
    EXPECT_EQ(QueuedLoadRequestCount(), 0);
    EXPECT_EQ(g_HandOffResult, 42);
    EXPECT_EQ(g_Probe.running, 0);
    EXPECT_EQ(g_Probe.finished.load(), g_Probe.started.load()) << "nothing cut off midway";
    EXPECT_LT(g_Probe.started, 24) << "queued requests are dropped, not run";
    EXPECT_EQ(QueueLoadRequest(nullptr), -1) << "an ended pool takes no request";

    // The pool starts again after an end.
    g_Probe.Reset();
    ASSERT_EQ(StartLoadWorkers(2), 0);
    Queue(7, Quick);
    EXPECT_TRUE(WaitFor([] { return g_Probe.finished == 1; }));
}

// ---------------------------------------------------------------- with the library running

namespace {

std::atomic<int> g_ForeignResult{0};
void CallFromAnotherThread(LibThread*, int) { g_ForeignResult = ProcessMainThreadRequests(); }

}  // namespace

// RunOnMainThread: the function runs on the main thread and only when the main thread pumps;
// meanwhile the waiting worker is parked and another runs the next request.
TEST(LoadPoolLibraryTest, HandOffRunsOnTheMainThreadFromThePumpOnly) {
    g_Probe.Reset();
    g_HandOffAsked = 0;
    g_HandOffThread = 0;
    g_HandOffResult = 0;
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(OnLoadPoolOwnerThread(), 1);

    Queue(0, HandOff);
    ASSERT_TRUE(WaitFor([] { return g_HandOffAsked.load() != 0; }));
    Queue(1, Quick);
    EXPECT_TRUE(WaitFor([] { return g_Probe.finished == 1; })) << "another worker runs meanwhile";
    PlatformSleep(50);
    EXPECT_EQ(g_HandOffThread, 0u) << "not run before the main thread pumps";
    EXPECT_EQ(GetAsyncLoadCount(), 1);

    LibThread other;
    ASSERT_EQ(StartLibThread(&other, CallFromAnotherThread, 0), 0);
    ResumeLibThread(&other);
    ASSERT_EQ(PlatformThreadWait(other.handle, 10000), 1);
    CloseLibThread(&other);
    EXPECT_EQ(g_ForeignResult, -1);
    EXPECT_EQ(g_HandOffThread, 0u);

    EXPECT_TRUE(WaitFor([] {
        PumpMessages();
        return g_Probe.finished == 2;
    }));
    EXPECT_EQ(g_HandOffThread, PlatformCurrentThreadId());
    EXPECT_EQ(g_HandOffResult, 42);
    EXPECT_EQ(GetAsyncLoadCount(), 0);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(GetAsyncLoadCount(), 0);
}
