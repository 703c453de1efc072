// Archives: a folder tree packed by kvpack's core in every format version, with and without a key
// and compression, read back through the default stream table, from memory and through file
// handles; listing with wildcards; folder walks; the key; the LZ decoder; and damaged archives.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FilesSupport.h"
#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvFile.h"
#include "KvMemory.h"
#include "KvPack.h"
#include "KvPlatform.h"
#include "KvString.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace FilesTest;

namespace {

// Packs sample folder trees into archive files and checks that every route back to the bytes
// returns what g_Tree recorded. The routes are the default stream table, public file handles,
// contexts opened over an in-memory image, and the find functions. The trees are built once per
// suite. Each test's fixture resets the file settings and demands that every handle and tracked
// block it opened is gone by its end. Patch helpers locate fields of a packed image and rewrite
// their decoded values to build damaged archives. BlockBuilder assembles compressed blocks token
// by token for the decoder. Digest helpers blank the values the system decides and compare the
// rest against fixed numbers.
constexpr size_t kBigBytes = 3 * 1024 * 1024 + 12345;
// Heap-owned for the suite's lifetime: created in SetUpTestSuite, freed in TearDownTestSuite. Each
// entry pairs a path relative to SRC with the exact bytes written there, and all read-back
// comparisons use it.
std::vector<TreeFile>* g_Tree = nullptr;

class ArchiveTest : public ::testing::Test {
protected:
    // Clears leftovers of earlier runs before building, so packing sees only this run's files. The
    // SMALL files get fixed seeds (21, 22, 23). Later tests rebuild TextBytes(2000, 23) to know
    // what SUB\C.TXT holds.
    static void SetUpTestSuite() {
        RemoveTree("SRC");
        RemoveTree("TREE");
        RemoveTree("SMALL");
        g_Tree = new std::vector<TreeFile>(MakeSampleTree("SRC", kBigBytes));
        MakeFolder("TREE");
        MakeFolder("SMALL\\SUB");
        WriteFileBytes("SMALL\\A.TXT", TextBytes(5000, 21));
        WriteFileBytes("SMALL\\B.BIN", RandomBytes(300, 22));
        WriteFileBytes("SMALL\\SUB\\C.TXT", TextBytes(2000, 23));
    }
    // Frees only the in-memory record of the tree; the folders stay on disk.
    static void TearDownTestSuite() {
        delete g_Tree;
        g_Tree = nullptr;
    }
    // The allocation baseline is taken after InitFileAccess. Blocks held by the file layer between
    // init and end are therefore not counted as leaks.
    void SetUp() override {
        KvTest::StartLogHere();
        ResetFileSettings();
        InitFileAccess();
        baseline_ = AllocLiveCount();
    }
    // Settings are reset before the checks, so a key, extension or plain-first setting left by a
    // failed assertion cannot reach the next test. Both counts are checked while file access is
    // still up, before EndFileAccess.
    void TearDown() override {
        ResetFileSettings();
        EXPECT_EQ(OpenFileCount(), 0);
        EXPECT_EQ(AllocLiveCount(), baseline_) << "tracked blocks were left behind";
        EndFileAccess();
    }
    // Live tracked-allocation count right after setup; TearDown requires the same count.
    int baseline_ = 0;
};

// Uses ASSERT inside a void helper, so a failed pack only ends this function. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test too. An empty key string leaves the key to the packer's
// default.
void Pack(const std::string& folder, const std::string& archive, int version, bool compress,
          const std::string& key = "", bool alternative = false) {
    PurgeUnusedArchives();  // an archive kept open for reuse would hold the old file
    KvPack::PackOptions o;
    o.version = version;
    o.compress = compress;
    o.keyString = key;
    o.alternativeKey = alternative;
    std::string error;
    // The packer's message is streamed into the failure so a broken pack shows why.
    ASSERT_EQ(KvPack::PackFolder(folder, archive, o, &error), 0) << error;
}

// Lower-cases single-byte letters, stepping over double-byte characters.
std::string Lower(const std::string& s) {
    // Works on a copy and returns it; the argument is untouched.
    std::string out = s;
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // A Shift JIS trail byte can fall in 'A'..'Z' (0x41 is a valid trail byte), so it is
        // skipped rather than lowered, keeping the double-byte character intact. A lead byte in
        // the last position has no trail and is treated as a single byte.
        if (IsLeadByte(c, CharSetShiftJis) && i + 1 < out.size()) {
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Files appear under their plain path and folders with a trailing backslash. This is the same form
// the listing test builds, so the two sets compare directly.
std::set<std::string> ExpectedListing() {
    std::set<std::string> names;
    for (const TreeFile& f : *g_Tree) names.insert(f.path);
    for (const std::string& f : SampleTreeFolders()) names.insert(f + "\\");
    return names;
}

// Opening works in place on the image and removes the key from it. That is why `original` is kept
// and compared after CloseArchive, which must leave the caller's bytes exactly as they were.
void ExpectMemoryRoundTrip(const std::string& archive, const char* key, int version) {
    Bytes image = ReadFileBytes(archive);
    const Bytes original = image;
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(OpenArchiveFromMemory(&c, image.data(), image.size(), key), 0);
    // The context keeps the caller's buffer rather than a copy, which is what lets offsets index
    // `image` directly.
    EXPECT_EQ(ArchiveImage(&c), image.data());
    for (const TreeFile& f : *g_Tree) {
        SCOPED_TRACE(f.path);
        uint64_t offset = 0, size = 0;
        ArchiveFileRecord r;
        ASSERT_EQ(FindArchiveFileData(&c, f.path.c_str(), &offset, &size), 0);
        ASSERT_EQ(FindArchiveFileRecord(&c, f.path.c_str(), &r), 0);
        ASSERT_EQ(size, f.bytes.size());
        // Only from version 2 does a record carry a stored size. kArchiveNone there marks a file
        // kept uncompressed, whose bytes sit at the offset as they are.
        if (version >= 2 && r.storedSize != kArchiveNone) {
            Bytes decoded(size);
            // The compressed block must decode to exactly the file's size; any shorter or failed
            // decode shows as a different return value.
            ASSERT_EQ(DecodeArchiveBlock(image.data() + offset, r.storedSize, decoded.data(), size),
                      static_cast<int64_t>(size));
            EXPECT_TRUE(decoded == f.bytes);
        } else {
            // A direct comparison works only because the open context has already taken the key
            // off the image.
            EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), image.begin() + offset));
        }
    }
    EXPECT_EQ(CloseArchive(&c), 0);
    EXPECT_TRUE(image == original) << "the caller's image is restored byte for byte";
    // A second close on an already closed context returns 0 and must not touch the image again.
    EXPECT_EQ(CloseArchive(&c), 0) << "closing twice leaves it alone";
}

