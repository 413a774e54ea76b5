// Coefficient decoding and dequantisation of the blocks of a macroblock.
#pragma once

#include "player/context.h"

// Build the intra DC size tables and the coefficient tables; 0 or the table builder's status.
int init_pred_dc();
int init_tcoef();
void set_tcoef_huf_index();

// The six blocks of an intra macroblock into coefficients; block_dc_only per block.
void parse_blocks_intra(Z *z);
// The coded blocks of a non-intra macroblock, each transformed at once into block_data.
void parse_blocks_straight(Z *z);
// The same with the IDCT cache: blocks of a few small coefficients near the start of the scan
// are assembled from cached outputs.
void parse_blocks(Z *z);

// The non-intra value of a level (sign applied) for one entry of the non-intra dequantisation
// table: [0] the factor, [1] and [2] the values of levels 1 and 2.
inline int16_t non_intra_value(const uint16_t *entry, int level)
{
    int magnitude = level < 0 ? -level : level;
    int v;
    if (magnitude == 0) {
        v = 0; // only a broken escape gives level 0; it reconstructs to nothing
    } else if (magnitude <= 2) {
        v = entry[magnitude];
    } else {
        v = ((2 * magnitude + 1) * entry[0]) >> 6;
        if (v != 0 && v % 2 == 0)
            v--;
    }
    return int16_t(level < 0 ? -v : v);
}
