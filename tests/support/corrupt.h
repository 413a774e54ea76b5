// Corrupt copies of a stream for the tests: seeded byte flips, a truncation, or a zeroed run,
// by the seed's remainder modulo 3.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint8_t> corrupt(std::vector<uint8_t> bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
    switch (seed % 3) {
    case 0:
        for (int i = 0; i < 1 + int(seed % 40); i++)
            bytes[at(rng)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1: bytes.resize(at(rng)); break;
    default: {
        size_t from = at(rng), n = std::min(bytes.size() - from, size_t(1 + rng() % 600));
        std::fill(bytes.begin() + long(from), bytes.begin() + long(from + n), 0);
    }
    }
    return bytes;
}
