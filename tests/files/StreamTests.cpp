// File access: the plain entries with and without their worker thread and read-ahead cache, the
// default table's slots and limit, full paths, replacing the stream table, and the public file
// handles.

#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "FilesSupport.h"
#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvFile.h"
#include "KvHandle.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace FilesTest;

namespace {

// Each test starts capturing the log and resets the file settings, then records how many tracked
// blocks are live. TearDown resets again and expects the same count, so a test that leaves a
// stream, archive or table allocated fails here even if its own checks passed.
class StreamTest : public ::testing::Test {
protected:
    // The reset runs before the count is taken, so archives closed by the reset are not counted
    // against the test.
    void SetUp() override {
        KvTest::StartLogHere();
        ResetFileSettings();
        baseline_ = AllocLiveCount();
    }
    void TearDown() override {
        ResetFileSettings();
        EXPECT_EQ(AllocLiveCount(), baseline_) << "tracked blocks were left behind";
    }
    // The tracked-block count after the reset; the table-switching test also compares against it
    // after each case.
    int baseline_ = 0;
};

// What a plain read of `count` blocks of `size` bytes at `position` must deliver.
size_t ExpectedBlocks(uint64_t fileSize, uint64_t position, size_t size, size_t count) {
    // A position at or past the end delivers nothing, including after a seek beyond the size.
    if (position >= fileSize) return 0;
    // Only whole blocks count: fileSize 10, position 4, size 4 and count 10 give (10 - 4) / 4 = 1
    // block, and the two remaining bytes are not delivered.
    return std::min<uint64_t>(count, (fileSize - position) / size);
}

// The same pseudo-random mix of seeks and reads runs in all four combinations of cache and
// no-wait, and every read is checked against ExpectedBlocks and the original bytes. A mode that
// loses or reorders data fails at the step that shows it.
TEST_F(StreamTest, ThreadAndCacheModesReadTheSameBytesAsDirectReads) {
    // 700001 is not a multiple of 4, so a 4-byte read that reaches the end always leaves one byte
    // undelivered.
    const Bytes content = RandomBytes(700001, 11);
    WriteFileBytes("plain.bin", content);
    const int64_t size = static_cast<int64_t>(content.size());

    struct Mode {
        int cache, noWait;
    } const modes[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(testing::Message() << "cache " << mode.cache << " no-wait " << mode.noWait);
        const uintptr_t s = PlainStreamFunctions.Open("plain.bin", mode.cache, 1, mode.noWait);
        ASSERT_NE(s, 0u);
        if (mode.cache) PlatformSleep(150);  // the idle worker fills its cache from 0

        uint32_t x = 12345;  // the same sequence of operations in every mode
        // A linear congruential step that is reseeded for each mode. Shifting right by 8 drops the
        // low bits before the result is reduced to 0 .. range - 1.
        auto next = [&x](uint32_t range) {
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % range;
        };
        Bytes buffer(200000);
        int64_t position = 0;
        // A seek happens on every third step and a read of 4-byte blocks on every fifth step.
        // Every other step reads single bytes.
        for (int step = 0; step < 160; ++step) {
            if (step % 40 == 39) PlatformSleep(120);  // let the cache read ahead of the position
            if (step % 3 == 0) {
                const int origin = static_cast<int>(next(3));
                // Targets go up to 999 bytes past the end, so seeks beyond the size are part of
                // the mix.
                const int64_t target = next(static_cast<uint32_t>(size + 1000));
                // Turns the absolute target into an offset for the chosen origin. With origin 2
                // and target 699000, the offset is 699000 - 700001 = -1001.
                const int64_t base = origin == 0 ? 0 : origin == 1 ? position : size;
                ASSERT_EQ(PlainStreamFunctions.Seek(s, target - base, origin), 0);
                position = target;
                ASSERT_EQ(PlainStreamFunctions.Tell(s), position);
            }
            const size_t blockSize = step % 5 == 0 ? 4 : 1;
            // Keeps the byte count within the buffer. With 4-byte blocks, at most 50000 blocks of
            // 4 fit the 200000 bytes.
            const size_t count = 1 + next(static_cast<uint32_t>(buffer.size() / blockSize));
            const size_t got = PlainStreamFunctions.Read(buffer.data(), blockSize, count, s);
            while (PlainStreamFunctions.IdleCheck(s) == 0) PlatformSleep(0);
            const size_t want = ExpectedBlocks(content.size(), static_cast<uint64_t>(position), blockSize, count);
            ASSERT_EQ(got, want) << "step " << step;
            // Clamping the start to the size keeps the iterator inside content. When the position
            // is past the end, got is 0 and nothing is compared.
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got * blockSize,
                                   content.begin() + std::min<int64_t>(position, size)))
                << "step " << step;
            // Only delivered blocks move the local position. A read at or past the end leaves it
            // unchanged, as Tell must.
            if (want > 0) position += static_cast<int64_t>(got * blockSize);
        }
        // Sequential reads across the cache window after an idle spell.
        ASSERT_EQ(PlainStreamFunctions.Seek(s, 1000, 0), 0);
        // The sleep after the seek gives the cache worker time to fill from position 1000 before
        // the sequential reads start.
        PlatformSleep(150);
        Bytes all;
        while (true) {
            const size_t got = PlainStreamFunctions.Read(buffer.data(), 1, 30000, s);
            while (PlainStreamFunctions.IdleCheck(s) == 0) PlatformSleep(0);
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
            // The zero-byte append on the last pass is harmless; a zero return is the only way out
            // of the loop.
            if (got == 0) break;
        }
        EXPECT_TRUE(all == Bytes(content.begin() + 1000, content.end()));
        EXPECT_EQ(PlainStreamFunctions.Close(s), 0);
    }
}

