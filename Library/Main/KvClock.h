// KvClock.h — the clocks: milliseconds and microseconds since the system started, local time.
//
// ElapsedMilliseconds and ElapsedMicroseconds (public, Kelvra.h) read the multimedia clock,
// which is bound at run time: both give -1 until the system libraries are bound.
#pragma once

#include "../Kelvra.h"

namespace Kelvra {

// Reads the performance counter's frequency; ElapsedMicroseconds uses the counter from then on.
// Returns 1 when there is a counter, else 0.
int StartMicrosecondClock();

// Makes ElapsedMicroseconds use the millisecond clock x 1000 instead of the counter (the system
// report chooses this when the counter advances more coarsely than the millisecond clock).
void UseMillisecondClockForMicroseconds();
// 1 while ElapsedMicroseconds reads the performance counter.
int IsMicrosecondClockHighResolution();

// Milliseconds from start (a value of ElapsedMilliseconds) until now, across the 31-bit wrap of
// the millisecond clock.  When the clock cannot be read (start or now -1) the answer is
// kClockUnavailable, larger than any wait, so a loop that waits on it ends.
constexpr int kClockUnavailable = 0x7FFFFFFF;
int MillisecondsSince(int start);

// Spins for the given milliseconds on the millisecond clock, or on the performance counter when
// that clock is not bound.  0 after the wait; -1 at once when there is no clock at all.
int BusyWaitMilliseconds(int milliseconds);

}  // namespace Kelvra
