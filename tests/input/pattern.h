// The test data generator, shared by the tests and the test plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte i of the pattern for a seed.
inline void pattern_fill(uint8_t *out, size_t n, uint32_t seed, size_t from = 0)
{
    for (size_t i = 0; i < n; i++) {
        uint64_t x = (from + i) * 0x9E3779B97F4A7C15ull ^ (uint64_t(seed) << 32 | seed);
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        out[i] = uint8_t(x);
    }
}
