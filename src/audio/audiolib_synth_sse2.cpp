// The synthesis filter bank with SSE2: the plain kernel's operations, four values at a time
// (audiolib_synth_x86.h); the window sums add the ages in the plain kernel's order, four rows
// at a time. A stereo slot interleaves its two channels' samples in vectors.
#include <cstring>

#include "audio/audiolib_synth.h"

KERNELS_TARGET_BEGIN("sse2")
#include "audio/audiolib_synth_x86.h"

namespace {

// Window sums of all 32 rows over the ages FIRST..LAST, in the plain kernel's order.
struct window {
    template <unsigned FIRST, unsigned LAST> static void sums(const float (*bank)[32], unsigned c, __m128 y[8])
    {
        for (unsigned j = 0; j < 8; j++)
            y[j] = _mm_setzero_ps();
        static_assert((LAST - FIRST + 1) % 2 == 0);
        for (unsigned i = 15 - LAST; i <= 15 - FIRST; i += 2) // two ages a round
            for (unsigned a = i; a < i + 2; a++) {
                const float *w = Mal_window_by_column[a];
                const float *v = bank[c + 1 + a];
                for (unsigned j = 0; j < 8; j++)
                    y[j] = _mm_add_ps(y[j], _mm_mul_ps(load(w + 4 * j), load(v + 4 * j)));
            }
    }
};

void synthesis(mal_state *s, synth_state *f, const float *x)
{
    synthesize<window>(s, f, x);
}

} // namespace

extern constexpr synthesis_ops synthesis_sse2 = {.filter = synthesis, .stereo = synthesize_stereo<window>};

KERNELS_TARGET_END
