// The inverse DCT with SSE2: the plain transform's arithmetic, eight rows or columns at a time.
// The row pass is idct_x86.h's. Column pass: every output is a sum of products in 32 bits
// (pmaddwd), four columns a register. Absent rows are zero, so the even part needs no form of
// its own; the odd part has the shortcut constants when rows 5 and 7 are absent, chosen as
// factors rather than by a branch. Division by 2048 rounds toward zero; the saturating packs
// clamp to -128..127; rows 4..7 are the byte negations of rows 3..0 when rows 0, 2, 4 and 6
// are absent.
#include "video/idct_kernels.h"

KERNELS_TARGET_BEGIN("sse2")
#include "video/idct_x86.h"

namespace {

inline __m128i pair(short a, short b)
{
    return _mm_set1_epi32(factors(a, b));
}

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

// The odd part, its factors of values 0 and 3 by the form (Odd_first, Odd_last).
inline void odd_part(__m128i p13, __m128i p57, bool odd_short, __m128i o[4])
{
    o[0] = _mm_add_epi32(_mm_madd_epi16(p13, _mm_set1_epi32(Odd_first[odd_short])), _mm_madd_epi16(p57, pair(13, 5)));
    o[1] = _mm_add_epi32(_mm_madd_epi16(p13, pair(19, -4)), _mm_madd_epi16(p57, pair(-22, -12)));
    o[2] = _mm_add_epi32(_mm_madd_epi16(p13, pair(13, -22)), _mm_madd_epi16(p57, pair(5, 19)));
    o[3] = _mm_add_epi32(_mm_madd_epi16(p13, _mm_set1_epi32(Odd_last[odd_short])), _mm_madd_epi16(p57, pair(19, -21)));
}

[[gnu::always_inline]] inline void column_pass(const __m128i *y, uint32_t marked, int8_t *out)
{
    const column_forms form(marked);
    const bool mirror = form.mirror;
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
        odd_part(interleave(y[1], y[3]), interleave(y[5], y[7]), form.odd_short, s.o);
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

} // namespace

extern constexpr idct_ops idct_sse2 = vector_set<column_pass>();

KERNELS_TARGET_END
