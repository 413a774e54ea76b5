// The synthesis kernel for x86 vector units, less its window sums: included by the SSE2 and
// AVX2 kernel files after their target pragma. Everything here has internal linkage, so each
// file compiles its own copy for its instruction set.
//
// Every value is formed by the same single-precision operations on the same operands as in
// the plain kernel, so the results are identical: the first two stages of the DCT work on
// whole vectors with the halves reversed; the four 8-point DCTs they lead to run side by side,
// one per lane, through the plain kernel's own recursion. Full-quality samples are truncated
// and clamped by cvttps2dq and packssdw, as the plain kernel's int() and clamp do.
//
// The DCT is written once for vector types of 4-float halves: f4 here (one channel); the AVX2
// kernel adds f8, whose two 128-bit halves carry the two channels of a stereo slot through the
// same operations side by side.
// The including file includes <cstring> and audio/audiolib_synth.h before its pragma.
#pragma once

#include <emmintrin.h>

#include "audio/audiolib_dct.h"

namespace {

// Four floats, with the operations the DCT needs (add, sub and mul behind the operators below).
struct f4 {
    __m128 v;

    static constexpr unsigned HALVES = 1;
    static f4 zero() { return {_mm_setzero_ps()}; }
    static f4 set1(float c) { return {_mm_set1_ps(c)}; }
    static f4 add(f4 a, f4 b) { return {_mm_add_ps(a.v, b.v)}; }
    static f4 sub(f4 a, f4 b) { return {_mm_sub_ps(a.v, b.v)}; }
    static f4 mul(f4 a, f4 b) { return {_mm_mul_ps(a.v, b.v)}; }
    static f4 negate(f4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
    // Half h at p[h] + offset.
    static void store(float *const p[HALVES], unsigned offset, f4 a) { _mm_storeu_ps(p[0] + offset, a.v); }
    // Four floats at p in every 128-bit half.
    static f4 broadcast4(const float *p) { return {_mm_loadu_ps(p)}; }
    template <int IMM> static f4 shuffle(f4 a, f4 b) { return {_mm_shuffle_ps(a.v, b.v, IMM)}; }
    static f4 unpacklo(f4 a, f4 b) { return {_mm_unpacklo_ps(a.v, b.v)}; }
    static f4 unpackhi(f4 a, f4 b) { return {_mm_unpackhi_ps(a.v, b.v)}; }
    // a0 a1 b0 b1 and b2 b3 a2 a3
    static f4 movelh(f4 a, f4 b) { return {_mm_movelh_ps(a.v, b.v)}; }
    static f4 movehl(f4 a, f4 b) { return {_mm_movehl_ps(a.v, b.v)}; }
    // Rows as 16-bit samples, a's then b's, truncated and clamped as int() and clamp do.
    static __m128i words(__m128 a, __m128 b) { return _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)); }
    // The words of l and r interleaved, those of the low halves at p, of the high ones after.
    static void store_interleaved(uint8_t *p, __m128i l, __m128i r)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), _mm_unpackhi_epi16(l, r));
    }
};

// The arithmetic of the vector types (f4 here, f8 in the AVX2 kernel), from their own.
template <class V>
concept dct_vector = requires { V::HALVES; };
template <dct_vector V> inline V operator+(V a, V b)
{
    return V::add(a, b);
}
template <dct_vector V> inline V operator-(V a, V b)
{
    return V::sub(a, b);
}
template <dct_vector V> inline V operator*(V a, V b)
{
    return V::mul(a, b);
}
template <dct_vector V> inline V operator*(V a, float c)
{
    return V::mul(a, V::set1(c));
}

template <class V> inline V reverse(V a)
{
    return V::template shuffle<_MM_SHUFFLE(0, 1, 2, 3)>(a, a);
}
inline __m128 load(const float *p)
{
    return _mm_loadu_ps(p);
}

// One butterfly stage of N values held in N / 4 vectors: g[k] = x[k] + x[N-1-k],
// h[k] = (x[k] - x[N-1-k]) c[k], k < N / 2.
template <unsigned N, class V> inline void butterfly(const V *x, V *g, V *h)
{
    const float *c = mal_dct_constants<N>();
    for (unsigned i = 0; i < N / 8; i++) {
        V mirror = reverse(x[N / 4 - 1 - i]);
        g[i] = x[i] + mirror;
        h[i] = (x[i] - mirror) * V::broadcast4(c + 4 * i);
    }
}

