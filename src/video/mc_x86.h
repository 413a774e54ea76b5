// The prediction block kernels for x86 vector units, shared by the SSE2 and AVX2 sets: the
// including file defines V, its vector type and operations (LINES block lines of eight
// samples a vector, WIDE_LINES macroblock lines of sixteen), after its target pragma.
// Everything here has internal linkage, so each file compiles its own copy for its
// instruction set.
//
// Every sample comes out as the plain kernels' word arithmetic makes it:
// - the averages are per byte (a >> 1) + (b >> 1), plus 1 when rounded: each byte halved with
//   its low bit dropped, so no bit crosses into the sample below, and the sum cannot exceed 255;
// - the residual is added per word of four samples: a word of four zero residual bytes keeps
//   the prediction; otherwise, when (p >> 1) + r lies in 0..127 for all four samples (the
//   word test of the plain kernels, which with no carry or borrow between the bytes means
//   exactly that), the samples are 2 ((p >> 1) + r); else each is p + 2 r clamped to 0..255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using vec = V::vec;

template <bool ROUNDED> inline vec average(vec a, vec b)
{
    const vec seven = V::set8(0x7f);
    vec t = V::add8(V::and_(V::half16(a), seven), V::and_(V::half16(b), seven));
    return ROUNDED ? V::add8(t, V::set8(1)) : t;
}

// The average with each byte's rounding from round (1 rounds, 0 truncates).
inline vec average(vec a, vec b, vec round)
{
    return V::add8(average<false>(a, b), round);
}

// V::LINES lines of eight samples, or V::WIDE_LINES lines of sixteen.
template <bool WIDE> inline vec load(const uint8_t *s, size_t stride)
{
    return WIDE ? V::load_wide(s, stride) : V::load_lines(s, stride);
}

// The prediction of the lines at s, the sample to the right and the line below when the flags
// ask, each average with each byte's rounding from round.
template <int HX, int HY, bool WIDE> inline vec interpolate(const uint8_t *s, size_t stride, vec round)
{
    if (!HX && !HY)
        return load<WIDE>(s, stride);
    if (HX && !HY)
        return average(load<WIDE>(s, stride), load<WIDE>(s + 1, stride), round);
    if (!HX)
        return average(load<WIDE>(s, stride), load<WIDE>(s + stride, stride), round);
    return average(average(load<WIDE>(s, stride), load<WIDE>(s + 1, stride), round),
                   average(load<WIDE>(s + stride, stride), load<WIDE>(s + stride + 1, stride), round), round);
}

// The same, every average rounded or every one truncated.
template <int HX, int HY, bool ROUNDED, bool WIDE = false> inline vec interpolate(const uint8_t *s, size_t stride)
{
    return interpolate<HX, HY, WIDE>(s, stride, V::set8(char(ROUNDED)));
}

// The prediction p of V::LINES lines with their residual bytes r, byte by byte: h = p >> 1
// (0..127) plus r lies in -128..254, so the wrapping sum h + r has its top bit clear exactly
// when h + r is in 0..127. A word whose residual is not zero and whose four sums are all in
// range takes 2 (h + r); every other word takes p + 2 r clamped to 0..255 (which is p where the
// residual is zero), made with signed saturation on the samples moved down by 128.
inline vec add_residual(vec p, vec rb)
{
    const vec zero = V::zero(), bias = V::set8(char(0x80));
    vec hr = V::add8(V::and_(V::half16(p), V::set8(0x7f)), rb);
    vec fast_word = V::andnot(V::eq32(rb, zero), V::eq32(V::and_(hr, bias), zero));
    vec clamped = V::xor_(V::adds8(V::adds8(V::xor_(p, bias), rb), rb), bias);
    return V::blend(fast_word, V::add8(hr, hr), clamped);
}

inline vec add_residual(vec p, const int8_t *r)
{
    return add_residual(p, V::load_residual(r));
}

