// The IDCT cache: entry [q - 1][p][l - 1] is the sparse transform of a block whose only
// coefficient is the non-intra value of level l at the natural index of scan position p for
// quantiser scale q, that is what the straight parser produces for such a block.
#include "video/idctcache.h"

#include <cstring>

#include "video/do_block.h"
#include "video/invquant.h"

void idctcache_init(Z *z)
{
    const uint32_t *scan = scan_for_idct(z);
    const idct_ops &idct = z->idct_routines;
    for (uint32_t q = 1; q <= 31; q++) {
        for (int p = 0; p < IDCT_CACHE_POSITIONS; p++) {
            uint32_t k = scan[p];
            for (int l = 1; l <= IDCT_CACHE_LEVELS; l++) {
                alignas(16) int16_t block[64] = {};
                alignas(16) int8_t output[64];
                block[k] = non_intra_value(z->scaled_matrices[1][q][k], l);
                const int8_t *out = idct.transform(z->idct_context, block, output, k);
                memcpy(z->idct_cache[q - 1][p][l - 1], out, 64);
            }
        }
    }
}
