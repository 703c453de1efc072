// TestSupport.cpp — reading the library's log back in tests.

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "KvLog.h"
#include "KvPlatform.h"

namespace KvTest {

void StartLogHere() {
    Kelvra::LoadSystemEntryPoints();
    char cwd[260];
    Kelvra::PlatformGetCurrentDirectory(cwd, sizeof(cwd));
    Kelvra::SetLogFolder(cwd);
    Kelvra::InitLog();
}

std::string ReadLogBytes() {
    // Tests run in their own folder, where the library (or a death test's child) writes its log.
    std::string bytes;
    // The relative name resolves against the current directory, which StartLogHere made the log
    // folder. With no file, the result is empty.
    FILE* f = fopen("Log.txt", "rb");
    if (f == nullptr) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

std::vector<std::string> ReadLogLines() {
    std::vector<std::string> lines;
    const std::string bytes = ReadLogBytes();
    size_t from = 0;
    // Splits on CR LF only. A final piece without CR LF is kept, a trailing CR LF adds no empty
    // line, and a bare LF stays inside its line.
    while (from < bytes.size()) {
        size_t at = bytes.find("\r\n", from);
        if (at == std::string::npos) {
            lines.push_back(bytes.substr(from));
            break;
        }
        lines.push_back(bytes.substr(from, at - from));
        from = at + 2;
    }
    return lines;
}

std::string WithoutStamp(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // A stamp is one or more digits followed by ':'. So "123:abc" gives "abc", while "12ab" and
    // ":x" come back unchanged.
    if (i == 0 || i >= line.size() || line[i] != ':') return line;
    return line.substr(i + 1);
}

bool LogContains(const std::string& text) {
    return ReadLogBytes().find(text) != std::string::npos;
}

std::vector<LogLine> ReadIndentedLog() {
    std::vector<LogLine> out;
    for (const std::string& raw : ReadLogLines()) {
        const std::string line = WithoutStamp(raw);
        size_t tabs = 0;
        while (tabs < line.size() && line[tabs] == '\t') ++tabs;
        out.push_back(LogLine{static_cast<int>(tabs), line.substr(tabs)});
    }
    return out;
}

size_t FindLogLine(const std::vector<LogLine>& lines, const std::string& prefix, size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
        // This is a starts-with test, so an empty prefix matches the line at from.
        if (lines[i].text.compare(0, prefix.size(), prefix) == 0) return i;
    }
    return lines.size();
}

std::vector<size_t> ExpectLinesInOrder(const std::vector<LogLine>& lines,
                                       const std::vector<std::string>& prefixes) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const std::string& p : prefixes) {
        from = FindLogLine(lines, p, from);
        EXPECT_LT(from, lines.size()) << "missing or out of order: " << p;
        if (from == lines.size()) break;
        // Stepping past the match means the next prefix must be found on a later line. One line
        // can't satisfy two prefixes.
        at.push_back(from++);
    }
    return at;
}

}  // namespace KvTest
