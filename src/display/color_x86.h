// The colour converters for x86 vector units, shared by the SSE2 and AVX2 sets: the including
// file, after its KERNELS_TARGET_BEGIN and intrinsics header, includes this and makes its table with
// its widest vector type W (W::N columns of one line a step, V128's operations); V128 (eight
// columns) converts what is left of a line. Everything here has internal linkage, so each file
// compiles its own copy for its instruction set.
//
// The converters compute what the plain ones look up, where the tables have the arithmetic
// form color.cpp checked entry by entry when it built them (COLOR_FORM_*): luma is the sample,
// each channel table is its clamped 0..255 value shifted into place, the packed luma is half
// the sample in each byte. The chroma terms and the packed chroma sums are computed where
// their tables have their forms too, and read from the tables, once per chroma sample, where
// they do not. 2-byte pixels add the terms to luma in 16-bit lanes, a chunk of columns' terms
// at a time; 3- and 4-byte pixels take both lines of a pair at once, each chroma sample's work
// serving its four pixels: the packed sums in 32-bit lanes, the exact pixels as saturating
// byte sums of luma and the terms' positive and negative parts, also where a packed sum
// overflows. Anything else (luma settings, gammas, rotated or mirrored targets) goes to the
// plain converter, so every pixel is the plain converter's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "display/color.h"
#include "display/yuvtorgb.h"
#include "display/z_display.h"

namespace {

// A chroma factor (|f| < 2^23) as the pair of 16-bit halves (f >> 8, f & 0xff) that multiplies
// the pair (c << 8, c) into c f.
uint32_t factor_halves(int32_t f)
{
    return uint32_t(f >> 8 & 0xffff) | uint32_t(f & 0xff) << 16;
}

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
    // Each 32-bit lane twice, in order: the first half of the lanes and the second.
    static void dup32(vec a, vec *first, vec *second)
    {
        *first = _mm_unpacklo_epi32(a, a);
        *second = _mm_unpackhi_epi32(a, a);
    }
    static vec packs32(vec a, vec b) { return _mm_packs_epi32(a, b); }
    // N / 2 chroma samples less 128 in 32-bit lanes: (c - 128, -[c < 128]) as 16-bit pairs.
    static vec centred(const uint8_t *p)
    {
        int32_t v;
        memcpy(&v, p, sizeof v);
        const vec zero = _mm_setzero_si128();
        return _mm_sub_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero), set32(128));
    }
    static vec madd(vec a, vec b) { return _mm_madd_epi16(a, b); }
    static vec sll32(vec a, __m128i n) { return _mm_sll_epi32(a, n); }
    template <int n> static vec slli32(vec a) { return _mm_slli_epi32(a, n); }
    static vec sub32(vec a, vec b) { return _mm_sub_epi32(a, b); }
    // For values and bounds within 16 bits: the 16-bit clamps keep each lane's high half its
    // low half's sign.
    static vec clamp32(vec a, vec low, vec high) { return clamp(a, low, high); }
    // N / 2 chroma samples c at p, centred (x = c - 128), as times takes them: the 16-bit
    // pairs (x << 8, x).
    static vec multiplicand(const uint8_t *p)
    {
        int32_t v;
        memcpy(&v, p, sizeof v);
        const vec x = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()), set16(128));
        return _mm_unpacklo_epi16(_mm_slli_epi16(x, 8), x);
    }
    // x f of multiplicands x for |f| < 2^23, f as factor makes it: the pairs times the halves
    // (f >> 8, f & 0xff).
    static vec factor(int32_t f) { return set32(factor_halves(f)); }
    static vec times(vec x, vec f) { return _mm_madd_epi16(x, f); }
    template <int n> static vec srli32(vec a) { return _mm_srli_epi32(a, n); }
    static vec srl32(vec a, __m128i n) { return _mm_srl_epi32(a, n); }
    // N luma samples y, each in the three low bytes of a 32-bit lane: y x 0x010101, or the
    // doubled packed luma (y & 0xfe) x 0x010101 when Even; the first half and the second.
    template <bool Even> static void spread(const uint8_t *p, vec *first, vec *second)
    {
        vec l = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        if constexpr (Even)
            l = _mm_and_si128(l, _mm_set1_epi8(-2));
        const vec twice = _mm_unpacklo_epi8(l, l), once = _mm_unpacklo_epi8(l, _mm_setzero_si128());
        *first = _mm_unpacklo_epi16(twice, once);
        *second = _mm_unpackhi_epi16(twice, once);
    }
    // The three low bytes of each of the eight pixels of a and b, packed: each pair's six in
    // its 64-bit half, then the halves stored in order, each 8-byte store's last two bytes
    // overwritten by the next, the last half's six bytes stored as four and two.
    static void store24(uint8_t *d, vec a, vec b)
    {
        const vec even = _mm_set_epi32(0, 0xffffff, 0, 0xffffff), odd = _mm_slli_epi64(even, 32);
        auto pairs = [&](vec p) { return _mm_or_si128(_mm_and_si128(p, even), _mm_srli_epi64(_mm_and_si128(p, odd), 8)); };
        const vec first = pairs(a), second = pairs(b), last = _mm_srli_si128(second, 8);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), first);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 6), _mm_srli_si128(first, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 12), second);
        const int32_t four = _mm_cvtsi128_si32(last);
        const uint16_t two = uint16_t(_mm_extract_epi16(last, 2));
        memcpy(d + 18, &four, sizeof four);
        memcpy(d + 22, &two, sizeof two);
    }
    static vec adds8(vec a, vec b) { return _mm_adds_epu8(a, b); }
    // The words of the channels ch (red, green, blue in 32-bit lanes) in the byte order of Order,
    // each channel's positive part (plus) and negative part (minus) saturated to 0..255: the
    // channels of bytes 0 and 2, and of byte 1 beside zeros, packed to bytes with saturation,
    // then interleaved by two unpacks.
    template <class Order> static void signed_words(const vec *ch, vec *plus, vec *minus)
    {
        constexpr auto channel = [](int byte) {
            int k = 0;
            while (k < 2 && Order::shift[k] != 8 * byte)
                k++;
            return k;
        };
        const vec zero = _mm_setzero_si128();
        const vec outer = _mm_packs_epi32(ch[channel(0)], ch[channel(2)]), middle = _mm_packs_epi32(ch[channel(1)], zero);
        auto interleave = [](vec bytes) { // bytes 0, 2 of each pixel in the low half, 1, 3 in the high one
            const vec pairs = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8));
            return _mm_unpacklo_epi16(pairs, _mm_srli_si128(pairs, 8));
        };
        *plus = interleave(_mm_packus_epi16(outer, middle));
        *minus = interleave(_mm_packus_epi16(_mm_sub_epi16(zero, outer), _mm_sub_epi16(zero, middle)));
    }
    static vec subs8(vec a, vec b) { return _mm_subs_epu8(a, b); }
    // Whether a has any bit of mask.
    static bool any(vec a, vec mask)
    {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, mask), _mm_setzero_si128())) != 0xffff;
    }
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
    template <int n> static vec slli16(vec a) { return _mm_slli_epi16(a, n); }
    static vec zero32(vec a) { return _mm_cmpeq_epi32(a, _mm_setzero_si128()); }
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
};

