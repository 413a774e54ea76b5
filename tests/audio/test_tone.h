// A reproducible test signal: 16-bit little-endian PCM, a different tone in each channel.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> test_tone(uint32_t rate, uint32_t channels, double seconds)
{
    size_t frames = size_t(seconds * rate);
    std::vector<uint8_t> pcm;
    pcm.reserve(frames * channels * 2);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            double hz = 440.0 * (c + 1);
            auto v = int16_t(std::lround(12000.0 * std::sin(2 * M_PI * hz * double(i) / rate)));
            pcm.push_back(uint8_t(uint16_t(v) & 0xff));
            pcm.push_back(uint8_t(uint16_t(v) >> 8));
        }
    }
    return pcm;
}
