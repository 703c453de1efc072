// TestSupport.h — reading the library's log back in tests.
#pragma once

#include <string>
#include <vector>

namespace KvTest {

// Binds the system entry points (the log needs the clock), points the log at the current folder
// and empties it.
void StartLogHere();

// The raw bytes of "Log.txt" in the current folder (Shift-JIS, CR LF).
std::string ReadLogBytes();

// The log's lines without their CR LF.
std::vector<std::string> ReadLogLines();

// A line without its "milliseconds:" stamp; the line as it is when it has none.
std::string WithoutStamp(const std::string& line);

// True when some line of the log contains text.
bool LogContains(const std::string& text);

// One line of the log without its stamp: its indentation (tabs) and its text without them.
struct LogLine {
    int tabs;
    std::string text;
};
std::vector<LogLine> ReadIndentedLog();

// Index of the first line at or after from whose text starts with prefix; lines.size() if none.
size_t FindLogLine(const std::vector<LogLine>& lines, const std::string& prefix, size_t from = 0);

// Expects a line starting with each prefix, each after the one before; the indices found (a
// test failure names the first prefix missing or out of order, and the list stops there).
std::vector<size_t> ExpectLinesInOrder(const std::vector<LogLine>& lines,
                                       const std::vector<std::string>& prefixes);

}  // namespace KvTest