void put_pair(int16_t *d, int32_t v)
{
    const int16_t pair[2] = {int16_t(v), int16_t(v)};
    memcpy(d, pair, sizeof pair);
}

// The terms of n columns looked up from the chroma samples at cr and cb, of the samples with
// the bits of quant (the 16-bit lookup's 6-bit chroma).
void fill_terms(const yuvtorgb_tables &t, const uint8_t *cr, const uint8_t *cb, uint32_t n, uint8_t quant,
                chroma_terms *k)
{
    for (uint32_t i = 0; i < n / 2; i++) {
        const uint8_t r = cr[i] & quant, b = cb[i] & quant;
        put_pair(k->red + 2 * i, t.cr_to_red[r]);
        put_pair(k->green + 2 * i, t.cr_to_green[r] + t.cb_to_green[b]);
        put_pair(k->blue + 2 * i, t.cb_to_blue[b]);
    }
}

// One chroma term of V::N centred samples c in its arithmetic form (COLOR_FORM_CHROMA): c times
// the factor (its halves) over 2^20, rounded, and clamped to the bound when Clamped. Red's and
// blue's bounds need no clamp: no sum of a luma and a term beyond them differs from one at
// them once clamped to 0..255.
template <class V, bool Clamped>
typename V::vec chroma_term(typename V::vec c, typename V::vec c_high, typename V::vec halves, int16_t bound)
{
    using vec = typename V::vec;
    const vec round = V::set32(1u << (COLOR_CHROMA_FACTOR_BITS - 1));
    vec first, second;
    V::products(c_high, c, halves, &first, &second);
    first = V::template srai32<COLOR_CHROMA_FACTOR_BITS>(V::add32(first, round));
    second = V::template srai32<COLOR_CHROMA_FACTOR_BITS>(V::add32(second, round));
    const vec term = V::packs32(first, second);
    return Clamped ? V::clamp(term, V::set16(int16_t(-bound)), V::set16(bound)) : term;
}