// Plain streams deliver whole blocks only, raise the end flag as -1, and accept seeks past the
// size. This is checked both with and without the worker thread.
TEST_F(StreamTest, PlainReadsMoveWholeBlocksAndSeeksMayPassTheEnd) {
    WriteFileBytes("ten.bin", Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    for (int threaded = 0; threaded < 2; ++threaded) {
        SCOPED_TRACE(threaded ? "worker thread" : "direct");
        const uintptr_t s = PlainStreamFunctions.Open("ten.bin", threaded, 1, 0);
        ASSERT_NE(s, 0u);
        unsigned char b[40] = {};
        ASSERT_EQ(PlainStreamFunctions.Seek(s, 4, 0), 0);
        EXPECT_EQ(PlainStreamFunctions.Read(b, 4, 10, s), 1u) << "6 bytes left: one block";
        EXPECT_EQ(memcmp(b, "4567", 4), 0);
        EXPECT_EQ(PlainStreamFunctions.Eof(s), 0);
        // The two trailing bytes are not consumed: Tell stays at 8, so the next single-byte read
        // still gets them.
        EXPECT_EQ(PlainStreamFunctions.Read(b, 4, 10, s), 0u) << "2 bytes left: no whole block";
        EXPECT_EQ(PlainStreamFunctions.Eof(s), -1);
        EXPECT_EQ(PlainStreamFunctions.Tell(s), 8);
        EXPECT_EQ(PlainStreamFunctions.Read(b, 1, 2, s), 2u);
        EXPECT_EQ(PlainStreamFunctions.Eof(s), -1) << "a read does not clear the flag";
        // -3 from the end of the 10-byte file is position 7, and the seek clears the end flag.
        EXPECT_EQ(PlainStreamFunctions.Seek(s, -3, 2), 0);
        EXPECT_EQ(PlainStreamFunctions.Eof(s), 0) << "a seek does";
        // A block size of 0 delivers no blocks.
        EXPECT_EQ(PlainStreamFunctions.Read(b, 0, 5, s), 0u);
        EXPECT_EQ(PlainStreamFunctions.Seek(s, 100, 0), 0) << "no clamping to the size";
        EXPECT_EQ(PlainStreamFunctions.Tell(s), 100);
        EXPECT_EQ(PlainStreamFunctions.Read(b, 1, 1, s), 0u);
        EXPECT_EQ(PlainStreamFunctions.Eof(s), -1);
        EXPECT_EQ(PlainStreamFunctions.Seek(s, -500, 1), -1) << "before the start";
        EXPECT_EQ(PlainStreamFunctions.Tell(s), 100) << "a refused seek keeps the position";
        // Unlike the refused -500 from the current position, a negative offset from the start is
        // taken as 0 and succeeds.
        EXPECT_EQ(PlainStreamFunctions.Seek(s, -5, 0), 0) << "a negative offset from the start is 0";
        EXPECT_EQ(PlainStreamFunctions.Tell(s), 0);
        EXPECT_EQ(PlainStreamFunctions.Close(s), 0);
    }
    // The missing file fails to open with and without the worker, and the returned handle is 0
    // both times.
    EXPECT_EQ(PlainStreamFunctions.Open("missing.bin", 0, 1, 0), 0u);
    EXPECT_EQ(PlainStreamFunctions.Open("missing.bin", 1, 1, 0), 0u);
    EXPECT_FALSE(KvTest::LogContains("ファイルのオープンに失敗しました"))
        << "a missing file fails before the worker starts";
}

// Handles from the default table carry 0xF0000000 with the slot number in the low bits. The four
// probes are a stale closed handle, the last slot (never opened), a value without the tag, and 0.
// Every call on them fails with -1, except Read, which returns 0 blocks.
TEST_F(StreamTest, DefaultHandlesAreTaggedSlotsAndEmptySlotsFail) {
    WriteFileBytes("one.bin", Bytes{1, 2, 3});
    const uintptr_t s = StreamOpen("one.bin", 0, 1, 0);
    ASSERT_EQ(s, 0xF0000000u) << "slot 0 still gives a nonzero handle";
    unsigned char b[3];
    EXPECT_EQ(StreamRead(b, 1, 3, s), 3u);
    EXPECT_EQ(StreamClose(s), 0);

    for (uintptr_t h : {s, uintptr_t(0xF0007FFFu), uintptr_t(0x0FFFFFFFu), uintptr_t(0)}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(StreamClose(h), -1);
        EXPECT_EQ(StreamTell(h), -1);
        EXPECT_EQ(StreamSeek(h, 0, 0), -1);
        EXPECT_EQ(StreamEof(h), -1);
        EXPECT_EQ(StreamIdleCheck(h), -1);
        EXPECT_EQ(StreamRead(b, 1, 3, h), 0u) << "a block count, never -1";
    }
    // A null path returns 0, and the open count confirms that no slot was taken by it.
    EXPECT_EQ(StreamOpen(nullptr, 0, 1, 0), 0u);
    EXPECT_EQ(OpenFileCount(), 0);
}

// Fills all 32768 slots, checks that the next open fails and is logged, and checks that freed
// slots are reused lowest first.
TEST_F(StreamTest, TheTableHoldsAtMost32768OpenFilesAndReusesTheLowestSlot) {
#ifndef _WIN32
    // Each open file is a descriptor here; raise the limit (root may raise the hard one too).
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit raised = limit;
    // Raises the hard and soft descriptor limits to 40000 unless they are already unlimited or
    // higher. If the process may not raise them, setrlimit fails and the test is skipped.
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < 40000) raised.rlim_max = 40000;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 40000) raised.rlim_cur = 40000;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        GTEST_SKIP() << "the host allows only " << limit.rlim_max << " open files";
    }