// Covers 24 packs: versions 2 to 6 each with two keys and both compression settings (20), plus
// versions 0 and 1 with two keys, stored only (4).
TEST_F(ArchiveTest, TreesPackedInEveryFormatReadBackByteForByte) {
    // The second key starts with a multibyte character, so key bytes outside ASCII go through key
    // making.
    const std::string keys[] = {"", "鍵Secret-Key!"};
    for (int version = 0; version <= 6; ++version) {
        for (const std::string& key : keys) {
            for (int compress = 0; compress < 2; ++compress) {
                if (version < 2 && compress) continue;  // versions 0 and 1 cannot compress
                SCOPED_TRACE(testing::Message() << "version " << version << (key.empty() ? "" : " keyed")
                                                << (compress ? " compressed" : " stored"));
                ASSERT_NO_FATAL_FAILURE(Pack("SRC", "TREE\\DATA.KVA", version, compress != 0, key));
                const char* keyString = key.empty() ? nullptr : key.c_str();
                // The key string is a global setting read by every later stream open. It is
                // cleared at the end of each pass, and by ResetFileSettings if an assertion ends
                // the test early.
                SetArchiveKeyString(keyString);

                // Through the default table, with paths that go through the folder.
                for (const TreeFile& f : *g_Tree) {
                    Bytes got;
                    // The archive TREE\DATA.KVA is addressed as the folder TREE\DATA, its
                    // extension dropped.
                    ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\" + f.path, &got)) << f.path;
                    EXPECT_TRUE(got == f.bytes) << f.path;
                    // The big file of kBigBytes is read only once per pass; the lower-case reread
                    // is limited to small files to keep the loop fast.
                    if (f.bytes.size() < 100000) {
                        ASSERT_TRUE(ReadThroughStreams(Lower("TREE\\DATA\\" + f.path), &got)) << f.path;
                        EXPECT_TRUE(got == f.bytes) << "lower case: " << f.path;
                    }
                }
#ifdef _WIN32
                Bytes png;
                // An absolute path through the current directory also reaches the archive. The
                // result is checked against a plain A.PNG in the working folder.
                ASSERT_TRUE(ReadThroughStreams(CurrentDirectory() + "\\TREE\\DATA\\IMG\\A.PNG", &png));
                EXPECT_TRUE(png == ReadFileBytes("A.PNG"));
#endif
                // Through the public file handles.
                for (const TreeFile& f : *g_Tree) {
                    if (f.bytes.size() > 100000) continue;
                    const int h = OpenFileToHandle(("TREE\\DATA\\" + f.path).c_str());
                    ASSERT_NE(h, -1) << f.path;
                    EXPECT_EQ(GetFileHandleSize(h), static_cast<long long>(f.bytes.size()));
                    // The buffer is one byte longer than the file. A read that returns only the
                    // file's size proves the handle stops at the end; the spare byte is dropped
                    // before comparing.
                    Bytes got(f.bytes.size() + 1);
                    EXPECT_EQ(ReadFileHandle(h, got.data(), static_cast<long long>(got.size())),
                              static_cast<long long>(f.bytes.size()));
                    got.pop_back();
                    EXPECT_TRUE(got == f.bytes) << f.path;
                    // After reading everything, the handle reports end of file as 1.
                    EXPECT_EQ(IsFileHandleAtEnd(h), 1);
                    EXPECT_EQ(CloseFileHandle(h), 0);
                }

                // The listing finds exactly the stored names; compression is used where it pays.
                std::vector<KvPack::ListedFile> listed;
                std::string error;
                ASSERT_EQ(KvPack::ListArchive("TREE\\DATA.KVA", keyString, &listed, &error), 0) << error;
                std::set<std::string> names;
                for (const auto& l : listed) {
                    // Folders get a trailing backslash so the set matches ExpectedListing's form.
                    names.insert(l.folder ? l.path + "\\" : l.path);
                    if (l.path == "README.TXT") {
                        EXPECT_EQ(l.compressed, compress != 0);
                        if (l.compressed) {
                            // README.TXT is text, so when compressed it must take less than half
                            // its size.
                            EXPECT_LT(l.storedSize, l.size / 2);
                        }
                    }
                    if (l.path == "IMG\\NOISE.RAW") {
                        EXPECT_FALSE(l.compressed) << "does not pay";
                    }
                }
                // Set equality: every stored name is listed, none twice in effect, and nothing
                // extra.
                EXPECT_EQ(names, ExpectedListing());
                // CheckArchive must accept every archive the packer wrote, for each version, key
                // and compression setting.
                EXPECT_EQ(KvPack::CheckArchive("TREE\\DATA.KVA", keyString, &error), 0) << error;

                ASSERT_NO_FATAL_FAILURE(ExpectMemoryRoundTrip("TREE\\DATA.KVA", keyString, version));
                SetArchiveKeyString(nullptr);
            }
        }
    }
}

// Collects names in the order the finder returns them; `infos`, when given, gets the full entries
// in the same order. When nothing matches, kFindNone is returned and there is nothing to close.
// Otherwise the handle is walked until FindNext stops returning 0, and is closed once.
std::vector<std::string> FindAll(const std::string& pattern, std::vector<KvFileInfo>* infos = nullptr) {
    std::vector<std::string> names;
    KvFileInfo info;
    const uintptr_t f = StreamFindFirst(pattern.c_str(), &info);
    if (f == kFindNone) return names;
    do {
        names.push_back(info.name);
        if (infos != nullptr) infos->push_back(info);
    } while (StreamFindNext(f, &info) == 0);
    EXPECT_EQ(StreamFindClose(f), 0);
    return names;
}

using Names = std::vector<std::string>;

// The expected vectors are compared in order, so they also pin the order in which a folder's
// entries come back.
TEST_F(ArchiveTest, WildcardSearchesFindExactlyTheStoredNames) {
    ASSERT_NO_FATAL_FAILURE(Pack("SRC", "TREE\\DATA.KVA", 6, true));
    EXPECT_EQ(FindAll("TREE\\DATA\\*"), (Names{".", "ABCD", "EMPTY.DAT", "EmptyFolder", "IMG",
                                              "MixedCase.Bin", "README.TXT", "Sub.Dir", "表示"}))
        << "the root lists only \".\" before its files, in table order";
    // Path matching ignores case ("tree\data\img" finds IMG), but names come back as stored, as
    // "b.png" shows. A subfolder lists ".." after "."; the root does not.
    EXPECT_EQ(FindAll("tree\\data\\img\\*"), (Names{".", "..", "A.PNG", "NOISE.RAW", "b.png"}));
    // The wildcard match ignores ASCII case: "*.PNG" also picks up "b.png".
    EXPECT_EQ(FindAll("TREE\\DATA\\IMG\\*.PNG"), (Names{"A.PNG", "b.png"})) << "names as written";
    // ABCD, EmptyFolder, IMG and 表示 have no dot and are left out.
    EXPECT_EQ(FindAll("TREE\\DATA\\*.*"),
              (Names{"EMPTY.DAT", "MixedCase.Bin", "README.TXT", "Sub.Dir"}))
        << "star-dot-star needs a dot and does not match \".\"";
    // "?" stands for exactly one character: ABC? matches the four-letter ABCD, and AB? matches
    // nothing.
    EXPECT_EQ(FindAll("TREE\\DATA\\ABC?"), Names{"ABCD"});
    EXPECT_EQ(FindAll("TREE\\DATA\\AB?"), Names{});
    // "*" spans "ixedCase.Bi", and the final N matches n without regard to case.
    EXPECT_EQ(FindAll("TREE\\DATA\\M*N"), Names{"MixedCase.Bin"});
    // Folder parts made of double-byte characters are walked like any other, several levels deep.
    EXPECT_EQ(FindAll("TREE\\DATA\\表示\\深い\\ソ能\\*.BIN"), Names{"能力.bin"});
    EXPECT_EQ(FindAll("TREE\\DATA\\表示\\*"), (Names{".", "..", "ソース.TXT", "深い"}));
    // An empty folder still yields its "." and ".." entries; a folder absent from the archive
    // yields nothing.
    EXPECT_EQ(FindAll("TREE\\DATA\\EmptyFolder\\*"), (Names{".", ".."}));
    EXPECT_EQ(FindAll("TREE\\DATA\\NOPE\\*"), Names{});

    std::vector<KvFileInfo> infos;
    FindAll("TREE\\DATA\\*", &infos);
    KvFileInfo plain;
    // The source file's own find entry gives the time the archived README.TXT must report.
    const uintptr_t p = PlainStreamFunctions.FindFirst("SRC\\README.TXT", &plain);
    ASSERT_NE(p, kFindNone);
    PlainStreamFunctions.FindClose(p);
    for (const KvFileInfo& i : infos) {
        if (strcmp(i.name, "IMG") == 0 || strcmp(i.name, ".") == 0) {
            EXPECT_EQ(i.directory, 1);
        }
        if (strcmp(i.name, "README.TXT") == 0) {
            EXPECT_EQ(i.directory, 0);
            // README.TXT is 3000 bytes in the sample tree.
            EXPECT_EQ(i.size, 3000u);
            EXPECT_EQ(memcmp(&i.lastWriteTime, &plain.lastWriteTime, sizeof(KvDateTime)), 0)
                << "the file's own time, in local time";
        }
    }
    // A zero handle is failure. A folder path fails to open with or without a trailing separator.
    EXPECT_EQ(StreamOpen("TREE\\DATA\\IMG", 0, 1, 0), 0u) << "folders do not open as files";
    EXPECT_EQ(StreamOpen("TREE\\DATA\\IMG\\", 0, 1, 0), 0u);
}

