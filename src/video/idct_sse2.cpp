// The inverse DCT with SSE2: the plain transform's arithmetic, eight rows or columns at a time.
//
// Row pass: the block is transposed so that each register holds one coefficient of all eight
// rows; the 16-bit arithmetic wraps exactly as the plain row pass's stores do, and since the
// pass is sums and products only, the general even and odd parts give every row's values. The
// sparse transform's odd shortcut (22, 19, 13, 4) x1, which also serves rows holding nothing
// beyond x1 in both transforms, is the general odd part (23, 19, 13, 5) x1 less x1 in values 0
// and 3 of the rows it applies to.
//
// Column pass: the values are transposed back, so each register holds one row for all eight
// columns, and every output is a sum of products in 32 bits (pmaddwd) over the rows present.
// Absent rows are zero, so the even part needs no form of its own; the odd part has the
// specified shortcut constants when rows 5 and 7 are absent. Division by 2048 rounds toward
// zero; the saturating packs clamp to -128..127.
#include "video/idct_kernels.h"

#pragma GCC target("sse2")
#include <emmintrin.h>

namespace {

inline void transpose(__m128i r[8])
{
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4), r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5), r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6), r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7), r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline __m128i mul16(__m128i a, short k) { return _mm_mullo_epi16(a, _mm_set1_epi16(k)); }

// Row pass over rows 0 .. rows - 1 (the others taken as zero): y[k] receives row k's values.
// Returns the mask of marked rows.
inline uint32_t row_pass(const int16_t *c, int rows, bool sparse, __m128i y[8])
{
    __m128i x[8];
    for (int r = 0; r < 8; r++)
        x[r] = r < rows ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8 * r)) : _mm_setzero_si128();
    transpose(x); // x[k]: coefficient k of rows 0..7
    const __m128i zero = _mm_setzero_si128();
    __m128i odd_high = _mm_or_si128(_mm_or_si128(x[3], x[5]), x[7]);
    __m128i even_high = _mm_or_si128(_mm_or_si128(x[2], x[4]), x[6]);
    __m128i any = _mm_or_si128(_mm_or_si128(odd_high, even_high), _mm_or_si128(x[0], x[1]));
    uint32_t empty = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(any, zero), zero)));
    uint32_t marked = ~empty & 0xff;
    __m128i shortcut = _mm_cmpeq_epi16(odd_high, zero);
    if (!sparse)
        shortcut = _mm_and_si128(shortcut, _mm_cmpeq_epi16(even_high, zero));

    __m128i a = _mm_slli_epi16(_mm_add_epi16(x[0], x[4]), 4);
    __m128i b = _mm_slli_epi16(_mm_sub_epi16(x[0], x[4]), 4);
    __m128i t = mul16(_mm_add_epi16(x[2], x[6]), 9);
    __m128i u = _mm_add_epi16(t, mul16(x[2], 12));
    __m128i v = _mm_sub_epi16(t, mul16(x[6], 30));
    __m128i e0 = _mm_add_epi16(a, u), e3 = _mm_sub_epi16(a, u);
    __m128i e1 = _mm_add_epi16(b, v), e2 = _mm_sub_epi16(b, v);

    __m128i z1 = _mm_add_epi16(x[1], x[7]), z2 = _mm_add_epi16(x[3], x[5]);
    __m128i z5 = mul16(_mm_add_epi16(z1, z2), 19);
    __m128i z3 = _mm_sub_epi16(z5, mul16(_mm_add_epi16(x[3], x[7]), 31));
    __m128i z4 = _mm_sub_epi16(z5, mul16(_mm_add_epi16(x[1], x[5]), 6));
    __m128i z1_14 = mul16(z1, 14), z2_41 = mul16(z2, 41);
    __m128i one = _mm_and_si128(shortcut, x[1]);
    __m128i o0 = _mm_sub_epi16(_mm_add_epi16(_mm_sub_epi16(mul16(x[1], 24), z1_14), z4), one);
    __m128i o1 = _mm_add_epi16(_mm_sub_epi16(mul16(x[3], 49), z2_41), z3);
    __m128i o2 = _mm_add_epi16(_mm_sub_epi16(mul16(x[5], 33), z2_41), z4);
    __m128i o3 = _mm_sub_epi16(_mm_add_epi16(_mm_sub_epi16(mul16(x[7], 5), z1_14), z3), one);

    y[0] = _mm_add_epi16(e0, o0), y[7] = _mm_sub_epi16(e0, o0);
    y[1] = _mm_add_epi16(e1, o1), y[6] = _mm_sub_epi16(e1, o1);
    y[2] = _mm_add_epi16(e2, o2), y[5] = _mm_sub_epi16(e2, o2);
    y[3] = _mm_add_epi16(e3, o3), y[4] = _mm_sub_epi16(e3, o3);
    transpose(y); // y[k]: row k's values for columns 0..7
    return marked ? marked : 1u;
}

constexpr uint32_t ROW(int r) { return 1u << r; }

inline __m128i pair(short a, short b) { return _mm_set1_epi32(int(uint16_t(a)) | int(uint32_t(uint16_t(b)) << 16)); }

// (sum / 2048 rounded toward zero) for the four columns of lo and the four of hi, as 16 bits.
inline __m128i divide(__m128i lo, __m128i hi)
{
    lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_srli_epi32(_mm_srai_epi32(lo, 31), 21)), 11);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_srli_epi32(_mm_srai_epi32(hi, 31), 21)), 11);
    return _mm_packs_epi32(lo, hi);
}

