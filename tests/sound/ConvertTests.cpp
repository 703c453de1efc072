// The sound converter on real files made by sox: every WAVE form and chunk layout against sox's
// own PCM, float conversion, Ogg Vorbis, MP3 frame finding around ID3 tags, the seek and end-flag
// rules, and a table of broken files.  On Windows also ACM-compressed WAVE and MP3 through the
// system's codecs.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "KvMemory.h"
#include "KvPlatform.h"
#include "SoundTestSupport.h"
#include "TestSupport.h"

#ifdef _WIN32
#include "Windows/KvSystemBinding.h"
#endif

using namespace Kelvra;
using namespace KvSoundTest;

namespace {

constexpr int kOnlyWave = kSkipAcmWave | kSkipOggVorbis | kSkipMp3 | kSkipDirectShow;

class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        InitSoundConvert();  // the compression manager, where the system has one
        liveAtStart = AllocLiveCount();
    }
    void TearDown() override {
        EXPECT_EQ(AllocLiveCount(), liveAtStart) << "a test leaked";
        EndSoundConvert();
    }
    int liveAtStart = 0;
};

struct WaveCase {
    const char* file;
    int channels, bits;
    const char* raw;  // sox's PCM of the same sound
};

TEST_F(ConvertTest, WaveFormsAndLayoutsDeliverTheSamplesSoxWrote) {
    const WaveCase cases[] = {
        {"s16-mono.wav", 1, 16, "s16-mono.raw"},
        {"s16-stereo.wav", 2, 16, "s16-stereo.raw"},
        {"u8-mono.wav", 1, 8, "u8-mono.raw"},
        {"s24-stereo.wav", 2, 24, "s24-stereo.raw"},
        {"layout-plain.wav", 2, 16, "s16-stereo.raw"},
        {"layout-bext.wav", 2, 16, "s16-stereo.raw"},
        {"layout-odd-chunk.wav", 2, 16, "s16-stereo.raw"},
        {"layout-fmt16-align6.wav", 2, 24, "s24-stereo.raw"},
    };
    for (const WaveCase& w : cases) {
        SCOPED_TRACE(w.file);
        MemorySource s(ReadData(w.file));
        ASSERT_FALSE(s.bytes.empty()) << "no test data in " << KV_SOUND_DATA;
        ASSERT_EQ(s.Setup(), 0);
        EXPECT_EQ(s.converter.kind, ConvertKind::Wave);
        SoundFormat f;
        GetConverterFormat(&s.converter, &f);
        EXPECT_EQ(f.formatTag, kFormatPcm);
        EXPECT_EQ(f.channels, w.channels);
        EXPECT_EQ(f.samplesPerSec, 44100u);
        EXPECT_EQ(f.bitsPerSample, w.bits);
        EXPECT_EQ(f.blockAlign, w.channels * w.bits / 8);
        EXPECT_EQ(f.avgBytesPerSec, 44100u * f.blockAlign);
        const std::vector<unsigned char> raw = ReadData(w.raw);
        EXPECT_EQ(SoundConverterTotalBytes(&s.converter), static_cast<int64_t>(raw.size()));
        EXPECT_TRUE(s.ReadAll(7777) == raw);
        EXPECT_EQ(s.converter.endFlag, 1);

        unsigned char* whole = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(ConvertWholeSound(&s.converter, &f, &whole, &bytes), 0);
        ASSERT_EQ(bytes, raw.size());
        EXPECT_EQ(memcmp(whole, raw.data(), bytes), 0);
        LibFree(whole);
    }
}

TEST_F(ConvertTest, AChunkOtherThanBextBeforeTheFormatIsRefused) {
    MemorySource s(ReadData("layout-list-first.wav"));
    EXPECT_EQ(s.Setup(kSkipOggVorbis | kSkipMp3 | kSkipDirectShow), -1);
    MemorySource plain(ReadData("layout-plain.wav"));
    EXPECT_EQ(plain.Setup(kSkipOggVorbis | kSkipMp3 | kSkipDirectShow), 0);
}

