// The random-number generator: MT19937 over the 69069 seeding.  The reference is the C++
// library's own std::mt19937, started from the state words the seeding gives, so the recurrence
// and the tempering are checked against an implementation that shares no code with ours.

#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <sstream>

#include "KvRandom.h"

using namespace Kelvra;

namespace {

constexpr int kStateWords = 624;

// The state the seeding fills: from x = seed, each word takes the high 16 bits of x, then, after
// x = 69069 x + 1, the high 16 bits of the new x as its low half, and x steps once more.
std::mt19937 ReferenceFor(uint32_t seed) {
    std::ostringstream words;
    uint32_t x = seed;
    for (int i = 0; i < kStateWords; ++i) {
        uint32_t word = x & 0xFFFF0000u;
        x = 69069u * x + 1u;
        word |= x >> 16;
        x = 69069u * x + 1u;
        words << word << ' ';
    }
    // libstdc++ also reads the position in the block: at its end, the next output regenerates
    // the whole block first, as the library's seeding does.
    words << kStateWords;
    std::mt19937 engine;
    std::istringstream in(words.str());
    in >> engine;
    EXPECT_FALSE(in.fail());
    return engine;
}

}  // namespace

// Runs first: nothing has seeded the generator in this process yet.
TEST(RandomTest, AnUnseededGeneratorStartsFromSeed4357) {
    std::mt19937 reference = ReferenceFor(4357u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(NextRandom(), reference()) << "output " << i;
}

// The reference is the standard generator: its 10000th output from the default seed is fixed by
// the C++ standard.
TEST(RandomTest, TheReferenceIsTheStandardGenerator) {
    std::mt19937 standard;
    standard.discard(9999);
    EXPECT_EQ(standard(), 4123659995u);
}

// Several blocks of 624 outputs, so regeneration is crossed more than once; the edge seeds
// included (the clock can give any value).
TEST(RandomTest, OutputsMatchTheReferenceForEverySeed) {
    for (uint32_t seed : {0u, 1u, 4357u, 123456789u, 0x80000000u, 0xFFFFFFFFu}) {
        SeedRandom(seed);
        std::mt19937 reference = ReferenceFor(seed);
        for (int i = 0; i < 3 * kStateWords + 5; ++i) {
            ASSERT_EQ(NextRandom(), reference()) << "seed " << seed << ", output " << i;
        }
    }
}

TEST(RandomTest, SeedingAgainRestartsTheSequence) {
    SeedRandom(2024u);
    const uint32_t first = NextRandom();
    const uint32_t second = NextRandom();
    EXPECT_NE(first, second);
    SeedRandom(2024u);
    EXPECT_EQ(NextRandom(), first);
    EXPECT_EQ(NextRandom(), second);
    SeedRandom(2025u);
    EXPECT_NE(NextRandom(), first);
}