#endif
    WriteFileBytes("many.bin", Bytes{42});
    std::vector<uintptr_t> open;
    for (int i = 0; i < 32768; ++i) {
        const uintptr_t s = StreamOpen("many.bin", 0, 1, 0);
        if (s == 0) break;
        open.push_back(s);
    }
    // Fewer than 32768 opens means the system refused first. The library's own limit message must
    // then not be in the log.
    if (open.size() < 32768u) {
        // The system ran out of file handles first (Wine keeps a descriptor per open file).
        const size_t reached = open.size();
        for (uintptr_t s : open) StreamClose(s);
        EXPECT_FALSE(KvTest::LogContains("同時に開けるファイルの数が限界を超えました"));
        GTEST_SKIP() << "the system opened only " << reached << " files at once";
    }
    // Slot 32767, the last one, so the table's size is exactly 32768.
    EXPECT_EQ(open.back(), 0xF0007FFFu);
    EXPECT_EQ(StreamOpen("many.bin", 0, 1, 0), 0u);
    EXPECT_TRUE(KvTest::LogContains("同時に開けるファイルの数が限界を超えました"));

    // Slots 100 and 7 are freed in that order. The next open still takes 7 (0xF0000007) and the
    // one after takes 100 (0xF0000064).
    EXPECT_EQ(StreamClose(open[100]), 0);
    EXPECT_EQ(StreamClose(open[7]), 0);
    open[7] = StreamOpen("many.bin", 0, 1, 0);
    EXPECT_EQ(open[7], 0xF0000007u) << "the lowest free slot";
    open[100] = StreamOpen("many.bin", 0, 1, 0);
    EXPECT_EQ(open[100], 0xF0000064u);
    for (uintptr_t s : open) StreamClose(s);
    EXPECT_EQ(OpenFileCount(), 0);