TEST_F(ConvertTest, FloatBecomesSixteenBitsTruncatedAndClamped) {
    MemorySource s(ReadData("float-values.wav"));
    ASSERT_EQ(s.Setup(), 0);
    SoundFormat f;
    GetConverterFormat(&s.converter, &f);
    EXPECT_EQ(f.bitsPerSample, 16);
    EXPECT_EQ(f.blockAlign, 4);
    EXPECT_EQ(SoundConverterTotalBytes(&s.converter), 8);  // 2 frames of 8 bytes -> 4 bytes each
    const std::vector<int> left = Channel16(s.ReadAll(), 2, 0);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], 32767);   // 1.5
    EXPECT_EQ(left[1], 8192);    // 0.25
    MemorySource again(ReadData("float-values.wav"));
    ASSERT_EQ(again.Setup(), 0);
    const std::vector<int> right = Channel16(again.ReadAll(3), 2, 1);
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0], -16384);  // -0.5
    EXPECT_EQ(right[1], -32768);  // -2.0

    // sox's float sine and its 16-bit sine agree within rounding.
    MemorySource fl(ReadData("float-stereo.wav"));
    ASSERT_EQ(fl.Setup(), 0);
    const std::vector<int> a = Channel16(fl.ReadAll(), 2, 0);
    const std::vector<int> b = Channel16(ReadData("s16-stereo.raw"), 2, 0);
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, abs(a[i] - b[i]));
    EXPECT_LE(worst, 2);
}

TEST_F(ConvertTest, OggVorbisDecodesToTheSine) {
    for (int width : {2, 1}) {
        SCOPED_TRACE(width);
        MemorySource s(ReadData("sine.ogg"));
        ASSERT_EQ(s.Setup(0, width), 0);
        EXPECT_EQ(s.converter.kind, ConvertKind::OggVorbis);
        SoundFormat f;
        GetConverterFormat(&s.converter, &f);
        EXPECT_EQ(f.channels, 2);
        EXPECT_EQ(f.samplesPerSec, 44100u);
        EXPECT_EQ(f.bitsPerSample, width * 8);
        EXPECT_EQ(SoundConverterTotalBytes(&s.converter), 44100 * 2 * width);
        const std::vector<unsigned char> pcm = s.ReadAll(4000);
        EXPECT_EQ(pcm.size(), 44100u * 2 * width);
        if (width == 2) {
            const std::vector<int> left = Channel16(pcm, 2, 0);
            EXPECT_NEAR(Pitch(left, 44100, 2000, 42000), 440.0, 0.5);
            EXPECT_NEAR(Rms(left, 2000, 42000), 0.5 * 32768 / sqrt(2.0), 300);
        } else {
            EXPECT_NEAR(pcm[1000], 128, 70);  // unsigned 8-bit around its middle
        }
    }
}

// A Vorbis track multiplexed with Theora pictures (the movie tests' files: a 440 Hz beep in the
// first half of every second) decodes whole, whether its sound spans many pages or fits on one
// page that comes after picture pages, and seeks within it.
TEST_F(ConvertTest, AVorbisTrackBesidePicturesDecodesWholeAndSeeks) {
#ifndef KV_MOVIE_DATA
    GTEST_SKIP() << "the movie files are made for the Windows build";
#else
    const struct {
        const char* file;
        int seconds;
    } cases[] = {{"count-sound.ogv", 3}, {"short.ogv", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        MemorySource s(ReadData(std::string("../../movies/movie-data/") + c.file));
        ASSERT_EQ(s.Setup(), 0);
        EXPECT_EQ(s.converter.kind, ConvertKind::OggVorbis);
        const int64_t frames = 44100ll * c.seconds;
        EXPECT_EQ(SoundConverterTotalBytes(&s.converter), frames * 4);
        const std::vector<unsigned char> all = s.ReadAll(4096);
        ASSERT_EQ(static_cast<int64_t>(all.size()), frames * 4);
        const std::vector<int> left = Channel16(all, 2, 0);
        for (int second = 0; second < c.seconds; ++second) {
            const size_t at = static_cast<size_t>(second) * 44100;
            EXPECT_NEAR(Pitch(left, 44100, at + 2000, at + 20000), 440.0, 1.0) << second;
            EXPECT_NEAR(Rms(left, at + 2000, at + 20000), 0.5 * 32768 / sqrt(2.0), 1200) << second;
            EXPECT_LT(Rms(left, at + 24000, at + 42000), 300) << second;
        }
        EXPECT_EQ(SeekSoundConverter(&s.converter, 44100), 0);
        const std::vector<unsigned char> tail = s.ReadAll();
        ASSERT_EQ(tail.size(), all.size() - 44100 * 4);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.begin() + 44100 * 4));
    }
