// The clamp tables: i clamped to 0..255 and to -128..127, for i = -2048..2047.
#include "video/clip.h"

uint8_t Clip_table_0_255[CLIP_TABLE_SIZE];
int8_t Clip_table_M128_127[CLIP_TABLE_SIZE];

void clip_init()
{
    static bool done = false;
    if (done)
        return;
    for (int i = -CLIP_TABLE_OFFSET; i < CLIP_TABLE_OFFSET; i++) {
        Clip_table_0_255[i + CLIP_TABLE_OFFSET] = uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
        Clip_table_M128_127[i + CLIP_TABLE_OFFSET] = int8_t(i < -128 ? -128 : i > 127 ? 127 : i);
    }
    done = true;
}
