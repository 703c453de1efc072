// Sound handles over the native build's null audio device, whose clock the tests move by hand
// and which keeps what every buffer played: normal sounds and their buffers, the length rule,
// stream sounds with loop counts, seamless loops and their end, stop and resume, focus pausing,
// the volume and pan formulas, broken files, and the start-up and shutdown log.

#include <gtest/gtest.h>

#include "Host/KvSoundNull.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvSound.h"
#include "SoundTestSupport.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace KvSoundTest;

namespace {

// Fixture for every test below: each starts on a freshly reset null device whose clock moves only
// through Run, with no sound thread, and must end with as many tracked blocks live as before the
// sound system started.
class SoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        SetDirectFileAccess(1);
        ChangeStreamFunctions(nullptr);
        InitFileAccess();
        // Taken after file access is up but before InitSound, so the check in TearDown counts
        // every block that the sound system and the test leave behind.
        liveAtStart = AllocLiveCount();
        NullSoundReset();
        // With the manual clock the device's time stands still between NullSoundAdvance calls,
        // which makes every position and byte count below exact.
        NullSoundSetManualClock(1);
        SetSoundThreadAllowed(0);  // the tests run the service themselves
        InitSoundConvert();
        ASSERT_EQ(InitSound(), 0);
    }
    void TearDown() override {
        // Ended before the leak check, so sounds and buffers a test still holds are freed by
        // EndSound rather than counted.
        EndSound();
        EndSoundConvert();
        EXPECT_EQ(AllocLiveCount(), liveAtStart) << "tracked blocks were left behind";
        EndFileAccess();
        SetDirectFileAccess(0);
        SetSoundThreadAllowed(1);
        NullSoundSetManualClock(0);
        NullSoundReset();
        // Tests that load streams change the create kind, and putting it back keeps the next
        // test's loads as normal sounds.
        SetSoundCreateKind(0);
    }
    // Moves the device's clock in service-sized steps, servicing after each.
    static void Run(int milliseconds) {
        // Steps are 10 ms and the loop rounds up: Run(5) still advances 10 ms, and Run(500) makes
        // 50 steps with a service after each.
        for (int t = 0; t < milliseconds; t += 10) {
            NullSoundAdvance(10);
            ServiceSounds();
        }
    }
    static int Load(const char* name, int buffers = 1) { return LoadSound(DataPath(name).c_str(), buffers); }
    int liveAtStart = 0;
};

// Bytes equal to pattern repeated from its start, for count bytes of heard.
bool RepeatsFromStart(const std::vector<unsigned char>& heard, const std::vector<unsigned char>& pattern,
                      size_t count) {
    // An empty pattern would make the modulo below divide by zero, so it counts as no match.
    if (heard.size() < count || pattern.empty()) return false;
    for (size_t i = 0; i < count; ++i) {
        if (heard[i] != pattern[i % pattern.size()]) return false;
    }
    return true;
}