TEST_F(ArchiveTest, APathUnderAnArchiveNeverFallsBackToPlainFiles) {
    ASSERT_NO_FATAL_FAILURE(Pack("SRC", "TREE\\DATA.KVA", 6, true));
    // A plain folder TREE\DATA now stands beside the archive. It holds a file the archive lacks
    // and a README.TXT whose content (seed 41) differs from the archived one.
    MakeFolder("TREE\\DATA");
    WriteFileBytes("TREE\\DATA\\ONLY_PLAIN.TXT", TextBytes(10, 40));
    WriteFileBytes("TREE\\DATA\\README.TXT", TextBytes(10, 41));
    const Bytes archived = (*g_Tree)[0].bytes;
    // Guards the assumption that entry 0 is README.TXT, since `archived` is taken from it.
    ASSERT_EQ((*g_Tree)[0].path, "README.TXT");

    Bytes got;
    // The log is restarted so only the failed lookup below is checked for output.
    KvTest::StartLogHere();
    EXPECT_FALSE(ReadThroughStreams("TREE\\DATA\\ONLY_PLAIN.TXT", &got));
    EXPECT_EQ(KvTest::ReadLogBytes(), "") << "a file missing from its archive is not logged";
    ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\README.TXT", &got));
    EXPECT_TRUE(got == archived);

    // With plain files first, a plain file wins, and the archive still serves paths that have no
    // plain file.
    SetPlainFilesFirst(1);
    ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\README.TXT", &got));
    EXPECT_TRUE(got == TextBytes(10, 41));
    ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\ONLY_PLAIN.TXT", &got));
    ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\IMG\\A.PNG", &got)) << "the archive when no plain file";
    EXPECT_TRUE(got == ReadFileBytes("A.PNG"));
    SetPlainFilesFirst(0);

    // With direct file access on, and the default table reinstalled by
    // ChangeStreamFunctions(nullptr), the archive is not consulted at all. Only the plain
    // README.TXT is found. The same reinstall follows switching the setting back off.
    SetDirectFileAccess(1);
    ChangeStreamFunctions(nullptr);
    EXPECT_FALSE(ReadThroughStreams("TREE\\DATA\\IMG\\A.PNG", &got)) << "plain files only";
    ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\README.TXT", &got));
    EXPECT_TRUE(got == TextBytes(10, 41));
    SetDirectFileAccess(0);
    ChangeStreamFunctions(nullptr);

    // Another extension names other archives.
    WriteFileBytes("TREE\\OTHER.PAK", ReadFileBytes("TREE\\DATA.KVA"));
    EXPECT_FALSE(ReadThroughStreams("TREE\\OTHER\\README.TXT", &got));
    EXPECT_EQ(SetArchiveExtension("PAK"), 0);
    ASSERT_TRUE(ReadThroughStreams("TREE\\OTHER\\README.TXT", &got));
    EXPECT_TRUE(got == archived);
    // Only one extension is recognised at a time: after switching to PAK, DATA.KVA is no longer
    // treated as an archive.
    EXPECT_FALSE(ReadThroughStreams("TREE\\DATA\\IMG\\A.PNG", &got)) << "DATA.KVA is no longer one";
    // A 64-character extension is rejected with -1; nullptr afterwards restores the default.
    EXPECT_EQ(SetArchiveExtension(std::string(64, 'X').c_str()), -1);
    SetArchiveExtension(nullptr);
    // The plain folder and the copy are removed so later tests see only the packed archive under
    // TREE.
    RemoveTree("TREE\\DATA");
    RemoveFile("TREE\\OTHER.PAK");
}

