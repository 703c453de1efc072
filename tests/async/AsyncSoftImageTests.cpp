// Soft images loaded on the workers (SetUseAsyncLoading), with the library running: handles come
// back at once and end with the pixels of a synchronous load while frames go on; a handle still
// loading is refused, freeing it cancels or waits; a failed load releases its handle; the end of
// the library with loads in flight leaves nothing behind.  Built for Windows (run under Wine)
// and natively (host window, null device, sanitizers).
//
// A stream table whose Open waits at a gate (AsyncTestSupport.h) holds the loads where a test
// needs them.

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvASyncLoad.h"
#include "KvFile.h"
#include "KvPlatform.h"
#include "KvThread.h"
#include "AsyncTestSupport.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvAsyncTest;

namespace {

const char* const kFiles[] = {"photo.png", "photo.jpg", "photo.bmp", "photo.tga", "alpha.png"};

bool WaitFor(const std::function<bool()>& done, int milliseconds = 20000) {
    const int start = ElapsedMilliseconds();
    while (!done()) {
        if (ElapsedMilliseconds() - start > milliseconds) return false;
        PlatformSleep(1);
    }
    return true;
}

// Every pixel of a soft image: r, g, b, a (alpha 255 where the format leaves it alone); empty for
// a handle that does not read.
std::vector<int> Pixels(int handle, int width, int height) {
    std::vector<int> out;
    out.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int r = -1, g = -1, b = -1, a = 255;
            if (ReadSoftImagePixel(handle, x, y, &r, &g, &b, &a) != 0) return {};
            out.insert(out.end(), {r, g, b, a});
        }
    }
    return out;
}

class AsyncSoftImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StartWithGatedStreams(), 0);
    }
    void TearDown() override {
        g_GateOpen = 1;
        SetUseAsyncLoading(0);
        if (started) {
            EXPECT_EQ(EndLibrary(), 0);
            EXPECT_TRUE(NoTrackedBlockLeft());
        }
        EXPECT_EQ(GetAsyncLoadCount(), 0);
    }
    bool started = true;
};

}  // namespace

// 100 loads asked for in one go return their handles at once; frames go on while the workers
// decode; every handle ends with the pixels of a synchronous load of its file.
TEST_F(AsyncSoftImageTest, HundredLoadsReturnAtOnceAndMatchSynchronousLoads) {
    constexpr int kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);
    std::vector<int> widths, heights;
    std::vector<std::vector<int>> expected;
    for (const char* name : kFiles) {
        const int h = LoadSoftImageFile(DataPath(name).c_str());
        ASSERT_GE(h, 0) << name;
        EXPECT_EQ(GetAsyncLoadState(h), 0) << "off by default: loaded before the call returns";
        int w = 0;
        while (ReadSoftImagePixel(h, w, 0, nullptr, nullptr, nullptr, nullptr) == 0) ++w;
        int hgt = 0;
        while (ReadSoftImagePixel(h, 0, hgt, nullptr, nullptr, nullptr, nullptr) == 0) ++hgt;
        widths.push_back(w);
        heights.push_back(hgt);
        expected.push_back(Pixels(h, w, hgt));
        ASSERT_FALSE(expected.back().empty());
        EXPECT_EQ(FreeSoftImage(h), 0);
    }

    ASSERT_EQ(SetUseAsyncLoading(1), 0);
    EXPECT_EQ(GetUseAsyncLoading(), 1);
    g_GateOpen = 0;
    std::vector<int> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(LoadSoftImageFile(DataPath(kFiles[i % kFileCount]).c_str()));
    for (int h : handles) {
        ASSERT_GE(h, 0);
        EXPECT_EQ(GetAsyncLoadState(h), 1);
        EXPECT_EQ(ReadSoftImagePixel(h, 0, 0, nullptr, nullptr, nullptr, nullptr), -1)
            << "refused while loading";
    }
    EXPECT_EQ(GetAsyncLoadCount(), 100);

    // Frames while every load waits, then while the workers decode.
    int framesWaiting = 0;
    for (; framesWaiting < 10; ++framesWaiting) {
        PresentFrame();
        ASSERT_EQ(PumpMessages(), 0);
    }
    g_GateOpen = 1;
    int framesDecoding = 0;
    int longestFrame = 0;
    const int start = ElapsedMilliseconds();
    while (GetAsyncLoadCount() > 0 && ElapsedMilliseconds() - start < 120000) {
        const int frameStart = ElapsedMilliseconds();
        PresentFrame();
        ASSERT_EQ(PumpMessages(), 0);
        ++framesDecoding;
        if (ElapsedMilliseconds() - frameStart > longestFrame) longestFrame = ElapsedMilliseconds() - frameStart;
    }
    const int decodeMs = ElapsedMilliseconds() - start;
    printf("100 loads: %d ms, %d frames meanwhile, longest frame %d ms\n", decodeMs,
           framesDecoding, longestFrame);
    ASSERT_EQ(GetAsyncLoadCount(), 0);
    EXPECT_GT(framesDecoding, 1) << "the frame loop went on while the workers decoded";

    for (int i = 0; i < 100; ++i) {
        const int f = i % kFileCount;
        ASSERT_EQ(GetAsyncLoadState(handles[i]), 0);
        EXPECT_TRUE(Pixels(handles[i], widths[f], heights[f]) == expected[f]) << kFiles[f] << " #" << i;
        EXPECT_EQ(ReadSoftImagePixel(handles[i], widths[f], 0, nullptr, nullptr, nullptr, nullptr), -1);
    }
    for (int h : handles) EXPECT_EQ(FreeSoftImage(h), 0);
}

