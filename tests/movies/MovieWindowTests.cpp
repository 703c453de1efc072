// Movies played into graphics on the real Direct3D 9 device of Wine under Xvfb.  The test movies
// (MakeMovies.cpp) show their frame number as eight bars, so a screenshot tells which frame is on
// the screen: the frame the clock says, after seeking, looping, a device loss, from an archive.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvMovie.h"
#include "KvPack.h"
#include "KvWindow.h"
#include "Kelvra.h"
#include "SoundTestSupport.h"
#include "WindowTestSupport.h"

using namespace Kelvra;
using namespace KvWindowTest;

namespace {

constexpr int kScreenHeight = 600;
const Vec3 kLitNormal = {-0.57735026f, 0.57735026f, -0.57735026f};
constexpr double kFps = 30.0;
constexpr int kFrames = 90;  // count.ogv: 3 s at 30 frames a second

std::string Data(const char* name) { return std::string(KV_MOVIE_DATA) + "/" + name; }

std::string ReadWhole(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Where the movie is drawn: 640 x 240 pixels, each of its eight bars 80 pixels wide.
constexpr int kLeft = 80, kTop = 120, kWidth = 640, kHeight = 240;

struct Quad {
    int vb = -1, ib = -1;
};

Quad MovieQuad(int graphic) {
    int w = 0, h = 0, tw = 1, th = 1;
    QueryGraphicSize(graphic, &w, &h);
    QueryGraphicTextureSize(graphic, &tw, &th);
    const float u1 = static_cast<float>(w) / tw, v1 = static_cast<float>(h) / th;
    const float x0 = kLeft - 0.5f, x1 = kLeft + kWidth - 0.5f;
    const float y0 = kScreenHeight - (kTop - 0.5f), y1 = kScreenHeight - (kTop + kHeight - 0.5f);
    const ColorU8 white = MakeColorU8(255, 255, 255, 255), black = MakeColorU8(0, 0, 0, 0);
    const Vertex3D v[4] = {
        {{x0, y0, 0}, kLitNormal, white, black, 0.0f, 0.0f, 0.0f, 0.0f},
        {{x1, y0, 0}, kLitNormal, white, black, u1, 0.0f, 0.0f, 0.0f},
        {{x0, y1, 0}, kLitNormal, white, black, 0.0f, v1, 0.0f, 0.0f},
        {{x1, y1, 0}, kLitNormal, white, black, u1, v1, 0.0f, 0.0f},
    };
    const uint16_t indices[6] = {0, 1, 2, 3, 2, 1};
    Quad q;
    q.vb = MakeVertexBuffer(4, VERTEX_TYPE_STANDARD);
    q.ib = MakeIndexBuffer(6, INDEX_TYPE_16);
    FillVertexBuffer(0, v, 4, q.vb);
    FillIndexBuffer(0, indices, 6, q.ib);
    return q;
}

// One frame of the program: the movie drawn (which brings it to its clock's frame), presented.
void DrawFrame(int graphic, const Quad& q) {
    ClearTarget(nullptr);
    EXPECT_EQ(DrawIndexedPolygons3D(q.vb, q.ib, graphic, 0), 0);
    PresentFrame();
    PumpMessages();
}

void JustPump() { PumpMessages(); }

// The frame number the screenshot shows: the eight bars, most significant first; -1 when a bar
// is neither clearly light nor clearly dark.
int ReadFrameNumber(const Picture& shot) {
    const RECT client = ClientRectOnScreen(static_cast<HWND>(MainWindow()));
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const unsigned c = shot.Pixel(client.left + kLeft + kWidth * (2 * bit + 1) / 16, client.top + kTop + kHeight / 2);
        const int luma = static_cast<int>(((c >> 16) & 255) + ((c >> 8) & 255) + (c & 255)) / 3;
        if (luma > 60 && luma < 190) return -1;
        n = n * 2 + (luma >= 190 ? 1 : 0);
    }
    return n;
}

// What is on the screen now (nothing is presented while the shot is taken).
int FrameOnScreen(const char* name) {
    const Picture shot = TakeScreenshot(name, JustPump);
    EXPECT_TRUE(shot.Valid());
    return shot.Valid() ? ReadFrameNumber(shot) : -2;
}

int FrameOfTime(int milliseconds) { return static_cast<int>(milliseconds * kFps / 1000.0); }

// Runs frames until the time (microseconds since start) has come.
void RunUntil(long long start, long long micros, int graphic, const Quad& q) {
    while (ElapsedMicroseconds() - start < micros) DrawFrame(graphic, q);
}

int CountTempCopies() {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((std::string(folder) + "tmp*.tmp").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do ++n;
    while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

class MovieWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StartWindowed(0, 0, 0), 0);
        ASSERT_EQ(SetDrawTarget(TARGET_BACK_BUFFER), 0);
        // The window's first presents may not reach the screen yet.
        RunFrames(300);
    }
    void TearDown() override {
        EXPECT_EQ(EndLibrary(), 0);
        ExpectNoLeaks(UntabbedLog());
    }
};

}  // namespace