#ifndef _WIN32
    // Puts back the limits read before the test.
    setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

// Each case resolves a path against a base. The cases cover parent and current folders, forward
// and doubled slashes, UNC roots, drive-relative and rooted paths, climbing above the root (which
// stops at the drive), and Shift-JIS names whose second byte is 0x5C.
TEST_F(StreamTest, FullPathsResolveDotsDrivesAndDoubleByteNames) {
    struct Case {
        const char* path;
        const char* base;
        const char* full;
    } const cases[] = {
        {"..\\A", "C:\\X\\Y", "C:\\X\\A"},
        {"..", "C:", "C:"},
        {"A\\.\\B\\..\\C.TXT", "C:\\X", "C:\\X\\A\\C.TXT"},
        {"a/b//c", "C:\\X\\", "C:\\X\\a\\b\\c"},
        {"\\\\SERVER\\SHARE\\F", "C:\\X", "\\\\SERVER\\SHARE\\F"},
        {"//SERVER/SHARE", "C:\\X", "\\\\SERVER\\SHARE"},
        {"\\ROOT\\F", "D:\\X\\Y", "D:\\ROOT\\F"},
        {"E:\\Z", "C:\\X", "E:\\Z"},
        {"E:Z", "C:\\X", "E:\\Z"},
        {"..\\..\\..\\Z", "C:\\X", "C:\\Z"},
        // "ソ" and "表" end in 0x5C, which is no separator inside a double-byte character.
        {"ソ\\能.TXT", "C:\\表", "C:\\表\\ソ\\能.TXT"},
        {"..", "C:\\表\\ソ", "C:\\表"},
        {"ソ\\..", "C:\\X", "C:\\X"},
        {nullptr, "C:\\BASE", "C:\\BASE"},
    };
    for (const Case& c : cases) {
        char out[kMaxPath];
        // A null path yields the base itself, as the last case shows.
        ASSERT_EQ(MakeFullPath(c.path, out, c.base), 0) << (c.path ? c.path : "(none)");
        EXPECT_STREQ(out, c.full) << (c.path ? c.path : "(none)");
    }
    const std::string tooLong(300, 'x');
    char out[kMaxPath] = "junk";
    // On failure the output is emptied, not left holding "junk".
    EXPECT_EQ(MakeFullPath(tooLong.c_str(), out, "C:\\X"), -1);
    EXPECT_STREQ(out, "");
    // 250 characters joined to a 15-character base with a separator make 266 characters, which is
    // also refused.
    EXPECT_EQ(MakeFullPath(std::string(250, 'y').c_str(), out, "C:\\XXXXXXXXXXXX"), -1);

    // Without a base the current directory of the stream table; the archive form upper-cases.
    ASSERT_EQ(MakeFullPath("sub", out, nullptr), 0);
    EXPECT_EQ(std::string(out), CurrentDirectory() + "\\sub");
    // Archive paths get forward slashes turned into backslashes and ASCII letters upper-cased,
    // while the double-byte "ソ" is kept as it is.
    ASSERT_EQ(MakeArchiveFullPath("c:/x\\ソa\\img\\b.png", out), 0);
    EXPECT_STREQ(out, "C:\\X\\ソA\\IMG\\B.PNG");
    std::string upper = CurrentDirectory();
    // The cast to unsigned char keeps toupper's argument in range for bytes above 0x7F.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(MakeArchiveFullPath("data\\a.png", out), 0);
    EXPECT_EQ(std::string(out), upper + "\\DATA\\A.PNG");
}