// Two streams on files of one archive share a single open archive, whose use count rises with each
// stream and each open find.
TEST_F(ArchiveTest, OpenArchivesAreCountedAndKeptUntilPurged) {
    ASSERT_NO_FATAL_FAILURE(Pack("SRC", "TREE\\DATA.KVA", 6, true));
    const uintptr_t a = StreamOpen("TREE\\DATA\\README.TXT", 0, 1, 0);
    const uintptr_t b = StreamOpen("TREE\\DATA\\IMG\\A.PNG", 0, 1, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(OpenArchiveCount(), 1);
    int index = -1;
    // Takes the first slot whose use count is not negative; negative counts mark free slots.
    for (int i = 0; i < kArchiveSlotCount && index < 0; ++i) {
        if (ArchiveUseCount(i) >= 0) index = i;
    }
    EXPECT_EQ(ArchiveUseCount(index), 2);
    const uintptr_t f = StreamFindFirst("TREE\\DATA\\*", nullptr);
    EXPECT_EQ(ArchiveUseCount(index), 3);
    StreamFindClose(f);
    StreamClose(a);
    StreamClose(b);
    EXPECT_EQ(ArchiveUseCount(index), 0);
    // Reaching zero users does not close the archive; it stays in the table until a purge.
    EXPECT_EQ(OpenArchiveCount(), 1) << "kept open for the next file";
    // PurgeArchives is called with OpenFileTableLock held, and the lock is released right after.
    KV_LOCK(OpenFileTableLock());
    PurgeArchives();
    KV_UNLOCK(OpenFileTableLock());
    EXPECT_EQ(OpenArchiveCount(), 0);
    Bytes got;
    EXPECT_TRUE(ReadThroughStreams("TREE\\DATA\\README.TXT", &got)) << "opened again after a purge";
}

// Repeats the reads under keyed versions 6 and 4 with each nonzero flag pair: bit 0 feeds the
// third argument of ReadThroughStreams and bit 1 the fourth. The value 1 sets one flag, 2 the
// other, 3 both.
TEST_F(ArchiveTest, NoWaitAndCacheFlagsReadTheSameBytes) {
    for (int version : {6, 4}) {
        ASSERT_NO_FATAL_FAILURE(Pack("SRC", "TREE\\DATA.KVA", version, true, "flags"));
        SetArchiveKeyString("flags");
        for (const TreeFile& f : *g_Tree) {
            for (int flags = 1; flags < 4; ++flags) {
                Bytes got;
                ASSERT_TRUE(ReadThroughStreams("TREE\\DATA\\" + f.path, &got, flags & 1, flags >> 1));
                EXPECT_TRUE(got == f.bytes) << f.path << " flags " << flags;
            }
        }
        // A no-wait stream: every operation first finishes what is pending.
        const uintptr_t s = StreamOpen("TREE\\DATA\\README.TXT", 0, 1, 1);
        ASSERT_NE(s, 0u);
        unsigned char b[16];
        // Seeking to 16 and reading 16 bytes must leave the position at 32. StreamIdleCheck then
        // returns 1, and the bytes must equal README.TXT's bytes 16 to 31.
        EXPECT_EQ(StreamSeek(s, 16, 0), 0);
        EXPECT_EQ(StreamRead(b, 1, 16, s), 16u);
        EXPECT_EQ(StreamTell(s), 32);
        EXPECT_EQ(StreamIdleCheck(s), 1);
        EXPECT_EQ(memcmp(b, (*g_Tree)[0].bytes.data() + 16, 16), 0);
        EXPECT_EQ(StreamClose(s), 0);
    }
}

TEST_F(ArchiveTest, ArchiveFoldersAndLookupsInMemory) {
    ASSERT_NO_FATAL_FAILURE(Pack("SRC", "TREE\\DATA.KVA", 5, true));
    Bytes image = ReadFileBytes("TREE\\DATA.KVA");
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(OpenArchiveFromMemory(&c, image.data(), image.size(), nullptr), 0);
    // A copy of an open context carries its open state, so opening over it again is refused with
    // -1. The copy is never closed itself.
    ArchiveContext again = c;
    EXPECT_EQ(OpenArchiveFromMemory(&again, image.data(), image.size(), nullptr), -1) << "in use";

    uint64_t offset, size;
    // Folder records are not file data, whether named with or without a trailing separator.
    EXPECT_EQ(FindArchiveFileData(&c, "IMG", &offset, &size), -1) << "a folder is no file";
    EXPECT_EQ(FindArchiveFileData(&c, "IMG\\", &offset, &size), -1);
    // Lookups ignore ASCII case. A leading backslash starts at the root. Either output pointer may
    // be null when that value is not wanted.
    EXPECT_EQ(FindArchiveFileData(&c, "img\\a.png", nullptr, &size), 0);
    EXPECT_EQ(FindArchiveFileData(&c, "\\README.TXT", &offset, nullptr), 0);
    EXPECT_EQ(FindArchiveFileData(&c, "NOPE\\README.TXT", &offset, &size), -1);

    // "." stays put; ".." fails at the root and changes nothing.
    EXPECT_EQ(ChangeArchiveFolder(&c, "."), 0);
    EXPECT_EQ(ChangeArchiveFolder(&c, ".."), -1) << "the root has no parent";
    // A trailing separator is accepted. From 表示\深い, 空.txt reports size 0 and ソ能\能力.BIN reports 777
    // bytes, found though stored as 能力.bin.
    EXPECT_EQ(ChangeArchiveFolder(&c, "表示\\深い\\"), 0);
    EXPECT_EQ(FindArchiveFileData(&c, "空.txt", &offset, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(FindArchiveFileData(&c, "ソ能\\能力.BIN", &offset, &size), 0);
    EXPECT_EQ(size, 777u);
    EXPECT_EQ(ChangeArchiveFolder(&c, ".."), 0);
    EXPECT_EQ(FindArchiveFileData(&c, "ソース.TXT", &offset, &size), 0);
    EXPECT_EQ(ChangeArchiveFolder(&c, "\\"), 0);
    EXPECT_EQ(FindArchiveFileData(&c, "README.TXT", &offset, &size), 0);
    // A path that breaks partway is not rolled back: the folder stays at the last part reached
    // (表示), and the call returns -1.
    EXPECT_EQ(ChangeArchiveFolder(&c, "表示\\NOPE\\ソ能"), -1);
    EXPECT_EQ(FindArchiveFileData(&c, "ソース.TXT", &offset, &size), 0) << "stopped in 表示";
    // A leading forward slash also starts from the root.
    EXPECT_EQ(ChangeArchiveFolder(&c, "/IMG"), 0);
    EXPECT_EQ(FindArchiveFileData(&c, "B.PNG", &offset, &size), 0);
    EXPECT_EQ(ChangeArchiveFolder(&c, "README.TXT"), -1) << "files are no folders";

    // Searches inside the context: the folder part names the folder searched.
    ASSERT_EQ(ChangeArchiveFolder(&c, "\\"), 0);
    KvFileInfo info;
    ArchiveFind* find = ArchiveFindFirst(&c, "img\\*.PNG", &info);
    ASSERT_NE(find, nullptr);
    EXPECT_STREQ(info.name, "A.PNG");
    EXPECT_EQ(ArchiveFindNext(find, &info), 0);
    EXPECT_STREQ(info.name, "b.png");
    EXPECT_EQ(ArchiveFindNext(find, &info), -1);
    ArchiveFindClose(find);
    // A pattern ending in a separator has an empty name part and finds nothing.
    EXPECT_EQ(ArchiveFindFirst(&c, "IMG\\", &info), nullptr) << "an empty name part matches nothing";
    EXPECT_EQ(ArchiveFindFirst(&c, "NOPE\\*", &info), nullptr);
    EXPECT_EQ(CloseArchive(&c), 0);
    // After closing, the in-memory image again equals the file on disk, key included.
    EXPECT_TRUE(image == ReadFileBytes("TREE\\DATA.KVA"));
}

// A large folder is searched through the archive's index: every name is found, near misses are
// not, and each answer is the one a scan of the folder in table order gives (among names equal
// but for case, the first).
TEST_F(ArchiveTest, LookupsInLargeFoldersAnswerAsAScanDoes) {
    // 1500 files cycle through three name shapes by i % 3. For example, 0 gives F0000.DAT, 1 gives
    // f0001.bin and 2 gives 表0002. Each file's content is its own name, so the data found shows
    // which record answered.
    RemoveTree("MANY");
    MakeFolder("MANY\\SUB");
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        char name[32];
        snprintf(name, sizeof(name), i % 3 == 0 ? "F%04d.DAT" : i % 3 == 1 ? "f%04d.bin" : "表%04d", i);
        names.push_back(name);
        const std::string text = name;
        WriteFileBytes("MANY\\" + text, Bytes(text.begin(), text.end()));
    }
    WriteFileBytes("MANY\\SUB\\IN.TXT", TextBytes(10, 1));
#ifndef _WIN32
    // Names equal but for case only exist where the system keeps them apart.
    WriteFileBytes("MANY\\dup.txt", Bytes{'l'});
    WriteFileBytes("MANY\\DUP.TXT", Bytes{'U'});
#endif
    // Packed uncompressed, so data at a file's offset is the raw name text.
    ASSERT_NO_FATAL_FAILURE(Pack("MANY", "TREE\\MANY.KVA", 6, false));
    Bytes image = ReadFileBytes("TREE\\MANY.KVA");
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(OpenArchiveFromMemory(&c, image.data(), image.size(), nullptr), 0);
    // A folder this large gets an index; the test needs it to compare the indexed and scanned
    // answers.
    ASSERT_NE(c.index, nullptr);

    // Near misses: a prefix, an overlong name, a number past 1499, an empty name, a folder name, a
    // missing file in a folder, and a path that treats a file as a folder.
    std::vector<std::string> queries = {"F0000.DA", "F0000.DATA", "F1500.DAT", "", "SUB", "SUB\\IN.TXT",
                                        "sub\\in.txt", "SUB\\NONE", "Dup.Txt", "DUP.TXT", "表0002\\x"};
    for (const std::string& n : names) {
        queries.push_back(n);
        queries.push_back(Lower(n));
    }
#ifdef _WIN32
    const int kOnHost = 0;
#else
    const int kOnHost = 1;
#endif
    // A record's data address identifies which record answered; -1 means not found.
    auto answer = [&](const std::string& q) {
        ArchiveFileRecord r;
        return FindArchiveFileRecord(&c, q.c_str(), &r) == 0 ? static_cast<int64_t>(r.dataAddress) : -1;
    };
    int found = 0;
    for (const std::string& q : queries) {
        const int64_t indexed = answer(q);
        ArchiveIndex* const index = c.index;
        // Clearing the index pointer makes the same lookup scan the folder. The pointer is
        // restored before the next query and before CloseArchive.
        c.index = nullptr;  // the same question by scanning
        const int64_t scanned = answer(q);
        c.index = index;
        EXPECT_EQ(indexed, scanned) << q;
        found += indexed >= 0 ? 1 : 0;
    }
    // Each stored name answers in both its own and lower case, giving 3000 hits. SUB\IN.TXT in two
    // cases adds 2. Where dup.txt and DUP.TXT can both exist, Dup.Txt and DUP.TXT add 2 more.
    // Every near miss answers -1.
    EXPECT_EQ(found, 2 * 1500 + 2 + 2 * kOnHost) << "every stored name and nothing else";
    uint64_t offset, size;
    // 4 % 3 == 1, so the stored name is f0004.bin; its content spells that name.
    ASSERT_EQ(FindArchiveFileData(&c, "f0004.BIN", &offset, &size), 0);
    EXPECT_EQ(std::string(image.begin() + offset, image.begin() + offset + size), "f0004.bin");
#ifndef _WIN32
    // dup.TXT matches both case variants, and the first in table order wins; its content is 'U'.
    ASSERT_EQ(FindArchiveFileData(&c, "dup.TXT", &offset, &size), 0);
    EXPECT_EQ(image[offset], 'U') << "DUP.TXT comes first in table order";
#endif
    EXPECT_EQ(ChangeArchiveFolder(&c, "sub"), 0);
    // In file paths ".." is not a step up, so this fails even from SUB. A leading backslash does
    // reach the root file.
    EXPECT_EQ(FindArchiveFileData(&c, "..\\F0003.DAT", &offset, &size), -1) << "no parent steps in paths";
    EXPECT_EQ(FindArchiveFileData(&c, "\\F0003.DAT", &offset, &size), 0);
    EXPECT_EQ(CloseArchive(&c), 0);
    RemoveTree("MANY");
}

TEST_F(ArchiveTest, KeysAreMadeFromTheStringOrTheDefaultValue) {
    // Returns the kArchiveKeyBytes bytes that key making produced for `s`.
    auto key = [](const char* s) {
        ArchiveKey k;
        MakeArchiveKey(s, &k);
        return Bytes(k.bytes, k.bytes + kArchiveKeyBytes);
    };
    // A string shorter than 12 bytes is repeated to fill them: "ABCDE" gives ABCDEABCDEAB.
    EXPECT_EQ(key("ABC"), key("ABCABCABCABC")) << "a short string repeats";
    EXPECT_EQ(key("ABCDE"), key("ABCDEABCDEAB"));
    EXPECT_EQ(key("0123456789ABXYZ"), key("0123456789AB")) << "only 12 bytes count";
    // A null string and an empty one both fall back to the default key value, which differs from
    // any real string's key.
    EXPECT_EQ(key(nullptr), key(""));
    EXPECT_NE(key(nullptr), key("A"));
    const Bytes defaultKey = key(nullptr);
    // The default value changes what a null key string yields, and it stays set until changed
    // back.
    SetArchiveDefaultKeyValue(0x11);
    EXPECT_NE(key(nullptr), defaultKey) << "the default key is a setting";
    // 256 does not fit and is refused with -1.
    EXPECT_EQ(SetArchiveDefaultKeyValue(256), -1);

    // The 24-byte fast path equals byte-by-byte keying at every phase.
    ArchiveKey k;
    MakeArchiveKey("phase", &k);
    const Bytes data = RandomBytes(200, 1);
    // Positions around the 12-byte period (11, 12, 13) and a value past 32 bits test the phase.
    // Lengths around 24 test the fast path's edges, including empty. At position 13 the first byte
    // is XORed with k.bytes[1].
    for (uint64_t position : {0ull, 1ull, 11ull, 12ull, 13ull, 1000003ull, 0xFFFFFFFFFFull}) {
        for (size_t length : {0u, 1u, 23u, 24u, 25u, 200u}) {
            Bytes fast(data.begin(), data.begin() + length), slow = fast;
            ApplyArchiveKey(fast.data(), length, position, &k);
            for (size_t i = 0; i < length; ++i) slow[i] ^= k.bytes[(position + i) % 12];
            EXPECT_EQ(fast, slow) << position << " " << length;
        }
    }

    // An archive made with another default value opens only with that value.
    ASSERT_NO_FATAL_FAILURE(Pack("SMALL", "TREE\\S.KVA", 6, true));  // with 0x11
    SetArchiveDefaultKeyValue(kArchiveDefaultKeyValueInitial);
    Bytes got;
    KvTest::StartLogHere();
    EXPECT_FALSE(ReadThroughStreams("TREE\\S\\A.TXT", &got));
    EXPECT_TRUE(KvTest::LogContains("はアーカイブではないか、鍵が違います"));
    SetArchiveDefaultKeyValue(0x11);
    EXPECT_TRUE(ReadThroughStreams("TREE\\S\\A.TXT", &got));
    SetArchiveDefaultKeyValue(kArchiveDefaultKeyValueInitial);

    // The alternative key is tried whatever the key string.
    ASSERT_NO_FATAL_FAILURE(Pack("SMALL", "TREE\\S.KVA", 3, true, "", true));
    SetArchiveKeyString("unrelated");
    EXPECT_TRUE(ReadThroughStreams("TREE\\S\\SUB\\C.TXT", &got));
    EXPECT_TRUE(got == TextBytes(2000, 23));
    SetArchiveKeyString(nullptr);
}

TEST_F(ArchiveTest, Version4KeysByFilePositionAndVersion5ByDataSize) {
    Bytes stored[2];
    for (int v : {4, 5}) {
        ASSERT_NO_FATAL_FAILURE(Pack("SMALL", "TREE\\S.KVA", v, false));
        // `image` keeps the keyed bytes, while `copy` is opened and so has the key taken off in
        // place.
        const Bytes image = ReadFileBytes("TREE\\S.KVA");
        Bytes copy = image;
        ArchiveContext c;
        memset(&c, 0, sizeof(c));
        ASSERT_EQ(OpenArchiveFromMemory(&c, copy.data(), copy.size(), nullptr), 0);
        uint64_t offset, size;
        ASSERT_EQ(FindArchiveFileData(&c, "SUB\\C.TXT", &offset, &size), 0);
        EXPECT_TRUE(std::equal(copy.begin() + offset, copy.begin() + offset + size,
                               TextBytes(2000, 23).begin()));
        CloseArchive(&c);
        stored[v - 4] = Bytes(image.begin() + offset, image.begin() + offset + size);
        ArchiveKey k;
        MakeArchiveKey(nullptr, &k);
        Bytes plain = TextBytes(2000, 23);
        // Keying is an XOR, so keying the plain text reproduces the stored bytes. Version 4 starts
        // the key phase at the data's offset in the archive, and version 5 at the data size, so
        // 2000 gives phase 8.
        ApplyArchiveKey(plain.data(), plain.size(), v == 4 ? offset : size, &k);
        EXPECT_EQ(stored[v - 4], plain) << "version " << v;
    }
    EXPECT_NE(stored[0], stored[1]) << "the same content is stored differently";
}

// ---------------------------------------------------------------- the decoder

struct BlockBuilder {
    // Nine head bytes come first: the decoded size in bytes 0-3 and the block size in bytes 4-7,
    // both little-endian and filled by Finish, then the escape code in byte 8.
    Bytes bytes;
    unsigned char escape;
    explicit BlockBuilder(unsigned char e) : bytes(9, 0), escape(e) { bytes[8] = e; }
    // A literal equal to the escape code is written twice, which the decoder reads as that byte
    // itself.
    BlockBuilder& Literals(const std::string& s) {
        for (unsigned char c : s) {
            bytes.push_back(c);
            if (c == escape) bytes.push_back(c);
        }
        return *this;
    }
    // width: 0-2 for a field of width + 1 bytes, 3 for "previous distance + 1".
    BlockBuilder& Match(size_t length, size_t distance, unsigned width) {
        // The token is the escape byte, then a code m. Bits 3-7 of m hold (length - 4) & 31, bit 2
        // flags an extension byte carrying (length - 4) >> 5, and bits 0-1 are the width. A code
        // at or above the escape is written one higher. Example: length 39 gives extra 35, m = (3
        // << 3) | 4 = 28, and extension byte 1.
        const size_t extra = length - 4;
        const bool ext = extra >= 32;
        const unsigned m = static_cast<unsigned>((extra & 31) << 3) | (ext ? 4u : 0u) | width;
        bytes.push_back(escape);
        bytes.push_back(static_cast<unsigned char>(m < escape ? m : m + 1));
        if (ext) bytes.push_back(static_cast<unsigned char>(extra >> 5));
        // The distance is stored as distance - 1 in width + 1 little-endian bytes. Width 3 writes
        // no field.
        for (unsigned i = 0; width < 3 && i <= width; ++i) bytes.push_back(static_cast<unsigned char>((distance - 1) >> (8 * i)));
        return *this;
    }
    // Works on a copy, so the builder can take more tokens and be finished again. The block size
    // counts the whole block, head included.
    Bytes Finish(uint32_t decodedSize) {
        Bytes b = bytes;
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(decodedSize >> (8 * i));
        for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(b.size() >> (8 * i));
        return b;
    }
};

// The buffer starts filled with '?' so unwritten bytes would show. Only the count the decoder
// returns is kept, and a negative return becomes "<failed>".
std::string Decode(const Bytes& block, size_t room) {
    std::string out(room, '?');
    const int64_t n = DecodeArchiveBlock(block.data(), block.size(), &out[0], room);
    if (n < 0) return "<failed>";
    return out.substr(0, static_cast<size_t>(n));
}

TEST_F(ArchiveTest, DecodeArchiveBlockReadsEveryTokenForm) {
    struct Case {
        const char* what;
        Bytes block;
        std::string decoded;
    };
    std::string forty(40, 'q');
    std::vector<Case> cases = {
        {"literals", BlockBuilder(0xFF).Literals("ABC").Finish(3), "ABC"},
        {"the escape code twice is the byte itself", BlockBuilder('A').Literals("xAy").Finish(3), "xAy"},
        {"distance 1, length 10 repeats the last byte",
         BlockBuilder(0).Literals("Z").Match(10, 1, 0).Finish(11), std::string(11, 'Z')},
        {"a code above the escape stands for one less (length 6)",
         BlockBuilder(0x10).Literals("abc").Match(6, 3, 0).Finish(9), "abcabcabc"},
        {"a code below the escape stands for itself (length 5)",
         BlockBuilder(0xF0).Literals("abc").Match(5, 3, 0).Finish(8), "abcabcab"},
        {"extended length", BlockBuilder(0x80).Literals("q").Match(39, 1, 0).Finish(40), forty},
        // The first "+1" match copies from 1 back; after a distance-10 match, from 11 back.
        {"previous distance + 1; 1 for the first match",
         BlockBuilder(0x80).Literals("ABCDEFGH").Match(4, 0, 3).Match(4, 10, 0).Match(4, 0, 3).Finish(20),
         "ABCDEFGH" "HHHH" "CDEF" "FGHH"},
    };
    Bytes two = RandomBytes(300, 5);
    {
        BlockBuilder b(0x80);
        // Distance 260 needs two bytes (width 1) and copies from index 300 - 260 = 40.
        b.Literals(std::string(two.begin(), two.end())).Match(8, 260, 1);
        std::string expect(two.begin(), two.end());
        expect += expect.substr(300 - 260, 8);
        cases.push_back({"two-byte distance", b.Finish(308), expect});
    }
    {
        Bytes far = RandomBytes(70000, 6);
        BlockBuilder b(0x80);
        // 70000 exceeds two bytes' range, so width 2 writes a three-byte field; the match copies
        // from the very start.
        b.Literals(std::string(far.begin(), far.end())).Match(8, 70000, 2);
        std::string expect(far.begin(), far.end());
        expect += expect.substr(0, 8);
        cases.push_back({"three-byte distance", b.Finish(70008), expect});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.block, c.decoded.size()), c.decoded) << c.what;
        // With no destination and no room, the decoder returns just the decoded size.
        EXPECT_EQ(DecodeArchiveBlock(c.block.data(), c.block.size(), nullptr, 0),
                  static_cast<int64_t>(c.decoded.size()))
            << "without a destination only the size: " << c.what;
    }
}