// Drawn every frame, the movie shows the frame its clock says (read from screenshots at known
// times, within one frame), and once it has ended it stops on its last frame.
TEST_F(MovieWindowTest, TheScreenShowsTheFrameOfTheClock) {
    const int graphic = LoadGraphicFile(Data("count.ogv").c_str(), 0);
    ASSERT_GE(graphic, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    EXPECT_EQ(GetMovieGraphicLength(graphic), 3000);
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), 0) << "a movie opens paused";
    const Quad q = MovieQuad(graphic);
    DrawFrame(graphic, q);
    EXPECT_EQ(FrameOnScreen("first.png"), 0) << "paused on its first frame";

    const long long start = ElapsedMicroseconds();
    ASSERT_EQ(PlayMovieGraphic(graphic, 1), 0);
    for (long long at : {700000LL, 1500000LL, 2300000LL}) {
        RunUntil(start, at, graphic, q);
        const long long before = ElapsedMicroseconds() - start;
        DrawFrame(graphic, q);
        const long long after = ElapsedMicroseconds() - start;
        const int shown = FrameOnScreen("clock.png");
        EXPECT_GE(shown, static_cast<int>(before * kFps / 1000000) - 1) << "at " << before << " us";
        EXPECT_LE(shown, static_cast<int>(after * kFps / 1000000) + 1) << "at " << after << " us";
        EXPECT_EQ(shown, MovieCurrentFrame(MovieOfGraphic(graphic)));
    }
    RunUntil(start, 3300000, graphic, q);
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), 0) << "ended";
    DrawFrame(graphic, q);
    EXPECT_EQ(FrameOnScreen("end.png"), kFrames - 1);
    EXPECT_EQ(FreeGraphic(graphic, 0), 0);
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), -1);
}

