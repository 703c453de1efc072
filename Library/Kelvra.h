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
