// WindowTestSupport.cpp — screenshots, the helper program and small library helpers.

#include "WindowTestSupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

#include "Kelvra.h"
#include "KvGraphicsBase.h"
#include "TestSupport.h"

namespace KvWindowTest {

// Three bytes per pixel, row after row: (x, y) starts at (y * width + x) * 3, so in a 1024-wide
// picture (2, 1) starts at byte 3078.
unsigned Picture::Pixel(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2];
}

static bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The format is set to RGB only after the header is read, so libpng converts whatever the file
// holds and drops alpha; any failure returns a picture of width 0, which Valid rejects.
static Picture ReadPng(const char* path) {
    Picture picture;
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) return picture;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return picture;
    }
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.swap(pixels);
    return picture;
}

// The .ok marker is touched only when the script exits with 0, and .done always afterwards; the
// process id and the call counter keep names apart between processes and calls, and stale markers
// are deleted first so an old .done cannot end the wait at once.
bool RunUnixShell(const std::string& script, void (*whileWaiting)(), int timeoutMs) {
    static int runs = 0;
    char name[64];
    snprintf(name, sizeof(name), "unix-shell-%lu-%d", GetCurrentProcessId(), runs++);
    const std::string file = std::string(name) + ".sh";
    const std::string ok = std::string(name) + ".ok";
    const std::string done = std::string(name) + ".done";
    DeleteFileA(ok.c_str());
    DeleteFileA(done.c_str());
    FILE* f = fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    fprintf(f, "( %s ) && touch '%s'\ntouch '%s'\n", script.c_str(), ok.c_str(), done.c_str());
    fclose(f);
    // Wine starts Unix programs itself; the shell runs in the test's working folder.
    std::string command = "/bin/sh " + file;
    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA("Z:\\bin\\sh", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The Unix process cannot be waited for through its handle: its last step marks the end.
    const DWORD start = GetTickCount();
    // Unsigned tick subtraction stays right across the counter's wrap. On timeout the markers are
    // deleted and false is returned, whatever the script does later.
    while (!Exists(done) && GetTickCount() - start < static_cast<DWORD>(timeoutMs)) {
        if (whileWaiting != nullptr) whileWaiting();
        Sleep(20);
    }
    const bool succeeded = Exists(ok);
    DeleteFileA(file.c_str());
    DeleteFileA(ok.c_str());
    DeleteFileA(done.c_str());
    return succeeded;
}

// Each step runs only when the one before succeeded, so a missing window makes the whole call
// false without sending input.
bool RunXdotool(const char* xdotoolArguments, void (*whileWaiting)()) {
    // The window of the library's class; Wine names the X window after its title.
    const std::string script =
        std::string("w=$(xdotool search --limit 1 --name '^Kelvra$') && xdotool windowfocus --sync "
                    "\"$w\" && xdotool ") +
        xdotoolArguments;
    return RunUnixShell(script, whileWaiting);
}

Picture TakeScreenshot(const char* pngName, void (*whileWaiting)()) {
    // Deleting first makes sure the picture read back comes from this call, not from an earlier
    // run's file.
    DeleteFileA(pngName);
    const std::string script =
        std::string("xwd -root -silent | convert xwd:- '") + pngName + "'";
    if (!RunUnixShell(script, whileWaiting)) return Picture();
    return ReadPng(pngName);
}

Picture ReadPicture(const char* pngPath) { return ReadPng(pngPath); }

// Rows are scanned top to bottom, so top is fixed by the first hit and bottom simply follows each
// later one, while left and right widen as needed: hits at (5, 2) and (3, 4) give left 3, top 2,
// right 6, bottom 5, count 2.
ColourBox FindColour(const Picture& picture, unsigned rgb) {
    ColourBox box;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (picture.Pixel(x, y) != rgb) continue;
            if (box.count == 0) {
                box.left = x;
                box.top = y;
                box.right = x + 1;
                box.bottom = y + 1;
            }
            if (x < box.left) box.left = x;
            if (x + 1 > box.right) box.right = x + 1;
            box.bottom = y + 1;
            ++box.count;
        }
    }
    return box;
}

RECT ClientRectOnScreen(HWND window) {
    RECT rc;
    GetClientRect(window, &rc);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    OffsetRect(&rc, origin.x, origin.y);
    return rc;
}

