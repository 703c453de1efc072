// KvClock.cpp — the clocks.

#include "KvClock.h"

#include <atomic>

#include "KvPlatform.h"
#include "KvString.h"

namespace {
std::atomic<uint64_t> g_CounterFrequency{0};
// The millisecond clock widened to 64 bits: its last reading, whose high half counts the wraps
// of the 32-bit clock (every 49.7 days), so microseconds made from it never fall back.
std::atomic<uint64_t> g_WideTicks{0};

// Example: last = 0x0_FFFFFFF0 and now = 0x10 give wide = 0x0_00000010, which is below last, so
// one wrap is added to reach 0x1_00000010.
uint64_t WideMilliseconds(uint32_t now) {
    uint64_t last = g_WideTicks.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t wide = (last & ~uint64_t{0xFFFFFFFFu}) | now;
        if (wide < last) wide += uint64_t{1} << 32;
        // Another thread may have read a later time meanwhile; the later one stays.
        if (wide <= last) return last;
        if (g_WideTicks.compare_exchange_weak(last, wide, std::memory_order_relaxed)) return wide;
    }
}
}  // namespace

namespace Kelvra {

int StartMicrosecondClock() {
    g_CounterFrequency = PlatformPerformanceFrequency();
    return g_CounterFrequency != 0 ? 1 : 0;
}

void UseMillisecondClockForMicroseconds() { g_CounterFrequency = 0; }

int IsMicrosecondClockHighResolution() { return g_CounterFrequency != 0 ? 1 : 0; }

// Both values are 31-bit and the difference is masked, so the wrap is crossed: start = 0x7FFFFFF0
// and now = 0x10 give (0x80000020 & 0x7FFFFFFF) = 32.
int MillisecondsSince(int start) {
    const int now = ElapsedMilliseconds();
    if (start < 0 || now < 0) return kClockUnavailable;
    return static_cast<int>(static_cast<uint32_t>(now - start) & 0x7FFFFFFFu);
}

// The millisecond clock is tried first; the performance counter is used only when that clock
// cannot be read.
int BusyWaitMilliseconds(int milliseconds) {
    const int start = ElapsedMilliseconds();
    if (start >= 0) {
        while (MillisecondsSince(start) < milliseconds) {
        }
        return 0;
    }
    const uint64_t frequency = PlatformPerformanceFrequency();
    if (frequency == 0) return -1;
    const uint64_t begin = PlatformPerformanceCounter();
    // The counter difference is unsigned, so a wrap of the counter still yields the elapsed ticks.
    const uint64_t ticks = frequency * static_cast<uint64_t>(milliseconds) / 1000u;
    while (PlatformPerformanceCounter() - begin < ticks) {
    }
    return 0;
}

}  // namespace Kelvra

using namespace Kelvra;

extern "C" int ElapsedMilliseconds(void) {
    int available = 0;
    uint32_t t = PlatformTickMilliseconds(&available);
    if (!available) return -1;
    // Masking to 31 bits keeps every reading non-negative, so -1 can only mean the clock is
    // unavailable.
    return static_cast<int>(t & 0x7FFFFFFFu);
}

extern "C" long long ElapsedMicroseconds(void) {
    int available = 0;
    uint32_t t = PlatformTickMilliseconds(&available);
    if (!available) return -1;
    const uint64_t frequency = g_CounterFrequency;
    if (frequency != 0) {
        // The counter is multiplied into 128 bits before dividing: a 10 MHz counter after 30 days
        // (about 2.6e13 ticks) times 1e6 exceeds the 64-bit range.
        UInt128 scaled = Mul64To128(PlatformPerformanceCounter(), 1000000u);
        return static_cast<long long>(Div128By64(scaled, frequency));
    }
    // Using the widened milliseconds keeps microseconds from falling back when the 32-bit clock
    // wraps.
    return static_cast<long long>(WideMilliseconds(t)) * 1000;
}

extern "C" int CurrentDateTime(KvDateTime* out) {
    if (out == nullptr) return -1;
    PlatformLocalTime(out);
    return 0;
}
