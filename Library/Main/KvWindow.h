// KvWindow.h — the library's one window and its ties to the desktop: COM, the start-up system
// report, the window class and window, the window procedure, activation, windowed and
// full-screen styles, the mouse cursor, and the end of the window.
//
// A platform block: Windows/KvWindow.cpp supplies it over Win32, Host/KvWindowHost.cpp supplies
// a window-less stand-in for the native build.  It carries no Windows types (window handles are
// void*, message parameters uintptr_t / intptr_t), so the portable units can drive it.  The
// window only reports what happened (WindowReports below); the life cycle (KvLibrary) decides
// what follows, so the window never calls into the library's other layers.  Only the main
// thread (the one that ran StartWindow) creates, changes and destroys the window.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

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
// The end of the window in two steps, with the message pump between them: RequestWindowEnd
// gives the desktop back (screen saver, IME, cursor) and, when postClose is 1, posts WM_CLOSE;
// the life cycle then pumps messages until the window is destroyed; EndWindow unregisters the
// class, forgets typed keys and ends the timer period.
void RequestWindowEnd(int postClose);
int EndWindow();
// Posts WM_CLOSE to the window (the life cycle decides when, once).
void PostWindowClose();

// ---------------------------------------------------------------- window and activation
int ApplyWindowStyle();
int FitWindowToScreen();
void ForceForeground(void* window, int topMost);
int QueueActivation(uintptr_t wParam, int fromActivateApp);
int ApplyActivation(uintptr_t wParam, int fromActivateApp);
// Full-screen deactivation: the desktop's own mode comes back and the window is minimised.
void RestoreDesktopAndMinimise();
void AutoMenuDisplay();
// Sets the windowed flag as ChangeWindowMode does (with its log line and the applied style);
// ApplyWindowStyle then restyles an existing window.  changingMode is set around a restyle.
void SetWindowModeFlag(int windowed);
void SetWindowChangingMode(int changing);

// A timer of the window: each tick is reported through WindowReports::timer with its id, until
// it is stopped.  Starting an id again restarts it.  0, or -1 without a window.
int StartWindowTimer(int id, int milliseconds);
void StopWindowTimer(int id);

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
// Unregisters the class and destroys any window of the library's class this process still has.
void SweepWindowClass();

// ---------------------------------------------------------------- accessors
void* MainWindow();
int IsWindowedMode();
int IsWindowActive();
int IsWindowMinimised();
int IsWindowCreating();
int IsWindowPainting();
// Client area in screen coordinates: left, top, right, bottom.
void GetClientRectangle(int out[4]);
// The desktop mode measured at start-up; read live from the system while there is no window.
void GetDesktopMode(int* width, int* height, int* bits);
const char* WindowClassName();
// Mouse buttons pressed in the window since the last call (1 left, 2 right, 4 middle).
int TakeMouseButtonPresses();
// Wheel totals since start-up, in the window's units (120 per notch).
int MouseWheelTotal(int horizontal);

// ---------------------------------------------------------------- what the window reports
// The life cycle installs these at start-up; an empty entry is skipped (a query answers 0).
struct WindowReports {
    // WM_QUIT seen, or a start-up failure: the program is to end.
    void (*quit)();
    // WM_DESTROY: the window is gone (the program is to end as well).
    void (*destroyed)();
    // WM_CLOSE: the end of the library is under way.
    void (*closing)();
    // The window's active state changed; the window has stored it and done its own part.
    void (*activation)(int active);
    // WM_PAINT in windowed mode after start-up: the whole client area, or a part of it.
    void (*paint)(int wholeClient);
    // WM_DISPLAYCHANGE in windowed mode: whether the library can follow the new desktop.
    void (*displayChange)(int canFollow);
    // What the window asks of the life cycle.
    int (*libraryInitialised)();
    int (*pumpRunning)();
    int (*quitSet)();
    // WM_TIMER of a timer started with StartWindowTimer.
    void (*timer)(int id);
};
void SetWindowReports(const WindowReports* reports);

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
// The hooks installed now (all empty before any), so a layer can set its own entry and keep the
// others': copy, change the entry, SetWindowMessageHooks.
const WindowMessageHooks* GetWindowMessageHooks();

}  // namespace Kelvra