// A from at or past the end is an empty range and counts as silent.
bool AllSilent(const std::vector<unsigned char>& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST_F(SoundTest, StartUpAndShutdownAreLoggedInOrder) {
    EndSound();
    const std::vector<std::string> lines = KvTest::ReadLogLines();
    std::vector<std::string> texts;
    for (const std::string& l : lines) texts.push_back(KvTest::WithoutStamp(l));
    const char* expected[] = {"XAudio2 の初期化を行います", "DirectSound の初期化を行います",
                              "DirectSound の初期化は正常に終了しました",
                              "DirectSound の終了処理は正常に終了しました"};
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, with any other lines between them.
    size_t at = 0;
    for (const char* e : expected) {
        while (at < texts.size() && texts[at] != e) ++at;
        ASSERT_LT(at, texts.size()) << "missing or out of order: " << e;
    }
    EXPECT_EQ(LoadSound(DataPath("s16-mono.wav").c_str(), 1), -1);  // no device any more
    // Started again so that TearDown's EndSound has a running system to end.
    ASSERT_EQ(InitSound(), 0);
}

TEST_F(SoundTest, ANormalSoundPlaysItsPcmOnceAndStops) {
    const int h = Load("s16-stereo.wav");
    ASSERT_NE(h, -1);
    EXPECT_EQ(SoundTotalTime(h), 1000);
    EXPECT_EQ(IsSoundPlaying(h), 0);
    ASSERT_EQ(PlaySound(h, PlayTypeBack, 0), 0);
    EXPECT_EQ(IsSoundPlaying(h), 1);
    Run(500);
    EXPECT_EQ(SoundCurrentTime(h), 500);
    // 500 + 600 = 1100 ms, past the 1000 ms length, so the sound has ended by itself.
    Run(600);
    EXPECT_EQ(IsSoundPlaying(h), 0);
    const NullBufferRecord r = NullSoundBuffer(0);
    EXPECT_FALSE(r.stream);
    EXPECT_TRUE(r.heard == ReadData("s16-stereo.raw"));
    EXPECT_EQ(DeleteSound(h), 0);
    // A deleted handle is no longer valid, so both the query and the play answer -1.
    EXPECT_EQ(IsSoundPlaying(h), -1);
    EXPECT_EQ(PlaySound(h, PlayTypeBack, 0), -1);
}

TEST_F(SoundTest, BuffersTakeTurnsAndAPlayingOneIsLeftOrRestarted) {
    const int three = Load("s16-mono.wav", 3);
    ASSERT_NE(three, -1);
    // One handle with three buffers makes three device buffers, and the second records that it
    // duplicates the first.
    ASSERT_EQ(NullSoundBufferCount(), 3);
    EXPECT_EQ(NullSoundBuffer(1).duplicateOf, 0);
    for (int i = 0; i < 3; ++i) {
        // Three plays at 100 ms intervals leave all three buffers playing at once, so the plays
        // took turns over the buffers.
        ASSERT_EQ(PlaySound(three, PlayTypeBack, 1), 0);
        Run(100);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NullSoundBuffer(i).playing, 1) << i;
    EXPECT_EQ(LoadSound(DataPath("s16-mono.wav").c_str(), 11), -1);

    StopSound(three);
    const int one = Load("s16-mono.wav");
    // The buffer just created for this handle is the last device buffer.
    const int id = NullSoundBufferCount() - 1;
    ASSERT_EQ(PlaySound(one, PlayTypeBack, 0), 0);
    Run(300);
    ASSERT_EQ(PlaySound(one, PlayTypeBack, 0), 0);  // playing: nothing changes
    EXPECT_EQ(NullSoundBuffer(id).plays, 1);
    // 300 ms of 44100 Hz 16-bit mono: 300 × 44100 / 1000 = 13230 frames of 2 bytes, 26460 bytes.
    EXPECT_EQ(NullSoundBuffer(id).position, 300u * 44100 / 1000 * 2);
    ASSERT_EQ(PlaySound(one, PlayTypeBack, 1), 0);  // from the top
    EXPECT_EQ(NullSoundBuffer(id).position, 0u);
    EXPECT_EQ(NullSoundBuffer(id).plays, 2);
}

TEST_F(SoundTest, AStoppedSoundResumesWhereItStopped) {
    for (const char* file : {"s16-stereo.wav", "s16-stereo-3s.wav"}) {
        SCOPED_TRACE(file);
        // Character 10 is '.' in s16-stereo.wav and '-' in s16-stereo-3s.wav, so only the second
        // is created with kind 2.
        SetSoundCreateKind(file[10] == '-' ? 2 : 0);  // the 3-second file as a stream
        const int h = Load(file);
        ASSERT_NE(h, -1);
        const int id = NullSoundBufferCount() - 1;
        ASSERT_EQ(PlaySound(h, PlayTypeBack, 0), 0);
        Run(400);
        ASSERT_EQ(StopSound(h), 0);
        EXPECT_EQ(IsSoundPlaying(h), 0);
        // Had the stopped sound moved on, the bytes heard below would lack 200 ms from the middle
        // of the file.
        Run(200);  // stopped: nothing is heard
        ASSERT_EQ(PlaySound(h, PlayTypeBack, 0), 0);
        // 400 ms played plus 3500 more covers the rest of either file.
        Run(3500);
        EXPECT_EQ(IsSoundPlaying(h), 0);
        std::vector<unsigned char> raw = ReadData(file);
        // Drops the file's first 44 bytes, leaving the samples the buffer should have heard.
        raw.erase(raw.begin(), raw.begin() + 44);
        const NullBufferRecord r = NullSoundBuffer(id);
        ASSERT_GE(r.heard.size(), raw.size());
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.heard.begin()));
        // Heard whole once and then only zeros: no gap and no repeat where the sound stopped and
        // resumed.
        EXPECT_TRUE(AllSilent(r.heard, raw.size()));
        DeleteSound(h);
    }
}