// A block's worth of zero residual bytes: a block that is not coded adds them and keeps its
// prediction (a zero word takes the clamped form, which is p itself).
alignas(32) constexpr int8_t Zero_residual[64] = {};

// The kernels, for the table builder of mc_kernels.h.
struct vector_blocks {
    // One 8 x 8 block from one reference; r, the residual, is read only for a coded block.
    template <int HX, int HY, bool ROUNDED, bool CODED>
    static void single(uint8_t *d, const uint8_t *s, size_t stride, const int8_t *r)
    {
        if constexpr (!HX && !HY && !CODED) {
            // A copy: eight bytes a line.
            for (int line = 0; line < 8; line++, d += stride, s += stride)
                memcpy(d, s, 8);
            return;
        }
        for (int line = 0; line < 8; line += V::LINES, d += V::LINES * stride, s += V::LINES * stride) {
            vec p = interpolate<HX, HY, ROUNDED>(s, stride);
            V::store_lines(d, stride, CODED ? add_residual(p, r + 8 * line) : p);
        }
    }

    // One 8 x 8 block from both references: each interpolated with R when coded, T when not,
    // then their truncated average.
    template <int FX, int FY, int BX, int BY, bool CODED>
    static void bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride, const int8_t *r)
    {
        for (int line = 0; line < 8;
             line += V::LINES, d += V::LINES * stride, f += V::LINES * stride, b += V::LINES * stride) {
            vec p = average<false>(interpolate<FX, FY, CODED>(f, stride), interpolate<BX, BY, CODED>(b, stride));
            V::store_lines(d, stride, CODED ? add_residual(p, r + 8 * line) : p);
        }
    }

    // The 16 x 16 luma area from one reference, without residual.
    template <int HX, int HY, bool ROUNDED> static void uncoded_luma(uint8_t *d, const uint8_t *s, size_t stride)
    {
        if constexpr (!HX && !HY) {
            for (int line = 0; line < 16; line++, d += stride, s += stride)
                memcpy(d, s, 16);
            return;
        }
        constexpr int N = V::WIDE_LINES;
        for (int line = 0; line < 16; line += N, d += N * stride, s += N * stride)
            V::store_wide(d, stride, interpolate<HX, HY, ROUNDED, true>(s, stride));
    }

    // The 16 x 16 luma area from one reference where a luma block is coded: V::WIDE_LINES
    // lines of sixteen a step, the residual lines of the left and right blocks side by side
    // (zero bytes for a block not coded), each block's half averaged with rounding when the
    // block is coded or ROUNDED, as the block by block kernels make them; no branch on the
    // pattern.
    template <int HX, int HY, bool ROUNDED>
    static void coded_luma(uint8_t *d, const uint8_t *s, size_t stride, int8_t *const *r, uint32_t pattern)
    {
        constexpr int N = V::WIDE_LINES;
        for (int top = 0; top < 16; top += 8) {
            const int left = top / 4, right = left + 1;
            const bool coded_left = pattern & (0x20u >> left), coded_right = pattern & (0x20u >> right);
            const int8_t *rl = coded_left ? r[left] : Zero_residual, *rr = coded_right ? r[right] : Zero_residual;
            const vec round = V::halves8(ROUNDED || coded_left, ROUNDED || coded_right);
            for (int line = 0; line < 8; line += N, d += N * stride, s += N * stride)
                V::store_wide(d, stride,
                              add_residual(interpolate<HX, HY, true>(s, stride, round),
                                           V::load_residual_wide(rl + 8 * line, rr + 8 * line)));
        }
    }

    // The 16 x 16 luma area from both references where a luma block is coded, as coded_luma
    // does it: each reference interpolated with rounding in the halves of coded blocks, then
    // the truncated average of the two, and the residual (zero bytes for a block not coded).
    template <int FX, int FY, int BX, int BY>
    static void coded_luma_bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride,
                                         int8_t *const *r, uint32_t pattern)
    {
        constexpr int N = V::WIDE_LINES;
        for (int top = 0; top < 16; top += 8) {
            const int left = top / 4, right = left + 1;
            const bool coded_left = pattern & (0x20u >> left), coded_right = pattern & (0x20u >> right);
            const int8_t *rl = coded_left ? r[left] : Zero_residual, *rr = coded_right ? r[right] : Zero_residual;
            const vec round = V::halves8(coded_left, coded_right);
            for (int line = 0; line < 8; line += N, d += N * stride, f += N * stride, b += N * stride) {
                vec p = average<false>(interpolate<FX, FY, true>(f, stride, round),
                                       interpolate<BX, BY, true>(b, stride, round));
                V::store_wide(d, stride, add_residual(p, V::load_residual_wide(rl + 8 * line, rr + 8 * line)));
            }
        }
    }

    // Both chroma blocks of a macroblock, each with its residual (zero bytes when not coded)
    // and its rounding (when coded or ROUNDED) as a vector: no branch on the pattern, but for a
    // block without interpolation, which is a copy when not coded.
    template <int HX, int HY, bool ROUNDED>
    static void chroma(uint8_t *cb, uint8_t *cr, const uint8_t *sb, const uint8_t *sr, size_t stride, int8_t *const *r,
                       uint32_t pattern)
    {
        chroma_block<HX, HY, ROUNDED>(cb, sb, stride, r[4], pattern & 2);
        chroma_block<HX, HY, ROUNDED>(cr, sr, stride, r[5], pattern & 1);
    }
    template <int HX, int HY, bool ROUNDED>
    static void chroma_block(uint8_t *d, const uint8_t *s, size_t stride, const int8_t *r, bool coded)
    {
        if (!HX && !HY && !coded) {
            single<0, 0, false, false>(d, s, stride, nullptr);
            return;
        }
        if (!coded)
            r = Zero_residual;
        const vec round = V::set8(char(ROUNDED || coded));
        for (int line = 0; line < 8; line += V::LINES, d += V::LINES * stride, s += V::LINES * stride)
            V::store_lines(d, stride, add_residual(interpolate<HX, HY, false>(s, stride, round), r + 8 * line));
    }

    // The same from both references: each interpolated with rounding when its block is coded,
    // then their truncated average and the residual.
    template <int FX, int FY, int BX, int BY>
    static void chroma_bidirectional(uint8_t *cb, uint8_t *cr, const uint8_t *fb, const uint8_t *fr,
                                     const uint8_t *bb, const uint8_t *br, size_t stride, int8_t *const *r,
                                     uint32_t pattern)
    {
        chroma_block_bidirectional<FX, FY, BX, BY>(cb, fb, bb, stride, r[4], pattern & 2);
        chroma_block_bidirectional<FX, FY, BX, BY>(cr, fr, br, stride, r[5], pattern & 1);
    }
    template <int FX, int FY, int BX, int BY>
    static void chroma_block_bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride,
                                           const int8_t *r, bool coded)
    {
        if (!coded)
            r = Zero_residual;
        const vec round = V::set8(char(coded));
        for (int line = 0; line < 8;
             line += V::LINES, d += V::LINES * stride, f += V::LINES * stride, b += V::LINES * stride) {
            vec p = average<false>(interpolate<FX, FY, false>(f, stride, round),
                                   interpolate<BX, BY, false>(b, stride, round));
            V::store_lines(d, stride, add_residual(p, r + 8 * line));
        }
    }

    // The 16 x 16 luma area from both references, without residual.
    template <int FX, int FY, int BX, int BY>
    static void uncoded_luma_bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride)
    {
        constexpr int N = V::WIDE_LINES;
        for (int line = 0; line < 16; line += N, d += N * stride, f += N * stride, b += N * stride)
            V::store_wide(d, stride,
                          average<false>(interpolate<FX, FY, false, true>(f, stride),
                                         interpolate<BX, BY, false, true>(b, stride)));
    }
};

} // namespace
