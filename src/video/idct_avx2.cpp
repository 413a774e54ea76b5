// The inverse DCT with AVX2: the SSE2 set's row pass (idct_x86.h) and its column pass with all
// eight columns in one register: 32-bit sums of products (vpmaddwd), the shortcut constants
// when rows 5 and 7 are absent (chosen as factors, not by a branch), division by 2048
// rounding toward zero, the clamp by saturating packs, and rows 4..7 the byte negations of
// rows 3..0 when rows 0, 2, 4 and 6 are absent, exactly as the plain transform gives them.
#include "video/idct_kernels.h"

KERNELS_TARGET_BEGIN("avx2")
#include <immintrin.h>

#include "video/idct_x86.h"

namespace {

inline __m256i pair(short a, short b)
{
    return _mm256_set1_epi32(factors(a, b));
}

// Rows a and b interleaved for vpmaddwd: columns 0..3 in the low half, 4..7 in the high one.
inline __m256i interleave(__m128i a, __m128i b)
{
    return _mm256_set_m128i(_mm_unpackhi_epi16(a, b), _mm_unpacklo_epi16(a, b));
}

inline __m256i divide(__m256i x)
{
    return _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_srli_epi32(_mm256_srai_epi32(x, 31), 21)), 11);
}

// Four rows of 32-bit values into 32 bytes, rows in order: the packs work within the halves,
// so the dwords come out as row 0..3 of columns 0..3, then of columns 4..7.
inline __m256i pack_rows(__m256i r0, __m256i r1, __m256i r2, __m256i r3)
{
    __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

[[gnu::always_inline]] inline void column_pass(const __m128i *y, uint32_t marked, int8_t *out)
{
    const column_forms form(marked);
    __m256i e[4], o[4];
    if (form.mirror) {
        e[0] = e[1] = e[2] = e[3] = _mm256_setzero_si256();
    } else {
        __m256i p04 = interleave(y[0], y[4]), p26 = interleave(y[2], y[6]);
        __m256i a = _mm256_madd_epi16(p04, pair(16, 16)), b = _mm256_madd_epi16(p04, pair(16, -16));
        __m256i u = _mm256_madd_epi16(p26, pair(21, 9)), v = _mm256_madd_epi16(p26, pair(9, -21));
        e[0] = _mm256_add_epi32(a, u), e[3] = _mm256_sub_epi32(a, u);
        e[1] = _mm256_add_epi32(b, v), e[2] = _mm256_sub_epi32(b, v);
    }
    // The odd part by one form: absent rows are zero, so rows 5 and 7 contribute nothing when
    // absent, and the shortcut constants differ from the general ones only in values 0 and 3's
    // factors of rows 1 and 3, which are chosen by the form without a branch.
    const bool odd_short = form.odd_short;
    __m256i p13 = interleave(y[1], y[3]), p57 = interleave(y[5], y[7]);
    o[0] = _mm256_add_epi32(_mm256_madd_epi16(p13, _mm256_set1_epi32(Odd_first[odd_short])),
                            _mm256_madd_epi16(p57, pair(13, 5)));
    o[1] = _mm256_add_epi32(_mm256_madd_epi16(p13, pair(19, -4)), _mm256_madd_epi16(p57, pair(-22, -12)));
    o[2] = _mm256_add_epi32(_mm256_madd_epi16(p13, pair(13, -22)), _mm256_madd_epi16(p57, pair(5, 19)));
    o[3] = _mm256_add_epi32(_mm256_madd_epi16(p13, _mm256_set1_epi32(Odd_last[odd_short])),
                            _mm256_madd_epi16(p57, pair(19, -21)));
    __m256i first = pack_rows(divide(_mm256_add_epi32(e[0], o[0])), divide(_mm256_add_epi32(e[1], o[1])),
                              divide(_mm256_add_epi32(e[2], o[2])), divide(_mm256_add_epi32(e[3], o[3])));
    __m256i second;
    if (form.mirror) {
        // Rows 7, 6, 5, 4 negated from rows 0..3: the 8-byte rows in reverse order.
        __m256i negated = _mm256_sub_epi8(_mm256_setzero_si256(), first);
        second = _mm256_permutevar8x32_epi32(negated, _mm256_setr_epi32(6, 7, 4, 5, 2, 3, 0, 1));
    } else {
        second = pack_rows(divide(_mm256_sub_epi32(e[3], o[3])), divide(_mm256_sub_epi32(e[2], o[2])),
                           divide(_mm256_sub_epi32(e[1], o[1])), divide(_mm256_sub_epi32(e[0], o[0])));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), second);
}

} // namespace

extern constexpr idct_ops idct_avx2 = vector_set<column_pass>();

KERNELS_TARGET_END
