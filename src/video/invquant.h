// Quantiser weighting matrices, the scan orders and the dequantisation tables.
#pragma once

#include <cstdint>

#include "player/context.h"

// The default intra matrix of MPEG-1 in natural order, then 64 values 16 (the default non-intra matrix).
extern const uint16_t Default_matrix[128];
// Scan position to natural index; the transposed scan exchanges rows and columns.
extern const uint32_t Zigzag_standard[64];
extern const uint32_t Zigzag_transposed[64];

// The scan of the transform in use.
const uint32_t *scan_for_idct(const Z *z);

// Reads the load flags and matrices that follow the sequence header's fields.
void decode_quantizer_intra_inter_matrices(Z *z);
// Reads one matrix (which 0 intra, 1 non-intra) in scan order; a weight 0 is fault 17.
void read_quantizer_matrix(Z *z, int which);
// Rebuilds the dequantisation tables of one matrix: scaled_matrices and level_values.
void init_quant_scaled_matrices(Z *z, int which);
// Rebuilds level_values of one matrix from its scaled_matrices.
void init_level_values(Z *z, int which);

// The slots of level_values: levels +1..+6, then -1..-6.
constexpr int LEVEL_SLOTS_PER_SIGN = 6;
constexpr int LEVEL_SLOTS = 2 * LEVEL_SLOTS_PER_SIGN;
