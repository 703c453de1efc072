// KvClock.cpp — the clocks.

#include "KvClock.h"

#include "KvPlatform.h"
#include "KvString.h"

namespace {
uint64_t g_CounterFrequency = 0;
}  // namespace

namespace Kelvra {

int StartMicrosecondClock() {
    g_CounterFrequency = PlatformPerformanceFrequency();
    return g_CounterFrequency != 0 ? 1 : 0;
}

void UseMillisecondClockForMicroseconds() { g_CounterFrequency = 0; }

}  // namespace Kelvra

using namespace Kelvra;

extern "C" int ElapsedMilliseconds(void) {
    int available = 0;
    uint32_t t = PlatformTickMilliseconds(&available);
    if (!available) return -1;
    return static_cast<int>(t & 0x7FFFFFFFu);
}

extern "C" long long ElapsedMicroseconds(void) {
    int available = 0;
    uint32_t t = PlatformTickMilliseconds(&available);
    if (!available) return -1;
    if (g_CounterFrequency != 0) {
        UInt128 scaled = Mul64To128(PlatformPerformanceCounter(), 1000000u);
        return static_cast<long long>(Div128By64(scaled, g_CounterFrequency));
    }
    return static_cast<long long>(t) * 1000;
}

extern "C" int CurrentDateTime(KvDateTime* out) {
    if (out == nullptr) return -1;
    PlatformLocalTime(out);
    return 0;
}