// The helper is looked for beside this executable by replacing the text after the last backslash;
// with an extra entry the block copies every inherited string with its terminating zero, adds the
// entry and ends with a second zero.
int RunHelper(const char* arguments, const char* folder, const char* environment) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof(self));
    char* slash = strrchr(self, '\\');
    if (slash == nullptr) return -1000;
    strcpy(slash + 1, "window_helper.exe");
    if (folder != nullptr) CreateDirectoryA(folder, nullptr);

    char command[1024];
    snprintf(command, sizeof(command), "\"%s\" %s", self, arguments);

    // The helper inherits this environment, plus the extra entry.
    std::string block;
    if (environment != nullptr) {
        LPCH current = GetEnvironmentStringsA();
        for (const char* p = current; *p != '\0'; p += strlen(p) + 1) {
            block.append(p);
            block.push_back('\0');
        }
        FreeEnvironmentStringsA(current);
        block.append(environment);
        block.push_back('\0');
        block.push_back('\0');
    }

    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(self, command, nullptr, nullptr, FALSE, 0,
                        environment != nullptr ? &block[0] : nullptr, folder, &si, &pi)) {
        return -1000;
    }
    CloseHandle(pi.hThread);
    // Messages other programs send to this thread's window (setting broadcasts) are answered
    // while waiting; posted ones stay for the library's pump.
    DWORD code = static_cast<DWORD>(-1000);
    const DWORD start = GetTickCount();
    for (;;) {
        // Waking on sent messages and peeking with PM_QS_SENDMESSAGE handles sent messages without
        // removing posted ones; after 60000 ms the helper is terminated and code keeps -1000.
        const DWORD r = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 100, QS_SENDMESSAGE);
        if (r == WAIT_OBJECT_0) {
            GetExitCodeProcess(pi.hProcess, &code);
            break;
        }
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        if (GetTickCount() - start > 60000) {
            TerminateProcess(pi.hProcess, 1);
            break;
        }
    }
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

int StartWindowed(int r, int g, int b) {
    ChangeWindowMode(1);
    // -1 when the screen mode is refused; otherwise InitLibrary's result.
    if (SetScreenMode(800, 600, 32, 0) != 0) return -1;
    SetClearColor(r, g, b);
    return InitLibrary();
}

void RunFrames(int milliseconds) {
    const int start = ElapsedMilliseconds();
    while (ElapsedMilliseconds() - start < milliseconds) {
        PresentFrame();
        // A nonzero pump result ends the loop early.
        if (PumpMessages() != 0) break;
        Sleep(5);
    }
}

std::vector<std::string> LogLinesWithoutStamps() {
    std::vector<std::string> lines = KvTest::ReadLogLines();
    for (std::string& line : lines) line = KvTest::WithoutStamp(line);
    return lines;
}

// Returning lines.size() for no match lets callers pass a result as from for the next search and
// test it with a simple less-than.
size_t FindLine(const std::vector<std::string>& lines, const std::string& prefix, size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    }
    return lines.size();
}

// Only leading tabs and spaces go; the text after them is kept as is.
std::vector<std::string> UntabbedLog() {
    std::vector<std::string> lines = LogLinesWithoutStamps();
    for (std::string& line : lines) {
        size_t i = 0;
        while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
        line.erase(0, i);
    }
    return lines;
}

void ExpectNoLeaks(const std::vector<std::string>& untabbedLines) {
    const size_t dump = FindLine(untabbedLines, "Alloc memory dump");
    // ASSERT returns from this function when the dump header is the last line or missing, so the
    // index below stays in range.
    ASSERT_LT(dump + 1, untabbedLines.size());
    EXPECT_EQ(untabbedLines[dump + 1], "Total size:0(0.000kb)  Alloc num:0");
}

// Zeroed first, so a failed DevGetBackBuffer gives an all-zero description; the surface is
// released with DeviceObjectRelease after its description is read.
Kelvra::DevSurfaceDesc BackBufferDesc() {
    Kelvra::DevSurfaceDesc desc;
    memset(&desc, 0, sizeof(desc));
    Kelvra::DevSurface* back = nullptr;
    if (Kelvra::DevGetBackBuffer(0, 0, &back) == Kelvra::DevOk) {
        Kelvra::SurfaceGetDesc(back, &desc);
        Kelvra::DeviceObjectRelease(back);
    }
    return desc;
}

std::function<void()> g_Frame;

void PresentTheFrame() {
    ClearTarget(nullptr);
    if (g_Frame) g_Frame();
    PresentFrame();
    PumpMessages();
}

Picture Shoot(const char* pngName) {
    // Three frames before the shot, so the window already shows the frame when xwd runs.
    for (int i = 0; i < 3; ++i) PresentTheFrame();
    return TakeScreenshot(pngName, PresentTheFrame);
}

}  // namespace KvWindowTest