// The channel (0 red, 1 green, 2 blue) of each byte of a 4-byte pixel: 8-bit channels at bits
// 0, 8 and 16.
void byte_channels(const color_state *c, int bytes[3])
{
    for (int ch = 0; ch < 3; ch++)
        bytes[c->channel_shift[ch] / 8] = ch;
}

// The terms of n columns computed, V::N chroma samples a step (those past n / 2 of a copy).
template <class V>
void compute_terms(const color_state *c, const uint8_t *cr, const uint8_t *cb, uint32_t n, uint8_t quant,
                   chroma_terms *k)
{
    using vec = typename V::vec;
    const vec q = V::set16(quant), centre = V::set16(128);
    vec f[4];
    for (int j = 0; j < 4; j++)
        f[j] = V::set32(factor_halves(c->chroma_factor[j]));
    for (uint32_t i = 0; i < n / 2; i += V::N) {
        const uint8_t *r = cr + i, *b = cb + i;
        uint8_t r_copy[V::N], b_copy[V::N];
        if (i + V::N > n / 2) {
            memset(r_copy, 0, sizeof r_copy);
            memset(b_copy, 0, sizeof b_copy);
            memcpy(r_copy, r, n / 2 - i);
            memcpy(b_copy, b, n / 2 - i);
            r = r_copy, b = b_copy;
        }
        vec vr = V::sub16(V::and_(V::luma(r), q), centre), vb = V::sub16(V::and_(V::luma(b), q), centre);
        vec vr_high = V::template slli16<8>(vr), vb_high = V::template slli16<8>(vb);
        vec red = chroma_term<V, false>(vr, vr_high, f[0], YUVTORGB_RED_BLUE_TERM_MAX);
        vec green = V::add16(chroma_term<V, true>(vr, vr_high, f[1], YUVTORGB_GREEN_TERM_MAX),
                             chroma_term<V, true>(vb, vb_high, f[2], YUVTORGB_GREEN_TERM_MAX));
        vec blue = chroma_term<V, false>(vb, vb_high, f[3], YUVTORGB_RED_BLUE_TERM_MAX);
        vec a, e;
        V::words(red, red, &a, &e); // each term for both columns of its sample
        V::store(k->red + 2 * i, a), V::store(k->red + 2 * i + V::N, e);
        V::words(green, green, &a, &e);
        V::store(k->green + 2 * i, a), V::store(k->green + 2 * i + V::N, e);
        V::words(blue, blue, &a, &e);
        V::store(k->blue + 2 * i, a), V::store(k->blue + 2 * i + V::N, e);
    }
}

// The doubled packed chroma sums in their arithmetic form (COLOR_FORM_PACKED_CHROMA): each
// field's multiply-add and offset, and the shifts that take its 8 bits, doubled, to the
// byte of its channel (red, green, blue).
template <class V> struct packed_sums_form {
    typename V::vec factor[4], round[4];
    __m128i left[3], right[3];
};

template <class V> packed_sums_form<V> packed_sums_form_of(const color_state *c)
{
    packed_sums_form<V> f;
    for (int k = 0; k < 4; k++) {
        f.factor[k] = V::set32(c->packed_factor[k]);
        f.round[k] = V::set32(uint32_t(c->packed_round[k]));
    }
    for (int ch = 0; ch < 3; ch++) {
        const int to = c->channel_shift[ch] + 1 - COLOR_PACKED_FACTOR_BITS;
        f.left[ch] = _mm_cvtsi32_si128(std::max(to, 0));
        f.right[ch] = _mm_cvtsi32_si128(std::max(-to, 0));
    }
    return f;
}

// The shifts of the channels (red, green, blue) when they are known where the converters are
// compiled; -1 where they are not.
template <int Red, int Green, int Blue> struct channel_order {
    static constexpr int shift[3] = {Red, Green, Blue};
};
using any_order = channel_order<-1, -1, -1>;

// f with the channel order of c: the usual ones known, others not.
template <class F> void by_channel_order(const color_state *c, F f)
{
    const uint8_t *s = c->channel_shift;
    if (s[0] == 16 && s[1] == 8 && s[2] == 0)
        f(channel_order<16, 8, 0>{});
    else if (s[0] == 0 && s[1] == 8 && s[2] == 16)
        f(channel_order<0, 8, 16>{});
    else
        f(any_order{});
}