TEST_F(SoundTest, TheLengthRuleCountsWholeSeconds) {
    const int shortOne = Load("len180.wav");
    const int longOne = Load("len181.wav");
    ASSERT_NE(shortOne, -1);
    ASSERT_NE(longOne, -1);
    EXPECT_FALSE(NullSoundBuffer(0).stream);
    // Counted in whole seconds of 8000 bytes: 180 seconds fits one normal buffer, 181 turns into a
    // stream with a one-second buffer, and the total time still covers all 181 seconds.
    EXPECT_EQ(NullSoundBuffer(0).bytes, 180u * 8000);
    EXPECT_TRUE(NullSoundBuffer(1).stream);
    EXPECT_EQ(NullSoundBuffer(1).bytes, 8000u);  // one second
    EXPECT_EQ(SoundTotalTime(longOne), 181000);
}

TEST_F(SoundTest, AStreamPlaysEachSourceItsLoopCountPlusOneTimesWithoutAGap) {
    const int h = MakeStreamSound();
    ASSERT_NE(h, -1);
    // Loop count 2 plays this source three times; the next source, with 0, plays once.
    ASSERT_EQ(AddStreamSoundFile(h, DataPath("s16-stereo.wav").c_str(), 2), 0);
    ASSERT_EQ(AddStreamSoundFile(h, DataPath("layout-odd-chunk.wav").c_str(), 0), 0);
    EXPECT_EQ(SoundTotalTime(h), 2000);  // the sources' lengths, without their repeats
    ASSERT_EQ(PlaySound(h, PlayTypeBack, 0), 0);
    // Four seconds of sound in all, so at 3500 ms it still plays and by 5000 ms it has stopped.
    Run(3500);
    EXPECT_EQ(IsSoundPlaying(h), 1);
    Run(1500);
    EXPECT_EQ(IsSoundPlaying(h), 0);  // ended by itself
    const std::vector<unsigned char> raw = ReadData("s16-stereo.raw");
    const NullBufferRecord r = NullSoundBuffer(0);
    // Three times the first source, once the second (the same samples), then only silence.
    ASSERT_GE(r.heard.size(), 4 * raw.size());
    EXPECT_TRUE(RepeatsFromStart(r.heard, raw, 4 * raw.size()));
    EXPECT_TRUE(AllSilent(r.heard, 4 * raw.size()));
}

TEST_F(SoundTest, ALoopingStreamRepeatsSeamlesslyUntilStopped) {
    for (const char* file : {"s16-stereo.wav", "sine.ogg"}) {
        SCOPED_TRACE(file);
        SetSoundCreateKind(3);
        const int h = Load(file);
        ASSERT_NE(h, -1);
        const int id = NullSoundBufferCount() - 1;
        ASSERT_EQ(PlaySound(h, PlayTypeLoop, 0), 0);
        Run(4300);
        EXPECT_EQ(IsSoundPlaying(h), 1);
        StopSound(h);
        std::vector<unsigned char> pcm;
        {
            // The file is decoded again apart from the sound system, giving the reference PCM that
            // each loop of the stream must equal.
            MemorySource s(ReadData(file));
            ASSERT_EQ(s.Setup(), 0);
            pcm = s.ReadAll();
        }
        const NullBufferRecord r = NullSoundBuffer(id);
        // 4300 ms of 44100 Hz 16-bit stereo: 189630 frames of 4 bytes, 758520 bytes, exactly what
        // 430 service steps deliver.
        const size_t heard = 4300u * 44100 / 1000 * 4;
        EXPECT_EQ(r.heard.size(), heard);
        EXPECT_TRUE(RepeatsFromStart(r.heard, pcm, heard));
        DeleteSound(h);
    }
}

