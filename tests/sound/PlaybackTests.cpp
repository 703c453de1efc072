// Sound played through the library on a real back end of Wine and recorded from a PulseAudio
// null sink (with-pulse.sh starts the server and the recorder): the length, pitch and level of
// each kind of file, what pan and volume do to the two channels, a looping stream across its
// refills, a loop count of 2, and a normal play that returns only after the sound has ended.
// KELVRA_SOUND_BACKEND chooses the back end: "directsound" switches XAudio2 off; the 2.7 run
// hides XAudio2_8.dll from Wine.

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "SoundTestSupport.h"
#include "TestSupport.h"

using namespace KvSoundTest;

namespace {

constexpr int kRate = 44100;
constexpr double kSineRms = 0.5 * 32768 / 1.4142135623730951;  // sox's "vol 0.5" sine

std::string Backend() {
    const char* b = getenv("KELVRA_SOUND_BACKEND");
    return b != nullptr ? b : "xaudio2.8";
}

// Keeps the library's pump going for a while.
void Wait(int milliseconds) {
    const DWORD start = GetTickCount();
    while (static_cast<int>(GetTickCount() - start) < milliseconds) {
        PumpMessages();
        Sleep(5);
    }
}

// The stretch of a channel where the sound is: the first and last 10 ms windows whose level is
// above threshold, in frames.
struct Stretch {
    size_t from = 0, to = 0;
    double Milliseconds() const { return (to - from) * 1000.0 / kRate; }
};
Stretch FindSound(const std::vector<int>& s, double threshold = 1000) {
    Stretch r;
    const size_t w = kRate / 100;
    bool found = false;
    for (size_t i = 0; i + w <= s.size(); i += w) {
        if (Rms(s, i, i + w) > threshold) {
            if (!found) r.from = i;
            found = true;
            r.to = i + w;
        }
    }
    if (!found) return r;
    // Refine both edges to the sample.
    while (r.from > 0 && abs(s[r.from - 1]) > 50) --r.from;
    for (size_t i = r.from; i < r.from + w && i < s.size(); ++i) {
        if (abs(s[i]) > 50) {
            r.from = i;
            break;
        }
    }
    while (r.to < s.size() && abs(s[r.to]) > 50) ++r.to;
    while (r.to > r.from && abs(s[r.to - 1]) <= 50 && r.to > r.from + w) --r.to;
    return r;
}

// A busy machine (several people build and test on two cores here) can starve the system's
// audio path: the recording then has short runs of silence that no library could prevent.  They
// are printed and tolerated up to a tenth of the sound; what the library controls is checked
// without tolerance: length, pitch, level, the absence of jumps in the data, and (for streams)
// its own report that the refills stayed ahead of the play cursor.
//
// What the recording shows inside a stretch (its first and last 200 frames left out).
// Holes are runs of silence: the system's output running dry on a busy machine leaves them, and
// playback goes on where it was.  Jumps are steps between neighbouring samples far above the
// largest a sine of this level and pitch has (about 16384 x 2 pi x 440 / 44100 = 1027) that do
// not border a hole: the sound itself broke (a gap or a click in the data).
struct Continuity {
    std::vector<std::pair<size_t, size_t>> holes;  // [from, to)
    int jumps = 0;  // places where the sound steps beside no hole
    // The holes and the steps beside no hole, in order: where the sound's continuity broke.
    std::vector<std::pair<size_t, size_t>> breaks;
    // Jumps beyond what the system's dry spells explain: a starved output may also drop the
    // samples around a hole (seen on a loaded machine), which leaves a step near it but outside
    // it.  A break in the library's own data shows as a jump in a recording without holes.
    int UnexplainedJumps() const { return std::max(0, jumps - 2 * static_cast<int>(holes.size())); }
    // The system's path may also drop a block without leaving silence, or put one zero sample
    // in the sound: one such place in 4 s was seen on a quiet CI machine, and on a loaded one
    // beside holes.  A fault in the library's data repeats: a stream refills every eighth of a
    // second and joins its loops every second.
    static constexpr int kSystemSkips = 1;
    size_t holeFrames = 0;
    double lowLevel = 1e9, highLevel = 0;  // quietest and loudest 10 ms without a hole
    double lowAt = 0;                      // where the quietest starts, in seconds into the sound
};
Continuity Examine(const std::vector<int>& s, const Stretch& r) {
    Continuity c;
    const size_t from = r.from + 200, to = r.to > 200 ? r.to - 200 : 0;
    std::vector<char> inHole(s.size(), 0);
    for (size_t i = from; i < to;) {
        size_t j = i;
        while (j < to && abs(s[j]) <= 2) ++j;
        if (j - i >= 8) {
            c.holes.push_back({i, j});
            c.holeFrames += j - i;
            for (size_t k = (i > 2 ? i - 2 : 0); k < j + 2 && k < s.size(); ++k) inHole[k] = 1;
        }
        i = j > i ? j : i + 1;
    }
    size_t lastStep = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (abs(s[i] - s[i - 1]) > 1300 && !inHole[i] && !inHole[i - 1]) {
            // Steps a few samples apart are one break: a single sample gone to zero steps twice.
            if (lastStep == 0 || i - lastStep > 8) ++c.jumps;
            lastStep = i;
            c.breaks.push_back({i - 1, i + 1});
            printf("  (a step from %d to %d at %.4f s into the sound, beside no hole)\n", s[i - 1], s[i],
                   (i - r.from) / static_cast<double>(kRate));
        }
    }
    // Levels leave out the first and last 20 ms: a lossy file's first frame does not reach full
    // level (the test sine starts abruptly, and MP3's first 10 ms came out at 72 %).
    const size_t levelFrom = r.from + kRate / 50, levelTo = r.to > kRate / 50 ? r.to - kRate / 50 : 0;
    for (size_t i = levelFrom; i + 441 <= levelTo; i += 441) {
        bool clear = true;
        for (size_t k = i; k < i + 441 && clear; ++k) clear = !inHole[k];
        if (!clear) continue;
        const double v = Rms(s, i, i + 441);
        if (v < c.lowLevel) c.lowAt = (i - r.from) / static_cast<double>(kRate);
        c.lowLevel = std::min(c.lowLevel, v);
        c.highLevel = std::max(c.highLevel, v);
    }
    c.breaks.insert(c.breaks.end(), c.holes.begin(), c.holes.end());
    std::sort(c.breaks.begin(), c.breaks.end());
    for (const auto& h : c.holes) {
        printf("  (a hole of %.1f ms at %.3f s into the sound: the system's output ran dry)\n",
               (h.second - h.first) * 1000.0 / kRate, (h.first - r.from) / static_cast<double>(kRate));
    }
    return c;
}

