/* Kelvra.h — the public interface of the Kelvra game library.
 *
 * Flat C-style functions on integer handles.  Unless a function says otherwise it returns 0 on
 * success and -1 on failure, writes the reason of a failure to "Log.txt" (Shift-JIS), and must
 * be called from the main thread: the thread that called InitLibrary.
 */
#ifndef KELVRA_H
#define KELVRA_H

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ life cycle and clocks */

/* Starts the library: log, system binding and every subsystem.  0 also when it is already
 * started; -1 when a start-up step fails (everything started is ended again).
 * Serialised with PumpMessages and EndLibrary; any thread, but it makes that thread the main
 * thread. */
int InitLibrary(void);

/* Handles window messages and the library's per-frame work.  Call once per frame.  Returns -1
 * once the program should end (its window was closed), and on every later call; else 0.  Does
 * not return while the window is inactive or minimised. */
int PumpMessages(void);

/* Ends the library and releases everything it still holds; blocks still allocated afterwards
 * are listed in the log.  0 (also when it was not started). */
int EndLibrary(void);

/* ------------------------------------------------------------------ window and screen
 *
 * The library has one window: class "D123987X", title "Kelvra".  Its mode and the screen mode
 * are settings a program makes before InitLibrary; both may also change while it runs. */

/* 1: windowed; 0: full screen (the default).  Before InitLibrary it only records the choice.
 * While running it restyles the window and rebuilds the screen: 0, or -1 when a full-screen
 * switch asks for a size the display does not list (nothing changes then).  Main thread only. */
int ChangeWindowMode(int windowed);

/* Shows (1) or hides (0) the mouse cursor over the window; -1 applies the current choice again.
 * 0.  Main thread only. */
int ShowMouseCursor(int flag);

/* The screen size and colour depth (8, 16 or 32 bits; a windowed screen takes the desktop's
 * depth) and refresh rate (0: the driver's default).  Before InitLibrary it only records them
 * (default 640 x 480 at 16 bits) and returns 0.  While running it rebuilds the device, dropping
 * every graphic, and resizes the window: 0 when the requested mode is now in effect (windowed:
 * colour bits and refresh rate included), -2 when the mode changed but fell back to the default
 * 640 x 480, else -1.  A width or height below 1 or other colour bits: -1.  Main thread only. */
int SetScreenMode(int width, int height, int colourBits, int refreshRate);

/* Shows the frame drawn so far and paces it to the display (the device waits for the vertical
 * blank).  0, also when the device failed to present; -1 before InitLibrary and once the library
 * is ending or its window was closed.  Main thread only. */
int PresentFrame(void);

/* The display modes of the primary display with more than 15 bits per pixel, in the order the
 * system lists them.  An index out of range gives -1 in every field.  IsDisplayModeListed is 1
 * when a mode of that size and depth exists at any refresh rate, else 0.  Main thread only. */
typedef struct KvDisplayMode {
    int width, height, colourBits, refreshRate;
} KvDisplayMode;
int CountDisplayModes(void);
KvDisplayMode ReadDisplayModeEntry(int index);
int IsDisplayModeListed(int width, int height, int colourBits);

/* Milliseconds of the system's multimedia clock (never negative), or -1 before InitLibrary. */
int ElapsedMilliseconds(void);

/* Microseconds of the performance counter (or the millisecond clock x 1000 without one), or -1
 * before InitLibrary. */
long long ElapsedMicroseconds(void);

/* The local date and time. */
typedef struct KvDateTime {
    int year, month, day, hour, minute, second;
} KvDateTime;
int CurrentDateTime(KvDateTime* out);

#ifdef __cplusplus
}
#endif

#endif /* KELVRA_H */