// A replacement table that counts its calls and passes them on to the default entries.
int g_SpyCalls = 0;
// Each spy entry counts one call and forwards it to the matching default entry. The other entries
// stay default because the table is copied from DefaultStreamFunctions.
uintptr_t SpyOpen(const char* p, int c, int b, int n) { ++g_SpyCalls; return DefaultStreamFunctions.Open(p, c, b, n); }
int SpyClose(uintptr_t s) { ++g_SpyCalls; return DefaultStreamFunctions.Close(s); }
int64_t SpyTell(uintptr_t s) { ++g_SpyCalls; return DefaultStreamFunctions.Tell(s); }
int SpySeek(uintptr_t s, int64_t o, int w) { ++g_SpyCalls; return DefaultStreamFunctions.Seek(s, o, w); }
size_t SpyRead(void* d, size_t z, size_t c, uintptr_t s) { ++g_SpyCalls; return DefaultStreamFunctions.Read(d, z, c, s); }

TEST_F(StreamTest, ReplacementTablesTakeEffectAtOnceAndNullRestoresTheDefault) {
    WriteFileBytes("spy.bin", TextBytes(100, 1));
    KvStreamFunctions spy = DefaultStreamFunctions;
    spy.Open = SpyOpen;
    spy.Close = SpyClose;
    spy.Tell = SpyTell;
    spy.Seek = SpySeek;
    spy.Read = SpyRead;
    g_SpyCalls = 0;
    // From here StreamOpen and FileStreamOps go through the spy table.
    ASSERT_EQ(ChangeStreamFunctions(&spy), 0);
    const uintptr_t s = StreamOpen("spy.bin", 0, 1, 0);
    ASSERT_NE(s, 0u);
    unsigned char b[10];
    EXPECT_EQ(FileStreamOps.Read(b, 1, 10, s), 10u);  // the decoders' reader goes through it too
    EXPECT_EQ(FileStreamOps.Seek(s, 0, 2), 0);
    EXPECT_EQ(FileStreamOps.Tell(s), 100);
    EXPECT_EQ(FileStreamOps.Close(s), 0);
    // Five calls: open, read, seek, tell and close.
    EXPECT_EQ(g_SpyCalls, 5);

    // Passing nullptr puts the default table back. Later opens and closes do not reach the spies,
    // so the count stays at 5.
    ASSERT_EQ(ChangeStreamFunctions(nullptr), 0);
    const uintptr_t t = StreamOpen("spy.bin", 0, 1, 0);
    EXPECT_EQ(StreamClose(t), 0);
    EXPECT_EQ(g_SpyCalls, 5);
    EXPECT_EQ(CurrentStreamFunctions()->Open, DefaultStreamFunctions.Open);

    // SetDirectFileAccess only takes effect at the next ChangeStreamFunctions(nullptr), which then
    // installs either the plain or the default entries.
    SetDirectFileAccess(1);
    ChangeStreamFunctions(nullptr);
    EXPECT_EQ(CurrentStreamFunctions()->Open, PlainStreamFunctions.Open);
    SetDirectFileAccess(0);
    ChangeStreamFunctions(nullptr);
    EXPECT_EQ(CurrentStreamFunctions()->Open, DefaultStreamFunctions.Open);
}

