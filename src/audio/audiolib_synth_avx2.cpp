// The synthesis filter bank with AVX2: the SSE2 kernel (audiolib_synth_x86.h) with its window
// sums eight rows at a time, the ages added in the plain kernel's order (a multiplication and
// an addition each, never fused).
#include <cstring>

#include "audio/audiolib_synth.h"

KERNELS_TARGET_BEGIN("avx2")
#include <immintrin.h>

#include "audio/audiolib_synth_x86.h"

namespace {

// Window sums of all 32 rows over the ages FIRST..LAST, in the plain kernel's order.
struct window {
    template <unsigned FIRST, unsigned LAST> static void sums(const float (*bank)[32], unsigned c, __m128 y[8])
    {
        __m256 sum[4];
        for (unsigned j = 0; j < 4; j++)
            sum[j] = _mm256_setzero_ps();
        for (unsigned i = 15 - LAST; i <= 15 - FIRST; i++) {
            const float *w = Mal_window_by_column[i];
            const float *v = bank[c + 1 + i];
            for (unsigned j = 0; j < 4; j++)
                sum[j] = _mm256_add_ps(sum[j], _mm256_mul_ps(_mm256_loadu_ps(w + 8 * j), _mm256_loadu_ps(v + 8 * j)));
        }
        for (unsigned j = 0; j < 4; j++) {
            y[2 * j] = _mm256_castps256_ps128(sum[j]);
            y[2 * j + 1] = _mm256_extractf128_ps(sum[j], 1);
        }
    }
};

void synthesis(mal_state *s, synth_state *f, const float *x)
{
    synthesize<window>(s, f, x);
}

} // namespace

extern constexpr synthesis_ops synthesis_avx2 = {.filter = synthesis};

KERNELS_TARGET_END
