// Graphics and sounds loaded on the workers (SetUseAsyncLoading) with the library running on the
// real Direct3D 9 device under Wine and Wine's XAudio2: handles come back at once, frames go on
// while the workers decode, and every handle ends with the pixels (drawn and read back from the
// back buffer) and the PCM (read from its sound buffer) of a synchronous load of the same file;
// a handle still loading draws nothing; broken files end in the error state with the line a
// synchronous load writes; a device rebuild and the end of the library with loads in flight
// leave nothing behind.
//
// A stream table whose Open waits at a gate (AsyncTestSupport.h) holds the loads where a test
// needs them.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvASyncLoad.h"
#include "KvDevice.h"
#include "KvDeviceState.h"
#include "KvFile.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvPack.h"
#include "KvPlatform.h"
#include "KvSound.h"
#include "KvThread.h"
#include "AsyncTestSupport.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvAsyncTest;

namespace {

// Graphic files: each format, alpha from a channel, black blocks that the colour key makes
// transparent, and a file inside an archive (made by the fixture).
const char* const kGraphicFiles[] = {"photo.png", "photo.jpg", "photo.bmp",      "photo.tga",
                                     "alpha.png", "keyed.bmp", "PACKED\\inner.png"};
const char* const kSoundFiles[] = {"sine.wav", "u8.wav", "tone.ogg"};
constexpr int kGraphicFileCount = sizeof(kGraphicFiles) / sizeof(kGraphicFiles[0]);
constexpr int kSoundFileCount = sizeof(kSoundFiles) / sizeof(kSoundFiles[0]);

std::string GraphicPath(int i) {
    const std::string name = kGraphicFiles[i];
    return name.find('\\') != std::string::npos ? name : DataPath(name);
}

bool WaitFor(const std::function<bool()>& done, int milliseconds = 60000) {
    const int start = ElapsedMilliseconds();
    while (!done()) {
        if (ElapsedMilliseconds() - start > milliseconds) return false;
        PumpMessages();
        PlatformSleep(1);
    }
    return true;
}

// ---------------------------------------------------------------- reading back
constexpr int kClearR = 40, kClearG = 160, kClearB = 220;

// A frame of the frame loop below: every graphic small, in a grid (those still loading draw
// nothing).  Its time in milliseconds.
int GridFrame(const std::vector<int>& graphics) {
    const int start = ElapsedMilliseconds();
    ClearTarget(nullptr);
    for (size_t i = 0; i < graphics.size(); ++i) {
        const int x = static_cast<int>(i % 10) * 64, y = static_cast<int>(i / 10) * 48;
        DrawGraphicScaled(x, y, x + 64, y + 48, graphics[i], 1);
    }
    PresentFrame();
    if (PumpMessages() != 0) return -1;
    return ElapsedMilliseconds() - start;
}

int Median(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The back buffer after clearing it and drawing the graphic at (0, 0) honouring its
// transparency: the top-left 640 x 480 pixels as 0xRRGGBB (empty when the read fails).
std::vector<uint32_t> DrawnPixels(int graphic, int* drawResult = nullptr) {
    std::vector<uint32_t> out;
    ClearTarget(nullptr);
    const int r = DrawGraphic(0, 0, graphic, 1);
    if (drawResult != nullptr) *drawResult = r;
    FlushBatch();
    DevSurface* back = nullptr;
    DevSurface* memory = nullptr;
    DevSurfaceDesc desc{};
    if (DevFailed(DevGetBackBuffer(0, 0, &back)) || DevFailed(SurfaceGetDesc(back, &desc)) ||
        DevFailed(DevCreateOffscreenPlainSurface(desc.width, desc.height, desc.format,
                                                 PoolSystemMem, &memory))) {
        ReleaseAndClear(back);
        return out;
    }
    DevLockedRect locked;
    if (!DevFailed(DevGetRenderTargetData(back, memory)) &&
        !DevFailed(SurfaceLockRect(memory, &locked, nullptr, LockReadOnly))) {
        for (int y = 0; y < 480; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(static_cast<char*>(locked.bits) +
                                                                y * locked.pitch);
            for (int x = 0; x < 640; ++x) out.push_back(row[x] & 0xFFFFFFu);
        }
        SurfaceUnlockRect(memory);
    }
    ReleaseAndClear(memory);
    ReleaseAndClear(back);
    return out;
}

std::vector<unsigned char> SoundPcm(int sound, SoundFormat* format) {
    std::vector<unsigned char> pcm(4 << 20);
    const int n = ReadSoundPcm(sound, pcm.data(), static_cast<uint32_t>(pcm.size()), format);
    pcm.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return pcm;
}

// The log's lines (without stamps and tabs) written since the count given.
std::vector<std::string> LinesSince(size_t count) {
    std::vector<std::string> out;
    const std::vector<KvTest::LogLine> lines = KvTest::ReadIndentedLog();
    for (size_t i = count; i < lines.size(); ++i) {
        if (!lines[i].text.empty()) out.push_back(lines[i].text);
    }
    return out;
}

// What a synchronous load of every file gives, taken once per test.
struct Expected {
    std::vector<std::vector<uint32_t>> pixels;
    std::vector<std::pair<int, int>> textureSizes;
    std::vector<std::vector<unsigned char>> pcm;
    std::vector<SoundFormat> formats;
    int loadMs = 0;  // the synchronous loads of one of each file took
};

class AsyncAssetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StartWithGatedStreams(), 0);
        SetDrawTarget(TARGET_BACK_BUFFER);
        SetClearColor(kClearR, kClearG, kClearB);
        // Textures of at most 256 pixels a side: every 640 x 480 picture is divided over six.
        GraphicCreateDefaults()->maxTextureSize = 256;

