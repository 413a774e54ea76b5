// Quantiser weighting matrices and the dequantisation tables built from them. The tables hold
// the magnitudes of the standard's reconstruction at half scale: the decoder keeps coefficients,
// transform outputs and residuals at half their standard value.
#include "video/invquant.h"

#include <cstring>

#include "video/do_block.h"
#include "video/fault.h"
#include "video/idctcache.h"

// Row by row, not in scan order: the intra weights first, then from entry 64 the flat non-intra
// ones.
const uint16_t Default_matrix[128] = {
    8,  16, 19, 22, 26, 27, 29, 34, //
    16, 16, 22, 24, 27, 29, 34, 37, //
    19, 22, 26, 27, 29, 34, 34, 38, //
    22, 22, 26, 27, 29, 34, 37, 40, //
    22, 26, 27, 29, 32, 35, 40, 48, //
    26, 27, 29, 32, 35, 40, 48, 58, //
    26, 27, 29, 34, 38, 46, 56, 69, //
    27, 29, 35, 38, 46, 56, 69, 83, //
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};

const uint32_t Zigzag_standard[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63, //
};

// The standard scan with row and column swapped in each entry: position 1 is index 8 here and 1
// there.
const uint32_t Zigzag_transposed[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, //
    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35, //
    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30, //
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63, //
};

// The weighting matrices are stored in the same index order as the coefficients, so both must use
// this scan.
const uint32_t *scan_for_idct(const Z *z)
{
    return z->idct_routines.transposed_input ? Zigzag_transposed : Zigzag_standard;
}

// Fills, for each q and index k, v[0] with 2 * weight * q and v[1], v[2] with the magnitudes of
// levels 1 and 2. The largest factor, 255 * 2 * 31 = 15810, fits 16 bits. Row q = 0 is not
// written.
void init_quant_scaled_matrices(Z *z, int which)
{
    const uint16_t *w = which == 0 ? z->intra_matrix : z->non_intra_matrix;
    for (uint32_t q = 1; q <= 31; q++) {
        for (int k = 0; k < 64; k++) {
            uint32_t factor = w[k] * 2 * q;
            uint16_t *v = z->scaled_matrices[which][q][k];
            v[0] = uint16_t(factor);
            for (uint32_t level = 1; level <= 2; level++) {
                uint32_t value;
                if (which == 0) {
                    value = (factor * level) >> 5;
                } else {
                    // Non-intra magnitudes are forced odd by stepping toward zero, and zero stays
                    // zero. Weight 16 and q = 4 give factor 128: level 1 is 384 >> 6 = 6, stored
                    // as 5; level 2 is 640 >> 6 = 10, stored as 9.
                    value = (factor * (2 * level + 1)) >> 6;
                    if (value != 0 && value % 2 == 0)
                        value--;
                }
                v[level] = uint16_t(value);
            }
        }
    }
    // Must follow the loop, since the signed values are computed from the table just filled.
    init_level_values(z, which);
}

void init_level_values(Z *z, int which)
{
    for (uint32_t q = 1; q <= 31; q++)
        for (int k = 0; k < 64; k++) {
            const uint16_t *v = z->scaled_matrices[which][q][k];
            // Slot s below LEVEL_SLOTS_PER_SIGN holds level s + 1; the slot LEVEL_SLOTS_PER_SIGN
            // further on holds the same magnitude negated.
            for (int slot = 0; slot < LEVEL_SLOTS; slot++) {
                int m = slot % LEVEL_SLOTS_PER_SIGN + 1;
                int value = which == 0 ? intra_magnitude(v, m) : non_intra_magnitude(v, m);
                z->level_values[which][q][slot][k] = int16_t(slot < LEVEL_SLOTS_PER_SIGN ? value : -value);
            }
        }
}

namespace {

// A matrix's dequantisation table and, for the non-intra matrix while the IDCT cache is in use,
// the cache built from it.
void rebuild_tables(Z *z, int which)
{
    // The order matters: idctcache_init reads the non-intra table that this call writes.
    init_quant_scaled_matrices(z, which);
    if (which == 1 && z->cached_idct_mode != 0)
        idctcache_init(z);
}

} // namespace

void read_quantizer_matrix(Z *z, int which)
{
    uint16_t *w = which == 0 ? z->intra_matrix : z->non_intra_matrix;
    const uint32_t *scan = scan_for_idct(z);
    bool same = true;
    for (int i = 0; i < 64; i++) {
        uint32_t value = bits_read_short(&z->video_bits, 8);
        if (value == 0) {
            VIDEO_WARN(z, "illegal quantizer weighting matrix");
            // The throw goes to the decode loop, so the rebuild below is not reached.
            video_fault_raise(FAULT_QUANTIZER_MATRIX);
        }
        if (w[scan[i]] != value)
            same = false;
        w[scan[i]] = uint16_t(value);
    }
    // Equal weights alone do not prove that the tables exist, so the first sequence header
    // rebuilds them regardless.
    if (same && z->sequence_already_initialized)
        return;
    rebuild_tables(z, which);
}

namespace {

void load_default(const Z *z, uint16_t *matrix, const uint16_t *natural)
{
    if (!z->idct_routines.transposed_input) {
        memcpy(matrix, natural, 64 * sizeof *matrix);
        return;
    }
    // Swaps row and column to match Zigzag_transposed: k = 10 (row 1, column 2) goes to index 17.
    for (int k = 0; k < 64; k++)
        matrix[(k % 8) * 8 + k / 8] = natural[k];
}

} // namespace

void decode_quantizer_intra_inter_matrices(Z *z)
{
    if (bits_read_1(&z->video_bits)) {
        // Set before the read, so that if a fault interrupts it, a later header with the default
        // matrix still rebuilds the tables.
        z->intra_matrix_loaded = 1;
        read_quantizer_matrix(z, 0);
        z->intra_matrix[0] = 8; // the DC weight is fixed whatever the stream says
    } else {
        load_default(z, z->intra_matrix, Default_matrix);
        // Skips the rebuild only when the sequence was initialised and the default matrix was
        // already in use. The flag still describes the previous header here, so it may be cleared
        // only afterwards.
        if (!(z->sequence_already_initialized && !z->intra_matrix_loaded))
            rebuild_tables(z, 0);
        z->intra_matrix_loaded = 0;
    }
    if (bits_read_1(&z->video_bits)) {
        z->non_intra_matrix_loaded = 1;
        read_quantizer_matrix(z, 1);
    } else {
        load_default(z, z->non_intra_matrix, Default_matrix + 64);
        if (!(z->sequence_already_initialized && !z->non_intra_matrix_loaded))
            rebuild_tables(z, 1);
        z->non_intra_matrix_loaded = 0;
    }
}