#endif
}

TEST_F(ConvertTest, SeekingAndTheEndFlag) {
    for (const char* file : {"s16-stereo.wav", "sine.ogg"}) {
        SCOPED_TRACE(file);
        MemorySource s(ReadData(file));
        ASSERT_EQ(s.Setup(), 0);
        const std::vector<unsigned char> all = s.ReadAll();
        ASSERT_EQ(s.converter.endFlag, 1);
        unsigned char byte;
        EXPECT_EQ(ConvertSound(&s.converter, &byte, 1), 0);

        // At the end: a seek to the current frame or within 15 bytes of it changes nothing.
        const int64_t frames = static_cast<int64_t>(all.size()) / 4;
        EXPECT_EQ(SeekSoundConverter(&s.converter, frames), 0);
        EXPECT_EQ(s.converter.endFlag, 1);
        EXPECT_EQ(SeekSoundConverter(&s.converter, frames - 3), 0);  // 12 bytes back
        EXPECT_EQ(s.converter.endFlag, 1);
        // A request of 0 bytes leaves it alone too.
        EXPECT_EQ(ConvertSound(&s.converter, &byte, 0), 0);
        EXPECT_EQ(s.converter.endFlag, 1);
        // Back to the start clears it and plays the same again.
        EXPECT_EQ(SeekSoundConverter(&s.converter, 0), 0);
        EXPECT_EQ(s.converter.endFlag, 0);
        EXPECT_TRUE(s.ReadAll(3333) == all);

        // Into the middle: the samples from that frame on.
        EXPECT_EQ(SeekSoundConverter(&s.converter, 10000), 0);
        const std::vector<unsigned char> tail = s.ReadAll();
        ASSERT_EQ(tail.size(), all.size() - 40000);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.begin() + 40000));
    }
}

TEST_F(ConvertTest, Mp3FramesAreFoundBetweenTheTags) {
    const std::vector<unsigned char> plainBytes = ReadData("sine.mp3");
    const std::vector<unsigned char> taggedBytes = ReadData("tagged.mp3");
    MemorySource plain(plainBytes), tagged(taggedBytes);
    Mp3Range a, b;
    ASSERT_EQ(FindMp3Frames(&MemoryStreamOps, reinterpret_cast<uintptr_t>(plain.stream), &a), 0);
    ASSERT_EQ(FindMp3Frames(&MemoryStreamOps, reinterpret_cast<uintptr_t>(tagged.stream), &b), 0);
    EXPECT_EQ(a.dataStart, 0);
    EXPECT_EQ(a.dataEnd, static_cast<int64_t>(plainBytes.size()));
    EXPECT_EQ(b.dataStart, 40);  // 10-byte header, 20 bytes of tag, 10-byte footer
    EXPECT_EQ(b.dataEnd, static_cast<int64_t>(taggedBytes.size()) - 128);
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(a.first.sampleRate, 44100);
    EXPECT_EQ(a.first.layer, 3);
    EXPECT_EQ(a.first.mpeg1, 1);
    EXPECT_EQ(a.first.channels, 2);
    // About one second of 1152-sample frames (the encoder adds a frame of its own and padding).
    EXPECT_GE(a.samples, 44100);
    EXPECT_LE(a.samples, 44100 + 3 * 1152);

    const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x64};  // MPEG-1 III 128 kbit/s 44.1 kHz
    MpegFrameHeader h;
    ASSERT_EQ(DecodeMpegFrameHeader(header, &h), 0);
    EXPECT_EQ(h.length, 144000 * 128 / 44100);
    EXPECT_EQ(h.samples, 1152);
    const unsigned char lsf[4] = {0xFF, 0xF3, 0x82, 0xC4};  // MPEG-2 III 64 kbit/s 22.05 kHz, padded, mono
    ASSERT_EQ(DecodeMpegFrameHeader(lsf, &h), 0);
    EXPECT_EQ(h.length, 72000 * 64 / 22050 + 1);
    EXPECT_EQ(h.samples, 576);
    EXPECT_EQ(h.channels, 1);
    const unsigned char bad[][4] = {{0xFF, 0xFF, 0x90, 0x00},   // layer I
                                    {0xFF, 0xF9, 0x90, 0x00},   // layer "0"
                                    {0xFF, 0xFB, 0xF0, 0x00},   // bitrate index 15
                                    {0xFF, 0xFB, 0x0C, 0x00}};  // free bitrate, rate index 3
    for (const auto& b4 : bad) EXPECT_EQ(DecodeMpegFrameHeader(b4, &h), -1);
}

