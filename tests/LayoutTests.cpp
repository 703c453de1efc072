// The library's layout, read from its sources: Windows and DirectX headers only in the
// Windows-bound units, and no two units that include each other's headers, directly or around a
// longer cycle.  A unit is a source file and its header of the same name under Library/Main
// (Windows/ and Host/ units are named with their folder).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// KELVRA_TOP is the source tree's top folder, given at build time.
const fs::path kMain = fs::path(KELVRA_TOP) / "Library" / "Main";

struct Source {
    std::string unit;            // e.g. "KvGraphicsBase", "Windows/KvWindow"
    fs::path path;
    std::vector<std::string> quoted;  // #include "..." as written
    std::vector<std::string> angled;  // #include <...>
};

// Path relative to Library/Main without extension, so a .cpp and its .h map to the same unit:
// Main/Windows/KvWindow.cpp and Main/Windows/KvWindow.h both give "Windows/KvWindow", while
// Main/KvLog.h gives "KvLog".
std::string UnitOf(const fs::path& path) {
    const fs::path relative = fs::relative(path, kMain);
    const fs::path folder = relative.parent_path();
    const std::string stem = path.stem().string();
    return folder.empty() ? stem : folder.generic_string() + "/" + stem;
}

// Every .cpp and .h under Library/Main, at any depth, with its include names as written. A line
// counts when, after optional blanks, it holds '#', optional blanks, "include", optional blanks,
// then a quoted or angled name with its closing mark; "  # include <d3d9.h>" yields "d3d9.h".
std::vector<Source> ReadSources() {
    std::vector<Source> sources;
    for (const auto& entry : fs::recursive_directory_iterator(kMain)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".h") continue;
        Source s;
        s.unit = UnitOf(entry.path());
        s.path = entry.path();
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            // #include "name" or #include <name>, with blanks allowed around the '#'.
            size_t at = line.find_first_not_of(" \t");
            if (at == std::string::npos || line[at] != '#') continue;
            at = line.find_first_not_of(" \t", at + 1);
            if (at == std::string::npos || line.compare(at, 7, "include") != 0) continue;
            at = line.find_first_not_of(" \t", at + 7);
            if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) continue;
            const char close = line[at] == '"' ? '"' : '>';
            const size_t end = line.find(close, at + 1);
            if (end == std::string::npos) continue;
            (close == '"' ? s.quoted : s.angled).push_back(line.substr(at + 1, end - at - 1));
        }
        sources.push_back(s);
    }
    return sources;
}

// The unit a quoted include of a file names, or "" for one outside Library/Main.
std::string IncludedUnit(const Source& from, const std::string& name) {
    const fs::path target = fs::weakly_canonical(from.path.parent_path() / name);
    const std::string t = target.generic_string();
    const std::string main = fs::weakly_canonical(kMain).generic_string();
    if (t.compare(0, main.size(), main) != 0) return "";
    return UnitOf(target);
}

// Starts-with test; the "" returned for an outside file is never Windows-bound.
bool IsWindowsBound(const std::string& unit) { return unit.rfind("Windows/", 0) == 0; }

// Outside Windows/ units, a file fails for naming a listed system header in angle brackets (exact
// spelling) or for quoting a header that resolves into a Windows/ unit.
TEST(LayoutTest, WindowsHeadersOnlyInTheWindowsBoundUnits) {
    const std::set<std::string> systemHeaders = {
        "windows.h", "d3d9.h",  "ddraw.h",   "dsound.h",   "xaudio2.h", "dinput.h",
        "xinput.h",  "mmsystem.h", "winsock2.h", "ws2tcpip.h", "objbase.h", "dshow.h",
        "mmreg.h",   "msacm.h",  "imm.h",     "shellapi.h"};
    std::vector<std::string> offenders;
    for (const Source& s : ReadSources()) {
        if (IsWindowsBound(s.unit)) continue;
        for (const std::string& h : s.angled) {
            if (systemHeaders.count(h)) offenders.push_back(s.path.generic_string() + ": <" + h + ">");
        }
        for (const std::string& h : s.quoted) {
            if (IsWindowsBound(IncludedUnit(s, h))) {
                offenders.push_back(s.path.generic_string() + ": \"" + h + "\"");
            }
        }
    }
    // The lambda is called at once, so the failure message lists each offending file and include
    // on its own line.
    EXPECT_TRUE(offenders.empty()) << [&] {
        std::string all;
        for (const std::string& o : offenders) all += o + "\n";
        return all;
    }();
}

TEST(LayoutTest, NoTwoUnitsIncludeEachOtherInACycle) {
    std::map<std::string, std::set<std::string>> edges;
    for (const Source& s : ReadSources()) {
        // Every unit becomes a node even when it includes nothing, so the search below visits it.
        edges[s.unit];
        for (const std::string& h : s.quoted) {
            const std::string to = IncludedUnit(s, h);
            // A source including its own unit's header would be a self edge and is dropped, so
            // only two or more units can form a cycle.
            if (!to.empty() && to != s.unit) edges[s.unit].insert(to);
        }
    }
    // Tarjan's strongly connected components: any component of two or more units is a cycle.
    std::map<std::string, int> index, low;
    std::set<std::string> onStack;
    std::vector<std::string> stack;
    std::vector<std::vector<std::string>> cycles;
    int next = 0;
    // index is the order in which units are first reached. low is the smallest index reachable
    // from the unit through units still on the stack.
    std::function<void(const std::string&)> visit = [&](const std::string& u) {
        index[u] = low[u] = next++;
        stack.push_back(u);
        onStack.insert(u);
        for (const std::string& v : edges[u]) {
            if (!index.count(v)) {
                visit(v);
                low[u] = std::min(low[u], low[v]);
            } else if (onStack.count(v)) {
                low[u] = std::min(low[u], index[v]);
            }
        }
        // A unit whose low equals its own index roots a component, and everything above it on the
        // stack belongs to that component.
        if (low[u] == index[u]) {
            std::vector<std::string> component;
            std::string v;
            do {
                v = stack.back();
                stack.pop_back();
                onStack.erase(v);
                component.push_back(v);
            } while (v != u);
            if (component.size() > 1) cycles.push_back(component);
        }
    };
    // Starting from each unit not yet reached covers parts of the graph that no other unit
    // includes.
    for (const auto& e : edges) {
        if (!index.count(e.first)) visit(e.first);
    }
    std::string report;
    for (const auto& c : cycles) {
        for (const std::string& u : c) report += u + " ";
        report += "\n";
    }
    EXPECT_TRUE(cycles.empty()) << "units in an include cycle:\n" << report;
}

}  // namespace