// The even and odd parts of four columns, in 32 bits.
struct half_sums {
    __m128i e[4], o[4];
};

// The parts from the row values interleaved in pairs: p04 holds (y0, y4) of each column, p26
// (y2, y6), p13 (y1, y3), p57 (y5, y7).

inline void even_part(__m128i p04, __m128i p26, __m128i e[4])
{
    __m128i a = _mm_madd_epi16(p04, pair(16, 16)), b = _mm_madd_epi16(p04, pair(16, -16));
    __m128i u = _mm_madd_epi16(p26, pair(21, 9)), v = _mm_madd_epi16(p26, pair(9, -21));
    e[0] = _mm_add_epi32(a, u), e[3] = _mm_sub_epi32(a, u);
    e[1] = _mm_add_epi32(b, v), e[2] = _mm_sub_epi32(b, v);
}

// Rows 5 and 7 absent: the shortcut constants.
inline void odd_part_short(__m128i p13, __m128i o[4])
{
    o[0] = _mm_madd_epi16(p13, pair(22, 19));
    o[1] = _mm_madd_epi16(p13, pair(19, -4));
    o[2] = _mm_madd_epi16(p13, pair(13, -22));
    o[3] = _mm_madd_epi16(p13, pair(4, -13));
}

inline void odd_part_general(__m128i p13, __m128i p57, __m128i o[4])
{
    o[0] = _mm_add_epi32(_mm_madd_epi16(p13, pair(23, 19)), _mm_madd_epi16(p57, pair(13, 5)));
    o[1] = _mm_add_epi32(_mm_madd_epi16(p13, pair(19, -4)), _mm_madd_epi16(p57, pair(-22, -12)));
    o[2] = _mm_add_epi32(_mm_madd_epi16(p13, pair(13, -22)), _mm_madd_epi16(p57, pair(5, 19)));
    o[3] = _mm_add_epi32(_mm_madd_epi16(p13, pair(5, -12)), _mm_madd_epi16(p57, pair(19, -21)));
}

void column_pass(const __m128i y[8], uint32_t marked, int8_t *out)
{
    bool odd_none = !(marked & (ROW(1) | ROW(3) | ROW(5) | ROW(7)));
    bool odd_short = !(marked & (ROW(5) | ROW(7)));
    bool mirror = !(marked & (ROW(0) | ROW(2) | ROW(4) | ROW(6)));
    half_sums h[2];
    for (int half = 0; half < 2; half++) {
        auto interleave = [half](__m128i a, __m128i b) {
            return half ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
        };
        half_sums &s = h[half];
        if (mirror)
            s.e[0] = s.e[1] = s.e[2] = s.e[3] = _mm_setzero_si128();
        else
            even_part(interleave(y[0], y[4]), interleave(y[2], y[6]), s.e);
        if (odd_none)
            s.o[0] = s.o[1] = s.o[2] = s.o[3] = _mm_setzero_si128();
        else if (odd_short)
            odd_part_short(interleave(y[1], y[3]), s.o);
        else
            odd_part_general(interleave(y[1], y[3]), interleave(y[5], y[7]), s.o);
    }
    __m128i row[8];
    for (int i = 0; i < 4; i++) {
        row[i] = divide(_mm_add_epi32(h[0].e[i], h[0].o[i]), _mm_add_epi32(h[1].e[i], h[1].o[i]));
        if (!mirror)
            row[7 - i] = divide(_mm_sub_epi32(h[0].e[i], h[0].o[i]), _mm_sub_epi32(h[1].e[i], h[1].o[i]));
    }
    __m128i r01 = _mm_packs_epi16(row[0], row[1]), r23 = _mm_packs_epi16(row[2], row[3]);
    __m128i r45, r67;
    if (mirror) {
        // Rows 4..7 are the byte negations of rows 3..0.
        const __m128i zero = _mm_setzero_si128();
        r45 = _mm_shuffle_epi32(_mm_sub_epi8(zero, r23), _MM_SHUFFLE(1, 0, 3, 2));
        r67 = _mm_shuffle_epi32(_mm_sub_epi8(zero, r01), _MM_SHUFFLE(1, 0, 3, 2));
    } else {
        r45 = _mm_packs_epi16(row[4], row[5]);
        r67 = _mm_packs_epi16(row[6], row[7]);
    }
    auto *o = reinterpret_cast<__m128i *>(out);
    _mm_storeu_si128(o, r01);
    _mm_storeu_si128(o + 1, r23);
    _mm_storeu_si128(o + 2, r45);
    _mm_storeu_si128(o + 3, r67);
}

int8_t *transform(void *, int16_t *coefficients, int8_t *output, uint32_t last)
{
    int rows = last >= 63 ? 8 : int(last / 8) + 1;
    __m128i y[8];
    uint32_t marked = row_pass(coefficients, rows, true, y);
    column_pass(y, marked, output);
    return output;
}

int8_t *transform_full(void *, int16_t *coefficients, int8_t *output)
{
    __m128i y[8];
    uint32_t marked = row_pass(coefficients, 8, false, y);
    column_pass(y, marked, output);
    return output;
}

} // namespace

extern constexpr idct_ops idct_sse2 = {
    .init = idct_plain_init,
    .release = idct_plain_release,
    .transform = transform,
    .transform_full = transform_full,
    .transform_dc = idct_plain_transform_dc,
    .transposed_input = 0,
};