TEST_F(SoundTest, StreamSourcesMustAgreeAndAreAtMostThree) {
    const int h = MakeStreamSound();
    // Three sources fill a stream handle; the fourth is refused with the log line checked next.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AddStreamSoundFile(h, DataPath("s16-stereo.wav").c_str(), 0), 0);
    EXPECT_EQ(AddStreamSoundFile(h, DataPath("s16-stereo.wav").c_str(), 0), -1);
    EXPECT_TRUE(KvTest::LogContains("ストリーム風サウンドの制御データ領域がいっぱいです"));
    const int other = MakeStreamSound();
    ASSERT_EQ(AddStreamSoundFile(other, DataPath("s16-stereo.wav").c_str(), 0), 0);
    // A mono source after a stereo one differs in format and is refused.
    EXPECT_EQ(AddStreamSoundFile(other, DataPath("s16-mono.wav").c_str(), 0), -1);
    EXPECT_TRUE(KvTest::LogContains("フォーマットの違う音声データは同時に使うことは出来ません"));
    const int normal = Load("s16-mono.wav");
    EXPECT_EQ(AddStreamSoundFile(normal, DataPath("s16-mono.wav").c_str(), 0), -1);
    EXPECT_TRUE(KvTest::LogContains("ストリーム風サウンドではないサウンドデータが渡されました in AddSreamSound"));
    ASSERT_EQ(PlaySound(other, PlayTypeBack, 0), 0);
    // Once a stream plays, no source can be added to it.
    EXPECT_EQ(AddStreamSoundFile(other, DataPath("s16-stereo.wav").c_str(), 0), -1);
    EXPECT_TRUE(KvTest::LogContains("既に再生中のストリームサウンドデータにデータを追加しようとしました"));
}

TEST_F(SoundTest, FocusLossPausesAndTheReturnResumes) {
    const int normal = Load("s16-stereo-3s.wav");
    // Set only after the first load, so buffer 0 is the normal sound and buffer 1 the stream.
    SetSoundCreateKind(2);
    const int stream = Load("s16-stereo-3s.wav");
    ASSERT_EQ(PlaySound(normal, PlayTypeBack, 0), 0);
    ASSERT_EQ(PlaySound(stream, PlayTypeBack, 0), 0);
    Run(500);
    PauseSoundsOnDeactivate();
    EXPECT_EQ(NullSoundBuffer(0).playing, 0);
    EXPECT_EQ(NullSoundBuffer(1).playing, 0);
    EXPECT_EQ(IsSoundPlaying(normal), 1);  // paused, not stopped
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    // While paused, 1000 ms pass that must leave nothing missing from what is heard.
    Run(1000);
    ResumeSoundsOnActivate();
    // 500 ms before the pause and 2800 after it cover the 3000 ms file.
    Run(2800);
    EXPECT_EQ(IsSoundPlaying(normal), 0);
    EXPECT_EQ(IsSoundPlaying(stream), 0);
    std::vector<unsigned char> raw = ReadData("s16-stereo-3s.wav");
    raw.erase(raw.begin(), raw.begin() + 44);
    for (int id = 0; id < 2; ++id) {
        const NullBufferRecord r = NullSoundBuffer(id);
        ASSERT_GE(r.heard.size(), raw.size()) << id;
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.heard.begin())) << id;
    }
}

TEST_F(SoundTest, VolumePanAndFrequencyReachTheDeviceWithTheirFormulas) {
    const int h = Load("s16-mono.wav");
    ASSERT_EQ(SetSoundVolume(h, -1500), 0);
    ASSERT_EQ(SetSoundPan(h, -20000), 0);  // clamped
    ASSERT_EQ(SetSoundFrequency(h, 22050), 0);
    ASSERT_EQ(PlaySound(h, PlayTypeBack, 0), 0);
    NullBufferRecord r = NullSoundBuffer(0);
    EXPECT_EQ(r.volumes[0], -1500);
    EXPECT_EQ(r.volumes[7], -1500);
    EXPECT_EQ(r.pan, -10000);
    EXPECT_EQ(r.frequency, 22050);
    Run(1000);  // half speed: half the sound
    // Half the frequency plays half the 16-bit mono samples per second: 22050 frames of 2 bytes in
    // 1000 ms.
    EXPECT_EQ(NullSoundBuffer(0).heard.size(), 44100u);
    EXPECT_EQ(SetSoundChannelVolume(h, 8, 0), -1);

    struct XCase {
        int volume0, volume1, pan;
        float left, right;
    };
    // The rows agree with an amplitude of 10^(hundredths / 2000) with a floor of 1e-5: -2000 gives
    // 0.1, a pan of -600 lowers the right channel to 10^-0.3 = 0.501187, and -12000 would give
    // 1e-6 but stops at 1e-5.
    const XCase xcases[] = {{0, 0, 0, 1.0f, 1.0f},
                            {0, 0, -10000, 1.0f, 1e-5f},
                            {0, 0, 10000, 1e-5f, 1.0f},
                            {-2000, 0, -600, 0.1f, 0.501187f},
                            {-12000, 0, 0, 1e-5f, 1.0f}};
    for (const XCase& c : xcases) {
        // Channels past the second start at 0.
        const int volumes[8] = {c.volume0, c.volume1};
        float out[8];
        XAudio2ChannelAmplitudes(volumes, c.pan, 2, out);
        EXPECT_NEAR(out[0], c.left, c.left * 1e-3) << c.volume0 << " " << c.pan;
        EXPECT_NEAR(out[1], c.right, c.right * 1e-3) << c.volume0 << " " << c.pan;
    }
    struct DCase {
        int volume0, volume1, pan;
        int volume, dsPan;
    };
    // With equal volumes the volume passes through and the pan is 0, while a quieter right channel
    // comes out as a negative pan of the difference.
    const DCase dcases[] = {{0, 0, 0, 0, 0},
                            {0, 0, -10000, 0, -10000},
                            {0, 0, 5000, 0, 5000},
                            {-1000, -1000, 0, -1000, 0},
                            {0, -5000, 0, 0, -5000},
                            {-5000, 0, -5000, -5000, 0},
                            {-2000, 0, 2500, 0, 4000}};  // left 6000, right 10000
    for (const DCase& c : dcases) {
        const int volumes[8] = {c.volume0, c.volume1};
        // Both start at 1, so a call that left either output unwritten fails the comparisons.
        int volume = 1, pan = 1;
        DirectSoundVolumeAndPan(volumes, c.pan, 2, &volume, &pan);
        EXPECT_EQ(volume, c.volume) << c.volume0 << " " << c.volume1 << " " << c.pan;
        EXPECT_EQ(pan, c.dsPan) << c.volume0 << " " << c.volume1 << " " << c.pan;
    }
}