// A field's 8 bits at bit COLOR_PACKED_FACTOR_BITS taken, doubled, to the byte of channel Ch:
// by the counted shifts, or by those of its Shift when it is not -1.
template <class V, int Ch, int Shift> typename V::vec place(const packed_sums_form<V> &f, typename V::vec v)
{
    constexpr int to = Shift + 1 - COLOR_PACKED_FACTOR_BITS;
    if constexpr (Shift < 0)
        return V::srl32(V::sll32(v, f.left[Ch]), f.right[Ch]);
    else if constexpr (to >= 0)
        return V::template slli32<to>(v);
    else
        return V::template srli32<-to>(v);
}

// The doubled sums cr_packed + cb_packed of V::N / 2 chroma samples, in 32-bit lanes; the
// channels' shifts those of Order, or of f where not known.
template <class V, class Order>
typename V::vec packed_sums(const packed_sums_form<V> &f, const uint8_t *cr, const uint8_t *cb)
{
    using vec = typename V::vec;
    const vec r = V::centred(cr), b = V::centred(cb), bits = V::set32(0xffu << COLOR_PACKED_FACTOR_BITS);
    auto field = [&](vec x, int k) { return V::and_(V::add32(V::madd(x, f.factor[k]), f.round[k]), bits); };
    const vec red = place<V, 0, Order::shift[0]>(f, field(r, 0)), blue = place<V, 2, Order::shift[2]>(f, field(b, 3));
    const vec green = place<V, 1, Order::shift[1]>(f, V::add32(field(r, 1), field(b, 2))); // its two fields carry
    return V::add32(V::add32(red, blue), green);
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
// chunk's first column), in steps of V::N, with Zoom each twice on two lines (line_step apart);
// the column it stopped at.
template <class V, bool Dither, bool Zoom>
uint32_t line_16(const uint8_t *y, const chroma_terms &k, uint8_t *d, uint32_t from, uint32_t to,
                 const channel_counts &n, const int8_t *dither, ptrdiff_t line_step)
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
        if constexpr (Zoom) {
            vec a, b;
            V::words(p, p, &a, &b);
            V::store(d + 4 * i, a), V::store(d + 4 * i + 2 * V::N, b);
            V::store(d + line_step + 4 * i, a), V::store(d + line_step + 4 * i + 2 * V::N, b);
        } else {
            V::store(d + 2 * i, p);
        }
    }
    return i;
}

// The terms of n columns from the chroma samples at cr and cb: computed where their tables
// have the arithmetic form, looked up where not.
template <class V>
void terms(const color_state *c, const yuvtorgb_tables &t, const uint8_t *cr, const uint8_t *cb, uint32_t n,
           uint8_t quant, chroma_terms *k)
{
    if (c->arithmetic_forms & COLOR_FORM_CHROMA)
        compute_terms<V>(c, cr, cb, n, quant, k);
    else
        fill_terms(t, cr, cb, n, quant, k);
}

// Where converted pixels go: two lines (d0 and d1, at column 0) of pel step Bytes (3 or 4), each
// source pixel once, or with Zoom twice on two target lines (a line step apart) for each.
template <int Bytes, bool Zoom> struct pixel_lines {
    uint8_t *d0, *d1;
    ptrdiff_t line_step;

    // Pixels (32-bit lanes) of a, then of b, at e: 4-byte ones whole, 3-byte ones their three
    // low bytes.
    template <class V> static void store(uint8_t *e, typename V::vec a, typename V::vec b)
    {
        if constexpr (Bytes == 4) {
            V::store(e, a);
            V::store(e + 2 * V::N, b);
        } else {
            V::store24(e, a, b);
        }
    }
    // The V::N pixels of column i of both lines: p[0] and p[1] the first line's, p[2] and p[3]
    // the second's.
    template <class V> void put(uint32_t i, const typename V::vec *p) const
    {
        constexpr ptrdiff_t half = Bytes * V::N / 2; // the bytes of one vector's pixels
        uint8_t *const d[2] = {d0 + (ptrdiff_t(Bytes * i) << Zoom), d1 + (ptrdiff_t(Bytes * i) << Zoom)};
        for (int j = 0; j < 4; j += 2) {
            uint8_t *e = d[j / 2];
            if constexpr (Zoom) {
                for (int k = 0; k < 2; k++) {
                    typename V::vec q[2];
                    V::dup32(p[j + k], &q[0], &q[1]);
                    store<V>(e + 2 * k * half, q[0], q[1]);
                    store<V>(e + line_step + 2 * k * half, q[0], q[1]);
                }
            } else {
                store<V>(e, p[j], p[j + 1]);
            }
        }
    }
};

// The chroma of exact 3- and 4-byte pixels (8-bit channels in their arithmetic form, luma in its): a
// pixel is its luma in each channel's byte, plus its positive terms, less its negative ones,
// each byte saturating at 0 and 255 as the channel tables clamp.
template <class V> struct exact_chroma {
    typename V::vec plus, minus; // the terms of V::N / 2 chroma samples in 32-bit words
};

