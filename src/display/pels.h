// Storing one pel of 2, 3 or 4 bytes in the output's byte order (the images the handlers lend
// are in the machine's order; 3-byte pels are the pixel value's three low bytes, lowest first).
#pragma once

#include <cstdint>
#include <cstring>

inline void put16(uint8_t *d, uint32_t v)
{
    auto x = uint16_t(v);
    memcpy(d, &x, 2);
}

inline void put24(uint8_t *d, uint32_t v)
{
    d[0] = uint8_t(v);
    d[1] = uint8_t(v >> 8);
    d[2] = uint8_t(v >> 16);
}

inline void put32(uint8_t *d, uint32_t v)
{
    memcpy(d, &v, 4);
}
