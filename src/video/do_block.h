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