TEST_F(StreamTest, PublicFileHandlesReadSeekAndCloseThroughTheTable) {
    // Before InitFileAccess, opening a handle fails and logs that handles need the library to be
    // initialised. A second Init returns -1.
    EXPECT_EQ(OpenFileToHandle("data.bin"), -1) << "before the file kind is open";
    EXPECT_TRUE(KvTest::LogContains("ファイルハンドルはライブラリの初期化後にだけ使えます"));
    ASSERT_EQ(InitFileAccess(), 0);
    EXPECT_EQ(InitFileAccess(), -1);
    // Taken after Init, so blocks allocated by Init are part of the base.
    const int base = AllocLiveCount();

    const Bytes content = TextBytes(5000, 3);
    WriteFileBytes("data.bin", content);
    const int h = OpenFileToHandle("data.bin");
    ASSERT_NE(h, -1);
    EXPECT_EQ(HandleKindOf(h), KindFile);
    EXPECT_EQ(GetFileHandleSize(h), 5000);
    Bytes buffer(6000);
    EXPECT_EQ(ReadFileHandle(h, buffer.data(), 1000), 1000);
    EXPECT_EQ(TellFileHandle(h), 1000);
    EXPECT_EQ(IsFileHandleAtEnd(h), 0);
    // Asking for 6000 bytes with 4000 left returns the 4000 that remain.
    EXPECT_EQ(ReadFileHandle(h, buffer.data() + 1000, 6000), 4000);
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + 5000) == content);
    EXPECT_EQ(IsFileHandleAtEnd(h), 1);
    EXPECT_EQ(ReadFileHandle(h, buffer.data(), 10), 0);
    EXPECT_EQ(SeekFileHandle(h, -10, 2), 0);
    EXPECT_EQ(TellFileHandle(h), 4990);
    // Unlike plain streams, file handles clamp seeks to 0 .. size. 100 past the end lands on 5000,
    // and -99999 from the current position lands on 0.
    EXPECT_EQ(SeekFileHandle(h, 100, 2), 0);
    EXPECT_EQ(TellFileHandle(h), 5000) << "kept within the file";
    EXPECT_EQ(SeekFileHandle(h, -99999, 1), 0);
    EXPECT_EQ(TellFileHandle(h), 0);
    // An origin other than 0, 1 or 2 is refused, and so is a null buffer.
    EXPECT_EQ(SeekFileHandle(h, 0, 7), -1);
    EXPECT_EQ(ReadFileHandle(h, nullptr, 5), -1);
    EXPECT_EQ(CloseFileHandle(h), 0);
    EXPECT_EQ(AllocLiveCount(), base);

    // A closed handle, -1 and a number never handed out are all rejected by every call.
    for (int bad : {h, -1, 12345}) {
        EXPECT_EQ(ReadFileHandle(bad, buffer.data(), 1), -1);
        EXPECT_EQ(TellFileHandle(bad), -1);
        EXPECT_EQ(GetFileHandleSize(bad), -1);
        EXPECT_EQ(IsFileHandleAtEnd(bad), -1);
        EXPECT_EQ(SeekFileHandle(bad, 0, 0), -1);
        EXPECT_EQ(CloseFileHandle(bad), -1);
    }
    EXPECT_TRUE(KvTest::LogContains("無効なファイルハンドルです"));
    EXPECT_EQ(OpenFileToHandle("no such file.bin"), -1);
    EXPECT_TRUE(KvTest::LogContains("ファイル no such file.bin のオープンに失敗しました"));

    const char memory[] = "memory bytes";
    // A handle over 12 bytes in memory: after seeking to 7, a read of 100 returns the last 5 bytes
    // and sets the end flag.
    const int m = OpenMemoryToFileHandle(memory, 12);
    ASSERT_NE(m, -1);
    char got[12];
    EXPECT_EQ(SeekFileHandle(m, 7, 0), 0);
    EXPECT_EQ(ReadFileHandle(m, got, 100), 5);
    EXPECT_EQ(memcmp(got, "bytes", 5), 0);
    EXPECT_EQ(IsFileHandleAtEnd(m), 1);

    // Handles left open are closed with the kind.
    ASSERT_NE(OpenFileToHandle("data.bin"), -1);
    // OpenFileCount counts only the file-backed handle, not the memory handle m.
    EXPECT_EQ(OpenFileCount(), 1);
    EXPECT_EQ(EndFileAccess(), 0);
    EXPECT_EQ(EndFileAccess(), -1);
    EXPECT_EQ(OpenFileCount(), 0);
    // After EndFileAccess the count is one below the base taken after Init, so ending the kind
    // also frees a block that Init had allocated.
    EXPECT_EQ(AllocLiveCount(), base - 1) << "the kind's own table is gone too";
}

