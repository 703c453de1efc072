// WindowTestSupport.h — what the window and device tests share: starting the library with a
// window, screenshots of the X display read back as pixels, and the helper program.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "KvDevice.h"

namespace KvWindowTest {

// An RGB picture of the whole screen, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    bool Valid() const { return width > 0 && height > 0; }
    // Red, green and blue of one pixel packed as 0xRRGGBB.
    unsigned Pixel(int x, int y) const;
};

// Takes a screenshot of the X display the test runs on (xwd and ImageMagick, run as Unix
// programs through Wine) into a PNG file in the working folder and reads it back.  An invalid
// picture when that fails.  whileWaiting (when given) runs repeatedly until the picture is
// taken, as a program goes on presenting frames.
Picture TakeScreenshot(const char* pngName, void (*whileWaiting)() = nullptr);

// The frame a screenshot test draws: PresentTheFrame clears the target, runs g_Frame (when
// set), presents and pumps.  Shoot presents it a few times, then takes the screenshot while
// going on presenting it, as a program would.
extern std::function<void()> g_Frame;
void PresentTheFrame();
Picture Shoot(const char* pngName);

// One 8-bit channel of a packed colour: shift 16 red, 8 green, 0 blue.
inline int Channel(uint32_t colour, int shift) { return static_cast<int>((colour >> shift) & 0xFF); }

// Runs a shell script as a Unix program (Wine starts it; it runs in the test's working folder,
// on the test's X display) and waits until it has ended, running whileWaiting (when given)
// repeatedly meanwhile.  True when the script ended with exit code 0 within timeoutMs.
bool RunUnixShell(const std::string& script, void (*whileWaiting)() = nullptr,
                  int timeoutMs = 30000);

// Gives the X keyboard focus to the library's window and runs xdotool with the arguments, so
// the window receives real key and mouse events: "key --delay 40 Left Left", "keydown Shift_L
// Up", "keyup Up Shift_L", "type xX", "mousemove 300 200 click 1".  whileWaiting (for example
// a frame of the program) runs meanwhile.  True when xdotool succeeded.
bool RunXdotool(const char* xdotoolArguments, void (*whileWaiting)() = nullptr);

// The bounding box of every pixel of the colour: left, top, right, bottom (exclusive), and the
// number of such pixels.  Left is -1 when there is none.
struct ColourBox {
    int left = -1, top = -1, right = -1, bottom = -1;
    long count = 0;
};
ColourBox FindColour(const Picture& picture, unsigned rgb);

// A PNG file read as an RGB picture (alpha dropped); invalid when it cannot be read.
Picture ReadPicture(const char* pngPath);

// The client area of a window in screen coordinates.
RECT ClientRectOnScreen(HWND window);

// Runs the helper program next to the test with the arguments, in the folder (created when
// missing; null: the current folder), with the given extra environment entry (null: none), and
// returns its exit code, or -1000 when it could not be run or did not end within 60 s.
int RunHelper(const char* arguments, const char* folder, const char* environment = nullptr);

// Starts the library windowed with an 800 x 600, 32-bit screen and the clear colour given.
int StartWindowed(int r, int g, int b);

// Presents and pumps for the given time (the window shows the last frame then).
void RunFrames(int milliseconds);

// The log's lines without their stamps.
std::vector<std::string> LogLinesWithoutStamps();

// Index of the first line at or after from that starts with prefix; lines.size() when none.
size_t FindLine(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0);

// The log's lines without stamps, indentation and the blank some report lines leave open.
std::vector<std::string> UntabbedLog();

// The log of a clean run ends with an empty allocation list.
void ExpectNoLeaks(const std::vector<std::string>& untabbedLines);

// The device's back buffer (all zero without a device).
Kelvra::DevSurfaceDesc BackBufferDesc();

// The clear colour most tests use: (40, 160, 220).
constexpr unsigned kSky = 0x28A0DC;

}  // namespace KvWindowTest
