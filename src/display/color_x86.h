// The colour converters for x86 vector units, shared by the SSE2 and AVX2 sets: the including
// file, after its KERNELS_TARGET_BEGIN and intrinsics header, includes this and makes its table with
// its widest vector type W (W::N columns of one line as 16-bit lanes a step, V128's
// operations); V128 (eight columns) converts what is left of a line. Everything here has
// internal linkage, so each file compiles its own copy for its instruction set.
//
// The converters compute what the plain ones look up, where the tables have the arithmetic
// form color.cpp checked entry by entry when it built them (COLOR_FORM_*): luma is the sample,
// each channel table is its clamped 0..255 value shifted into place, the packed luma is half
// the sample in each byte; the chroma terms and packed chroma sums are computed where their
// tables have their forms too, and read from the tables, once per chroma sample, where they do
// not. Anything else (luma settings, gammas, rotated or mirrored targets) goes to the plain
// converter, so every pixel is the plain converter's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "display/color.h"
#include "display/yuvtorgb.h"
#include "display/z_display.h"

namespace {

// Eight columns of one line in the 16-bit lanes of an SSE2 vector.
struct V128 {
    using vec = __m128i;
    static constexpr uint32_t N = 8;
    static vec luma(const uint8_t *p)
    {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
    }
    static vec load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
    static void store(void *p, vec v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
    static vec set16(int16_t v) { return _mm_set1_epi16(v); }
    static vec set32(uint32_t v) { return _mm_set1_epi32(int32_t(v)); }
    static vec dither(const int8_t *m) { return _mm_setr_epi16(m[0], m[1], m[2], m[3], m[0], m[1], m[2], m[3]); }
    static vec add16(vec a, vec b) { return _mm_add_epi16(a, b); }
    static vec add32(vec a, vec b) { return _mm_add_epi32(a, b); }
    static vec sub16(vec a, vec b) { return _mm_sub_epi16(a, b); }
    static vec clamp(vec a, vec low, vec high) { return _mm_min_epi16(_mm_max_epi16(a, low), high); }
    static vec clamp255(vec a) { return clamp(a, _mm_setzero_si128(), set16(255)); }
    template <int n> static vec srai32(vec a) { return _mm_srai_epi32(a, n); }
    template <int n> static vec srai16(vec a) { return _mm_srai_epi16(a, n); }
    // Each 32-bit lane twice, in order: the first half of the lanes and the second.
    static void dup32(vec a, vec *first, vec *second)
    {
        *first = _mm_unpacklo_epi32(a, a);
        *second = _mm_unpackhi_epi32(a, a);
    }
    static vec packs32(vec a, vec b) { return _mm_packs_epi32(a, b); }
    // The 32-bit sums high_i f_low + low_i f_high of the pairs (high_i, low_i) with the
    // pair of f, for the first half of the lanes and the second.
    static void products(vec high, vec low, vec f, vec *first, vec *second)
    {
        *first = _mm_madd_epi16(_mm_unpacklo_epi16(high, low), f);
        *second = _mm_madd_epi16(_mm_unpackhi_epi16(high, low), f);
    }
    static vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
    static vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
    static vec srl16(vec a, __m128i n) { return _mm_srl_epi16(a, n); }
    static vec sll16(vec a, __m128i n) { return _mm_sll_epi16(a, n); }
    template <int n> static vec srli16(vec a) { return _mm_srli_epi16(a, n); }
    template <int n> static vec slli16(vec a) { return _mm_slli_epi16(a, n); }
    static vec zero32(vec a) { return _mm_cmpeq_epi32(a, _mm_setzero_si128()); }
    static bool all_ones(vec a) { return _mm_movemask_epi8(a) == 0xffff; }
    static vec select(vec mask, vec a, vec b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
    // The 32-bit words low | high << 16 of the N lanes, in column order: the first half and
    // the second.
    static void words(vec low, vec high, vec *first, vec *second)
    {
        *first = _mm_unpacklo_epi16(low, high);
        *second = _mm_unpackhi_epi16(low, high);
    }
};

// Columns converted in one pass of the term buffers.
constexpr uint32_t CHUNK = 256;

// The chroma terms of a chunk's columns, each once for both columns of its chroma sample.
struct chroma_terms {
    alignas(32) int16_t red[CHUNK], green[CHUNK], blue[CHUNK];
    alignas(32) uint32_t packed[CHUNK]; // cr_packed + cb_packed
};

void put_pair(int16_t *d, int32_t v)
{
    const int16_t pair[2] = {int16_t(v), int16_t(v)};
    memcpy(d, pair, sizeof pair);
}

// The terms of n columns from the chroma samples at cr and cb, of the samples with the
// bits of quant (the 16-bit lookup's 6-bit chroma), looked up when Terms; the packed sums
// when Packed.
template <bool Terms, bool Packed>
void fill_terms(const color_state *c, const yuvtorgb_tables &t, const uint8_t *cr, const uint8_t *cb, uint32_t n,
                uint8_t quant, chroma_terms *k)
{
    for (uint32_t i = 0; i < n / 2; i++) {
        const uint8_t r = cr[i] & quant, b = cb[i] & quant;
        if constexpr (Terms) {
            put_pair(k->red + 2 * i, t.cr_to_red[r]);
            put_pair(k->green + 2 * i, t.cr_to_green[r] + t.cb_to_green[b]);
            put_pair(k->blue + 2 * i, t.cb_to_blue[b]);
        }
        if constexpr (Packed)
            k->packed[2 * i] = k->packed[2 * i + 1] = c->cr_packed[cr[i]] + c->cb_packed[cb[i]];
    }
}

// One chroma term of V::N centred samples c in its arithmetic form (COLOR_FORM_CHROMA): c times
// the factor over 2^20, rounded and clamped to the bound. The factor's pair of 16-bit halves
// multiplies (c << 8, c).
template <class V> typename V::vec chroma_term(typename V::vec c, typename V::vec c_high, int32_t factor, int16_t bound)
{
    using vec = typename V::vec;
    const vec halves = V::set32(uint32_t(factor >> 8 & 0xffff) | uint32_t(factor & 0xff) << 16);
    const vec round = V::set32(1u << (COLOR_CHROMA_FACTOR_BITS - 1));
    vec first, second;
    V::products(c_high, c, halves, &first, &second);
    first = V::template srai32<COLOR_CHROMA_FACTOR_BITS>(V::add32(first, round));
    second = V::template srai32<COLOR_CHROMA_FACTOR_BITS>(V::add32(second, round));
    return V::clamp(V::packs32(first, second), V::set16(int16_t(-bound)), V::set16(bound));
}

// The channel (0 red, 1 green, 2 blue) of each byte of a 4-byte pixel: 8-bit channels at bits
// 0, 8 and 16.
void byte_channels(const color_state *c, int bytes[3])
{
    for (int ch = 0; ch < 3; ch++)
        bytes[c->channel_shift[ch] / 8] = ch;
}

// Half a term, towards zero, in the low byte of its lane.
template <class V> typename V::vec half_byte(typename V::vec t)
{
    return V::and_(V::template srai16<1>(V::add16(t, V::template srli16<15>(t))), V::set16(0xff));
}

// The 32-bit words of the V::N lanes' channels ch in the bytes' order.
template <class V>
void pixel_words(const typename V::vec *ch, const int *bytes, typename V::vec *first, typename V::vec *second)
{
    V::words(V::or_(ch[bytes[0]], V::template slli16<8>(ch[bytes[1]])), ch[bytes[2]], first, second);
}

// The terms of n columns computed, V::N chroma samples a step (those past n / 2 of a copy);
// the packed sums too when Packed (COLOR_FORM_PACKED_CHROMA: each packed table holds its
// terms' halves in their bytes).
template <class V, bool Packed>
void compute_terms(const color_state *c, const uint8_t *cr, const uint8_t *cb, uint32_t n, uint8_t quant,
                   chroma_terms *k)
{
    using vec = typename V::vec;
    const vec q = V::set16(quant), centre = V::set16(128);
    int bytes[3] = {};
    byte_channels(c, bytes);
    for (uint32_t i = 0; i < n / 2; i += V::N) {
        const uint8_t *r = cr + i, *b = cb + i;
        uint8_t r_copy[V::N] = {}, b_copy[V::N] = {};
        if (i + V::N > n / 2) {
            memcpy(r_copy, r, n / 2 - i);
            memcpy(b_copy, b, n / 2 - i);
            r = r_copy, b = b_copy;
        }
        vec vr = V::sub16(V::and_(V::luma(r), q), centre), vb = V::sub16(V::and_(V::luma(b), q), centre);
        vec vr_high = V::template slli16<8>(vr), vb_high = V::template slli16<8>(vb);
        const int32_t *f = c->chroma_factor;
        vec red = chroma_term<V>(vr, vr_high, f[0], YUVTORGB_RED_BLUE_TERM_MAX);
        vec green_cr = chroma_term<V>(vr, vr_high, f[1], YUVTORGB_GREEN_TERM_MAX);
        vec green_cb = chroma_term<V>(vb, vb_high, f[2], YUVTORGB_GREEN_TERM_MAX);
        vec blue = chroma_term<V>(vb, vb_high, f[3], YUVTORGB_RED_BLUE_TERM_MAX);
        vec green = V::add16(green_cr, green_cb);
        vec a, e;
        V::words(red, red, &a, &e); // each term for both columns of its sample
        V::store(k->red + 2 * i, a), V::store(k->red + 2 * i + V::N, e);
        V::words(green, green, &a, &e);
        V::store(k->green + 2 * i, a), V::store(k->green + 2 * i + V::N, e);
        V::words(blue, blue, &a, &e);
        V::store(k->blue + 2 * i, a), V::store(k->blue + 2 * i + V::N, e);
        if constexpr (Packed) {
            const vec none = V::set16(0);
            const vec of_cr[3] = {half_byte<V>(red), half_byte<V>(green_cr), none};
            const vec of_cb[3] = {none, half_byte<V>(green_cb), half_byte<V>(blue)};
            vec cr0, cr1, cb0, cb1;
            pixel_words<V>(of_cr, bytes, &cr0, &cr1);
            pixel_words<V>(of_cb, bytes, &cb0, &cb1);
            V::dup32(V::add32(cr0, cb0), &a, &e);
            V::store(k->packed + 2 * i, a), V::store(k->packed + 2 * i + V::N / 2, e);
            V::dup32(V::add32(cr1, cb1), &a, &e);
            V::store(k->packed + 2 * i + V::N, a), V::store(k->packed + 2 * i + 3 * V::N / 2, e);
        }
    }
}

// The shift counts of the three channels' arithmetic form.
struct channel_counts {
    __m128i drop[3], shift[3];
};

channel_counts counts_of(const color_state *c)
{
    channel_counts n;
    for (int ch = 0; ch < 3; ch++) {
        n.drop[ch] = _mm_cvtsi32_si128(c->channel_drop[ch]);
        n.shift[ch] = _mm_cvtsi32_si128(c->channel_shift[ch]);
    }
    return n;
}

// 2-byte pixels of columns from..to of one line (luma y, terms k, pixels d, all at the
// chunk's first column), in steps of V::N; the column it stopped at.
template <class V, bool Dither>
uint32_t line_16(const uint8_t *y, const chroma_terms &k, uint8_t *d, uint32_t from, uint32_t to,
                 const channel_counts &n, const int8_t *dither)
{
    using vec = typename V::vec;
    const vec even = V::set16(0xfe), m = Dither ? V::dither(dither) : V::set16(0);
    uint32_t i = from;
    for (; i + V::N <= to; i += V::N) {
        vec l = V::luma(y + i);
        if constexpr (Dither)
            l = V::clamp255(V::add16(l, m));
        l = V::and_(l, even); // the lookup's 7-bit luma
        vec r = V::clamp255(V::add16(l, V::load(k.red + i)));
        vec g = V::clamp255(V::add16(l, V::load(k.green + i)));
        vec b = V::clamp255(V::add16(l, V::load(k.blue + i)));
        vec p = V::or_(V::or_(V::sll16(V::srl16(r, n.drop[0]), n.shift[0]), V::sll16(V::srl16(g, n.drop[1]), n.shift[1])),
                       V::sll16(V::srl16(b, n.drop[2]), n.shift[2]));
        V::store(d + 2 * i, p);
    }
    return i;
}

// 4-byte pixels of columns from..to of one line, exactly or by the packed sums; bytes[b] is
// the channel (0 red, 1 green, 2 blue) of byte b of the pixel.
template <class V, bool Packed>
uint32_t line_32(const uint8_t *y, const chroma_terms &k, uint8_t *d, uint32_t from, uint32_t to, const int *bytes)
{
    using vec = typename V::vec;
    const vec overflow = V::set32(COLOR_PACKED_OVERFLOW);
    uint32_t i = from;
    for (; i + V::N <= to; i += V::N) {
        vec l = V::luma(y + i);
        vec p0, p1, fits0, fits1;
        if constexpr (Packed) {
            vec h = V::template srli16<1>(l);
            V::words(V::or_(h, V::template slli16<8>(h)), h, &p0, &p1);
            p0 = V::add32(p0, V::load(k.packed + i));
            p1 = V::add32(p1, V::load(k.packed + i + V::N / 2));
            p0 = V::add32(p0, p0);
            p1 = V::add32(p1, p1);
            fits0 = V::zero32(V::and_(p0, overflow)), fits1 = V::zero32(V::and_(p1, overflow));
            if (V::all_ones(V::and_(fits0, fits1))) {
                V::store(d + 4 * i, p0);
                V::store(d + 4 * i + 2 * V::N, p1);
                continue;
            }
        }
        vec ch[3] = {V::clamp255(V::add16(l, V::load(k.red + i))), V::clamp255(V::add16(l, V::load(k.green + i))),
                     V::clamp255(V::add16(l, V::load(k.blue + i)))};
        vec e0, e1;
        pixel_words<V>(ch, bytes, &e0, &e1);
        if constexpr (Packed) {
            e0 = V::select(fits0, p0, e0); // the exact pixel where the packed sum overflowed
            e1 = V::select(fits1, p1, e1);
        }
        V::store(d + 4 * i, e0);
        V::store(d + 4 * i + 2 * V::N, e1);
    }
    return i;
}

// Two lines of an area's columns, chunk by chunk: the terms, then each line by W and what
// is left by V128.
template <class W, bool Packed, class Lines>
void rows(const color_state *c, const yuvtorgb_tables &t, const color_source &s, uint32_t col, uint32_t line,
          uint32_t cols, uint8_t quant, Lines convert)
{
    const uint8_t *y0 = s.y + line * s.luma_stride + col;
    const size_t chroma_at = line / 2 * s.chroma_stride + col / 2;
    chroma_terms k;
    for (uint32_t x = 0; x < cols; x += CHUNK) {
        const uint32_t n = std::min(CHUNK, cols - x);
        const uint8_t *cr = s.cr + chroma_at + x / 2, *cb = s.cb + chroma_at + x / 2;
        const uint32_t forms = c->arithmetic_forms;
        if (!(forms & COLOR_FORM_CHROMA)) {
            fill_terms<true, Packed>(c, t, cr, cb, n, quant, &k);
        } else if (Packed && (forms & COLOR_FORM_PACKED_CHROMA)) {
            compute_terms<W, true>(c, cr, cb, n, quant, &k);
        } else {
            compute_terms<W, false>(c, cr, cb, n, quant, &k);
            fill_terms<false, Packed>(c, t, cr, cb, n, quant, &k);
        }
        convert(y0 + x, y0 + s.luma_stride + x, k, x, n);
    }
}

template <class W, bool Dither>
void convert_16(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                const color_target &t, color_dither m)
{
    constexpr uint32_t needs = COLOR_FORM_LUMA | COLOR_FORM_CHANNELS;
    if (t.pel_step != 2 || (c->arithmetic_forms & needs) != needs) {
        (Dither ? color_plain.rgb16_dithered : color_plain.rgb16)(c, tb, s, a, t, m);
        return;
    }
    const channel_counts n = counts_of(c);
    for (uint32_t j = 0; j < a.lines; j += 2) {
        uint8_t *d0 = t.origin + ptrdiff_t(j) * t.line_step, *d1 = d0 + t.line_step;
        const int8_t *m0 = Dither ? m[j % 4] : nullptr, *m1 = Dither ? m[(j + 1) % 4] : nullptr;
        rows<W, false>(c, tb, s, a.col, a.line + j, a.cols, 0xfc,
                    [&](const uint8_t *y0, const uint8_t *y1, const chroma_terms &k, uint32_t x, uint32_t cols) {
                        uint8_t *e0 = d0 + 2 * ptrdiff_t(x), *e1 = d1 + 2 * ptrdiff_t(x);
                        line_16<V128, Dither>(y0, k, e0, line_16<W, Dither>(y0, k, e0, 0, cols, n, m0), cols, n, m0);
                        line_16<V128, Dither>(y1, k, e1, line_16<W, Dither>(y1, k, e1, 0, cols, n, m1), cols, n, m1);
                    });
    }
}

template <class W, bool Packed>
void convert_32(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                const color_target &t, color_dither m)
{
    constexpr uint32_t needs = COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | (Packed ? COLOR_FORM_PACKED_LUMA : 0);
    if (t.pel_step != 4 || (c->arithmetic_forms & needs) != needs) {
        (Packed ? color_plain.rgb32_packed : color_plain.rgb32_exact)(c, tb, s, a, t, m);
        return;
    }
    int bytes[3] = {};
    byte_channels(c, bytes);
    for (uint32_t j = 0; j < a.lines; j += 2) {
        uint8_t *d0 = t.origin + ptrdiff_t(j) * t.line_step, *d1 = d0 + t.line_step;
        rows<W, Packed>(c, tb, s, 0, j, a.cols, 0xff,
                     [&](const uint8_t *y0, const uint8_t *y1, const chroma_terms &k, uint32_t x, uint32_t cols) {
                         uint8_t *e0 = d0 + 4 * ptrdiff_t(x), *e1 = d1 + 4 * ptrdiff_t(x);
                         line_32<V128, Packed>(y0, k, e0, line_32<W, Packed>(y0, k, e0, 0, cols, bytes), cols, bytes);
                         line_32<V128, Packed>(y1, k, e1, line_32<W, Packed>(y1, k, e1, 0, cols, bytes), cols, bytes);
                     });
    }
}

// A slot the vector sets leave to the plain converter.
template <color_kernel color_ops::*Slot>
void plain_converter(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                     const color_target &t, color_dither m)
{
    (color_plain.*Slot)(c, tb, s, a, t, m);
}

// The vector converters of W in the slots they serve, the plain ones in the others: constant
// data, so that nothing of this instruction set runs before the table is chosen.
template <class W> constexpr color_ops vector_table()
{
    return {
        .rgb16 = convert_16<W, false>,
        .rgb16_dithered = convert_16<W, true>,
        .rgb24_exact = plain_converter<&color_ops::rgb24_exact>,
        .rgb24_packed = plain_converter<&color_ops::rgb24_packed>,
        .rgb32_exact = convert_32<W, false>,
        .rgb32_packed = convert_32<W, true>,
        .zoom16 = plain_converter<&color_ops::zoom16>,
        .zoom24_exact = plain_converter<&color_ops::zoom24_exact>,
        .zoom24_packed = plain_converter<&color_ops::zoom24_packed>,
        .zoom32_exact = plain_converter<&color_ops::zoom32_exact>,
        .zoom32_packed = plain_converter<&color_ops::zoom32_packed>,
    };
}

} // namespace