// The words of channels ch (0..255 in 32-bit lanes) in the bytes' order: Order's, or bytes'.
template <class V, class Order> typename V::vec channel_words(const typename V::vec *ch, const int *bytes)
{
    if constexpr (Order::shift[0] >= 0)
        return V::or_(V::or_(V::template slli32<Order::shift[0]>(ch[0]), V::template slli32<Order::shift[1]>(ch[1])),
                      V::template slli32<Order::shift[2]>(ch[2]));
    else
        return V::or_(V::or_(ch[bytes[0]], V::template slli32<8>(ch[bytes[1]])), V::template slli32<16>(ch[bytes[2]]));
}

// The chroma factors of c as V::times takes them.
template <class V> struct chroma_factors {
    typename V::vec f[4];
    explicit chroma_factors(const color_state *c)
    {
        for (int k = 0; k < 4; k++)
            f[k] = V::factor(c->chroma_factor[k]);
    }
};

// The exact chroma of V::N / 2 samples: their terms computed when Computed (COLOR_FORM_CHROMA),
// read when not.
template <class V, bool Computed, class Order>
[[gnu::always_inline]] inline exact_chroma<V> exact_chroma_of(const chroma_factors<V> &factors, const yuvtorgb_tables &t,
                                                              const uint8_t *cr, const uint8_t *cb, const int *bytes)
{
    using vec = typename V::vec;
    vec ch[3];
    if constexpr (Computed) {
        // Each term c x factor / 2^20, rounded; the green ones clamped before their sum (the
        // channels' clamps below cover red's and blue's bounds).
        const vec r = V::multiplicand(cr), b = V::multiplicand(cb);
        const vec round = V::set32(1u << (COLOR_CHROMA_FACTOR_BITS - 1));
        const vec low = V::set32(uint32_t(-YUVTORGB_GREEN_TERM_MAX)), high = V::set32(YUVTORGB_GREEN_TERM_MAX);
        auto term = [&](vec x, int k) {
            return V::template srai32<COLOR_CHROMA_FACTOR_BITS>(V::add32(V::times(x, factors.f[k]), round));
        };
        ch[0] = term(r, 0);
        ch[1] = V::add32(V::clamp32(term(r, 1), low, high), V::clamp32(term(b, 2), low, high));
        ch[2] = term(b, 3);
    } else {
        alignas(32) int32_t v[3][V::N / 2];
        for (uint32_t i = 0; i < V::N / 2; i++) {
            v[0][i] = t.cr_to_red[cr[i]];
            v[1][i] = t.cr_to_green[cr[i]] + t.cb_to_green[cb[i]];
            v[2][i] = t.cb_to_blue[cb[i]];
        }
        for (int k = 0; k < 3; k++)
            ch[k] = V::load(v[k]);
    }
    if constexpr (Order::shift[0] >= 0) {
        exact_chroma<V> e;
        V::template signed_words<Order>(ch, &e.plus, &e.minus);
        return e;
    } else {
        const vec zero = V::set32(0), full = V::set32(255);
        vec plus[3], minus[3];
        for (int k = 0; k < 3; k++) {
            plus[k] = V::clamp32(ch[k], zero, full);
            minus[k] = V::clamp32(V::sub32(zero, ch[k]), zero, full);
        }
        return {channel_words<V, Order>(plus, bytes), channel_words<V, Order>(minus, bytes)};
    }
}

// Exact pixels of the V::N columns of one line at y, in two vectors, with the chroma words
// for both columns of each sample.
template <class V>
void exact_pixels(const uint8_t *y, const typename V::vec *plus, const typename V::vec *minus, typename V::vec *p)
{
    V::template spread<false>(y, &p[0], &p[1]);
    for (int j = 0; j < 2; j++)
        p[j] = V::subs8(V::adds8(p[j], plus[j]), minus[j]);
}

// Exact 4-byte pixels of columns from..to of two lines (as packed_lines), in steps of V::N.
template <class V, bool Computed, class Order, int Bytes, bool Zoom>
uint32_t exact_lines(const color_state *c, const yuvtorgb_tables &t, const uint8_t *y0, const uint8_t *y1,
                     const uint8_t *cr, const uint8_t *cb, const pixel_lines<Bytes, Zoom> &d, uint32_t from, uint32_t to,
                     const int *bytes)
{
    using vec = typename V::vec;
    const chroma_factors<V> factors(c);
    uint32_t i = from;
    for (; i + V::N <= to; i += V::N) {
        const exact_chroma<V> e = exact_chroma_of<V, Computed, Order>(factors, t, cr + i / 2, cb + i / 2, bytes);
        vec plus[2], minus[2], p[4];
        V::dup32(e.plus, &plus[0], &plus[1]);
        V::dup32(e.minus, &minus[0], &minus[1]);
        exact_pixels<V>(y0 + i, plus, minus, p);
        exact_pixels<V>(y1 + i, plus, minus, p + 2);
        d.template put<V>(i, p);
    }
    return i;
}

