// The prediction block kernels with SSE2: the plain kernels' arithmetic (mc_x86.h), two block
// lines (one macroblock line) a vector.
#include "video/mc_kernels.h"

KERNELS_TARGET_BEGIN("sse2")
#include <emmintrin.h>

namespace {

struct V {
    using vec = __m128i;
    static constexpr int LINES = 2;
    // Line p in the low half, the next one in the high half.
    static vec load_lines(const uint8_t *p, size_t stride)
    {
        __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        return _mm_castps_si128(_mm_loadh_pi(low, reinterpret_cast<const __m64 *>(p + stride)));
    }
    static void store_lines(uint8_t *p, size_t stride, vec v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(p + stride), _mm_castsi128_ps(v));
    }
    static constexpr int WIDE_LINES = 1;
    static vec load_wide(const uint8_t *p, size_t) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store_wide(uint8_t *p, size_t, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static vec load_residual(const int8_t *r) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(r)); }
    // One macroblock line's residual: eight bytes of the left block's line, eight of the right's.
    static vec load_residual_wide(const int8_t *left, const int8_t *right)
    {
        __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(left)));
        return _mm_castps_si128(_mm_loadh_pi(low, reinterpret_cast<const __m64 *>(right)));
    }
    // Bytes 0..7 of a macroblock line 1 when left is set, bytes 8..15 1 when right is (else 0).
    static vec halves8(bool left, bool right)
    {
        return _mm_set_epi64x(right ? 0x0101010101010101 : 0, left ? 0x0101010101010101 : 0);
    }
    static vec zero() { return _mm_setzero_si128(); }
    static vec set8(char c) { return _mm_set1_epi8(c); }
    static vec half16(vec a) { return _mm_srli_epi16(a, 1); }
    static vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
    static vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
    static vec andnot(vec a, vec b) { return _mm_andnot_si128(a, b); }
    static vec xor_(vec a, vec b) { return _mm_xor_si128(a, b); }
    static vec add8(vec a, vec b) { return _mm_add_epi8(a, b); }
    static vec adds8(vec a, vec b) { return _mm_adds_epi8(a, b); }
    // a where mask is set, b elsewhere (mask bytes all set or all clear)
    static vec blend(vec mask, vec a, vec b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
    static vec eq32(vec a, vec b) { return _mm_cmpeq_epi32(a, b); }
};

} // namespace

#include "video/mc_x86.h"

extern constexpr mc_ops mc_sse2 = mc_table<vector_blocks>();

KERNELS_TARGET_END