// The pitch over the longest stretch without a break (a hole or a step): a system that drops
// samples moves the zero crossings across the break.
double PitchBetweenBreaks(const std::vector<int>& s, const Stretch& r, const Continuity& c) {
    size_t bestFrom = r.from + 2000, bestTo = r.to > 2000 ? r.to - 2000 : 0, at = bestFrom;
    if (!c.breaks.empty()) {
        bestTo = bestFrom;
        for (const auto& b : c.breaks) {
            if (b.first > at && b.first - at > bestTo - bestFrom) {
                bestFrom = at;
                bestTo = b.first;
            }
            at = std::max(at, b.second);
        }
        if (r.to > 2000 && r.to - 2000 > at && r.to - 2000 - at > bestTo - bestFrom) {
            bestFrom = at;
            bestTo = r.to - 2000;
        }
    }
    return Pitch(s, kRate, bestFrom, bestTo);
}

class PlaybackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ChangeWindowMode(1);
        SetUseDirectSound(Backend() == "directsound" ? 1 : 0);
        started_ = InitLibrary() == 0;
        // The system's audio path settles in its first moments; the tests measure after that.
        if (started_) Wait(1500);
    }
    static void TearDownTestSuite() {
        EndLibrary();
        // No tracked block is left once the library has ended with its sounds.
        const std::vector<std::string> lines = KvTest::ReadLogLines();
        size_t dump = 0;
        while (dump < lines.size() && KvTest::WithoutStamp(lines[dump]) != "Alloc memory dump") ++dump;
        ASSERT_LT(dump + 1, lines.size());
        EXPECT_NE(lines[dump + 1].find("Alloc num:0"), std::string::npos) << lines[dump + 1];
    }
    void SetUp() override {
        ASSERT_TRUE(started_);
        ASSERT_TRUE(recording_.Available()) << "run under tests/sound/with-pulse.sh";
        Wait(200);
    }
    static int Load(const char* name) { return LoadSound(DataPath(name).c_str(), 1); }
    static bool started_;
    Recording recording_;
};
bool PlaybackTest::started_ = false;