// A file handle keeps the stream table it was opened with: a table installed later reads,
// seeks and closes only the streams it opens itself, also when the kind closes what is left.
TEST_F(StreamTest, FileHandlesKeepTheTableTheyWereOpenedWith) {
    // Each case opens two handles under one table and then installs the other table. h is read and
    // closed, and left is closed by EndFileAccess, all through the table each was opened with.
    const Bytes content = TextBytes(3000, 5);
    WriteFileBytes("kept.bin", content);
    struct Case {
        const char* name;
        int directAtOpen, directAfter;
    } cases[] = {
        {"opened archive-aware, then the plain table installed", 0, 1},
        {"opened plain, then the archive-aware table installed", 1, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(InitFileAccess(), 0);
        SetDirectFileAccess(c.directAtOpen);
        ChangeStreamFunctions(nullptr);
        const int h = OpenFileToHandle("kept.bin");
        const int left = OpenFileToHandle("kept.bin");  // for the kind's end to close
        ASSERT_NE(h, -1) << c.name;
        ASSERT_NE(left, -1) << c.name;
        SetDirectFileAccess(c.directAfter);
        ChangeStreamFunctions(nullptr);

        EXPECT_EQ(SeekFileHandle(h, 1000, 0), 0) << c.name;
        EXPECT_EQ(TellFileHandle(h), 1000) << c.name;
        Bytes got(4000);
        // After seeking to 1000, the 3000-byte file has 2000 bytes left.
        EXPECT_EQ(ReadFileHandle(h, got.data(), 4000), 2000) << c.name;
        EXPECT_TRUE(std::equal(content.begin() + 1000, content.end(), got.begin())) << c.name;
        EXPECT_EQ(IsFileHandleAtEnd(h), 1) << c.name;
        EXPECT_EQ(CloseFileHandle(h), 0) << c.name;
        // Only the archive-aware table's slots appear in OpenFileCount. The handle still open is
        // counted when it was opened archive-aware and not counted when it was opened plain.
        EXPECT_EQ(OpenFileCount(), c.directAtOpen ? 0 : 1) << c.name;
        EXPECT_EQ(EndFileAccess(), 0) << c.name;
        EXPECT_EQ(OpenFileCount(), 0) << c.name;
        // A stream closed through the wrong table would stay allocated and show up here.
        EXPECT_EQ(AllocLiveCount(), baseline_) << c.name << ": a stream was not closed";
    }
}

TEST_F(StreamTest, PlainSearchesFillFileInfo) {
    RemoveTree("find");
    MakeFolder("find\\sub");
    WriteFileBytes("find\\a.txt", TextBytes(123, 1));
    WriteFileBytes("find\\b.txt", {});
    KvFileInfo info;
    std::vector<std::string> names;
    // The search returns ".", "..", both files and the sub folder. The names are sorted before
    // comparing because the order of the results is not checked.
    const uintptr_t f = StreamFindFirst("find\\*", &info);
    ASSERT_NE(f, kFindNone);
    do {
        names.push_back(info.name);
        if (strcmp(info.name, "a.txt") == 0) {
            EXPECT_EQ(info.size, 123u);
            EXPECT_EQ(info.directory, 0);
            // Only a sanity check that the write time was filled in.
            EXPECT_GE(info.lastWriteTime.year, 2020);
        }
        if (strcmp(info.name, "sub") == 0) {
            EXPECT_EQ(info.directory, 1);
        }
    } while (StreamFindNext(f, &info) == 0);
    EXPECT_EQ(StreamFindClose(f), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "b.txt", "sub"}));
    // A pattern with no match returns kFindNone, not an empty search.
    EXPECT_EQ(StreamFindFirst("find\\*.none", &info), kFindNone);
    // A null info is accepted. With two .txt files, one FindNext succeeds and the second returns
    // -1.
    const uintptr_t g = StreamFindFirst("find\\*.txt", nullptr);  // the info may be left out
    ASSERT_NE(g, kFindNone);
    EXPECT_EQ(StreamFindNext(g, nullptr), 0);
    EXPECT_EQ(StreamFindNext(g, nullptr), -1);
    EXPECT_EQ(StreamFindClose(g), 0);
}