// The doubled sums cr_packed + cb_packed of V::N / 2 chroma samples read from the tables.
template <class V> typename V::vec read_packed_sums(const color_state *c, const uint8_t *cr, const uint8_t *cb)
{
    alignas(32) uint32_t v[V::N / 2];
    for (uint32_t i = 0; i < V::N / 2; i++)
        v[i] = 2 * (c->cr_packed[cr[i]] + c->cb_packed[cb[i]]);
    return V::load(v);
}

// The packed sums of V::N columns of two lines (luma y0 and y1, chroma cr and cb) into p (the
// first line's two vectors, then the second's), computed when Computed (COLOR_FORM_PACKED_CHROMA)
// or read: the chroma sums serve both lines.
template <class V, bool Computed, class Order>
[[gnu::always_inline]] inline void packed_group(const color_state *c, const packed_sums_form<V> &f, const uint8_t *y0, const uint8_t *y1,
                  const uint8_t *cr, const uint8_t *cb, typename V::vec *p)
{
    typename V::vec sums[2];
    V::dup32(Computed ? packed_sums<V, Order>(f, cr, cb) : read_packed_sums<V>(c, cr, cb), &sums[0],
             &sums[1]);
    V::template spread<true>(y0, &p[0], &p[1]);
    V::template spread<true>(y1, &p[2], &p[3]);
    for (int j = 0; j < 4; j++)
        p[j] = V::add32(p[j], sums[j % 2]);
}

// The exact pixels of the group at column i where its packed sums p (see packed_group)
// overflowed; factors are c's chroma factors.
template <class V, class Order>
[[gnu::always_inline]] inline void mend_overflows(const color_state *c, const yuvtorgb_tables &t, const uint8_t *y0,
                                                  const uint8_t *y1, const uint8_t *cr, const uint8_t *cb,
                                                  uint32_t i, const int *bytes, const chroma_factors<V> &factors,
                                                  typename V::vec *p)
{
    using vec = typename V::vec;
    vec plus[2], minus[2], exact[4];
    const exact_chroma<V> e = (c->arithmetic_forms & COLOR_FORM_CHROMA)
                                  ? exact_chroma_of<V, true, Order>(factors, t, cr + i / 2, cb + i / 2, bytes)
                                  : exact_chroma_of<V, false, Order>(factors, t, cr + i / 2, cb + i / 2, bytes);
    V::dup32(e.plus, &plus[0], &plus[1]);
    V::dup32(e.minus, &minus[0], &minus[1]);
    exact_pixels<V>(y0 + i, plus, minus, exact);
    exact_pixels<V>(y1 + i, plus, minus, exact + 2);
    const vec overflow = V::set32(COLOR_PACKED_OVERFLOW);
    for (int j = 0; j < 4; j++)
        p[j] = V::select(V::zero32(V::and_(p[j], overflow)), p[j], exact[j]);
}

// 4-byte pixels by the packed sums (see packed_group) of columns from..to of two lines (luma y0
// and y1, chroma cr and cb, all at column 0) into d, in steps of V::N; the column it stopped at.
template <class V, bool Computed, class Order, int Bytes, bool Zoom>
uint32_t packed_lines(const color_state *c, const yuvtorgb_tables &t, const packed_sums_form<V> &f,
                      const uint8_t *y0, const uint8_t *y1, const uint8_t *cr, const uint8_t *cb,
                      const pixel_lines<Bytes, Zoom> &d, uint32_t from, uint32_t to, const int *bytes)
{
    using vec = typename V::vec;
    const vec overflow = V::set32(COLOR_PACKED_OVERFLOW);
    const chroma_factors<V> factors(c);
    uint32_t i = from;
    for (; i + V::N <= to; i += V::N) {
        vec p[4];
        packed_group<V, Computed, Order>(c, f, y0 + i, y1 + i, cr + i / 2, cb + i / 2, p);
        if (V::any(V::or_(V::or_(p[0], p[1]), V::or_(p[2], p[3])), overflow)) [[unlikely]]
            mend_overflows<V, Order>(c, t, y0, y1, cr, cb, i, bytes, factors, p);
        d.template put<V>(i, p);
    }
    return i;
}

