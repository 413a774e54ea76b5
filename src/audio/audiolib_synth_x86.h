// The synthesis kernel for x86 vector units, less its window sums: included by the SSE2 and
// AVX2 kernel files after their target pragma. Everything here has internal linkage, so each
// file compiles its own copy for its instruction set.
//
// Every value is formed by the same single-precision operations on the same operands as in
// the plain kernel, so the results are identical: the first two stages of the DCT work on
// whole vectors with the halves reversed; the four 8-point DCTs they lead to run side by side,
// one per lane, through the plain kernel's own recursion. Full-quality samples are truncated
// and clamped by cvttps2dq and packssdw, as the plain kernel's int() and clamp do.
// The including file includes <cstring> and audio/audiolib_synth.h before its pragma.
#pragma once

#include <emmintrin.h>

#include "audio/audiolib_dct.h"

namespace {

// Four floats, with the operations the plain DCT uses.
struct v4 {
    __m128 v;
};
inline v4 operator+(v4 a, v4 b)
{
    return {_mm_add_ps(a.v, b.v)};
}
inline v4 operator-(v4 a, v4 b)
{
    return {_mm_sub_ps(a.v, b.v)};
}
inline v4 operator*(v4 a, float c)
{
    return {_mm_mul_ps(a.v, _mm_set1_ps(c))};
}

inline __m128 reverse(__m128 a)
{
    return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3));
}
inline __m128 load(const float *p)
{
    return _mm_loadu_ps(p);
}

// One butterfly stage of N values held in N / 4 vectors: g[k] = x[k] + x[N-1-k],
// h[k] = (x[k] - x[N-1-k]) c[k], k < N / 2.
template <unsigned N> inline void butterfly(const __m128 *x, __m128 *g, __m128 *h)
{
    const float *c = mal_dct_constants<N>();
    for (unsigned i = 0; i < N / 8; i++) {
        __m128 mirror = reverse(x[N / 4 - 1 - i]);
        g[i] = _mm_add_ps(x[i], mirror);
        h[i] = _mm_mul_ps(_mm_sub_ps(x[i], mirror), load(c + 4 * i));
    }
}

// The merge of a stage: X[2n] = G[n], X[2n+1] = Hd[n] + Hd[n+1], the last Hd[H-1] alone
// (added to -0, which leaves every value as it is), for H = 4 V values.
template <unsigned V> inline void merge(const __m128 *G, const __m128 *Hd, __m128 *X)
{
    const __m128 minus_zero = _mm_set1_ps(-0.0f);
    for (unsigned i = 0; i < V; i++) {
        __m128 next = i + 1 < V ? Hd[i + 1] : minus_zero;
        // Hd[4i+1 .. 4i+4]: the vector moved down one lane, the next one's first lane on top.
        __m128 up = _mm_shuffle_ps(Hd[i], next, _MM_SHUFFLE(0, 0, 3, 3));    // h3 h3 n0 n0
        __m128 shifted = _mm_shuffle_ps(Hd[i], up, _MM_SHUFFLE(2, 0, 2, 1)); // h1 h2 h3 n0
        __m128 odd = _mm_add_ps(Hd[i], shifted);
        X[2 * i] = _mm_unpacklo_ps(G[i], odd);
        X[2 * i + 1] = _mm_unpackhi_ps(G[i], odd);
    }
}

// 4 x 4 transpose of rows a, b, c, d.
inline void transpose4(__m128 &a, __m128 &b, __m128 &c, __m128 &d)
{
    _MM_TRANSPOSE4_PS(a, b, c, d);
}

