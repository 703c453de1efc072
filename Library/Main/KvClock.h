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

}  // namespace Kelvra
