// The inverse DCT's row pass for x86 vector units, shared by the SSE2 and AVX2 transform
// sets: included by their files after the target pragma. Everything here has internal
// linkage, so each file compiles its own copy for its instruction set.
//
// The block is transposed so that each register holds one coefficient of all eight rows; the
// 16-bit arithmetic wraps exactly as the plain row pass's stores do, and since the pass is
// sums and products only, the general even and odd parts give every row's values. The
// sparse transform's odd shortcut (22, 19, 13, 4) x1, which also serves rows holding nothing
// beyond x1 in both transforms, is the general odd part (23, 19, 13, 5) x1 less x1 in values 0
// and 3 of the rows it applies to. The values are transposed back, so that each register
// holds one row for all eight columns, ready for the column pass.
#pragma once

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

inline __m128i mul16(__m128i a, idct_row_factor f)
{
    return _mm_mullo_epi16(a, _mm_load_si128(reinterpret_cast<const __m128i *>(Idct_row_factors[f])));
}

// Row pass over rows 0 .. rows - 1 (the others taken as zero): y[k] receives row k's values.
// Returns the mask of marked rows.
inline uint32_t row_pass(const int16_t *c, int rows, bool sparse, __m128i y[8])
{
    // Every row is loaded (the block holds all eight), and the rows from rows on are cleared
    // after the transposition by one mask of lanes: no branch on the number of rows.
    __m128i x[8];
    for (int r = 0; r < 8; r++)
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8 * r));
    transpose(x); // x[k]: coefficient k of rows 0..7
    const __m128i kept = _mm_cmpgt_epi16(_mm_set1_epi16(short(rows)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    for (int k = 0; k < 8; k++)
        x[k] = _mm_and_si128(x[k], kept);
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
    __m128i t = mul16(_mm_add_epi16(x[2], x[6]), FACTOR_9);
    __m128i u = _mm_add_epi16(t, mul16(x[2], FACTOR_12));
    __m128i v = _mm_sub_epi16(t, mul16(x[6], FACTOR_30));
    __m128i e0 = _mm_add_epi16(a, u), e3 = _mm_sub_epi16(a, u);
    __m128i e1 = _mm_add_epi16(b, v), e2 = _mm_sub_epi16(b, v);

    __m128i z1 = _mm_add_epi16(x[1], x[7]), z2 = _mm_add_epi16(x[3], x[5]);
    __m128i z5 = mul16(_mm_add_epi16(z1, z2), FACTOR_19);
    __m128i z3 = _mm_sub_epi16(z5, mul16(_mm_add_epi16(x[3], x[7]), FACTOR_31));
    __m128i z4 = _mm_sub_epi16(z5, mul16(_mm_add_epi16(x[1], x[5]), FACTOR_6));
    __m128i z1_14 = mul16(z1, FACTOR_14), z2_41 = mul16(z2, FACTOR_41);
    __m128i one = _mm_and_si128(shortcut, x[1]);
    __m128i o0 = _mm_sub_epi16(_mm_add_epi16(_mm_sub_epi16(mul16(x[1], FACTOR_24), z1_14), z4), one);
    __m128i o1 = _mm_add_epi16(_mm_sub_epi16(mul16(x[3], FACTOR_49), z2_41), z3);
    __m128i o2 = _mm_add_epi16(_mm_sub_epi16(mul16(x[5], FACTOR_33), z2_41), z4);
    __m128i o3 = _mm_sub_epi16(_mm_add_epi16(_mm_sub_epi16(mul16(x[7], FACTOR_5), z1_14), z3), one);

    y[0] = _mm_add_epi16(e0, o0), y[7] = _mm_sub_epi16(e0, o0);
    y[1] = _mm_add_epi16(e1, o1), y[6] = _mm_sub_epi16(e1, o1);
    y[2] = _mm_add_epi16(e2, o2), y[5] = _mm_sub_epi16(e2, o2);
    y[3] = _mm_add_epi16(e3, o3), y[4] = _mm_sub_epi16(e3, o3);
    transpose(y); // y[k]: row k's values for columns 0..7
    return marked ? marked : 1u;
}

constexpr uint32_t ROW(int r)
{
    return 1u << r;
}

// The column pass's forms, by the rows the row pass marked.
struct column_forms {
    bool odd_short; // rows 5 and 7 absent: the shortcut constants
    bool mirror;    // rows 0, 2, 4, 6 absent: no even part, rows 4..7 the negations of rows 3..0
    explicit column_forms(uint32_t marked)
        : odd_short(!(marked & (ROW(5) | ROW(7)))), mirror(!(marked & (ROW(0) | ROW(2) | ROW(4) | ROW(6))))
    {}
};

// The two 16-bit factors of a pmaddwd pair.
constexpr int32_t factors(short a, short b)
{
    return int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16);
}

// The odd part's factors of rows 1 and 3 in values 0 and 3, by odd_short: the general
// constants, then the shortcut ones (values 1 and 2 have the same factors in both forms).
// Absent rows are zero, so with these the one odd form gives both, and no row pattern needs a
// branch of its own: rows 5 and 7 contribute nothing when absent, and no odd row at all gives
// zero.
constexpr int32_t Odd_first[2] = {factors(23, 19), factors(22, 19)};
constexpr int32_t Odd_last[2] = {factors(5, -12), factors(4, -13)};

// The sparse and full transforms with a set's column pass.
template <void (*COLUMNS)(const __m128i *, uint32_t, int8_t *)>
int8_t *sparse_transform(void *, int16_t *coefficients, int8_t *output, uint32_t last)
{
    int rows = last >= 63 ? 8 : int(last / 8) + 1;
    __m128i y[8];
    uint32_t marked = row_pass(coefficients, rows, true, y);
    COLUMNS(y, marked, output);
    return output;
}

template <void (*COLUMNS)(const __m128i *, uint32_t, int8_t *)>
int8_t *full_transform(void *, int16_t *coefficients, int8_t *output)
{
    __m128i y[8];
    uint32_t marked = row_pass(coefficients, 8, false, y);
    COLUMNS(y, marked, output);
    return output;
}

// A transform set of a column pass: the plain set's context and DC-only transform.
template <void (*COLUMNS)(const __m128i *, uint32_t, int8_t *)> constexpr idct_ops vector_set()
{
    return {
        .init = idct_plain_init,
        .release = idct_plain_release,
        .transform = sparse_transform<COLUMNS>,
        .transform_full = full_transform<COLUMNS>,
        .transform_dc = idct_plain_transform_dc,
        .transposed_input = 0,
    };
}

} // namespace