// Two lines of an area's columns, chunk by chunk: the terms, then each line by W and what
// is left by V128.
template <class W, class Lines>
void rows(const color_state *c, const yuvtorgb_tables &t, const color_source &s, uint32_t col, uint32_t line,
          uint32_t cols, uint8_t quant, Lines convert)
{
    const uint8_t *y0 = s.y + line * s.luma_stride + col;
    const size_t chroma_at = line / 2 * s.chroma_stride + col / 2;
    chroma_terms k;
    for (uint32_t x = 0; x < cols; x += CHUNK) {
        const uint32_t n = std::min(CHUNK, cols - x);
        const uint8_t *cr = s.cr + chroma_at + x / 2, *cb = s.cb + chroma_at + x / 2;
        terms<W>(c, t, cr, cb, n, quant, &k);
        convert(y0 + x, y0 + s.luma_stride + x, k, x, n);
    }
}

// The columns of a zoomed area (in steps of two) from x on, past the vectors' steps of eight, by
// the plain converter.
template <bool Zoom>
void plain_rest(color_kernel plain, uint32_t x, uint32_t bytes, const color_state *c, const yuvtorgb_tables &tb,
                const color_source &s, const color_area &a, const color_target &t, color_dither m)
{
    if (!Zoom || x >= a.cols)
        return;
    const color_source rest = {s.y + x, s.cr + x / 2, s.cb + x / 2, s.luma_stride, s.chroma_stride, s.width - x, s.height};
    const color_target there = {t.origin + (ptrdiff_t(bytes * x) << Zoom), t.pel_step, t.line_step};
    plain(c, tb, rest, {0, 0, a.cols - x, a.lines}, there, m);
}

// 2-byte pixels, of dithered luma when Dither, each source pixel once or with Zoom as 2 x 2.
template <class W, bool Dither, bool Zoom>
void convert_16(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                const color_target &t, color_dither m)
{
    const color_kernel plain = Zoom ? color_plain.zoom16 : Dither ? color_plain.rgb16_dithered : color_plain.rgb16;
    constexpr uint32_t needs = COLOR_FORM_LUMA | COLOR_FORM_CHANNELS;
    if (t.pel_step != 2 || (c->arithmetic_forms & needs) != needs) {
        plain(c, tb, s, a, t, m);
        return;
    }
    const channel_counts n = counts_of(c);
    const uint32_t cols = a.cols - a.cols % V128::N;
    for (uint32_t j = 0; j < a.lines; j += 2) {
        uint8_t *d0 = t.origin + (ptrdiff_t(j) << Zoom) * t.line_step, *d1 = d0 + (t.line_step << Zoom);
        const int8_t *m0 = Dither ? m[j % 4] : nullptr, *m1 = Dither ? m[(j + 1) % 4] : nullptr;
        rows<W>(c, tb, s, a.col, a.line + j, cols, 0xfc,
                [&](const uint8_t *y0, const uint8_t *y1, const chroma_terms &k, uint32_t x, uint32_t n_cols) {
                    const ptrdiff_t step = t.line_step;
                    uint8_t *e0 = d0 + (2 * ptrdiff_t(x) << Zoom), *e1 = d1 + (2 * ptrdiff_t(x) << Zoom);
                    const uint32_t done0 = line_16<W, Dither, Zoom>(y0, k, e0, 0, n_cols, n, m0, step);
                    line_16<V128, Dither, Zoom>(y0, k, e0, done0, n_cols, n, m0, step);
                    const uint32_t done1 = line_16<W, Dither, Zoom>(y1, k, e1, 0, n_cols, n, m1, step);
                    line_16<V128, Dither, Zoom>(y1, k, e1, done1, n_cols, n, m1, step);
                });
    }
    plain_rest<Zoom>(plain, cols, 2, c, tb, s, a, t, m);
}

// lines(y0, y1, cr, cb, d) of each pair of lines of the area (from column 0), with Zoom on four
// target lines.
template <int Bytes, bool Zoom, class Lines>
void line_pairs(const color_source &s, const color_area &a, const color_target &t, Lines lines)
{
    for (uint32_t j = 0; j < a.lines; j += 2) {
        const uint8_t *y0 = s.y + j * s.luma_stride, *y1 = y0 + s.luma_stride;
        const uint8_t *cr = s.cr + j / 2 * s.chroma_stride, *cb = s.cb + j / 2 * s.chroma_stride;
        uint8_t *d0 = t.origin + (ptrdiff_t(j) << Zoom) * t.line_step;
        lines(y0, y1, cr, cb, pixel_lines<Bytes, Zoom>{d0, d0 + (t.line_step << Zoom), t.line_step});
    }
}

