// KvRandom.h — the library's random-number generator: MT19937 (624 state words).
//
// Seeded once by the window start-up from the millisecond clock, with the seeding of the
// generator's first published version (a 69069 linear congruential fill of the state), then the
// standard MT19937 recurrence and tempering.  Not thread-safe: main thread only.
#pragma once

#include <stdint.h>

namespace Kelvra {

// Fills the state from seed and regenerates the whole block once.
void SeedRandom(uint32_t seed);
// The next tempered 32-bit output.  Seeds with 4357 when nothing seeded the generator yet.
uint32_t NextRandom();

}  // namespace Kelvra
