// KvWindow.h — the library's one window and its ties to the desktop: COM, the start-up system
// report, the window class and window, the window procedure, activation and pausing, windowed
// and full-screen styles, the mouse cursor, and the end of the window.
//
// The interface carries no Windows types (window handles are void*, message parameters
// uintptr_t / intptr_t), so the portable life-cycle unit can drive it.  Only the main thread
// (the one that ran StartWindow) creates, changes and destroys the window.
#pragma once

#include <stdint.h>

#include "../../Kelvra.h"

namespace Kelvra {

// Operating-system codes; other units compare against them (memory query above OsWindowsNT4,
// display handling above OsWindowsXP).
enum OsCode {
    OsWindows31 = 0,
    OsWindows95 = 1,
    OsWindows98 = 2,
    OsWindowsMe = 3,
    OsWindowsNT351 = 260,
    OsWindowsNT4 = 261,
    OsWindows2000 = 262,
    OsWindowsXP = 263,
    OsWindowsVista = 264,
    OsWindows7 = 265,
    OsWindows8 = 266,
};

struct SystemInfo {
    int osCode;
    char osText[128];
    int logicalProcessors;
    int cpuLevel;  // 0 no CPUID, 1 CPUID without MMX, 3 MMX, 4 also SSE, 5 also SSE2
    int hasTimeStampCounter;
    int64_t cyclesPerSecond;
    char cpuName[64];
    int hasMmx, hasSse, hasSse2;
};
const SystemInfo* CurrentSystemInfo();

// ---------------------------------------------------------------- start-up and end
int InitCom();  // -1 when already done or when CoInitializeEx fails
int EndCom();   // -1 when COM was not started here
int LogSystemInfo();
int StartWindow();
int EndWindow();

// ---------------------------------------------------------------- window and activation
int ApplyWindowStyle();
int FitWindowToScreen();
void ForceForeground(void* window, int topMost);
int QueueActivation(uintptr_t wParam, int fromActivateApp);
int ApplyActivation(uintptr_t wParam, int fromActivateApp);
// Many operations call this first: while the window is inactive or minimised it keeps the
// message pump running until the window is active again or the program is told to end.
void WaitWhileIdle();
void AutoMenuDisplay();

// ---------------------------------------------------------------- used by the message pump
enum PumpMessageResult {
    PumpNoMessage = 0,
    PumpHandledMessage = 1,
    PumpLeavePasses = 2,  // WM_ACTIVATEAPP arrived after quit was set
};
// Takes one message of the thread and dispatches it.
int PumpOneWindowMessage();
int PostedRequestCount();
// Carries out the queued activation changes in arrival order.
void RunPostedRequests();
// The idle moment the pump records when the window stops being active.
void MarkWindowIdle(int milliseconds);
// Presents the screen again when a partial repaint is pending and more than 64 ms have passed.
void RepaintIfPending();
// Unregisters the class and destroys any window of the library's class this process still has.
void SweepWindowClass();

// ---------------------------------------------------------------- accessors
void* MainWindow();
int IsWindowedMode();
int IsWindowActive();
int IsWindowMinimised();
int IsWindowCreating();
int IsWindowPainting();
int IsScreenLost();
// Client area in screen coordinates: left, top, right, bottom.
void GetClientRectangle(int out[4]);
// The desktop mode measured at start-up; read live from the system while there is no window.
void GetDesktopMode(int* width, int* height, int* bits);
const char* WindowClassName();
// Mouse buttons pressed in the window since the last call (1 left, 2 right, 4 middle).
int TakeMouseButtonPresses();
// Wheel totals since start-up, in the window's units (120 per notch).
int MouseWheelTotal(int horizontal);

// ---------------------------------------------------------------- seams for other layers
// Messages that belong to the character input, the input-method editor, MIDI music and sockets
// reach the window procedure and go on to these.  An empty entry sends the message to the
// default window procedure.
struct WindowMessageHooks {
    // WM_KEYDOWN and WM_CHAR.
    void (*characterMessage)(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);
    // IME messages; returns 1 with *result set when handled.
    int (*imeMessage)(void* window, unsigned message, uintptr_t wParam, intptr_t lParam,
                      intptr_t* result);
    // 1 when the character input has switched the IME on.
    int (*imeEnabled)();
    // The window became active with the IME open.
    void (*imeRestore)();
    // The window ends: typed keys are forgotten.
    void (*resetKeyInput)();
    // MM_MCINOTIFY of the MIDI music.
    void (*mciNotify)(uintptr_t wParam, intptr_t lParam);
    // Socket notifications (message 0x0505); returns 1 with *result set when handled.
    int (*socketMessage)(uintptr_t wParam, intptr_t lParam, intptr_t* result);
};
void SetWindowMessageHooks(const WindowMessageHooks* hooks);

}  // namespace Kelvra