TEST_F(ArchiveTest, DamagedBlocksFailWithoutReadingOrWritingOutside) {
    // "abcd" then 6 bytes from 4 back, overlapping its own output, gives abcdabcdab.
    const Bytes good = BlockBuilder(0x80).Literals("abcd").Match(6, 4, 0).Finish(10);
    ASSERT_EQ(Decode(good, 10), "abcdabcdab");
    struct Case {
        const char* what;
        Bytes block;
        size_t room;
    };
    Bytes longer = good;
    longer[4] += 1;  // the block claims one byte more than it has
    Bytes cutHead(good.begin(), good.begin() + 8);
    // In order: ten bytes of tokens for a 9-byte claim, five literals for four, a match 3 back
    // with two bytes out, and a first "+1" match with nothing out. Then 3 of 5 bytes, room 9 for
    // size 10, a claimed block one byte too long, and a head cut to 8 bytes. The last four get
    // their tail below, and the tiny block claims 2^30 bytes.
    const std::vector<Case> cases = {
        {"tokens run past the output", BlockBuilder(0x80).Literals("abcd").Match(6, 4, 0).Finish(9), 9},
        {"a literal past the output", BlockBuilder(0x80).Literals("abcde").Finish(4), 4},
        {"a match reaches before the start", BlockBuilder(0x80).Literals("ab").Match(4, 3, 0).Finish(6), 6},
        {"the first match of a block with +1 needs one byte", BlockBuilder(0x80).Match(4, 0, 3).Finish(4), 4},
        {"the output comes out short", BlockBuilder(0x80).Literals("abc").Finish(5), 5},
        {"the decoded size exceeds the room", good, 9},
        {"the block size exceeds the bytes", longer, 10},
        {"the head is cut", cutHead, 10},
        {"the stream ends after the escape", BlockBuilder(0x80).Literals("ab").Finish(2), 2},
        {"a length extension is missing", BlockBuilder(0x80).Literals("ab").Finish(40), 40},
        {"a distance field is cut", BlockBuilder(0x80).Literals("abcd").Finish(8), 8},
        {"a tiny block claims a huge size", BlockBuilder(0x80).Literals("a").Finish(1u << 30), 1u << 30},
    };
    for (Case c : cases) {
        // A lone escape byte at the end; the block-size low byte is refreshed to the new length.
        if (strcmp(c.what, "the stream ends after the escape") == 0) {
            c.block.push_back(0x80);
            c.block[4] = static_cast<unsigned char>(c.block.size());
        }
        // Code (5 << 3) | 4 = 44 sets the extension flag, with width 0, but no extension byte
        // follows.
        if (strcmp(c.what, "a length extension is missing") == 0) {
            c.block.push_back(0x80);
            c.block.push_back(static_cast<unsigned char>((5 << 3) | 4));
            c.block[4] = static_cast<unsigned char>(c.block.size());
        }
        // Code 2 asks for a three-byte distance, but only one byte is there.
        if (strcmp(c.what, "a distance field is cut") == 0) {
            c.block.push_back(0x80);
            c.block.push_back(static_cast<unsigned char>(2));  // a 3-byte field follows
            c.block.push_back(0);
            c.block[4] = static_cast<unsigned char>(c.block.size());
        }
        // Exact-size buffers: under the sanitizers any step outside them is caught.
        Bytes block = c.block;
        // Room over 1000 is capped at 16 bytes. The 2^30 claim must then be rejected against a
        // 16-byte buffer, never allocated.
        std::vector<unsigned char> out(c.room > 1000 ? 16 : c.room);
        EXPECT_EQ(DecodeArchiveBlock(block.data(), block.size(), out.data(), c.room > 1000 ? 16 : c.room), -1)
            << c.what;
    }
}