TEST_F(SoundTest, BrokenFilesGiveMinusOneAndALogLine) {
    const char* files[] = {"broken-data-past-end.wav", "broken-chunk-size.wav", "broken-fmt-size.wav",
                           "broken-header-only.wav",   "broken-ogg-cut-header.ogg",
                           "broken-mp3-bad-header.mp3", "broken-mp3-short.mp3",
                           "broken-four-bytes.wav",    "broken-empty.wav", "no-such-file.wav"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // Starting the log again for each file makes LogContains see only this file's line.
        KvTest::StartLogHere();
        // Each file must fail both as a normal sound and as a stream source.
        EXPECT_EQ(Load(file), -1);
        EXPECT_TRUE(KvTest::LogContains("右記の音声ファイルのロードに失敗しました_")) << file;
        const int h = MakeStreamSound();
        EXPECT_EQ(AddStreamSoundFile(h, DataPath(file).c_str(), 0), -1);
        DeleteSound(h);
    }
    // No failed load leaves a device buffer behind.
    EXPECT_EQ(NullSoundBufferCount(), 0);
}

// The real clock and the sound thread: a normal play returns once the sound has been heard
// whole, and the library can end in the middle of a stream.
TEST_F(SoundTest, WithTheSoundThreadPlayWaitsAndEndingMidStreamLeavesNothing) {
    // Restarted with the real clock and the sound thread.
    EndSound();
    NullSoundSetManualClock(0);
    SetSoundThreadAllowed(1);
    ASSERT_EQ(InitSound(), 0);
    EXPECT_EQ(SoundThreadRunning(), 1);
    const int h = Load("s16-mono.wav");
    const int id = NullSoundBufferCount() - 1;
    // PlayTypeNormal returns only when the sound has been heard, so it has already stopped and the
    // whole raw data was delivered.
    ASSERT_EQ(PlaySound(h, PlayTypeNormal, 0), 0);
    EXPECT_EQ(IsSoundPlaying(h), 0);
    EXPECT_EQ(NullSoundBuffer(id).heard.size(), ReadData("s16-mono.raw").size());

    SetSoundCreateKind(3);
    const int stream = Load("sine-3s.ogg");
    ASSERT_EQ(PlaySound(stream, PlayTypeLoop, 0), 0);
    // Real time passes so that the thread services the looping stream before the check.
    PlatformSleep(300);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    EXPECT_EQ(EndSound(), 0);  // mid-stream; TearDown checks that no tracked block is left
    EXPECT_EQ(SoundThreadRunning(), 0);
    // Started again so that TearDown's EndSound and leak check still run.
    ASSERT_EQ(InitSound(), 0);
}

}  // namespace