TEST_F(PlaybackTest, TheBackEndAskedForStarted) {
    const std::string b = Backend();
    if (b == "directsound") {
        EXPECT_TRUE(KvTest::LogContains("DirectSound の初期化は正常に終了しました"));
        EXPECT_TRUE(KvTest::LogContains("DirectSound デバイスを列挙します"));
        EXPECT_FALSE(KvTest::LogContains("XAudio2 の初期化を行います"));
    } else {
        EXPECT_TRUE(KvTest::LogContains("XAudio2 の初期化は正常に終了しました"));
        EXPECT_TRUE(KvTest::LogContains(b == "xaudio2.7" ? "成功 Ver2.7" : "成功 Ver2.8"));
    }
}

TEST_F(PlaybackTest, EachKindOfFileIsHeardWithItsLengthPitchAndLevel) {
    const char* files[] = {"u8-mono.wav", "s16-mono.wav", "s16-stereo.wav", "float-stereo.wav",
                           "s24-stereo.wav", "ima-adpcm.wav", "sine.ogg", "sine.mp3"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const int h = Load(file);
        ASSERT_NE(h, -1);
        const long long mark = recording_.Mark();
        const DWORD start = GetTickCount();
        ASSERT_EQ(PlaySound(h, 0, 0), 0);
        // A normal play returns once the sound has ended.
        EXPECT_GE(static_cast<int>(GetTickCount() - start), 950);
        EXPECT_EQ(IsSoundPlaying(h), 0);
        Wait(400);
        for (int channel = 0; channel < 2; ++channel) {
            const std::vector<int> s = recording_.Channel(mark, recording_.Mark(), channel);
            const Stretch r = FindSound(s);
            const Continuity c = Examine(s, r);
            const double holes = c.holeFrames * 1000.0 / kRate;
            EXPECT_NEAR(r.Milliseconds(), 1000, 40 + holes) << "channel " << channel;
            EXPECT_LT(holes, 100) << "channel " << channel;
            EXPECT_NEAR(PitchBetweenBreaks(s, r, c), 440.0, 1.5) << "channel " << channel;
            // The quietest window may hold a dip shorter than a hole when the system's output
            // stutters; a wrong gain moves the loudest window too, which is held to a tenth.
            EXPECT_NEAR(c.lowLevel, kSineRms, kSineRms * 0.2)
                << "channel " << channel << ", at " << c.lowAt << " s";
            EXPECT_NEAR(c.highLevel, kSineRms, kSineRms * 0.1) << "channel " << channel;
        }
        DeleteSound(h);
    }
}