// The merge of a stage: X[2n] = G[n], X[2n+1] = Hd[n] + Hd[n+1], the last Hd[H-1] alone
// (added to -0, which leaves every value as it is), for H = 4 COUNT values.
template <unsigned COUNT, class V> inline void merge(const V *G, const V *Hd, V *X)
{
    const V minus_zero = V::set1(-0.0f);
    for (unsigned i = 0; i < COUNT; i++) {
        V next = i + 1 < COUNT ? Hd[i + 1] : minus_zero;
        // Hd[4i+1 .. 4i+4]: the vector moved down one lane, the next one's first lane on top.
        V up = V::template shuffle<_MM_SHUFFLE(0, 0, 3, 3)>(Hd[i], next);    // h3 h3 n0 n0
        V shifted = V::template shuffle<_MM_SHUFFLE(2, 0, 2, 1)>(Hd[i], up); // h1 h2 h3 n0
        V odd = Hd[i] + shifted;
        X[2 * i] = V::unpacklo(G[i], odd);
        X[2 * i + 1] = V::unpackhi(G[i], odd);
    }
}

// 4 x 4 transpose of rows a, b, c, d.
template <class V> inline void transpose4(V &a, V &b, V &c, V &d)
{
    V t0 = V::unpacklo(a, b), t1 = V::unpacklo(c, d), t2 = V::unpackhi(a, b), t3 = V::unpackhi(c, d);
    a = V::movelh(t0, t1);
    b = V::movehl(t1, t0);
    c = V::movelh(t2, t3);
    d = V::movehl(t3, t2);
}

// The 32-point DCT of the plain kernel, of the 32 values in x[0..7].
template <class V> inline void dct32(const V x[8], V X[8])
{
    V g[4], h[4];
    butterfly<32>(x, g, h);
    V q[4][2]; // the four 8-point inputs: of g its g and h, of h its g and h
    butterfly<16>(g, q[0], q[1]);
    butterfly<16>(h, q[2], q[3]);
    // Lane l of a[e] is value e of input l.
    V a[8];
    for (unsigned half = 0; half < 2; half++) {
        V r0 = q[0][half], r1 = q[1][half], r2 = q[2][half], r3 = q[3][half];
        transpose4(r0, r1, r2, r3);
        a[4 * half] = r0, a[4 * half + 1] = r1, a[4 * half + 2] = r2, a[4 * half + 3] = r3;
    }
    V y[8];
    mal_dct<8>(a, y);
    V o[4][2]; // the four 8-point outputs, in the order of q
    for (unsigned half = 0; half < 2; half++) {
        V r0 = y[4 * half], r1 = y[4 * half + 1], r2 = y[4 * half + 2], r3 = y[4 * half + 3];
        transpose4(r0, r1, r2, r3);
        o[0][half] = r0, o[1][half] = r1, o[2][half] = r2, o[3][half] = r3;
    }
    V G[4], Hd[4];
    merge<2>(o[0], o[1], G);
    merge<2>(o[2], o[3], Hd);
    merge<4>(G, Hd, X);
}

// (prev[3], cur[0], cur[1], cur[2]) in every half.
template <class V> inline V shift_in(V prev, V cur)
{
    V t = V::template shuffle<_MM_SHUFFLE(0, 0, 3, 3)>(prev, cur); // p3 p3 c0 c0
    return V::template shuffle<_MM_SHUFFLE(2, 1, 2, 0)>(t, cur);    // p3 c0 c1 c2
}