TEST_F(ArchiveTest, TheCompressorRoundTripsThroughTheDecoder) {
    // Indexes matter below: 0 text, 1 zeros, 2 noise, 3 five bytes, then 4 every byte value 64
    // times, 5 steps, 6 twice and 7 far.
    std::vector<Bytes> inputs = {TextBytes(100000, 1), Bytes(100000, 0), RandomBytes(5000, 2),
                                 Bytes{1, 2, 3, 4, 5}};
    Bytes everyValue;
    for (int r = 0; r < 64; ++r) {
        for (int v = 0; v < 256; ++v) everyValue.push_back(static_cast<unsigned char>(v));
    }
    inputs.push_back(everyValue);
    Bytes steps;
    // The low byte of (i * i) >> 3 changes in irregular steps.
    for (int i = 0; i < 20000; ++i) steps.push_back(static_cast<unsigned char>((i * i) >> 3));
    inputs.push_back(steps);
    // A long stretch without matches (searched sparsely) whose repeat must still be found.
    Bytes twice = RandomBytes(300000, 3);
    // The repeat of 200000 bytes lies 299000 back, after a long unmatched stretch; 500000 bytes in
    // all.
    twice.insert(twice.end(), twice.begin() + 1000, twice.begin() + 201000);
    inputs.push_back(twice);
    // Noise A B, zeros up to 2^24, then A again (2^24 back: the farthest a match reaches) and
    // what lies 2^24 + 1 back (the end of A and B), which must stay literals.
    const size_t kFar = 1u << 24, kPart = 1u << 16;
    // Bytes 0 to 131071 are A and B, with each part 65536 bytes, and zeros run to 2^24.
    Bytes far = RandomBytes(2 * kPart, 4);
    far.resize(kFar, 0);
    far.insert(far.end(), far.begin(), far.begin() + kPart);
    // This piece sits at 2^24 + 65536 and copies from 65535, exactly 2^24 + 1 back, so no match
    // may cover it.
    far.insert(far.end(), far.begin() + kPart - 1, far.begin() + 2 * kPart - 1);
    inputs.push_back(far);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<unsigned char> block;
        // When compression does not pay, CompressBlock returns false and leaves `block` empty.
        const bool packed = KvPack::CompressBlock(inputs[i].data(), inputs[i].size(), &block);
        sizes.push_back(block.size());
        if (!packed) {
            EXPECT_TRUE(block.empty());
            EXPECT_LE(i, 3u) << "only noise and tiny inputs may fail to pay";
            continue;
        }
        EXPECT_LT(block.size(), inputs[i].size());
        Bytes out(inputs[i].size());
        EXPECT_EQ(DecodeArchiveBlock(block.data(), block.size(), out.data(), out.size()),
                  static_cast<int64_t>(out.size()))
            << i;
        EXPECT_TRUE(out == inputs[i]) << i;
    }
    EXPECT_LT(sizes[1], 100u) << "100000 zero bytes";
    EXPECT_LT(sizes[6], 302000u) << "the repeated 200000 bytes cost a few tokens";
    // Literals alone cost 3 * kPart: A and B once, plus the far piece. Staying under 3.5 * kPart
    // shows the A repeat was matched.
    EXPECT_GT(sizes[7], 3 * kPart) << "nothing is found 2^24 + 1 back";
    EXPECT_LT(sizes[7], 3 * kPart + kPart / 2) << "the repeat 2^24 back is found";
}

// ---------------------------------------------------------------- damaged archives

struct Layout {
    // The header's version field as the open context read it.
    int version;
    // Old-format archives use 4-byte fields and smaller records.
    bool old;
    // tablesAt is an absolute image offset; fileTable and folderTable are relative to it.
    uint64_t tablesAt, fileTable, folderTable, dataOffset, tablesSize;
    // A file record is 40 bytes in old formats below version 2, 44 in other old ones, and 64 in
    // new ones. A folder record is 16 or 32.
    size_t recordBytes, folderBytes;
};

Layout LayoutOf(const Bytes& image, const char* key) {
    // Opens a copy, since opening rewrites the image in place.
    Bytes copy = image;
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    Layout l{};
    EXPECT_EQ(OpenArchiveFromMemory(&c, copy.data(), copy.size(), key), 0);
    l.version = static_cast<int>(c.fields.version);
    l.old = c.oldFormat != 0;
    l.tablesAt = c.fields.tablesOffset;
    l.fileTable = c.fields.fileTableOffset;
    l.folderTable = c.fields.folderTableOffset;
    l.dataOffset = c.fields.dataOffset;
    l.tablesSize = c.fields.tablesSize;
    l.recordBytes = l.old ? (l.version < 2 ? 40 : 44) : 64;
    l.folderBytes = l.old ? 16 : 32;
    CloseArchive(&c);
    return l;
}

struct Patch {
    // Absolute offset in the image of the field's first byte.
    uint64_t at;
    // Field width; the value is laid down little-endian over this many bytes.
    int bytes;
    uint64_t value;
    bool header;  // header bytes are keyed at their position whatever the version
};

// Rewrites decoded fields of a keyed image.  Keying is an XOR, so a field changes by the XOR of
// its old and new decoded values, which a decoded copy of the untouched image tells.
Bytes Patched(const Bytes& image, const char* key, const std::vector<Patch>& patches) {
    // A copy is opened only to learn the key and the decoded bytes; `image` itself is never
    // opened.
    Bytes open = image;
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    EXPECT_EQ(OpenArchiveFromMemory(&c, open.data(), open.size(), key), 0);
    const ArchiveKey k = c.key;
    const Bytes decoded = open;  // closing puts the key back on the open image
    CloseArchive(&c);
    Bytes out = image;
    for (const Patch& p : patches) {
        for (int i = 0; i < p.bytes; ++i) {
            const uint64_t at = p.at + i;
            const unsigned char want = static_cast<unsigned char>(p.value >> (8 * i));
            if (p.header) {
                // Header bytes are keyed by their position alone, so the stored byte is the wanted
                // value XOR the key byte at that position.
                out[at] = want ^ k.bytes[at % kArchiveKeyBytes];
            } else {
                // Example: a decoded 0x05 that should read 0x07 is XORed with 0x02. After decoding
                // it reads 0x07 whatever phase keyed it.
                out[at] ^= decoded[at] ^ want;
            }
        }
    }
    return out;
}