TEST_F(PlaybackTest, PanAndVolumeSetTheLevelOfEachChannel) {
    struct Case {
        int volume, pan;
        double left, right;  // expected level relative to the sine's
    };
    // Full pan leaves the far side 100 dB down; -600 is half the amplitude.
    const Case cases[] = {{0, -10000, 1.0, 0.0}, {0, 10000, 0.0, 1.0}, {-600, 0, 0.501, 0.501}};
    const int h = Load("s16-mono.wav");
    ASSERT_NE(h, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " pan " << c.pan);
        ASSERT_EQ(SetSoundVolume(h, c.volume), 0);
        ASSERT_EQ(SetSoundPan(h, c.pan), 0);
        const long long mark = recording_.Mark();
        ASSERT_EQ(PlaySound(h, 0, 1), 0);
        Wait(400);
        const long long end = recording_.Mark();
        const std::vector<int> left = recording_.Channel(mark, end, 0);
        const std::vector<int> right = recording_.Channel(mark, end, 1);
        const Stretch r = FindSound(c.left > c.right ? left : right, 500);
        ASSERT_GT(r.Milliseconds(), 900);
        const double l = Rms(left, r.from + 2000, r.to - 2000) / kSineRms;
        const double rr = Rms(right, r.from + 2000, r.to - 2000) / kSineRms;
        EXPECT_NEAR(l, c.left, 0.05 + c.left * 0.05);
        EXPECT_NEAR(rr, c.right, 0.05 + c.right * 0.05);
        if (c.left == 0.0) {
            EXPECT_LT(l, 0.001);
        }
        if (c.right == 0.0) {
            EXPECT_LT(rr, 0.001);
        }
    }
    DeleteSound(h);
}

TEST_F(PlaybackTest, ALoopingStreamHasNoGapAcrossItsRefills) {
    SetSoundCreateKind(3);
    const int h = Load("s16-stereo.wav");  // 440 whole periods: the loop joins without a step
    SetSoundCreateKind(0);
    ASSERT_NE(h, -1);
    const long long mark = recording_.Mark();
    ASSERT_EQ(PlaySound(h, 3, 0), 0);
    Wait(4200);
    EXPECT_EQ(IsSoundPlaying(h), 1);
    ASSERT_EQ(StopSound(h), 0);
    Wait(300);
    const std::vector<int> s = recording_.Channel(mark, recording_.Mark(), 0);
    const Stretch r = FindSound(s);
    const Continuity c = Examine(s, r);
    EXPECT_NEAR(r.Milliseconds(), 4200, 150);
    EXPECT_LE(c.UnexplainedJumps(), Continuity::kSystemSkips)
        << c.jumps << " jumps, " << c.holes.size() << " holes";
    EXPECT_LT(c.holeFrames, static_cast<size_t>(kRate * 4 / 10));
    EXPECT_GT(c.lowLevel, kSineRms * 0.9);
    EXPECT_LT(c.highLevel, kSineRms * 1.1);
    // The library's refills stayed ahead of the play cursor the whole time.
    EXPECT_FALSE(KvTest::LogContains("ストリームサウンドの補充が再生に追いつきませんでした"));
    DeleteSound(h);
}

TEST_F(PlaybackTest, ASourceWithLoopCountTwoIsHeardThreeTimes) {
    const int h = MakeStreamSound();
    ASSERT_EQ(AddStreamSoundFile(h, DataPath("s16-mono.wav").c_str(), 2), 0);
    const long long mark = recording_.Mark();
    ASSERT_EQ(PlaySound(h, 1, 0), 0);
    Wait(3300);
    for (int i = 0; i < 100 && IsSoundPlaying(h) == 1; ++i) Wait(20);
    EXPECT_EQ(IsSoundPlaying(h), 0);  // a stream that does not loop stops by itself
    Wait(300);
    const std::vector<int> s = recording_.Channel(mark, recording_.Mark(), 0);
    const Stretch r = FindSound(s);
    const Continuity c = Examine(s, r);
    EXPECT_NEAR(r.Milliseconds(), 3000, 60 + c.holeFrames * 1000.0 / kRate);
    EXPECT_LE(c.UnexplainedJumps(), Continuity::kSystemSkips)
        << c.jumps << " jumps, " << c.holes.size() << " holes";
    EXPECT_LT(c.holeFrames, static_cast<size_t>(kRate * 3 / 10));
    EXPECT_GT(c.lowLevel, kSineRms * 0.9);
    EXPECT_NEAR(PitchBetweenBreaks(s, r, c), 440.0, 1.0);
    EXPECT_FALSE(KvTest::LogContains("ストリームサウンドの補充が再生に追いつきませんでした"));
    DeleteSound(h);
}

}  // namespace