        CreateDirectoryA("PACKED", nullptr);
        ASSERT_TRUE(CopyFileA(DataPath("photo.png").c_str(), "PACKED\\inner.png", FALSE));
        KvPack::PackOptions options;
        std::string error;
        ASSERT_EQ(KvPack::PackFolder("PACKED", "PACKED.KVA", options, &error), 0) << error;
        DeleteFileA("PACKED\\inner.png");
        RemoveDirectoryA("PACKED");
    }
    void TearDown() override {
        g_GateOpen = 1;
        SetUseAsyncLoading(0);
        if (started) {
            GraphicCreateDefaults()->maxTextureSize = 0;
            EXPECT_EQ(EndLibrary(), 0);
            EXPECT_TRUE(NoTrackedBlockLeft());
        }
        EXPECT_EQ(GetAsyncLoadCount(), 0);
        DeleteFileA("PACKED.KVA");
    }

    Expected LoadSynchronously() {
        Expected e;
        for (int i = 0; i < kGraphicFileCount; ++i) {
            const int loadStart = ElapsedMilliseconds();
            const int g = LoadGraphicFile(GraphicPath(i).c_str(), 0);
            e.loadMs += ElapsedMilliseconds() - loadStart;
            EXPECT_GE(g, 0) << kGraphicFiles[i];
            EXPECT_EQ(GetAsyncLoadState(g), 0);
            e.pixels.push_back(DrawnPixels(g));
            EXPECT_EQ(e.pixels.back().size(), 640u * 480u) << kGraphicFiles[i];
            int w = 0, h = 0;
            QueryGraphicTextureSize(g, &w, &h);
            e.textureSizes.push_back({w, h});
            FreeGraphic(g, 0);
        }
        for (const char* name : kSoundFiles) {
            const int loadStart = ElapsedMilliseconds();
            const int s = LoadSound(DataPath(name).c_str(), 2);
            e.loadMs += ElapsedMilliseconds() - loadStart;
            EXPECT_GE(s, 0) << name;
            SoundFormat f{};
            e.pcm.push_back(SoundPcm(s, &f));
            e.formats.push_back(f);
            EXPECT_FALSE(e.pcm.back().empty()) << name;
            DeleteSound(s);
        }
        return e;
    }

    void ExpectSameAsSynchronous(const Expected& e, const std::vector<int>& graphics,
                                 const std::vector<int>& sounds) {
        for (size_t i = 0; i < graphics.size(); ++i) {
            const int f = static_cast<int>(i % kGraphicFileCount);
            ASSERT_EQ(GetAsyncLoadState(graphics[i]), 0) << kGraphicFiles[f] << " #" << i;
            int w = 0, h = 0;
            EXPECT_EQ(QueryGraphicSize(graphics[i], &w, &h), 0);
            EXPECT_EQ(w, 640);
            EXPECT_EQ(h, 480);
            EXPECT_EQ(QueryGraphicTextureSize(graphics[i], &w, &h), 0);
            EXPECT_EQ(std::make_pair(w, h), e.textureSizes[f]);
            EXPECT_TRUE(DrawnPixels(graphics[i]) == e.pixels[f]) << kGraphicFiles[f] << " #" << i;
        }
        for (size_t i = 0; i < sounds.size(); ++i) {
            const int f = static_cast<int>(i % kSoundFileCount);
            ASSERT_EQ(GetAsyncLoadState(sounds[i]), 0) << kSoundFiles[f] << " #" << i;
            SoundFormat format{};
            EXPECT_TRUE(SoundPcm(sounds[i], &format) == e.pcm[f]) << kSoundFiles[f] << " #" << i;
            EXPECT_EQ(memcmp(&format, &e.formats[f], sizeof(format)), 0) << kSoundFiles[f];
            EXPECT_EQ(PlaySound(sounds[i], 1, 1), 0);
            EXPECT_EQ(StopSound(sounds[i]), 0);
        }
    }

    bool started = true;
};

}  // namespace