// Field positions: records 0 A.TXT, 1 B.BIN, 2 SUB, 3 SUB\C.TXT; folders 0 root, 1 SUB.
Patch RecordField(const Layout& l, int record, int field, uint64_t value) {
    // Old-format byte offsets of fields 0-7. The three time fields (2-4) are 8 bytes each even
    // there. Cases use field 0 as the name offset, 5 as data address or folder link, 6 as size and
    // 7 as stored size.
    static const int kOld[] = {0, 4, 8, 16, 24, 32, 36, 40};
    const uint64_t base = l.tablesAt + l.fileTable + record * l.recordBytes;
    return Patch{base + (l.old ? kOld[field] : field * 8), l.old ? 4 : 8, value, false};
}
Patch FolderField(const Layout& l, int folder, int field, uint64_t value) {
    const uint64_t base = l.tablesAt + l.folderTable + folder * l.folderBytes;
    // Folder fields are evenly spaced at the format's field width; the cases use field 2 as a file
    // count.
    return Patch{base + field * (l.old ? 4 : 8), l.old ? 4 : 8, value, false};
}
Patch HeaderField(const Layout& l, int field, uint64_t value) {
    // field: 1 TablesSize, 2 DataOffset, 3 TablesOffset, 4 FileTableOffset, 5 FolderTableOffset
    if (field == 1) return Patch{4, 4, value, true};
    // TablesSize sits at bytes 4-7 in every format; the other fields start at byte 8. For example,
    // TablesOffset (field 3) is at 16 in new formats and 12 in old.
    return Patch{l.old ? 8 + (field - 2) * 4u : 8 + (field - 2) * 8u, l.old ? 4 : 8, value, true};
}

// Returns where the path's data lies in the image, and puts its record's stored size into *stored.
uint64_t StoredAt(const Bytes& image, const char* key, const char* path, uint64_t* stored) {
    Bytes copy = image;
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    EXPECT_EQ(OpenArchiveFromMemory(&c, copy.data(), copy.size(), key), 0);
    uint64_t offset = 0;
    ArchiveFileRecord r;
    EXPECT_EQ(FindArchiveFileData(&c, path, &offset, nullptr), 0);
    EXPECT_EQ(FindArchiveFileRecord(&c, path, &r), 0);
    *stored = r.storedSize;
    CloseArchive(&c);
    return offset;
}

TEST_F(ArchiveTest, DamagedArchivesFailWithALogLineAndLeaveImagesAlone) {
    // Versions 6 and 4 cover new layouts with both keying rules; version 1 covers the old layout
    // without compression.
    for (int version : {6, 4, 1}) {
        SCOPED_TRACE(testing::Message() << "version " << version);
        ASSERT_NO_FATAL_FAILURE(Pack("SMALL", "TREE\\GOOD.KVA", version, true));
        const Bytes good = ReadFileBytes("TREE\\GOOD.KVA");
        const Layout l = LayoutOf(good, nullptr);
        // The same tree keyed with "right" becomes the wrong-key case when read with no key
        // string.
        ASSERT_NO_FATAL_FAILURE(Pack("SMALL", "TREE\\GOOD.KVA", version, true, "right"));
        const Bytes otherKey = ReadFileBytes("TREE\\GOOD.KVA");
        uint64_t stored = 0;
        const uint64_t blockAt = StoredAt(good, nullptr, "A.TXT", &stored);

        struct Case {
            const char* what;
            Bytes image;
            const char* log;
            // When true, the tables load and only decoding A.TXT fails, so B.BIN stays readable.
            bool archiveOpens;  // the damage shows only when A.TXT is opened
        };
        const std::string tables = "テーブルが壊れています";
        std::vector<Case> cases = {
            {"another key", otherKey, "はアーカイブではないか、鍵が違います", false},
            {"cut in the signature", Bytes(good.begin(), good.begin() + 3), "ヘッダーを読み込めません", false},
            {"cut in the header", Bytes(good.begin(), good.begin() + 21), "ヘッダーを読み込めません", false},
            {"cut in the tables", Bytes(good.begin(), good.end() - 10), "テーブルが壊れています", false},
            {"cut in the data", Bytes(good.begin(), good.begin() + 60), "テーブルが壊れています", false},
            {"version 7", Patched(good, nullptr, {Patch{2, 2, 7, true}}), "バージョン 7 には対応していません", false},
            {"tables far away", Patched(good, nullptr, {HeaderField(l, 3, 1ull << 31)}), "テーブルが壊れています", false},
            {"folder table outside the tables", Patched(good, nullptr, {HeaderField(l, 5, l.tablesSize - 4)}), "テーブルが壊れています", false},
            {"name offset outside", Patched(good, nullptr, {RecordField(l, 0, 0, 0x7FFFFFF0)}), "テーブルが壊れています", false},
            {"name too long for the tables", Patched(good, nullptr, {Patch{l.tablesAt, 2, 0xFFFF, false}}), "テーブルが壊れています", false},
            {"data address outside", Patched(good, nullptr, {RecordField(l, 0, 5, good.size())}), "データの位置が不正な", false},
            {"file count runs past the tables", Patched(good, nullptr, {FolderField(l, 0, 2, 100000)}), "テーブルが壊れています", false},
            {"a folder inside itself", Patched(good, nullptr, {RecordField(l, 2, 5, 0)}), "テーブルが壊れています", false},
            {"folder link outside", Patched(good, nullptr, {RecordField(l, 2, 5, 0x40000000)}), "テーブルが壊れています", false},
        };
        if (version >= 2) {
            ASSERT_NE(stored, kArchiveNone) << "A.TXT compresses";
            // Opens a copy to read the escape code in byte 8 of A.TXT's block without its key; the
            // context is closed again.
            const unsigned char escape = [&] {
                Bytes copy = good;
                ArchiveContext c;
                memset(&c, 0, sizeof(c));
                OpenArchiveFromMemory(&c, copy.data(), copy.size(), nullptr);
                const unsigned char e = copy[blockAt + 8];
                CloseArchive(&c);
                return e;
            }();
            // Per BlockBuilder's rule, m = 0 is written as 0 unless the escape is 0, then as 1.
            const unsigned char firstMatch = escape > 0 ? 0 : 1;  // m = 0: length 4, 1-byte field
            cases.push_back({"stored size beyond the archive",
                             Patched(good, nullptr, {RecordField(l, 0, 7, 1ull << 31)}), "データの位置が不正な", false});
            // Both the block head and the record say 4000, under A.TXT's 5000 bytes, so the tokens
            // overflow the output.
            cases.push_back({"tokens run past the output",
                             Patched(good, nullptr, {Patch{blockAt, 4, 4000, false}, RecordField(l, 0, 6, 4000)}),
                             "圧縮データが壊れています", true});
            // Overwrites the first token with a length-4 match at distance 1 before any byte is
            // out.
            cases.push_back({"a match before the start",
                             Patched(good, nullptr, {Patch{blockAt + 9, 1, escape, false}, Patch{blockAt + 10, 1, firstMatch, false},
                                                     Patch{blockAt + 11, 1, 0, false}}),
                             "圧縮データが壊れています", true});
            // The head claims 1000 more bytes than the block holds.
            cases.push_back({"block size beyond its bytes",
                             Patched(good, nullptr, {Patch{blockAt + 4, 4, stored + 1000, false}}), "圧縮データが壊れています", true});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Through the default table: no crash, 0, and the reason in the log.
            ResetFileSettings();
            WriteFileBytes("TREE\\BAD.KVA", c.image);
            KvTest::StartLogHere();
            // The open must fail with 0, and the log must give the reason without a crash.
            EXPECT_EQ(StreamOpen("TREE\\BAD\\A.TXT", 0, 1, 0), 0u);
            EXPECT_TRUE(KvTest::LogContains(c.log)) << KvTest::ReadLogBytes();
            Bytes got;
            EXPECT_EQ(ReadThroughStreams("TREE\\BAD\\B.BIN", &got), c.archiveOpens);
            std::string error;
            // The checker has to reject every damaged image, including those whose tables still
            // load.
            EXPECT_EQ(KvPack::CheckArchive("TREE\\BAD.KVA", nullptr, &error), -1);

            // From memory: -1 and the image as it was, or a block that does not decode.
            Bytes image = c.image;
            ArchiveContext m;
            memset(&m, 0, sizeof(m));
            KvTest::StartLogHere();
            const int opened = OpenArchiveFromMemory(&m, image.data(), image.size(), nullptr);
            if (!c.archiveOpens) {
                EXPECT_EQ(opened, -1);
                EXPECT_TRUE(KvTest::LogContains(c.log)) << KvTest::ReadLogBytes();
                EXPECT_TRUE(image == c.image) << "the image is given back unchanged";
            } else {
                ASSERT_EQ(opened, 0);
                uint64_t offset, size;
                ArchiveFileRecord r;
                ASSERT_EQ(FindArchiveFileData(&m, "A.TXT", &offset, &size), 0);
                ASSERT_EQ(FindArchiveFileRecord(&m, "A.TXT", &r), 0);
                Bytes out(size);
                EXPECT_EQ(DecodeArchiveBlock(image.data() + offset,
                                             std::min<uint64_t>(r.storedSize, image.size() - offset),
                                             out.data(), out.size()),
                          -1);
                CloseArchive(&m);
                EXPECT_TRUE(image == c.image);
            }
        }
    }
    ResetFileSettings();
    RemoveFile("TREE\\BAD.KVA");
}


// ---------------------------------------------------------------- reference archives