// A handle still loading: freeing it cancels a load no worker took (the handle is gone at once)
// and waits for one a worker runs; a file that fails to load releases its handle once the main
// thread pumps, with the reason in the log.
TEST_F(AsyncSoftImageTest, FreeingWhileLoadingAndFailedLoads) {
    ASSERT_EQ(SetUseAsyncLoading(1), 0);
    g_GateOpen = 0;
    const int taken = LoadSoftImageFile(DataPath("photo.png").c_str());
    ASSERT_GE(taken, 0);
    ASSERT_TRUE(WaitFor([] { return g_WaitingAtGate.load() == 1; })) << "a worker took it";
    std::vector<int> queued;
    for (int i = 0; i < LoadPoolMaxRunning() + 2; ++i) queued.push_back(LoadSoftImageFile(DataPath("photo.bmp").c_str()));
    ASSERT_TRUE(WaitFor([] { return g_WaitingAtGate.load() == LoadPoolMaxRunning(); }));
    // At most maxRunning loads run, so the newest is still queued: cancelled at once.
    const int last = queued.back();
    queued.pop_back();
    EXPECT_EQ(GetAsyncLoadState(last), 1);
    EXPECT_EQ(FreeSoftImage(last), 0);
    EXPECT_EQ(GetAsyncLoadState(last), -1);
    EXPECT_EQ(FreeSoftImage(last), -1);

    // The running one: freeing waits until its load ends (the gate opens 100 ms later).
    LibThread opener;
    ASSERT_EQ(StartLibThread(&opener, OpenGateLater, 100), 0);
    ResumeLibThread(&opener);
    EXPECT_EQ(FreeSoftImage(taken), 0);
    EXPECT_EQ(g_GateOpen, 1) << "returned only after the load it waited for";
    EXPECT_EQ(GetAsyncLoadState(taken), -1);
    ASSERT_EQ(PlatformThreadWait(opener.handle, 10000), 1);
    CloseLibThread(&opener);

    const int missing = LoadSoftImageFile(DataPath("missing.png").c_str());
    ASSERT_GE(missing, 0) << "a missing file is only found missing on the worker";
    EXPECT_TRUE(WaitFor([&] {
        PumpMessages();
        return GetAsyncLoadState(missing) == -1;
    }));
    EXPECT_TRUE(KvTest::LogContains("missing.png"));
    EXPECT_EQ(FreeSoftImage(missing), -1);

    EXPECT_TRUE(WaitFor([] {
        PumpMessages();
        return GetAsyncLoadCount() == 0;
    }));
    for (int h : queued) {
        EXPECT_EQ(GetAsyncLoadState(h), 0);
        EXPECT_EQ(ReadSoftImagePixel(h, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

// EndLibrary with loads queued, running, held at the gate and failing ends without a hang and
// leaves no tracked block behind; handles from before are invalid afterwards.
TEST_F(AsyncSoftImageTest, EndLibraryWithLoadsInFlight) {
    ASSERT_EQ(SetUseAsyncLoading(1), 0);
    g_GateOpen = 0;
    std::vector<int> handles;
    for (int i = 0; i < 100; ++i) {
        const std::string name = i % 10 == 9 ? "missing.png" : kFiles[i % 5];
        handles.push_back(LoadSoftImageFile(DataPath(name).c_str()));
        ASSERT_GE(handles.back(), 0);
    }
    ASSERT_TRUE(WaitFor([] { return g_WaitingAtGate.load() == LoadPoolMaxRunning(); }));
    LibThread opener;
    ASSERT_EQ(StartLibThread(&opener, OpenGateLater, 100), 0);
    ResumeLibThread(&opener);

    started = false;
    EXPECT_EQ(EndLibrary(), 0);
    ASSERT_EQ(PlatformThreadWait(opener.handle, 10000), 1);
    CloseLibThread(&opener);
    EXPECT_TRUE(NoTrackedBlockLeft());
    for (int h : handles) EXPECT_EQ(GetAsyncLoadState(h), -1);
}