// The packed converter, its sums computed or read, with the channel order Order.
template <class W, bool Computed, class Order, int Bytes, bool Zoom>
void packed_32(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
               const color_target &t, const int *bytes)
{
    const packed_sums_form<W> fw = packed_sums_form_of<W>(c);
    const packed_sums_form<V128> fv = packed_sums_form_of<V128>(c);
    line_pairs<Bytes, Zoom>(s, a, t, [&](const uint8_t *y0, const uint8_t *y1, const uint8_t *cr, const uint8_t *cb,
                                  const pixel_lines<Bytes, Zoom> &d) {
        const uint32_t done = packed_lines<W, Computed, Order>(c, tb, fw, y0, y1, cr, cb, d, 0, a.cols, bytes);
        packed_lines<V128, Computed, Order>(c, tb, fv, y0, y1, cr, cb, d, done, a.cols, bytes);
    });
}

// The exact converter, its terms computed or read, with the channel order Order.
template <class W, bool Computed, class Order, int Bytes, bool Zoom>
void exact_32(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
              const color_target &t, const int *bytes)
{
    line_pairs<Bytes, Zoom>(s, a, t, [&](const uint8_t *y0, const uint8_t *y1, const uint8_t *cr, const uint8_t *cb,
                                  const pixel_lines<Bytes, Zoom> &d) {
        const uint32_t done = exact_lines<W, Computed, Order>(c, tb, y0, y1, cr, cb, d, 0, a.cols, bytes);
        exact_lines<V128, Computed, Order>(c, tb, y0, y1, cr, cb, d, done, a.cols, bytes);
    });
}

// 3- or 4-byte pixels, by the packed sums or exactly, each source pixel once or with Zoom as
// 2 x 2; the columns short of a step of eight (zoomed areas are in steps of two) by the plain
// converter.
template <class W, int Bytes, bool Packed, bool Zoom>
void convert_rgb(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                 const color_target &t, color_dither m)
{
    constexpr color_kernel color_ops::*slots[2][2][2] = {
        {{&color_ops::rgb24_exact, &color_ops::rgb24_packed}, {&color_ops::zoom24_exact, &color_ops::zoom24_packed}},
        {{&color_ops::rgb32_exact, &color_ops::rgb32_packed}, {&color_ops::zoom32_exact, &color_ops::zoom32_packed}}};
    const color_kernel plain = color_plain.*slots[Bytes - 3][Zoom][Packed];
    constexpr uint32_t needs = COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | (Packed ? COLOR_FORM_PACKED_LUMA : 0);
    if (t.pel_step != Bytes || (c->arithmetic_forms & needs) != needs) {
        plain(c, tb, s, a, t, m);
        return;
    }
    int bytes[3] = {};
    byte_channels(c, bytes);
    const color_area vectors = {a.col, a.line, a.cols - a.cols % V128::N, a.lines};
    const bool computed = c->arithmetic_forms & (Packed ? COLOR_FORM_PACKED_CHROMA : COLOR_FORM_CHROMA);
    by_channel_order(c, [&](auto order) {
        using Order = decltype(order);
        if constexpr (Packed)
            (computed ? packed_32<W, true, Order, Bytes, Zoom>
                      : packed_32<W, false, Order, Bytes, Zoom>)(c, tb, s, vectors, t, bytes);
        else
            (computed ? exact_32<W, true, Order, Bytes, Zoom>
                      : exact_32<W, false, Order, Bytes, Zoom>)(c, tb, s, vectors, t, bytes);
    });
    plain_rest<Zoom>(plain, vectors.cols, Bytes, c, tb, s, a, t, m);
}

// The vector converters of W in every slot (each leaves to the plain one what it cannot do): constant
// data, so that nothing of this instruction set runs before the table is chosen.
template <class W> constexpr color_ops vector_table()
{
    return {
        .rgb16 = convert_16<W, false, false>,
        .rgb16_dithered = convert_16<W, true, false>,
        .rgb24_exact = convert_rgb<W, 3, false, false>,
        .rgb24_packed = convert_rgb<W, 3, true, false>,
        .rgb32_exact = convert_rgb<W, 4, false, false>,
        .rgb32_packed = convert_rgb<W, 4, true, false>,
        .zoom16 = convert_16<W, false, true>,
        .zoom24_exact = convert_rgb<W, 3, false, true>,
        .zoom24_packed = convert_rgb<W, 3, true, true>,
        .zoom32_exact = convert_rgb<W, 4, false, true>,
        .zoom32_packed = convert_rgb<W, 4, true, true>,
    };
}

} // namespace
