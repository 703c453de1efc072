// KvLog.cpp — "Log.txt" and the debugger output.

#include "KvLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "KvClock.h"
#include "KvPlatform.h"
#include "KvScreen.h"
#include "KvString.h"
#include "KvThread.h"

namespace Kelvra {

namespace {

constexpr size_t kFolderBytes = 260;
constexpr char kLogFileName[] = "Log.txt";

struct LogState {
    char folder[kFolderBytes];
    int tabDepth;
    int lineOpen;
    int startTime;
};
LogState g_Log;

struct OnScreenLog {
    int started;
    int font;
    int fontMissing;
    int rowHeight;
    char text[80][255];
    int enabled;
};
OnScreenLog g_OnScreen = {0, -1, 1, 16, {}, 0};

void WritePiece(void* file, const char* text, size_t length) {
    if (length == 0) return;
    PlatformFileWrite(file, text, length);
    PlatformDebugOutput(text);
}

// Guards the log's state and the file: one writer at a time, so the line of one thread (stamp,
// indentation, text) is never cut by another's, and no write meets the file still open by
// another (the file is opened without sharing).  Made on first use, from any thread.
TracedLock* LogLock() {
    static TracedLock lock;
    static const bool ready = (InitTracedLock(&lock), true);
    (void)ready;
    return &lock;
}

}  // namespace

int SetLogFolder(const char* folder) {
    if (folder == nullptr) folder = "";
    // A folder cut short would put the log somewhere else: one that does not fit is not kept.
    const bool fits = strlen(folder) < kFolderBytes;
    KV_LOCK(LogLock());
    StrCopyN(g_Log.folder, fits ? folder : "", static_cast<int>(kFolderBytes));
    KV_UNLOCK(LogLock());
    return fits ? 0 : -1;
}

const char* GetLogFolder() { return g_Log.folder; }

void GetLogFilePath(char* out, size_t outSize) {
    size_t n = strlen(g_Log.folder);
    const char* sep = (n > 0 && (g_Log.folder[n - 1] == '\\' || g_Log.folder[n - 1] == '/')) ? "" : "\\";
    snprintf(out, outSize, "%s%s%s", g_Log.folder, sep, kLogFileName);
}

// A log that cannot be written cannot tell why itself: the reason goes to the debugger output
// (the console of a program run from one), once, when the log is opened.
int OpenLogFile() {
    KV_LOCK(LogLock());
    int result = 0;
    if (g_Log.folder[0] == '\0') {
        // No folder: without one the path would name the root of the current drive.
        PlatformDebugOutput("ログの出力先フォルダがないため、ログは書かれません\n");
        result = -1;
    } else {
        char path[kFolderBytes + 16];
        GetLogFilePath(path, sizeof(path));
        PlatformFileDelete(path);
        void* f = PlatformFileOpen(path, PlatformFileCreateNewOnly);
        if (f != nullptr) {
            PlatformFileClose(f);
        } else {
            char line[sizeof(path) + 128];
            snprintf(line, sizeof(line), "ログファイル %s を作成できないため、ログは書かれません\n",
                     path);
            PlatformDebugOutput(line);
            result = -1;
        }
    }
    KV_UNLOCK(LogLock());
    return result;
}

int InitLog() {
    KV_LOCK(LogLock());
    int r = OpenLogFile();
    g_Log.tabDepth = 0;
    g_Log.lineOpen = 0;
    g_Log.startTime = ElapsedMilliseconds();
    KV_UNLOCK(LogLock());
    return r;
}

int LogWriteRaw(const char* text) {
    int clockBound = 0;
    PlatformTickMilliseconds(&clockBound);
    if (!clockBound || text == nullptr) return -1;

    // Each "\n" may become "\r\n": twice the length plus the terminator always suffices.
    const size_t length = strlen(text);
    char local[2 * 255 + 1];
    char* buffer = local;
    if (length > 255) {
        // Straight from the system heap: the memory layer logs through here.
        buffer = static_cast<char*>(PlatformHeapAlloc(length * 2 + 1));
        if (buffer == nullptr) return -1;
    }

    // Bare line feeds become CR LF; the first one already preceded by CR ends the conversion and
    // the rest is copied as it stands.
    size_t out = 0;
    size_t from = 0;
    for (;;) {
        const char* lf = static_cast<const char*>(memchr(text + from, '\n', length - from));
        if (lf == nullptr) break;
        size_t at = static_cast<size_t>(lf - text);
        if (at != 0 && text[at - 1] == '\r') break;
        memcpy(buffer + out, text + from, at - from);
        out += at - from;
        buffer[out++] = '\r';
        buffer[out++] = '\n';
        from = at + 1;
    }
    memcpy(buffer + out, text + from, length - from);
    out += length - from;
    buffer[out] = '\0';

    // The working buffer is allocated outside the lock: tracked memory logs under its own lock.
    KV_LOCK(LogLock());
    if (g_Log.folder[0] != '\0') {
        char path[kFolderBytes + 16];
        GetLogFilePath(path, sizeof(path));
        void* f = PlatformFileOpen(path, PlatformFileAppendAlways);
        if (f != nullptr) {
            if (!g_Log.lineOpen) {
                char stamp[32];
                int n = snprintf(stamp, sizeof(stamp), "%d:", MillisecondsSince(g_Log.startTime));
                WritePiece(f, stamp, static_cast<size_t>(n));
                for (int i = 0; i < g_Log.tabDepth; ++i) WritePiece(f, "\t", 1);
            }
            WritePiece(f, buffer, out);
            g_Log.lineOpen = (out == 0 || buffer[out - 1] != '\n') ? 1 : 0;
            PlatformFileClose(f);
        }
    }
    KV_UNLOCK(LogLock());

    if (buffer != local) PlatformHeapFree(buffer);
    return -1;
}

int LogWrite(const char* text) { return LogWriteRaw(text); }

void LogWriteFormat(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Leave room for the newline and the terminator however long the output would be.
    int n = vsnprintf(buffer, sizeof(buffer) - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t len = strlen(buffer);
    buffer[len] = '\n';
    buffer[len + 1] = '\0';
    LogWriteRaw(buffer);
}

int LogTabAdd() {
    KV_LOCK(LogLock());
    g_Log.tabDepth += 1;
    KV_UNLOCK(LogLock());
    return 0;
}

int LogTabSub() {
    KV_LOCK(LogLock());
    if (g_Log.tabDepth > 0) g_Log.tabDepth -= 1;
    KV_UNLOCK(LogLock());
    return 0;
}

int LogTabDepth() {
    KV_LOCK(LogLock());
    const int depth = g_Log.tabDepth;
    KV_UNLOCK(LogLock());
    return depth;
}

void LogWriteWide(const wchar_t* text) {
    char buffer[1024];
    if (PlatformWideToMulti(932, text, buffer, sizeof(buffer)) == 0) {
        // Too long for the buffer: keep what fits rather than nothing.
        wchar_t cut[512];
        size_t n = wcslen(text);
        if (n > 511) n = 511;
        wmemcpy(cut, text, n);
        cut[n] = L'\0';
        while (n > 0 && PlatformWideToMulti(932, cut, buffer, sizeof(buffer)) == 0) cut[--n] = L'\0';
    }
    LogWriteRaw(buffer);
}

void LogWriteWideFormat(const wchar_t* format, ...) {
    wchar_t buffer[2048 / sizeof(wchar_t)];
    constexpr size_t units = sizeof(buffer) / sizeof(buffer[0]);
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, units - 1, format, args);
    va_end(args);
    if (n < 0) {
        // vswprintf gives no partial output guarantee on overflow; make sure it is terminated.
        buffer[units - 2] = L'\0';
    }
    size_t len = wcslen(buffer);
    buffer[len] = L'\n';
    buffer[len + 1] = L'\0';
    LogWriteWide(buffer);
}

int InitOnScreenLog() {
    // The on-screen log draws with a font on the Direct3D device; until the graphics layer
    // reports a device there is nothing to set up.
    if (!GraphicsDeviceReady()) return -1;
    if (g_OnScreen.started) return 0;
    memset(g_OnScreen.text, 0, sizeof(g_OnScreen.text));
    g_OnScreen.font = -1;
    g_OnScreen.fontMissing = 1;
    g_OnScreen.rowHeight = 16;
    g_OnScreen.enabled = 0;
    g_OnScreen.started = 1;
    return 0;
}

int EndOnScreenLog() {
    if (!g_OnScreen.started) return 0;
    // No font is ever made for it in this library: nothing enables the on-screen log.
    g_OnScreen.font = -1;
    g_OnScreen.fontMissing = 1;
    g_OnScreen.started = 0;
    return 0;
}

int IsOnScreenLogEnabled() { return g_OnScreen.enabled; }

}  // namespace Kelvra
