// AsyncTestSupport.h — what the asynchronous-loading tests share: their data files, a stream
// table whose Open waits at a gate, and the log's leak list.  Portable (the soft-image tests also
// build natively).
//
// The gate holds loads where a test needs them: until it opens, a worker that took a load waits
// in Open and every other load stays queued.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvFile.h"
#include "KvPlatform.h"
#include "KvThread.h"
#include "TestSupport.h"

namespace KvAsyncTest {

// A file the build made for these tests (KV_ASYNC_DATA), with the system's separators.
inline std::string DataPath(const std::string& name) {
    std::string path = std::string(KV_ASYNC_DATA) + "/" + name;
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

inline std::atomic<int> g_GateOpen{1};
inline std::atomic<int> g_WaitingAtGate{0};

inline uintptr_t GatedOpen(const char* path, int cacheFlag, int blockFlag, int noWaitFlag) {
    g_WaitingAtGate += 1;
    for (int i = 0; i < 30000 && !g_GateOpen; ++i) Kelvra::PlatformSleep(1);
    g_WaitingAtGate -= 1;
    return Kelvra::DefaultStreamFunctions.Open(path, cacheFlag, blockFlag, noWaitFlag);
}

// The default stream table with the gated Open (the gate starts open).
inline void InstallGatedStreams() {
    KvStreamFunctions table = Kelvra::DefaultStreamFunctions;
    table.Open = GatedOpen;
    ChangeStreamFunctions(&table);
}

// Starts the library windowed at 800 x 600 with the gated stream table, the gate open and
// asynchronous loading off: what every asynchronous-loading test starts from.  0 or -1.
inline int StartWithGatedStreams() {
    g_GateOpen = 1;
    ChangeWindowMode(1);
    if (SetScreenMode(800, 600, 32, 0) != 0 || InitLibrary() != 0) return -1;
    InstallGatedStreams();
    SetUseAsyncLoading(0);
    return 0;
}

// A LibThread entry that opens the gate after the milliseconds given.
inline void OpenGateLater(Kelvra::LibThread*, int milliseconds) {
    Kelvra::PlatformSleep(milliseconds);
    g_GateOpen = 1;
}

// True when the log's leak list is empty.
inline bool NoTrackedBlockLeft() {
    const std::vector<std::string> lines = KvTest::ReadLogLines();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (KvTest::WithoutStamp(lines[i]) == "Alloc memory dump") {
            return KvTest::WithoutStamp(lines[i + 1]).find("Alloc num:0") != std::string::npos;
        }
    }
    return false;
}

}  // namespace KvAsyncTest
