// A machine with no sound output: Wine's audio drivers are switched off for this run, so no back
// end starts.  The library still starts, says so in its log, and sounds load and play unheard on
// the real clock: a sound ends when it would have, a stream's position moves on, a normal play
// returns after the sound's length, and nothing is left behind.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "Kelvra.h"
#include "SoundTestSupport.h"
#include "TestSupport.h"

using namespace KvSoundTest;

namespace {

bool LogHas(const std::string& text) {
    for (const std::string& line : KvTest::ReadLogLines()) {
        if (KvTest::WithoutStamp(line).find(text) != std::string::npos) return true;
    }
    return false;
}

void Pump(int milliseconds) {
    const DWORD start = GetTickCount();
    while (static_cast<int>(GetTickCount() - start) < milliseconds) {
        PumpMessages();
        Sleep(5);
    }
}

TEST(SilentOutput, SoundsLoadPlayAndEndWithNoDevice) {
    ChangeWindowMode(1);
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_TRUE(LogHas("使えるサウンドデバイスがありません。音を出さずにサウンドを扱います"));

    const int normal = LoadSound(DataPath("s16-stereo.wav").c_str(), 2);
    ASSERT_GE(normal, 0);
    EXPECT_EQ(SoundTotalTime(normal), 1000);
    ASSERT_EQ(SetSoundCreateKind(3), 0);
    const int stream = LoadSound(DataPath("sine-3s.ogg").c_str(), 1);
    ASSERT_EQ(SetSoundCreateKind(0), 0);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(SoundTotalTime(stream), 3000);

    ASSERT_EQ(PlaySound(normal, 1, 1), 0);  // in the background
    ASSERT_EQ(PlaySound(stream, 3, 1), 0);  // looping
    EXPECT_EQ(SetSoundVolume(normal, -600), 0);
    EXPECT_EQ(SetSoundPan(stream, 3000), 0);
    EXPECT_EQ(IsSoundPlaying(normal), 1);
    Pump(500);
    EXPECT_EQ(IsSoundPlaying(normal), 1) << "halfway";
    const int halfway = SoundCurrentTime(normal);
    EXPECT_GT(halfway, 200);
    EXPECT_LT(halfway, 1000);
    Pump(1200);
    EXPECT_EQ(IsSoundPlaying(normal), 0) << "ended after its second";
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    const int streamAt = SoundCurrentTime(stream);
    EXPECT_GT(streamAt, 1000) << "the stream's clock moved on";
    EXPECT_LE(streamAt, 3000);

    // A normal play returns once the sound has played to its end.
    const DWORD before = GetTickCount();
    ASSERT_EQ(PlaySound(normal, 0, 1), 0);
    EXPECT_GE(static_cast<int>(GetTickCount() - before), 900);
    EXPECT_EQ(IsSoundPlaying(normal), 0);

    EXPECT_EQ(StopSound(stream), 0);
    EXPECT_EQ(IsSoundPlaying(stream), 0);
    EXPECT_EQ(DeleteSound(normal), 0);
    EXPECT_EQ(DeleteSound(stream), 0);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_TRUE(LogHas("Alloc num:0")) << "no tracked block left";
}

}  // namespace