TEST_F(ConvertTest, BrokenFilesAreRefused) {
    const char* files[] = {"broken-data-past-end.wav", "broken-chunk-size.wav", "broken-fmt-size.wav",
                           "broken-header-only.wav",   "broken-ogg-cut-header.ogg",
                           "broken-mp3-bad-header.mp3", "broken-mp3-short.mp3",
                           "broken-four-bytes.wav",    "broken-empty.wav"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        MemorySource s(ReadData(file));
        EXPECT_EQ(s.Setup(kSkipDirectShow), -1);
        EXPECT_EQ(ConvertSound(&s.converter, nullptr, 10), -1);
    }
}

#ifdef _WIN32
// The system's codecs: IMA and Microsoft ADPCM WAVE files and MP3 through the compression
// manager.
TEST_F(ConvertTest, CompressedSourcesThroughTheCompressionManager) {
    struct Case {
        const char* file;
        int channels;
        int64_t minimum, maximum;  // PCM frames
    };
    const Case cases[] = {{"ima-adpcm.wav", 1, 44000, 45200},
                          {"ms-adpcm.wav", 1, 44000, 45200},
                          {"sine.mp3", 2, 44100, 44100 + 3 * 1152},
                          {"tagged.mp3", 2, 44100, 44100 + 3 * 1152}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MemorySource s(ReadData(c.file));
        ASSERT_EQ(s.Setup(kSkipDirectShow), 0);
        EXPECT_EQ(s.converter.kind, ConvertKind::Acm);
        SoundFormat f;
        GetConverterFormat(&s.converter, &f);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.bitsPerSample, 16);
        EXPECT_EQ(f.samplesPerSec, 44100u);
        const std::vector<unsigned char> pcm = s.ReadAll(5000);
        const int64_t frames = static_cast<int64_t>(pcm.size()) / f.blockAlign;
        EXPECT_GE(frames, c.minimum - 2304);
        EXPECT_LE(frames, c.maximum);
        const std::vector<int> left = Channel16(pcm, c.channels, 0);
        EXPECT_NEAR(Pitch(left, 44100, 5000, 40000), 440.0, 1.0);
        EXPECT_NEAR(Rms(left, 5000, 40000), 0.5 * 32768 / sqrt(2.0), 800);
        // Backwards seeks restart the codec and land on the same samples.
        ASSERT_EQ(SeekSoundConverter(&s.converter, 5000), 0);
        const std::vector<unsigned char> tail = s.ReadAll(3000);
        ASSERT_EQ(tail.size(), pcm.size() - 5000u * f.blockAlign);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pcm.begin() + 5000 * f.blockAlign));
        if (c.file[0] != 'i' && c.file[1] != 's') {
            // MP3: the total is the frames' samples, with or without the tags.
            EXPECT_EQ(SoundConverterTotalBytes(&s.converter) % f.blockAlign, 0);
        }
    }
    MemorySource plain(ReadData("sine.mp3")), tagged(ReadData("tagged.mp3"));
    ASSERT_EQ(plain.Setup(kSkipDirectShow), 0);
    ASSERT_EQ(tagged.Setup(kSkipDirectShow), 0);
    EXPECT_EQ(SoundConverterTotalBytes(&plain.converter), SoundConverterTotalBytes(&tagged.converter));
    EXPECT_TRUE(plain.ReadAll() == tagged.ReadAll());
}

