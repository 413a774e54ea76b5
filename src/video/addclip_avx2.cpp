// The prediction block kernels with AVX2: the plain kernels' arithmetic (mc_x86.h), four block
// lines (two macroblock lines) a vector.
#include "video/mc_kernels.h"

KERNELS_TARGET_BEGIN("avx2")
#include <immintrin.h>

namespace {

struct V {
    using vec = __m256i;
    static constexpr int LINES = 4;
    // Line p in the low half of a 128-bit lane, the next one in the high half.
    static __m128i pair(const uint8_t *p, size_t stride)
    {
        __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        return _mm_castps_si128(_mm_loadh_pi(low, reinterpret_cast<const __m64 *>(p + stride)));
    }
    static void store_pair(uint8_t *p, size_t stride, __m128i v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(p + stride), _mm_castsi128_ps(v));
    }
    static vec load_lines(const uint8_t *p, size_t stride)
    {
        return _mm256_set_m128i(pair(p + 2 * stride, stride), pair(p, stride));
    }
    static void store_lines(uint8_t *p, size_t stride, vec v)
    {
        store_pair(p, stride, _mm256_castsi256_si128(v));
        store_pair(p + 2 * stride, stride, _mm256_extracti128_si256(v, 1));
    }
    static constexpr int WIDE_LINES = 2;
    static vec load_wide(const uint8_t *p, size_t stride)
    {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + stride)), 1);
    }
    static void store_wide(uint8_t *p, size_t stride, vec v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + stride), _mm256_extracti128_si256(v, 1));
    }
    static vec load_residual(const int8_t *r) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r)); }
    // Two macroblock lines' residual, each eight bytes of the left block's line and eight of
    // the right's.
    static vec load_residual_wide(const int8_t *left, const int8_t *right)
    {
        return _mm256_set_m128i(line_residual(left + 8, right + 8), line_residual(left, right));
    }
    static __m128i line_residual(const int8_t *left, const int8_t *right)
    {
        __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(left)));
        return _mm_castps_si128(_mm_loadh_pi(low, reinterpret_cast<const __m64 *>(right)));
    }
    // Bytes 0..7 of each macroblock line 1 when left is set, bytes 8..15 1 when right is.
    static vec halves8(bool left, bool right)
    {
        return _mm256_broadcastsi128_si256(
            _mm_set_epi64x(right ? 0x0101010101010101 : 0, left ? 0x0101010101010101 : 0));
    }
    static vec zero() { return _mm256_setzero_si256(); }
    static vec set8(char c) { return _mm256_set1_epi8(c); }
    static vec half16(vec a) { return _mm256_srli_epi16(a, 1); }
    static vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
    static vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
    static vec andnot(vec a, vec b) { return _mm256_andnot_si256(a, b); }
    static vec xor_(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static vec add8(vec a, vec b) { return _mm256_add_epi8(a, b); }
    static vec adds8(vec a, vec b) { return _mm256_adds_epi8(a, b); }
    // a where mask is set, b elsewhere (mask bytes all set or all clear)
    static vec blend(vec mask, vec a, vec b) { return _mm256_blendv_epi8(b, a, mask); }
    static vec eq32(vec a, vec b) { return _mm256_cmpeq_epi32(a, b); }
};

} // namespace

#include "video/mc_x86.h"

extern constexpr mc_ops mc_avx2 = mc_table<vector_blocks>();

KERNELS_TARGET_END
