// The file layer in the library's life: the start installs the default stream table and keeps
// the current directory (also one close to the system's limit, where the log goes too); the end
// closes file handles left open, restores the directory, closes the archives and leaves no
// tracked block behind.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "FilesSupport.h"
#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvFile.h"
#include "KvLibrary.h"
#include "KvLog.h"
#include "KvPack.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace FilesTest;

namespace {

// The wide "\\?\" form, which has no MAX_PATH limit (the ANSI folder calls stop short of it).
std::wstring LongForm(const std::string& path) {
    wchar_t buffer[2048];
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, buffer, 2048);
    return L"\\\\?\\" + std::wstring(buffer);
}

// Makes a chain of folders under base whose deepest path is exactly length bytes long.
std::string MakeLongFolder(const std::string& base, size_t length) {
    std::string path = base + "\\long";
    CreateDirectoryW(LongForm(path).c_str(), nullptr);
    while (path.size() < length) {
        const size_t left = length - path.size();
        const size_t n = left > 62 ? 60 : left - 1;
        path += "\\" + std::string(n, 'd');
        CreateDirectoryW(LongForm(path).c_str(), nullptr);
    }
    return path;
}

// Removes what MakeLongFolder made, with the log a run may have left at its bottom.
void RemoveLongFolder(const std::string& base, std::string path) {
    DeleteFileW(LongForm(path + "\\Log.txt").c_str());
    while (path.size() > base.size()) {
        RemoveDirectoryW(LongForm(path).c_str());
        path.resize(path.rfind('\\'));
    }
}

// What the library writes to the debugger output: OutputDebugStringA raises an exception that a
// vectored handler sees first and passes on.
std::string g_DebugText;
LONG CALLBACK KeepDebugOutput(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD* r = e->ExceptionRecord;
    if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
        g_DebugText.append(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
struct DebugOutputCapture {
    DebugOutputCapture() : handler(AddVectoredExceptionHandler(1, KeepDebugOutput)) {
        g_DebugText.clear();
    }
    ~DebugOutputCapture() { RemoveVectoredExceptionHandler(handler); }
    void* handler;
};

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

// A start folder of 256 bytes or more, up to the longest a program can enter, is kept: the log is
// written there and the folder comes back at the end.
TEST(FilesLifecycleTest, ALongStartFolderGetsTheLogAndComesBack) {
    const std::string home = CurrentDirectory();
    const std::string logFolder = GetLogFolder();
    for (size_t length : {size_t{256}, size_t{259}}) {
        const std::string deep = MakeLongFolder(home, length);
        ASSERT_EQ(deep.size(), length);
        ASSERT_TRUE(SetCurrentDirectoryA(deep.c_str())) << length;
        SetLogFolder("");  // as in a fresh process: the start folder becomes the log's
        ASSERT_EQ(InitLibrary(), 0);
        EXPECT_EQ(std::string(g_Library.savedCurrentDirectory), deep);
        LogWrite("written in a long folder\n");
        SetCurrentDirectoryA(home.c_str());  // the program moves elsewhere
        EXPECT_EQ(EndLibrary(), 0);
        EXPECT_EQ(CurrentDirectory(), deep) << "the start folder comes back";
        // The log of the current folder: the long one when it came back.
        EXPECT_TRUE(KvTest::LogContains("written in a long folder")) << length;
        EXPECT_TRUE(KvTest::LogContains("\tTotal size:0(0.000kb)  Alloc num:0")) << length;
        SetCurrentDirectoryA(home.c_str());
        RemoveLongFolder(home, deep);
    }
    SetLogFolder(logFolder.c_str());
}

// When the log cannot be written (a start folder too long to keep, a log folder that does not
// exist) the reason goes to the debugger output; the library still starts and ends.
TEST(FilesLifecycleTest, ALogThatCannotBeWrittenIsReportedOnTheDebuggerOutput) {
    const std::string home = CurrentDirectory();
    const std::string logFolder = GetLogFolder();

    const std::string deep = MakeLongFolder(home, 300);
    ASSERT_TRUE(SetCurrentDirectoryW(LongForm(deep).c_str() + 4));  // the wide calls can go there
    SetLogFolder("");
    {
        DebugOutputCapture capture;
        ASSERT_EQ(InitLibrary(), 0);
        EXPECT_EQ(EndLibrary(), 0);
        EXPECT_NE(g_DebugText.find("起動時のカレントディレクトリを取得できませんでした"),
                  std::string::npos)
            << g_DebugText;
        EXPECT_NE(g_DebugText.find("ログの出力先フォルダがないため、ログは書かれません"),
                  std::string::npos);
    }
    SetCurrentDirectoryA(home.c_str());
    RemoveLongFolder(home, deep);

    SetLogFolder("Z:\\no such folder\\for the log");
    {
        DebugOutputCapture capture;
        ASSERT_EQ(InitLibrary(), 0);
        EXPECT_EQ(EndLibrary(), 0);
        EXPECT_NE(g_DebugText.find("ログファイル Z:\\no such folder\\for the log\\Log.txt を作成"
                                   "できないため、ログは書かれません"),
                  std::string::npos)
            << g_DebugText;
    }
    SetLogFolder(logFolder.c_str());
}

}  // namespace
