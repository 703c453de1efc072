// KvRandom.cpp — MT19937 with the original 69069 seeding.

#include "KvRandom.h"

namespace Kelvra {

namespace {

// kN is the state size, kM the offset of the middle word, and kMatrixA the twist constant.
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

struct RandomState {
    uint32_t state[kN];
    int index;  // next word to temper; kN means the block is used up
    int seeded;
};
RandomState g_Random;

void Regenerate() {
    // kMag01 picks 0 or kMatrixA from the low bit of y.
    static const uint32_t kMag01[2] = {0u, kMatrixA};
    uint32_t* mt = g_Random.state;
    int k = 0;
    // While k is below kN-kM, mt[k+kM] is still an old word. The second loop wraps to k+kM-kN,
    // reaching words already renewed.
    for (; k < kN - kM; ++k) {
        const uint32_t y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
        mt[k] = mt[k + kM] ^ (y >> 1) ^ kMag01[y & 1u];
    }
    for (; k < kN - 1; ++k) {
        const uint32_t y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
        mt[k] = mt[k + (kM - kN)] ^ (y >> 1) ^ kMag01[y & 1u];
    }
    // The last word pairs with mt[0], which has already been renewed.
    const uint32_t y = (mt[kN - 1] & kUpperMask) | (mt[0] & kLowerMask);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ kMag01[y & 1u];
    g_Random.index = 0;
}

}  // namespace

void SeedRandom(uint32_t seed) {
    uint32_t x = seed;
    for (int i = 0; i < kN; ++i) {
        // Each word takes its high half from one LCG step and its low half from the top 16 bits of
        // the next.
        uint32_t word = x & 0xFFFF0000u;
        x = 69069u * x + 1u;
        word |= (x & 0xFFFF0000u) >> 16;
        x = 69069u * x + 1u;
        g_Random.state[i] = word;
    }
    g_Random.seeded = 1;
    Regenerate();
}

uint32_t NextRandom() {
    // An unseeded generator is seeded with 4357, so its output is the same on every run.
    if (!g_Random.seeded) SeedRandom(4357u);
    // index reaches kN after 624 outputs, and that triggers a new block.
    if (g_Random.index >= kN) Regenerate();
    uint32_t y = g_Random.state[g_Random.index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

}  // namespace Kelvra
