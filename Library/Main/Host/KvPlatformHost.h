// KvPlatformHost.h — test controls of the host platform (Host/KvPlatformHost.cpp).
//
// The clocks can be moved and taken away so that tests reach what a real machine shows only
// after weeks or on a system without the multimedia timer: the 32-bit millisecond clock's wrap
// and a missing clock.
#pragma once

#include <stdint.h>

namespace Kelvra {

// Added to every reading of the millisecond clock (0 by default).
void HostSetTickOffset(uint32_t milliseconds);
// 1 stops the millisecond clock at its current reading (the offset still applies), so tests can
// put exact intervals between two readings; 0 lets it run again.
void HostFreezeTickClock(int frozen);
// 0 makes the millisecond clock unbound even after LoadSystemEntryPoints (as without winmm).
void HostSetTickClockPresent(int present);
// 0 takes the performance counter away (its frequency reads 0).
void HostSetPerformanceCounterPresent(int present);

}  // namespace Kelvra
