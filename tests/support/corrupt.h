// Corrupt copies of a stream for the tests: seeded byte flips, a truncation, or a zeroed run,
// by the seed's remainder modulo 3; and, for systems streams, runs of 0xff bytes and packet
// lengths that run past their pack.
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

// A systems stream damaged where its parser looks: by the seed's parity a run of up to 70000
// 0xff bytes (longer than many input buffers), or the length fields of a few packets set past
// the end of their pack, up to 65535.
inline std::vector<uint8_t> corrupt_systems(std::vector<uint8_t> bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    if (bytes.size() < 8)
        return bytes;
    if (seed % 2 == 0) {
        size_t from = rng() % bytes.size(), n = std::min(bytes.size() - from, size_t(1 + rng() % 70000));
        std::fill(bytes.begin() + long(from), bytes.begin() + long(from + n), 0xff);
        return bytes;
    }
    std::vector<size_t> packets;
    for (size_t i = 0; i + 6 <= bytes.size(); i++)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] >= 0xbc)
            packets.push_back(i);
    for (int k = 0; k < 3 && !packets.empty(); k++) {
        size_t at = packets[rng() % packets.size()];
        uint32_t length = rng() % 2 ? 0xffff : 2048 + rng() % 4000;
        bytes[at + 4] = uint8_t(length >> 8);
        bytes[at + 5] = uint8_t(length);
    }
    return bytes;
}