// 100 graphics and 20 sounds asked for in one frame come back at once; while they load they draw
// nothing and do not play; frames go on while the workers decode; each ends as a synchronous
// load of its file ends.
TEST_F(AsyncAssetTest, HundredGraphicsAndTwentySoundsInOneFrame) {
    const Expected expected = LoadSynchronously();
    ASSERT_FALSE(HasFailure());
    const std::vector<uint32_t> cleared = [] {
        std::vector<uint32_t> v(640u * 480u, (kClearR << 16) | (kClearG << 8) | kClearB);
        return v;
    }();

    ASSERT_EQ(SetUseAsyncLoading(1), 0);
    g_GateOpen = 0;
    std::vector<int> graphics, sounds;
    const int asked = ElapsedMilliseconds();
    for (int i = 0; i < 100; ++i) graphics.push_back(LoadGraphicFile(GraphicPath(i % kGraphicFileCount).c_str(), 0));
    for (int i = 0; i < 20; ++i) sounds.push_back(LoadSound(DataPath(kSoundFiles[i % kSoundFileCount]).c_str(), 2));
    printf("120 loads asked for in %d ms\n", ElapsedMilliseconds() - asked);
    EXPECT_EQ(GetAsyncLoadCount(), 120);
    for (int g : graphics) {
        ASSERT_GE(g, 0);
        EXPECT_EQ(GetAsyncLoadState(g), 1);
        EXPECT_EQ(QueryGraphicSize(g, nullptr, nullptr), -1) << "no size while loading";
    }
    int drawResult = -1;
    EXPECT_TRUE(DrawnPixels(graphics[0], &drawResult) == cleared) << "a loading graphic draws nothing";
    EXPECT_EQ(drawResult, 0);
    EXPECT_EQ(DrawGraphicScaled(0, 0, 100, 100, graphics[1], 1), 0);
    EXPECT_EQ(DrawRectGraphic(0, 0, 10, 10, 50, 50, graphics[2], 1, 1), 0);
    for (int s : sounds) {
        ASSERT_GE(s, 0);
        EXPECT_EQ(GetAsyncLoadState(s), 1);
        EXPECT_EQ(PlaySound(s, 1, 1), -1) << "a loading sound does not play";
        EXPECT_EQ(IsSoundPlaying(s), -1);
    }

    // Frames while every load waits at the gate, then while the workers decode.
    for (int i = 0; i < 10; ++i) {
        ClearTarget(nullptr);
        PresentFrame();
        ASSERT_EQ(PumpMessages(), 0);
    }
    g_GateOpen = 1;
    std::vector<int> frameTimes;
    const int start = ElapsedMilliseconds();
    while (GetAsyncLoadCount() > 0 && ElapsedMilliseconds() - start < 180000) {
        frameTimes.push_back(GridFrame(graphics));
        ASSERT_GE(frameTimes.back(), 0);
    }
    const int loadMs = ElapsedMilliseconds() - start;
    ASSERT_EQ(GetAsyncLoadCount(), 0);
    std::vector<int> after;
    for (int i = 0; i < 20; ++i) after.push_back(GridFrame(graphics));
    printf("100 graphics + 20 sounds: %d ms (one synchronous load of each of the %d files: %d ms); "
           "%zu frames meanwhile, median %d ms, longest %d ms; the same frame once loaded: median "
           "%d ms\n",
           loadMs, kGraphicFileCount + kSoundFileCount, expected.loadMs, frameTimes.size(),
           Median(frameTimes), frameTimes.empty() ? 0 : *std::max_element(frameTimes.begin(), frameTimes.end()),
           Median(after));
    EXPECT_GT(frameTimes.size(), 1u) << "the frame loop went on while the workers decoded";

    ExpectSameAsSynchronous(expected, graphics, sounds);
    for (int g : graphics) EXPECT_EQ(FreeGraphic(g, 0), 0);
    for (int s : sounds) EXPECT_EQ(DeleteSound(s), 0);

    // Stream sounds (their buffer and stream-list entry made on the main thread): as long as a
    // synchronous one, and they play.
    ASSERT_EQ(SetSoundCreateKind(2), 0);
    SetUseAsyncLoading(0);
    const int synchronous = LoadSound(DataPath("tone.ogg").c_str(), 1);
    ASSERT_GE(synchronous, 0);
    SetUseAsyncLoading(1);
    const int stream = LoadSound(DataPath("tone.ogg").c_str(), 1);
    ASSERT_GE(stream, 0);
    EXPECT_TRUE(WaitFor([&] { return GetAsyncLoadState(stream) == 0; }));
    EXPECT_EQ(SoundTotalTime(stream), SoundTotalTime(synchronous));
    EXPECT_GT(SoundTotalTime(stream), 1000);
    EXPECT_EQ(PlaySound(stream, 1, 1), 0);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    EXPECT_EQ(DeleteSound(stream), 0);
    EXPECT_EQ(DeleteSound(synchronous), 0);
    SetSoundCreateKind(0);
}