// Seeking shows the frame of the time at once (forwards, backwards, past the end); a looping
// movie wraps to its first frame and goes on; play types and pausing behave as documented.
TEST_F(MovieWindowTest, SeekingLoopingAndPausing) {
    const int graphic = LoadGraphicFile(Data("count.ogv").c_str(), 0);
    ASSERT_GE(graphic, 0);
    const Quad q = MovieQuad(graphic);
    struct Case {
        int ms;
        int frame;
        bool shoot;
    };
    const Case cases[] = {{2000, 60, true}, {500, 15, true}, {1033, 30, false}, {99999, 89, true}, {0, 0, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(SeekMovieGraphic(graphic, c.ms), 0);
        DrawFrame(graphic, q);
        EXPECT_EQ(GetMovieGraphicTime(graphic), static_cast<int>(c.frame * 1000 / kFps)) << c.ms;
        if (c.shoot) {
            EXPECT_EQ(FrameOnScreen("seek.png"), c.frame) << "seek to " << c.ms << " ms";
        }
    }
    EXPECT_EQ(SeekMovieGraphic(graphic, -1), -1);
    EXPECT_EQ(PlayMovieGraphic(graphic, 2), -1) << "no such play type";

    // Looping: past the end it starts again from the first frame.
    ASSERT_EQ(SeekMovieGraphic(graphic, 2500), 0);
    const long long start = ElapsedMicroseconds() - 2500000;
    ASSERT_EQ(PlayMovieGraphic(graphic, 3), 0);
    EXPECT_EQ(PlayMovieGraphic(graphic, 1), 0) << "already playing: nothing changes";
    RunUntil(start, 3400000, graphic, q);
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), 1) << "still playing after the end: it loops";
    const long long before = ElapsedMicroseconds() - start - 3000000;
    DrawFrame(graphic, q);
    const long long after = ElapsedMicroseconds() - start - 3000000;
    const int shown = FrameOnScreen("wrapped.png");
    EXPECT_GE(shown, static_cast<int>(before * kFps / 1000000) - 1);
    EXPECT_LE(shown, static_cast<int>(after * kFps / 1000000) + 1);

    // Focus: a movie paused by the program stays paused; one that played goes on.
    PauseAllMovies();
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), 0);
    const int heldAt = GetMovieGraphicTime(graphic);
    for (int i = 0; i < 10; ++i) DrawFrame(graphic, q);
    EXPECT_EQ(GetMovieGraphicTime(graphic), heldAt) << "paused: the picture holds";
    ResumeAllMovies();
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), 1);
    ASSERT_EQ(PauseMovieGraphic(graphic), 0);
    PauseAllMovies();
    ResumeAllMovies();
    EXPECT_EQ(IsMovieGraphicPlaying(graphic), 0) << "paused by the program: focus does not restart it";
}

// An odd-sized movie (37 x 29, its picture inside a 48 x 32 frame) shows its own picture.
TEST_F(MovieWindowTest, OddSizedMovieShowsItsPicture) {
    const int graphic = LoadGraphicFile(Data("odd.ogv").c_str(), 0);
    ASSERT_GE(graphic, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 37);
    EXPECT_EQ(h, 29);
    const Quad q = MovieQuad(graphic);
    ASSERT_EQ(SeekMovieGraphic(graphic, 1500), 0);  // 10 frames a second
    DrawFrame(graphic, q);
    EXPECT_EQ(FrameOnScreen("odd.png"), 15);
}

// With a sound track the track's position is the clock; a movie whose pictures end before its
// sound holds its last frame until the sound has ended, then stops.  Run under a PulseAudio null
// sink (the sound tests' with-pulse.sh), which plays in real time.
TEST_F(MovieWindowTest, TheSoundTrackDrivesTheFrames) {
    const int graphic = LoadGraphicFile(Data("count-sound.ogv").c_str(), 0);
    ASSERT_GE(graphic, 0);
    const int movie = MovieOfGraphic(graphic);
    ASSERT_NE(GetMovie(movie)->sound, -1) << "the Vorbis track is loaded";
    const Quad q = MovieQuad(graphic);
    const long long start = ElapsedMicroseconds();
    ASSERT_EQ(PlayMovieGraphic(graphic, 1), 0);
    for (long long at : {500000LL, 1200000LL, 2000000LL}) {
        RunUntil(start, at, graphic, q);
        const int soundBefore = SoundCurrentTime(GetMovie(movie)->sound);
        DrawFrame(graphic, q);
        const int soundAfter = SoundCurrentTime(GetMovie(movie)->sound);
        const int frame = MovieCurrentFrame(movie);
        EXPECT_GE(frame, FrameOfTime(soundBefore) - 1) << "the frame follows the track at " << at;
        EXPECT_LE(frame, FrameOfTime(soundAfter) + 1) << "the frame follows the track at " << at;
    }
    EXPECT_GT(MovieCurrentFrame(movie), 0) << "the track moved the pictures on";
}

