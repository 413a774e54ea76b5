// Clamp tables shared by the transform, the prediction and the colour conversion.
#pragma once

#include <cstdint>

constexpr int CLIP_TABLE_SIZE = 4096;
constexpr int CLIP_TABLE_OFFSET = 2048; // the entry of value i is i + 2048, for i = -2048..2047

extern uint8_t Clip_table_0_255[CLIP_TABLE_SIZE];
extern int8_t Clip_table_M128_127[CLIP_TABLE_SIZE];

// Fills both tables on the first call; later calls do nothing.
void clip_init();

// Value i clamped through a table; i beyond the table clamps like the table's nearest end.
inline int clip_index(int i)
{
    return i < -CLIP_TABLE_OFFSET ? 0 : i >= CLIP_TABLE_OFFSET ? CLIP_TABLE_SIZE - 1 : i + CLIP_TABLE_OFFSET;
}
inline uint8_t clip_0_255(int i) { return Clip_table_0_255[clip_index(i)]; }
inline int8_t clip_m128_127(int i) { return Clip_table_M128_127[clip_index(i)]; }
