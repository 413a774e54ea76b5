// The synthesis filter bank's kernels: the plain one (audiolib.cpp), the reference every other
// kernel reproduces exactly, and the faster forms in files of their own. A kernel synthesises
// one time slot of one output channel from its 32 subband samples x: the DCT, the two bank
// columns, the window sums and the output samples.
#pragma once

#include "audio/audiolib.h"
#include <span>

#include "runtime/kernels.h"

struct synthesis_ops {
    void (*filter)(mal_state *s, synth_state *f, const float *x);
    // One full-quality stereo time slot: output channel synth[0] from x0, synth[1] from x1,
    // as filter on each; the two channels' samples interleaved, pcm_out[1] two bytes after
    // pcm_out[0].
    void (*stereo)(mal_state *s, const float *x0, const float *x1);
};

// The kernels: the plain reference, every faster one with the CPU features it needs (the plain
// one first). The decoder takes the last the CPU can run, once.
extern const synthesis_ops synthesis_plain;
#if KERNELS_X86
extern const synthesis_ops synthesis_sse2, synthesis_avx2;
#endif
std::span<const kernel_entry<synthesis_ops>> synthesis_kernels();

// Window coefficients by bank column: [i][j] = W[j][15 - i], the ages in falling order as the
// bank columns c + 1 .. c + 16 hold them.
extern const float (*const Mal_window_by_column)[32];
// The DCT's constants 1 / (2 cos((2k + 1) pi / 2N)), k < N / 2, by log2 N for N = 2 .. 32.
extern const float *const Mal_dct_constants[6];
template <unsigned N> inline const float *mal_dct_constants()
{
    static_assert(N >= 2 && N <= 32 && (N & (N - 1)) == 0);
    return Mal_dct_constants[__builtin_ctz(N)];
}

// The output samples of the window sums y[0..31] of the rows the quality computes (the others
// are not read) at pcm_out, the step pattern running on.
void mal_synthesis_output(mal_state *s, synth_state *f, const float *y);
// The next time slot: its column and bank.
inline void mal_synthesis_next_slot(synth_state *f)
{
    f->slot = uint16_t((f->slot + 1) & 15);
    f->current = f->current == &f->bank[0] ? &f->bank[1] : &f->bank[0];
}