// A broken file loaded on a worker ends in the error state (its handle released) with the line
// the same file loaded at once writes.
TEST_F(AsyncAssetTest, BrokenFilesEndInTheErrorStateWithTheSynchronousLine) {
    struct Case {
        const char* file;
        bool sound;
        bool triedAsMovie;  // a synchronous load tries a file that is there but no image as a movie
    };
    const Case cases[] = {{"broken.png", false, true},  {"notimage.png", false, true},
                          {"missing.png", false, false}, {"broken.wav", true, false},
                          {"missing.wav", true, false}};
    auto load = [](const Case& c) {
        const std::string path = DataPath(c.file);
        return c.sound ? LoadSound(path.c_str(), 1) : LoadGraphicFile(path.c_str(), 0);
    };
    for (const Case& c : cases) {
        SetUseAsyncLoading(0);
        size_t mark = KvTest::ReadIndentedLog().size();
        EXPECT_EQ(load(c), -1) << c.file;
        const std::vector<std::string> synchronous = LinesSince(mark);
        ASSERT_FALSE(synchronous.empty()) << c.file;

        SetUseAsyncLoading(1);
        mark = KvTest::ReadIndentedLog().size();
        const int handle = load(c);
        ASSERT_GE(handle, 0) << c.file << ": found broken only on the worker";
        EXPECT_TRUE(WaitFor([&] { return GetAsyncLoadState(handle) == -1; })) << c.file;
        const std::vector<std::string> asynchronous = LinesSince(mark);
        ASSERT_FALSE(asynchronous.empty()) << c.file;
        EXPECT_EQ(asynchronous.back(), synchronous.back()) << c.file;
        if (!c.triedAsMovie) {
            EXPECT_EQ(asynchronous, synchronous) << c.file;
        }
        EXPECT_EQ(c.sound ? DeleteSound(handle) : FreeGraphic(handle, 0), -1);
    }
    EXPECT_EQ(GetAsyncLoadCount(), 0);
}