uint64_t Fnv1a64(const Bytes& bytes) {
    // Standard 64-bit FNV-1a offset basis and prime.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Little-endian read of `bytes` bytes starting at `at`.
uint64_t LoadField(const Bytes& b, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

// The archive with what the system decides when its tree is made set to fixed values: every
// record's times to 0 and its attributes to the folder bit alone.  The fields stay keyed as the
// archive keys them, so everything else (and the keying) is compared as written.
Bytes Normalized(const Bytes& image, const char* key) {
    const Layout l = LayoutOf(image, key);
    Bytes open = image;
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    EXPECT_EQ(OpenArchiveFromMemory(&c, open.data(), open.size(), key), 0);
    const Bytes decoded = open;
    CloseArchive(&c);
    std::vector<Patch> patches;
    // Assumes the folder table follows the file table directly, so the gap divided by the record
    // size counts the records.
    const uint64_t records = (l.folderTable - l.fileTable) / l.recordBytes;
    for (uint64_t r = 0; r < records; ++r) {
        const Patch attributes = RecordField(l, static_cast<int>(r), 1, 0);
        // Keeps only the folder bit of each record's attributes.
        patches.push_back({attributes.at, attributes.bytes,
                           LoadField(decoded, attributes.at, attributes.bytes) & kArchiveFolderAttribute, false});
        // Three 8-byte times start 8 bytes into an old record and 16 into a new one; all are set
        // to 0.
        const uint64_t times = l.tablesAt + l.fileTable + r * l.recordBytes + (l.old ? 8 : 16);
        for (int t = 0; t < 3; ++t) patches.push_back({times + 8 * t, 8, 0, false});
    }
    return Patched(image, key, patches);
}

// For archives whose compressed blocks another compressor may write differently: the header
// but for the tables' place, and the tables decoded and normalized as above, with each file's
// data address and stored size reduced to whether it is stored compressed.
uint64_t LayoutDigest(const Bytes& image, const char* key) {
    const Layout l = LayoutOf(image, key);
    Bytes open = image;
    ArchiveContext c;
    memset(&c, 0, sizeof(c));
    EXPECT_EQ(OpenArchiveFromMemory(&c, open.data(), open.size(), key), 0);
    // Taken from the opened copy, so the tables are decoded before hashing.
    Bytes tables(open.begin() + l.tablesAt, open.begin() + l.tablesAt + l.tablesSize);
    CloseArchive(&c);
    static const int kOld[] = {0, 4, 8, 16, 24, 32, 36, 40};
    const int width = l.old ? 4 : 8;
    auto field = [&](uint64_t record, int f) { return l.fileTable + record * l.recordBytes + (l.old ? kOld[f] : 8 * f); };
    auto store = [&](uint64_t at, int bytes, uint64_t v) {
        for (int i = 0; i < bytes; ++i) tables[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    // The "none" stored size is all ones at the field's width.
    const uint64_t none = l.old ? 0xFFFFFFFFull : ~0ull;
    for (uint64_t r = 0; r < (l.folderTable - l.fileTable) / l.recordBytes; ++r) {
        const uint64_t attributes = LoadField(tables, field(r, 1), width);
        store(field(r, 1), width, attributes & kArchiveFolderAttribute);
        for (int t = 0; t < 3; ++t) store(field(r, 2) + 8 * t, 8, 0);
        // Files lose their data address, and a stored size other than "none" becomes 0. Only
        // whether a file is compressed survives. Folder records keep field 5.
        if ((attributes & kArchiveFolderAttribute) == 0) {
            store(field(r, 5), width, 0);
            if (l.version >= 2 && LoadField(tables, field(r, 7), width) != none) store(field(r, 7), width, 0);
        }
    }
    Bytes all = tables;
    // Each header value is appended as 8 little-endian bytes; the tables' own offset is left out.
    for (uint64_t v : {uint64_t(l.version), l.tablesSize, l.dataOffset, l.fileTable, l.folderTable}) {
        for (int i = 0; i < 8; ++i) all.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    return Fnv1a64(all);
}

// Archives of the test trees as the packer wrote them before its scale work: every format
// version, with and without a key string and compression, and the alternative key.  Stored
// archives are compared whole (normalized); compressed ones by their layout, as the compressor
// has changed.
TEST_F(ArchiveTest, ArchivesMatchThoseOfTheReferencePacker) {
    struct Case {
        const char* tree;
        int version;
        bool keyed, compress, alternative;
        uint64_t digest;
    };
    const Case cases[] = {
        {"SRC", 0, false, false, false, 0xa71e79ba838f6e36ull},
        {"SRC", 0, true, false, false, 0xd4864706000ede4eull},
        {"SRC", 1, false, false, false, 0x55f91b2438d656a1ull},
        {"SRC", 1, true, false, false, 0x24befbeb35bae0cdull},
        {"SRC", 2, false, false, false, 0xdfd7f901d2a0c4deull},
        {"SRC", 2, true, true, false, 0x5374db75bc82f2a8ull},
        {"SRC", 3, false, true, false, 0x3c014d1e35c81ec5ull},
        {"SRC", 3, true, false, false, 0x77f5d278916f4b28ull},
        {"SRC", 4, false, false, false, 0xbb351105b8a5b933ull},
        {"SRC", 4, true, true, false, 0x10b421fb9873ee1eull},
        {"SRC", 5, false, true, false, 0xf391f00d490d5f4bull},
        {"SRC", 5, true, false, false, 0x5d1ba85d4eec654cull},
        {"SRC", 6, false, false, false, 0xad6956e9ce00b289ull},
        {"SRC", 6, false, true, false, 0x740f08c799acefc6ull},
        {"SRC", 6, true, false, false, 0x9682a31f52a196f2ull},
        {"SRC", 6, true, true, false, 0x740f08c799acefc6ull},
        {"SRC", 4, false, true, true, 0x10b421fb9873ee1eull},
        {"SMALL", 1, false, false, false, 0xfe8b1cec5f43c965ull},
        {"SMALL", 5, true, true, false, 0x3c2e3e9c90c8fe47ull},
        {"SMALL", 6, false, true, false, 0xc52db1561ac7c92full},
        {"SMALL", 6, false, false, true, 0xb9c0ddaccb5b1ef2ull},
    };
    const char* const keyString = "鍵Secret-Key!";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tree << " version " << c.version << (c.keyed ? " keyed" : "")
                                        << (c.compress ? " compressed" : " stored")
                                        << (c.alternative ? " alternative key" : ""));
        ASSERT_NO_FATAL_FAILURE(Pack(c.tree, "TREE\\REF.KVA", c.version, c.compress,
                                     c.keyed ? keyString : "", c.alternative));
        const Bytes image = ReadFileBytes("TREE\\REF.KVA");
        const char* key = c.keyed ? keyString : nullptr;
        // Stored archives hash the whole normalized image, key included. Compressed ones hash
        // decoded tables, so keying has no effect there, and the two version 6 compressed rows
        // share a digest.
        const uint64_t digest = c.compress ? LayoutDigest(image, key) : Fnv1a64(Normalized(image, key));
        // On a mismatch the new digest is printed in hex.
        EXPECT_EQ(digest, c.digest) << std::hex << "0x" << digest;
    }

    // The files are read and compressed on several threads: the bytes do not depend on how many.
    // Progress comes after every file, and the summary counts what the listing shows.
    Bytes first;
    for (int threads : {1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        PurgeUnusedArchives();
        KvPack::PackOptions o;
        // Only the thread count is set; the rest keeps PackOptions' defaults, the same for each
        // run.
        o.threads = threads;
        std::vector<KvPack::PackProgress> seen;
        o.progress = [&](const KvPack::PackProgress& p) { seen.push_back(p); };
        KvPack::PackSummary summary;
        std::string error;
        ASSERT_EQ(KvPack::PackFolder("SRC", "TREE\\REF.KVA", o, &error, &summary), 0) << error;
        const Bytes image = ReadFileBytes("TREE\\REF.KVA");
        // The single-thread image becomes the one all later runs must equal.
        if (first.empty()) first = image;
        EXPECT_TRUE(image == first);

        std::vector<KvPack::ListedFile> listed;
        ASSERT_EQ(KvPack::ListArchive("TREE\\REF.KVA", nullptr, &listed, &error), 0) << error;
        KvPack::PackSummary counted;
        // The summary is checked against totals the listing gives, folders excluded.
        for (const auto& l : listed) {
            if (l.folder) continue;
            counted.files += 1;
            counted.bytes += l.size;
            counted.storedBytes += l.storedSize;
        }
        EXPECT_EQ(summary.files, counted.files);
        EXPECT_EQ(summary.bytes, counted.bytes);
        EXPECT_EQ(summary.storedBytes, counted.storedBytes);
        ASSERT_EQ(seen.size(), counted.files);
        // Progress is reported once per file, in order: filesDone counts 1, 2, 3…, and the totals
        // stay fixed throughout.
        for (size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].filesDone, k + 1);
            EXPECT_EQ(seen[k].files, counted.files);
            EXPECT_EQ(seen[k].bytes, counted.bytes);
        }
        // The last report has every byte done.
        EXPECT_EQ(seen.back().bytesDone, counted.bytes);
    }
    RemoveFile("TREE\\REF.KVA");
}

}  // namespace