TEST_F(StreamTest, MemoryReadersClampTheirSeeks) {
    const char data[] = "0123456789";
    MemoryStream* m = OpenMemoryStream(data, 10);
    ASSERT_NE(m, nullptr);
    // The handle passed to MemoryStreamOps is the MemoryStream pointer itself.
    const uintptr_t h = reinterpret_cast<uintptr_t>(m);
    // Seeks are clamped to 0 .. 10 rather than refused: 50 from the start lands on 10, and -50
    // from the current position lands on 0.
    EXPECT_EQ(MemoryStreamOps.Seek(h, 50, 0), 0);
    EXPECT_EQ(MemoryStreamOps.Tell(h), 10);
    EXPECT_EQ(MemoryStreamOps.Seek(h, -50, 1), 0);
    EXPECT_EQ(MemoryStreamOps.Tell(h), 0);
    char b[4];
    EXPECT_EQ(MemoryStreamOps.Read(b, 4, 1, h), 1u);
    EXPECT_EQ(MemoryStreamOps.IdleCheck(h), 1);
    EXPECT_EQ(MemoryStreamOps.Close(h), 0);
}

// The memory reader's end flag is 1 once a read found nothing left, and a read that delivers
// anything or a seek clears it; reaching the end is not meeting it.  A remainder shorter than
// a block is delivered as one block.
TEST_F(StreamTest, MemoryReadersFlagTheEndOnlyWhenAReadMeetsIt) {
    const char data[] = "0123456789";
    MemoryStream* m = OpenMemoryStream(data, 10);
    ASSERT_NE(m, nullptr);
    const uintptr_t h = reinterpret_cast<uintptr_t>(m);
    char b[16];
    // Reading all 10 bytes does not set the flag. Only the next read, which finds nothing left,
    // sets it to 1.
    EXPECT_EQ(MemoryStreamOps.Read(b, 1, 10, h), 10u);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 0) << "at the end, but no read has met it";
    EXPECT_EQ(MemoryStreamOps.Read(b, 1, 1, h), 0u);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 1);
    EXPECT_EQ(MemoryStreamOps.Seek(h, 0, 0), 0);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 0);

    // From position 0 with 4-byte blocks, only 2 whole blocks fit in the 10 bytes, and the
    // position ends at 8.
    EXPECT_EQ(MemoryStreamOps.Read(b, 4, 3, h), 2u) << "the whole blocks that remain";
    EXPECT_EQ(MemoryStreamOps.Tell(h), 8);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 0) << "a short read delivered bytes";
    memset(b, '#', sizeof(b));
    // The 2-byte remainder counts as one block. Only its bytes are written, so the rest of the
    // buffer keeps its '#' fill. Plain streams return 0 in the same situation.
    EXPECT_EQ(MemoryStreamOps.Read(b, 4, 10, h), 1u);
    EXPECT_EQ(memcmp(b, "89##", 4), 0);
    EXPECT_EQ(MemoryStreamOps.Tell(h), 10);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 0);
    EXPECT_EQ(MemoryStreamOps.Read(b, 4, 1, h), 0u);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 1);
    // A seek clears the flag whatever its target; here it lands at 7.
    EXPECT_EQ(MemoryStreamOps.Seek(h, -3, 2), 0);
    EXPECT_EQ(MemoryStreamOps.Eof(h), 0);
    EXPECT_EQ(MemoryStreamOps.Close(h), 0);
}

}  // namespace
