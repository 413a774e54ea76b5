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

// The intra value of a level's magnitude m for one entry of the intra dequantisation table:
// (m x factor) >> 5.
inline int intra_magnitude(const uint16_t *entry, int m)
{
    return (m * entry[0]) >> 5;
}

// The non-intra value of a level's magnitude m for one entry of the non-intra dequantisation
// table ([0] the factor, [1] and [2] the values of magnitudes 1 and 2): beyond 2,
// ((2 m + 1) x factor) >> 6, made odd by subtracting 1 when even and not 0. A magnitude of 0
// (only a broken escape gives it) reconstructs to nothing.
inline int non_intra_magnitude(const uint16_t *entry, int m)
{
    if (m <= 2)
        return m == 0 ? 0 : entry[m];
    int v = ((2 * m + 1) * entry[0]) >> 6;
    return v != 0 && v % 2 == 0 ? v - 1 : v;
}

// The same with the level's sign applied.
inline int16_t non_intra_value(const uint16_t *entry, int level)
{
    int v = non_intra_magnitude(entry, level < 0 ? -level : level);
    return int16_t(level < 0 ? -v : v);
}