// The bank columns of slot f[h]->slot of each channel h (half h of the vectors) from the
// DCT's X[0..31], as the plain kernel makes them: first = X[16..31], 0, -X[31..17] into the
// current bank, second = -X[16..0], -X[1..15] into the other, each at the slot and 16 further.
template <class V> inline void bank_columns(synth_state *const f[V::HALVES], const V X[8])
{
    V neg[8], rev[8]; // -X[4i .. 4i + 3]; the same reversed, -X[4i + 3 .. 4i]
    for (unsigned i = 0; i < 8; i++) {
        neg[i] = V::negate(X[i]);
        rev[i] = reverse(neg[i]);
    }
    V first[8], second[8];
    for (unsigned i = 0; i < 4; i++) {
        first[i] = X[4 + i];
        first[4 + i] = shift_in(i ? rev[8 - i] : V::zero(), rev[7 - i]); // -X[31 - r] at 17 + r
        second[i] = shift_in(rev[4 - i], rev[3 - i]);                     // -X[16 - r] at r
        second[4 + i] = neg[i];                                           // -X[r - 16] at r
    }
    float *column[4][V::HALVES];
    for (unsigned h = 0; h < V::HALVES; h++) {
        float(*cur)[32] = *f[h]->current;
        float(*oth)[32] = *(f[h]->current == &f[h]->bank[0] ? &f[h]->bank[1] : &f[h]->bank[0]);
        const unsigned c = f[h]->slot;
        column[0][h] = cur[c], column[1][h] = cur[c + 16], column[2][h] = oth[c], column[3][h] = oth[c + 16];
    }
    for (unsigned i = 0; i < 8; i++) {
        V::store(column[0], 4 * i, first[i]);
        V::store(column[1], 4 * i, first[i]);
        V::store(column[2], 4 * i, second[i]);
        V::store(column[3], 4 * i, second[i]);
    }
}

// One time slot, with Window::sums<first age, last age>(bank, column, y) giving the window
// sums of the 32 rows in y[0..7], four rows a vector.
// The DCT of one channel's 32 subband samples x and its new bank columns; the bank whose
// columns c + 1 .. c + 16 (c the slot) the window sums read.
inline const float (*dct_and_columns(synth_state *f, const float *x))[32]
{
    f4 in[8], X[8];
    for (unsigned i = 0; i < 8; i++)
        in[i] = {load(x + 4 * i)};
    dct32(in, X);
    const float(*cur)[32] = *f->current;
    bank_columns(&f, X);
    return cur;
}

// One time slot, with Window::sums<first age, last age>(bank, column, y) giving the window
// sums of the 32 rows in y[0..7], four rows a vector.
template <class Window> inline void synthesize(mal_state *s, synth_state *f, const float *x)
{
    const unsigned c = f->slot;
    const float(*cur)[32] = dct_and_columns(f, x);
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

// A stereo slot's samples from its two channels' window sums (rows 4 HALVES j .. 4 HALVES j +
// 4 HALVES - 1 in sum[ch][j]), interleaved at pcm_out[0] (pcm_out[1] two bytes after it), the
// left channel's first; then both channels and banks move on to the next slot. V::words packs
// rows 4k .. 4k + 3 of each 128-bit half of a and then of b into 16-bit words, so that
// interleaving two channels' words by halves gives their samples in order.
template <class V, class N> inline void put_stereo(mal_state *s, const N (&sum)[2][8 / V::HALVES])
{
    const unsigned left = s->synth[0].out_index == 0 ? 0 : 1;
    uint8_t *out = s->pcm_out[0];
    for (unsigned k = 0; k < 4 / V::HALVES; k++) {
        auto l = V::words(sum[left][2 * k], sum[left][2 * k + 1]);
        auto r = V::words(sum[1 - left][2 * k], sum[1 - left][2 * k + 1]);
        V::store_interleaved(out + 32 * V::HALVES * k, l, r);
    }
    s->pcm_out[0] += 128;
    s->pcm_out[1] += 128;
    mal_synthesis_next_slot(&s->synth[0]);
    mal_synthesis_next_slot(&s->synth[1]);
}

// A full-quality stereo slot, channel by channel, the two channels' samples interleaved in
// vectors.
template <class Window> inline void synthesize_stereo(mal_state *s, const float *x0, const float *x1)
{
    synth_state *f[2] = {&s->synth[0], &s->synth[1]};
    const float *x[2] = {x0, x1};
    __m128 y[2][8];
    for (unsigned ch = 0; ch < 2; ch++) {
        const unsigned c = f[ch]->slot;
        Window::template sums<0, 15>(dct_and_columns(f[ch], x[ch]), c, y[ch]);
    }
    put_stereo<f4>(s, y);
}

} // namespace