// The Vorbis track is heard whole from the null sink: one 440 Hz beep of half a second at the
// start of every second of sound, whether the track spans many pages or fits on one page behind
// picture pages (short.ogv).  A movie whose pictures end first holds its last frame while its
// sound goes on, and stops once the sound has ended.  The pictures follow the track's clock (see
// above), so what is heard and what is shown stay in step even when a busy machine slows the
// system's output.
TEST_F(MovieWindowTest, TheSoundTrackIsHeardWholeAndHoldsTheLastFrame) {
    const KvSoundTest::Recording recording;
    ASSERT_TRUE(recording.Available()) << "run under tests/sound/with-pulse.sh";
    const struct {
        const char* file;
        int soundSeconds;
        int lastFrame;
    } cases[] = {{"count-sound.ogv", 3, kFrames - 1}, {"short.ogv", 2, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const int graphic = LoadGraphicFile(Data(c.file).c_str(), 0);
        ASSERT_GE(graphic, 0);
        const int movie = MovieOfGraphic(graphic);
        const int sound = GetMovie(movie)->sound;
        ASSERT_NE(sound, -1);
        EXPECT_EQ(SoundTotalTime(sound), c.soundSeconds * 1000);
        const Quad q = MovieQuad(graphic);
        const long long mark = recording.Mark();
        const long long start = ElapsedMicroseconds();
        ASSERT_EQ(PlayMovieGraphic(graphic, 1), 0);
        int held = 0, notHeld = 0;
        const int picturesEnd = (c.lastFrame + 1) * 1000 / 30;
        while (IsMovieGraphicPlaying(graphic) == 1 && ElapsedMicroseconds() - start < 12000000) {
            const int heard = SoundCurrentTime(sound);
            DrawFrame(graphic, q);
            Sleep(10);  // a game's pace rather than flat out, which starves the system's output
            if (heard > picturesEnd + 100 && heard < c.soundSeconds * 1000 - 100) {
                (MovieCurrentFrame(movie) == c.lastFrame ? held : notHeld) += 1;
            }
        }
        EXPECT_EQ(IsMovieGraphicPlaying(graphic), 0) << "stopped once the sound ended";
        EXPECT_EQ(MovieCurrentFrame(movie), c.lastFrame);
        if (c.soundSeconds * 1000 > picturesEnd) {
            EXPECT_GT(held, 0) << "the sound went on past the pictures";
            EXPECT_EQ(notHeld, 0) << "the last frame held meanwhile";
        }
        RunFrames(300);  // the recorder's last writes
        // Beeps: runs of loud 10 ms windows.  A busy machine can starve the system's output,
        // which leaves holes (runs of exact silence) in the recording and playback goes on where
        // it was: a gap shorter than the track's own half second of silence is part of the
        // beep, and what was heard of a beep is its stretch less its holes.
        const std::vector<int> left = recording.Channel(mark, recording.Mark(), 0);
        std::vector<std::pair<size_t, size_t>> beeps;
        const size_t w = 441;
        for (size_t i = 0; i + w <= left.size(); i += w) {
            if (KvSoundTest::Rms(left, i, i + w) < 3000) continue;
            if (!beeps.empty() && i - beeps.back().second < 30 * w) beeps.back().second = i + w;
            else beeps.push_back({i, i + w});
        }
        ASSERT_EQ(beeps.size(), static_cast<size_t>(c.soundSeconds));
        for (size_t i = 0; i < beeps.size(); ++i) {
            size_t from = beeps[i].first, to = beeps[i].second;
            while (from > 0 && abs(left[from - 1]) > 2) --from;
            while (to < left.size() && abs(left[to]) > 2) ++to;
            size_t heard = 0;
            for (size_t k = from; k < to;) {
                size_t run = k;
                while (run < to && abs(left[run]) <= 2) ++run;
                if (run - k < 8) heard += run - k + 1;  // a zero crossing, not a hole
                k = run + 1;
            }
            if (to - from > heard + 441) {
                printf("  (beep %d: %.0f ms of holes: the system's output ran dry)\n", static_cast<int>(i),
                       (to - from - heard) * 1000.0 / 44100);
            }
            // The starved output also drops a few samples around its holes (seen on a loaded
            // machine); a track cut short or played twice is far outside this.
            const double ms = heard * 1000.0 / 44100;
            EXPECT_GE(ms, 425) << "beep " << i;
            EXPECT_LE(ms, 515) << "beep " << i;
        }
        EXPECT_EQ(FreeGraphic(graphic, 0), 0);
    }
}

// A movie inside an archive plays straight from it; after the device is rebuilt the movie still
// shows its frame.
TEST_F(MovieWindowTest, FromAnArchiveAndAfterADeviceLoss) {
    CreateDirectoryA("pack", nullptr);
    ASSERT_TRUE(WriteWhole("pack\\count.ogv", ReadWhole(Data("count.ogv"))));
    KvPack::PackOptions options;
    std::string error;
    ASSERT_EQ(KvPack::PackFolder("pack", "MOVIES.KVA", options, &error), 0) << error;
    DeleteFileA("pack\\count.ogv");
    RemoveDirectoryA("pack");
    const int graphic = LoadGraphicFile("MOVIES\\count.ogv", 0);
    ASSERT_GE(graphic, 0);
    const Quad q = MovieQuad(graphic);
    ASSERT_EQ(SeekMovieGraphic(graphic, 1000), 0);
    DrawFrame(graphic, q);
    EXPECT_EQ(FrameOnScreen("archive.png"), 30);

    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    ASSERT_EQ(RecoverLostDevice(), 0);
    ASSERT_EQ(SeekMovieGraphic(graphic, 2000), 0);
    DrawFrame(graphic, q);
    DrawFrame(graphic, q);
    EXPECT_EQ(FrameOnScreen("rebuilt.png"), 60);
    DeleteFileA("MOVIES.KVA");
}

// Damaged and foreign files give -1 and a line in the log, leave no temporary copy and no
// memory behind (the fixture checks the leak list), and never hang.
TEST_F(MovieWindowTest, BadFilesGiveMinusOneAndALogLine) {
    const std::string good = ReadWhole(Data("count.ogv"));
    ASSERT_GT(good.size(), 4000u);
    std::string damagedHeader = good;
    damagedHeader[40] ^= 0x55;  // inside the first page: its checksum fails
    std::string noBos = good.substr(0, 4) + std::string(200, '\0');
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"empty.ogv", ""},
        {"text.ogv", "not a movie at all"},
        {"oggs-only.ogv", noBos},
        {"cut-in-headers.ogv", good.substr(0, 120)},
        {"damaged-header.ogv", damagedHeader},
    };
    const int copiesBefore = CountTempCopies();
    for (const auto& f : files) {
        ASSERT_TRUE(WriteWhole(f.name, f.bytes));
        EXPECT_EQ(LoadGraphicFile(f.name, 0), -1) << f.name;
    }
    EXPECT_EQ(LoadGraphicFile("missing.ogv", 0), -1);
    EXPECT_EQ(CountTempCopies(), copiesBefore) << "temporary copies are deleted";
    const std::vector<std::string> lines = UntabbedLog();
    size_t at = 0, found = 0;
    while ((at = FindLine(lines, "ムービーファイルオープン処理時にエラーが発生しました", at)) < lines.size()) {
        ++found;
        ++at;
    }
    EXPECT_EQ(found, sizeof(files) / sizeof(files[0]));

    // A file cut after its headers plays the frames it has.
    ASSERT_TRUE(WriteWhole("cut.ogv", good.substr(0, good.size() / 2)));
    const int cut = LoadGraphicFile("cut.ogv", 0);
    ASSERT_GE(cut, 0);
    EXPECT_GT(GetMovieGraphicLength(cut), 0);
    EXPECT_LT(GetMovieGraphicLength(cut), 3000);
    const Quad q = MovieQuad(cut);
    ASSERT_EQ(SeekMovieGraphic(cut, 99999), 0);
    DrawFrame(cut, q);
}