// Freeing while loading cancels or waits; the device rebuilt while loads are in flight leaves
// every graphic with its pixels; the end of the library with loads queued and running ends
// without a hang and leaves no tracked block behind.
TEST_F(AsyncAssetTest, FreeingDeviceRebuildAndEndWithLoadsInFlight) {
    const Expected expected = LoadSynchronously();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SetUseAsyncLoading(1), 0);

    // Freeing: the first load is taken by a worker (held at the gate), the last is still queued.
    g_GateOpen = 0;
    const int taken = LoadGraphicFile(GraphicPath(0).c_str(), 0);
    ASSERT_TRUE(WaitFor([] { return g_WaitingAtGate.load() == 1; }));
    std::vector<int> queued;
    for (int i = 0; i < LoadPoolMaxRunning() + 1; ++i) queued.push_back(LoadSound(DataPath("sine.wav").c_str(), 1));
    const int last = queued.back();
    queued.pop_back();
    EXPECT_EQ(DeleteSound(last), 0) << "cancelled";
    EXPECT_EQ(GetAsyncLoadState(last), -1);
    LibThread opener;
    ASSERT_EQ(StartLibThread(&opener, OpenGateLater, 100), 0);
    ResumeLibThread(&opener);
    EXPECT_EQ(FreeGraphic(taken, 0), 0) << "waits for the running load";
    EXPECT_EQ(g_GateOpen, 1);
    EXPECT_EQ(GetAsyncLoadState(taken), -1);
    ASSERT_EQ(PlatformThreadWait(opener.handle, 10000), 1);
    CloseLibThread(&opener);
    ASSERT_TRUE(WaitFor([] { return GetAsyncLoadCount() == 0; }));
    for (int s : queued) EXPECT_EQ(DeleteSound(s), 0);

    // The device goes and comes back while 35 graphics load: some on the device, some in flight.
    // While it is away the main thread goes on pumping (as an inactive full-screen window's idle
    // wait does): the loads that reach it wait for the device.
    std::vector<int> graphics;
    for (int i = 0; i < 35; ++i) graphics.push_back(LoadGraphicFile(GraphicPath(i % kGraphicFileCount).c_str(), 0));
    ASSERT_TRUE(WaitFor([] { return GetAsyncLoadCount() <= 25; }));
    const int inFlight = GetAsyncLoadCount();
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    for (int i = 0; i < 20; ++i) {
        PumpMessages();
        PlatformSleep(10);
    }
    const int stillInFlight = GetAsyncLoadCount();
    EXPECT_GT(stillInFlight, 0) << "no load ends while the device is away";
    ASSERT_EQ(RecoverLostDevice(), 0);
    printf("device released with %d of 35 loads in flight, %d after 200 ms without it\n", inFlight,
           stillInFlight);
    ASSERT_TRUE(WaitFor([] { return GetAsyncLoadCount() == 0; }));
    ExpectSameAsSynchronous(expected, graphics, {});

    // The end with 60 loads queued, taken and held at the gate, and failing.
    g_GateOpen = 0;
    std::vector<int> handles;
    for (int i = 0; i < 60; ++i) {
        const std::string name = i % 10 == 9 ? DataPath("broken.png") : GraphicPath(i % kGraphicFileCount);
        handles.push_back(i % 3 == 2 ? LoadSound(DataPath(kSoundFiles[i % kSoundFileCount]).c_str(), 1)
                                     : LoadGraphicFile(name.c_str(), 0));
        ASSERT_GE(handles.back(), 0);
    }
    ASSERT_TRUE(WaitFor([] { return g_WaitingAtGate.load() == LoadPoolMaxRunning(); }));
    ASSERT_EQ(StartLibThread(&opener, OpenGateLater, 100), 0);
    ResumeLibThread(&opener);
    started = false;
    GraphicCreateDefaults()->maxTextureSize = 0;
    EXPECT_EQ(EndLibrary(), 0);
    ASSERT_EQ(PlatformThreadWait(opener.handle, 10000), 1);
    CloseLibThread(&opener);
    EXPECT_TRUE(NoTrackedBlockLeft());
    for (int h : handles) EXPECT_EQ(GetAsyncLoadState(h), -1);
}
