// The file layer in the library's life: the start installs the default stream table and keeps
// the current directory; the end closes file handles left open, restores the directory, closes
// the archives and leaves no tracked block behind.

#include <gtest/gtest.h>

#include <string>

#include "FilesSupport.h"
#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvFile.h"
#include "KvLibrary.h"
#include "KvPack.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace FilesTest;

namespace {

TEST(FilesLifecycleTest, TheEndClosesFilesAndArchivesAndRestoresTheDirectory) {
    RemoveTree("SMALL");
    MakeFolder("SMALL\\SUB");
    WriteFileBytes("SMALL\\SUB\\C.TXT", TextBytes(2000, 1));
    WriteFileBytes("plain.bin", TextBytes(10, 2));
    KvPack::PackOptions options;
    std::string error;
    ASSERT_EQ(KvPack::PackFolder("SMALL", "DATA.KVA", options, &error), 0) << error;

    KvStreamFunctions other = PlainStreamFunctions;
    ChangeStreamFunctions(&other);
    const std::string start = CurrentDirectory();
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(CurrentStreamFunctions()->Open, DefaultStreamFunctions.Open) << "installed at start";
    EXPECT_EQ(std::string(g_Library.savedCurrentDirectory), start);
    EXPECT_TRUE(IsArchiveManagerReady());

    // Left open on purpose: one plain file and one inside the archive.
    EXPECT_NE(OpenFileToHandle("plain.bin"), -1);
    EXPECT_NE(OpenFileToHandle("DATA\\SUB\\C.TXT"), -1);
    EXPECT_EQ(OpenFileCount(), 2);
    EXPECT_EQ(OpenArchiveCount(), 1);

    MakeFolder("elsewhere");
    StreamChangeDir("elsewhere");
    EXPECT_NE(CurrentDirectory(), start);
    EXPECT_EQ(EndLibrary(), 0);

    EXPECT_EQ(CurrentDirectory(), start) << "the start folder comes back";
    EXPECT_EQ(OpenFileCount(), 0);
    EXPECT_EQ(OpenArchiveCount(), 0);
    EXPECT_FALSE(IsArchiveManagerReady());
    EXPECT_TRUE(KvTest::LogContains("\tTotal size:0(0.000kb)  Alloc num:0")) << KvTest::ReadLogBytes();
}

}  // namespace
