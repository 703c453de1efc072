// The log: stamps, indentation, one-line pieces, CR LF, long texts, the formatted writer's cut,
// and lines from several threads at once.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KvLog.h"
#include "KvPlatform.h"
#include "KvThread.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvTest::ReadLogBytes;
using KvTest::ReadLogLines;
using KvTest::WithoutStamp;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        KvTest::StartLogHere();
        while (LogTabDepth() > 0) LogTabSub();
    }
};

TEST_F(LogTest, PiecesLandOnOneLineWithOneStampAndIndentation) {
    LogTabAdd();
    LogTabAdd();
    LogWrite("ＣＯＭの初期化... ");
    LogWrite("成功しました\n");
    LogTabSub();
    LogWrite("次の行\n");

    auto lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutStamp(lines[0]), "\t\tＣＯＭの初期化... 成功しました");
    EXPECT_EQ(WithoutStamp(lines[1]), "\t次の行");
    // Each line starts with the milliseconds since the log was opened.
    EXPECT_NE(lines[0], WithoutStamp(lines[0]));
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(lines[0][0])));
}

TEST_F(LogTest, TabSubAtZeroStaysAtZero) {
    LogTabSub();
    EXPECT_EQ(LogTabDepth(), 0);
    LogWrite("a\n");
    EXPECT_EQ(WithoutStamp(ReadLogLines()[0]), "a");
}

TEST_F(LogTest, LineFeedsBecomeCrLf) {
    struct Case {
        const char* text;
        const char* bytes;  // after the stamp
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"\nx\n", "\r\nx\r\n"},
        // A line feed that already has its CR ends the conversion: the rest is left alone.
        {"a\r\nb\nc\n", "a\r\nb\nc\n"},
    };
    for (const Case& c : cases) {
        InitLog();
        LogWrite(c.text);
        EXPECT_EQ(WithoutStamp(ReadLogBytes()), c.bytes) << "text: " << c.text;
    }
}

TEST_F(LogTest, LongTextsAreWrittenWhole) {
    std::string text(300, 'x');
    text[150] = '\n';
    text += "\n";
    LogWrite(text.c_str());
    auto lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutStamp(lines[0]), std::string(150, 'x'));
    EXPECT_EQ(lines[1], std::string(149, 'x'));  // continues the same write: no stamp
}

TEST_F(LogTest, FormattedWriterCutsAt1024BytesKeepingTheNewline) {
    std::string big(2000, 'y');
    LogWriteFormat("%s", big.c_str());
    LogWriteFormat("%d-%s", 42, "後");
    auto lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutStamp(lines[0]), std::string(1022, 'y'));
    EXPECT_EQ(WithoutStamp(lines[1]), "42-後");
}

TEST_F(LogTest, InitLogEmptiesTheFile) {
    LogWrite("old\n");
    ASSERT_FALSE(ReadLogBytes().empty());
    InitLog();
    EXPECT_TRUE(ReadLogBytes().empty());
}

TEST_F(LogTest, NothingIsWrittenWithoutAFolderOrBeforeTheClockIsBound) {
    std::string folder = GetLogFolder();
    SetLogFolder("");
    LogWrite("lost\n");
    SetLogFolder(folder.c_str());
    ReleaseSystemEntryPoints();
    LogWrite("lost too\n");
    LoadSystemEntryPoints();
    LogWrite("kept\n");
    auto lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutStamp(lines[0]), "kept");
}

TEST_F(LogTest, WideTextIsConvertedToShiftJis) {
    LogWriteWideFormat(L"%ls %d", L"\x30b5\x30a6\x30f3\x30c9", 7);  // サウンド
    EXPECT_EQ(WithoutStamp(ReadLogLines()[0]), "サウンド 7");
}

namespace {

constexpr int kLogThreads = 4;
constexpr int kLinesEach = 150;

// Every other line is longer than the writer's local buffer, so both of its paths take part.
std::string LineText(int thread, int line) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(line) + " " +
           std::string(line % 2 == 0 ? 20 : 300, static_cast<char>('a' + thread));
}

void LogLines(LibThread*, int thread) {
    for (int i = 0; i < kLinesEach; ++i) LogWriteFormat("%s", LineText(thread, i).c_str());
}

}  // namespace

// Threads that log at once each get their lines into the file whole: one stamp, the indentation,
// the text, nothing of another line in between, and no line lost.
TEST_F(LogTest, LinesFromSeveralThreadsAtOnceAreWrittenWhole) {
    LogTabAdd();
    LibThread threads[kLogThreads];
    for (int t = 0; t < kLogThreads; ++t) ASSERT_EQ(StartLibThread(&threads[t], LogLines, t), 0);
    for (LibThread& t : threads) ResumeLibThread(&t);
    for (LibThread& t : threads) {
        PlatformThreadWait(t.handle, -1);
        CloseLibThread(&t);
    }
    LogTabSub();

    std::set<std::string> expected;
    for (int t = 0; t < kLogThreads; ++t)
        for (int i = 0; i < kLinesEach; ++i) expected.insert("\t" + LineText(t, i));
    const auto lines = ReadLogLines();
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        EXPECT_NE(line, WithoutStamp(line)) << "a line without its stamp: " << line.substr(0, 60);
        EXPECT_EQ(expected.count(WithoutStamp(line)), 1u) << "a broken line: " << line.substr(0, 60);
        seen.insert(WithoutStamp(line));
    }
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(seen.size(), expected.size()) << "lines were lost";
}