// Whether Wine's DirectShow, which parses and decodes through the host's GStreamer, has a plugin:
// looked for in GST_PLUGIN_PATH and in the host's plugin folder (through drive Z:).
bool HostHasGStreamerPlugin(const char* name) {
    std::string folders = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
    if (const char* extra = getenv("GST_PLUGIN_PATH")) folders = std::string(extra) + ":" + folders;
    size_t from = 0;
    while (from <= folders.size()) {
        const size_t to = std::min(folders.find(':', from), folders.size());
        const std::string path = "Z:" + folders.substr(from, to - from) + "/libgst" + name + ".so";
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        from = to + 1;
    }
    return false;
}

// Decoding through the system's DirectShow graph alone (every other kind skipped).  Which files
// decode depends on the splitters and decoders Wine finds: without GStreamer's "base" and "good"
// plugins (this machine's packages) none does; with them WAVE, MP3 and Ogg Vorbis do (checked
// with the plugins unpacked into a folder named by GST_PLUGIN_PATH).  A file that decodes gives
// the samples the library's own path gives and streams and seeks like any other; one that does
// not gives -1 and a line in the log.  Either way no temporary file and no memory is left, and
// nothing hangs.
TEST_F(ConvertTest, DirectShowDecodesWhatTheSystemOffersAndRefusesTheRest) {
    ASSERT_EQ(LoadSystemEntryPoints(), 0);
    ASSERT_NE(g_System.CoInitializeEx, nullptr);
    const HRESULT com = g_System.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int onlyDirectShow = kSkipWave | kSkipAcmWave | kSkipOggVorbis | kSkipMp3;
    const bool decodebin = HostHasGStreamerPlugin("playback") && HostHasGStreamerPlugin("typefindfunctions");
    const struct {
        const char* file;
        bool decodes;
    } cases[] = {{"s16-stereo.wav", HostHasGStreamerPlugin("wavparse")},
                 {"sine.mp3", decodebin && HostHasGStreamerPlugin("mpg123")},
                 {"sine.ogg", decodebin && HostHasGStreamerPlugin("ogg") && HostHasGStreamerPlugin("vorbis")},
                 {"broken-four-bytes.wav", false}};
    const auto tempFiles = [] {
        char folder[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((std::string(folder) + "tmp*.tmp").c_str(), &found);
        int n = 0;
        if (h != INVALID_HANDLE_VALUE) {
            do ++n;
            while (FindNextFileA(h, &found));
            FindClose(h);
        }
        return n;
    };
    const int tempsBefore = tempFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const size_t linesBefore = KvTest::ReadLogLines().size();
        MemorySource s(ReadData(c.file));
        const int r = s.Setup(onlyDirectShow);
        printf("  DirectShow %s %s\n", r == 0 ? "decodes" : "cannot decode", c.file);
        EXPECT_EQ(r == 0, c.decodes);
        if (r != 0) {
            EXPECT_GT(KvTest::ReadLogLines().size(), linesBefore) << "a line in the log";
            continue;
        }
        EXPECT_EQ(s.converter.kind, ConvertKind::DirectShow);
        MemorySource own(ReadData(c.file));
        ASSERT_EQ(own.Setup(kSkipDirectShow), 0);
        SoundFormat a, b;
        GetConverterFormat(&s.converter, &a);
        GetConverterFormat(&own.converter, &b);
        EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
        const std::vector<unsigned char> system = s.ReadAll(3000), mine = own.ReadAll();
        const std::vector<int> left = Channel16(system, a.channels, 0);
        EXPECT_NEAR(Pitch(left, 44100, 5000, 40000), 440.0, 1.0);
        if (own.converter.kind == ConvertKind::Wave) {
            EXPECT_TRUE(system == mine) << "the same samples";
        }
        ASSERT_EQ(SeekSoundConverter(&s.converter, 5000), 0);
        const std::vector<unsigned char> tail = s.ReadAll();
        ASSERT_EQ(tail.size(), system.size() - 5000u * a.blockAlign);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), system.begin() + 5000 * a.blockAlign));
    }
    EXPECT_EQ(tempFiles(), tempsBefore) << "the temporary copies are deleted";
    if (SUCCEEDED(com) && g_System.CoUninitialize != nullptr) g_System.CoUninitialize();
    ReleaseSystemEntryPoints();
}
#endif

}  // namespace