// The 32-point DCT of the plain kernel.
inline void dct32(const float *in, __m128 X[8])
{
    __m128 x[8];
    for (unsigned i = 0; i < 8; i++)
        x[i] = load(in + 4 * i);
    __m128 g[4], h[4];
    butterfly<32>(x, g, h);
    __m128 q[4][2]; // the four 8-point inputs: of g its g and h, of h its g and h
    butterfly<16>(g, q[0], q[1]);
    butterfly<16>(h, q[2], q[3]);
    // Lane l of a[e] is value e of input l.
    v4 a[8];
    for (unsigned half = 0; half < 2; half++) {
        __m128 r0 = q[0][half], r1 = q[1][half], r2 = q[2][half], r3 = q[3][half];
        transpose4(r0, r1, r2, r3);
        a[4 * half] = {r0}, a[4 * half + 1] = {r1}, a[4 * half + 2] = {r2}, a[4 * half + 3] = {r3};
    }
    v4 y[8];
    mal_dct<8>(a, y);
    __m128 o[4][2]; // the four 8-point outputs, in the order of q
    for (unsigned half = 0; half < 2; half++) {
        __m128 r0 = y[4 * half].v, r1 = y[4 * half + 1].v, r2 = y[4 * half + 2].v, r3 = y[4 * half + 3].v;
        transpose4(r0, r1, r2, r3);
        o[0][half] = r0, o[1][half] = r1, o[2][half] = r2, o[3][half] = r3;
    }
    __m128 G[4], Hd[4];
    merge<2>(o[0], o[1], G);
    merge<2>(o[2], o[3], Hd);
    merge<4>(G, Hd, X);
}

// One time slot, with Window::sums<first age, last age>(bank, column, y) giving the window
// sums of the 32 rows in y[0..7], four rows a vector.
template <class Window> inline void synthesize(mal_state *s, synth_state *f, const float *x)
{
    __m128 X[8];
    dct32(x, X);

    // The bank columns, as the plain kernel makes them: first = X[16..31], 0, -X[31..17];
    // second = -X[16..0], -X[1..15].
    alignas(16) float neg[32], neg_reversed[36];
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (unsigned i = 0; i < 8; i++) {
        __m128 n = _mm_xor_ps(X[i], sign);
        _mm_store_ps(neg + 4 * i, n);
        _mm_store_ps(neg_reversed + 4 * (7 - i), reverse(n)); // neg_reversed[r] = -X[31 - r]
    }
    float(*cur)[32] = *f->current;
    float(*oth)[32] = *(f->current == &f->bank[0] ? &f->bank[1] : &f->bank[0]);
    const unsigned c = f->slot;
    alignas(16) float first[36], second[36];
    for (unsigned i = 0; i < 4; i++)
        _mm_store_ps(first + 4 * i, X[4 + i]);
    for (unsigned i = 0; i < 4; i++)
        _mm_storeu_ps(first + 17 + 4 * i, load(neg_reversed + 4 * i)); // -X[31 - r] at 17 + r
    first[16] = 0.0f;
    for (unsigned i = 0; i < 4; i++)
        _mm_store_ps(second + 4 * i, load(neg_reversed + 15 + 4 * i)); // -X[16 - r] at r
    second[16] = neg[0];
    for (unsigned i = 0; i < 4; i++)
        _mm_storeu_ps(second + 17 + 4 * i, load(neg + 1 + 4 * i)); // -X[r - 16] at r (the last beyond the column)
    memcpy(cur[c], first, sizeof cur[c]);
    memcpy(cur[c + 16], first, sizeof cur[c]);
    memcpy(oth[c], second, sizeof oth[c]);
    memcpy(oth[c + 16], second, sizeof oth[c]);

    __m128 y[8];
    if (f->step != 1) {
        Window::template sums<4, 11>(cur, c, y);
        alignas(16) float rows[32];
        for (unsigned j = 0; j < 8; j++)
            _mm_store_ps(rows + 4 * j, y[j]);
        mal_synthesis_output(s, f, rows);
        mal_synthesis_next_slot(f);
        return;
    }
    Window::template sums<0, 15>(cur, c, y);
    uint8_t *out = s->pcm_out[f->out_index];
    const unsigned stride = 2 * s->format.channels;
    for (unsigned j = 0; j < 8; j += 2) {
        __m128i pcm = _mm_packs_epi32(_mm_cvttps_epi32(y[j]), _mm_cvttps_epi32(y[j + 1]));
        alignas(16) int16_t v[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(v), pcm);
        for (unsigned k = 0; k < 8; k++, out += stride)
            memcpy(out, &v[k], 2);
    }
    s->pcm_out[f->out_index] = out;
    mal_synthesis_next_slot(f);
}

} // namespace
