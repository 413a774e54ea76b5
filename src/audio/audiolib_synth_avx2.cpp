// The synthesis filter bank with AVX2: the SSE2 kernel (audiolib_synth_x86.h) with its window
// sums eight rows at a time, the ages added in the plain kernel's order (a multiplication and
// an addition each, never fused). A full-quality stereo slot takes both channels at once: one
// DCT on vectors whose 128-bit halves hold the two channels, both banks' window sums in one
// pass over the ages, and the two channels' samples interleaved in vectors.
#include <cstring>

#include "audio/audiolib_synth.h"

KERNELS_TARGET_BEGIN("avx2")
#include <immintrin.h>

#include "audio/audiolib_synth_x86.h"

namespace {

// Two f4 side by side: every operation works on each 128-bit half as f4's does.
struct f8 {
    __m256 v;

    static constexpr unsigned HALVES = 2;
    static f8 zero() { return {_mm256_setzero_ps()}; }
    static f8 set1(float c) { return {_mm256_set1_ps(c)}; }
    static f8 add(f8 a, f8 b) { return {_mm256_add_ps(a.v, b.v)}; }
    static f8 sub(f8 a, f8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
    static f8 mul(f8 a, f8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
    static f8 negate(f8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
    static void store(float *const p[HALVES], unsigned offset, f8 a)
    {
        _mm_storeu_ps(p[0] + offset, _mm256_castps256_ps128(a.v));
        _mm_storeu_ps(p[1] + offset, _mm256_extractf128_ps(a.v, 1));
    }
    static f8 broadcast4(const float *p) { return {_mm256_broadcast_ps(reinterpret_cast<const __m128 *>(p))}; }
    template <int IMM> static f8 shuffle(f8 a, f8 b) { return {_mm256_shuffle_ps(a.v, b.v, IMM)}; }
    static f8 unpacklo(f8 a, f8 b) { return {_mm256_unpacklo_ps(a.v, b.v)}; }
    static f8 unpackhi(f8 a, f8 b) { return {_mm256_unpackhi_ps(a.v, b.v)}; }
    static f8 movelh(f8 a, f8 b) { return {_mm256_shuffle_ps(a.v, b.v, _MM_SHUFFLE(1, 0, 1, 0))}; }
    static f8 movehl(f8 a, f8 b) { return {_mm256_shuffle_ps(b.v, a.v, _MM_SHUFFLE(3, 2, 3, 2))}; }
    // As f4's in each half: rows 16k + 0..3 and 8..11 (a's, b's) in the low half, 4..7 and
    // 12..15 in the high one, so that interleaving gives rows 16k + 0..7, then 8..15.
    static __m256i words(__m256 a, __m256 b)
    {
        return _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
    }
    static void store_interleaved(uint8_t *p, __m256i l, __m256i r)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_unpacklo_epi16(l, r));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), _mm256_unpackhi_epi16(l, r));
    }
};

// Window sums of all 32 rows over the ages FIRST..LAST of the banks of CHANNELS channels, in
// the plain kernel's order: sum[ch][j] rows 8j .. 8j + 7.
template <unsigned FIRST, unsigned LAST, unsigned CHANNELS>
inline void window_sums(const float (*const bank[CHANNELS])[32], const unsigned c[CHANNELS], __m256 sum[CHANNELS][4])
{
    for (unsigned ch = 0; ch < CHANNELS; ch++)
        for (unsigned j = 0; j < 4; j++)
            sum[ch][j] = _mm256_setzero_ps();
    static_assert((LAST - FIRST + 1) % 2 == 0);
    for (unsigned i = 15 - LAST; i <= 15 - FIRST; i += 2) // two ages a round
        for (unsigned a = i; a < i + 2; a++) {
            const float *w = Mal_window_by_column[a];
            for (unsigned ch = 0; ch < CHANNELS; ch++) {
                const float *v = bank[ch][c[ch] + 1 + a];
                for (unsigned j = 0; j < 4; j++)
                    sum[ch][j] = _mm256_add_ps(sum[ch][j],
                                               _mm256_mul_ps(_mm256_loadu_ps(w + 8 * j), _mm256_loadu_ps(v + 8 * j)));
            }
        }
}

// The one-channel window sums, four rows a vector.
struct window {
    template <unsigned FIRST, unsigned LAST> static void sums(const float (*bank)[32], unsigned c, __m128 y[8])
    {
        const float(*const banks[1])[32] = {bank};
        __m256 sum[1][4];
        window_sums<FIRST, LAST, 1>(banks, &c, sum);
        for (unsigned j = 0; j < 4; j++) {
            y[2 * j] = _mm256_castps256_ps128(sum[0][j]);
            y[2 * j + 1] = _mm256_extractf128_ps(sum[0][j], 1);
        }
    }
};

void synthesis(mal_state *s, synth_state *f, const float *x)
{
    synthesize<window>(s, f, x);
}

void synthesis_stereo(mal_state *s, const float *x0, const float *x1)
{
    synth_state *f[2] = {&s->synth[0], &s->synth[1]};
    f8 in[8], dct[8];
    for (unsigned i = 0; i < 8; i++)
        in[i] = {_mm256_insertf128_ps(_mm256_castps128_ps256(load(x0 + 4 * i)), load(x1 + 4 * i), 1)};
    dct32(in, dct);

    const float(*bank[2])[32] = {*f[0]->current, *f[1]->current};
    const unsigned c[2] = {f[0]->slot, f[1]->slot};
    bank_columns(f, dct);
    __m256 sum[2][4];
    window_sums<0, 15, 2>(bank, c, sum);

    put_stereo<f8>(s, sum);
}

} // namespace

extern constexpr synthesis_ops synthesis_avx2 = {.filter = synthesis, .stereo = synthesis_stereo};

KERNELS_TARGET_END
