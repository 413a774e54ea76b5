// The colour converters with AVX2: the plain converters' pixels (color_x86.h), sixteen columns
// a step.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "display/color.h"
#include "display/yuvtorgb.h"
#include "display/z_display.h"

KERNELS_TARGET_BEGIN("avx2")
#include <immintrin.h>

namespace {

// Sixteen columns of one line in the 16-bit lanes of an AVX2 vector.
struct V256 {
    using vec = __m256i;
    static constexpr uint32_t N = 16;
    static vec luma(const uint8_t *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))); }
    static vec load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
    static void store(void *p, vec v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
    static vec set16(int16_t v) { return _mm256_set1_epi16(v); }
    static vec set32(uint32_t v) { return _mm256_set1_epi32(int32_t(v)); }
    static vec dither(const int8_t *m)
    {
        __m128i q = _mm_setr_epi16(m[0], m[1], m[2], m[3], m[0], m[1], m[2], m[3]);
        return _mm256_broadcastsi128_si256(q);
    }
    static vec add16(vec a, vec b) { return _mm256_add_epi16(a, b); }
    static vec add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
    static vec sub16(vec a, vec b) { return _mm256_sub_epi16(a, b); }
    static vec clamp(vec a, vec low, vec high) { return _mm256_min_epi16(_mm256_max_epi16(a, low), high); }
    static vec clamp255(vec a) { return clamp(a, _mm256_setzero_si256(), set16(255)); }
    template <int n> static vec srai32(vec a) { return _mm256_srai_epi32(a, n); }
    static void dup32(vec a, vec *first, vec *second)
    {
        *first = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
        *second = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
    }
    // Packs within each 128-bit half: with products' halves, the lanes stay in order.
    static vec packs32(vec a, vec b) { return _mm256_packs_epi32(a, b); }
    static vec centred(const uint8_t *p)
    {
        return _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))), set32(128));
    }
    static vec madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
    static vec sll32(vec a, __m128i n) { return _mm256_sll_epi32(a, n); }
    template <int n> static vec slli32(vec a) { return _mm256_slli_epi32(a, n); }
    static vec sub32(vec a, vec b) { return _mm256_sub_epi32(a, b); }
    static vec clamp32(vec a, vec low, vec high) { return _mm256_min_epi32(_mm256_max_epi32(a, low), high); }
    static vec multiplicand(const uint8_t *p) { return centred(p); }
    static vec factor(int32_t f) { return set32(uint32_t(f)); }
    static vec times(vec x, vec f) { return _mm256_mullo_epi32(x, f); }
    template <int n> static vec srli32(vec a) { return _mm256_srli_epi32(a, n); }
    static vec srl32(vec a, __m128i n) { return _mm256_srl_epi32(a, n); }
    // The sixteen samples in both halves, each spread over the three low bytes of its lane.
    template <bool Even> static void spread(const uint8_t *p, vec *first, vec *second)
    {
        vec l = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        if constexpr (Even)
            l = _mm256_and_si256(l, _mm256_set1_epi8(-2));
        const int8_t z = -1;
        *first = _mm256_shuffle_epi8(l, _mm256_setr_epi8(0, 0, 0, z, 1, 1, 1, z, 2, 2, 2, z, 3, 3, 3, z, 4, 4, 4, z, 5, 5,
                                                         5, z, 6, 6, 6, z, 7, 7, 7, z));
        *second = _mm256_shuffle_epi8(l, _mm256_setr_epi8(8, 8, 8, z, 9, 9, 9, z, 10, 10, 10, z, 11, 11, 11, z, 12, 12,
                                                          12, z, 13, 13, 13, z, 14, 14, 14, z, 15, 15, 15, z));
    }
    // The three low bytes of each of the eight pixels of p, packed: each half's twelve, then
    // both halves' together.
    static void store24(uint8_t *d, vec p)
    {
        const int8_t z = -1;
        const vec packed = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(p, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z, 0, 1, 2, 4, 5, 6,
                                                    8, 9, 10, 12, 13, 14, z, z, z, z)),
            _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 16), _mm256_extracti128_si256(packed, 1));
    }
    // Those of a, then of b.
    static void store24(uint8_t *d, vec a, vec b)
    {
        store24(d, a);
        store24(d + 24, b);
    }
    static vec adds8(vec a, vec b) { return _mm256_adds_epu8(a, b); }
    // The words of the channels ch (red, green, blue in 32-bit lanes) in the byte order of Order,
    // each channel's positive part (plus) and negative part (minus) saturated to 0..255: all
    // three packed to bytes with saturation, then shuffled into place.
    template <class Order> static void signed_words(const vec *ch, vec *plus, vec *minus)
    {
        alignas(32) int8_t control[32];
        for (int k = 0; k < 32; k++) {
            const int byte = k % 4, sample = k % 16 / 4;
            int channel = 0;
            while (channel < 2 && Order::shift[channel] != 8 * byte)
                channel++;
            control[k] = int8_t(byte == 3 ? -1 : 4 * channel + sample); // bytes 0-3 red, 4-7 green, 8-11 blue
        }
        const vec c = load(control), zero = _mm256_setzero_si256();
        const vec red_green = _mm256_packs_epi32(ch[0], ch[1]), blue = _mm256_packs_epi32(ch[2], ch[2]);
        *plus = _mm256_shuffle_epi8(_mm256_packus_epi16(red_green, blue), c);
        *minus = _mm256_shuffle_epi8(
            _mm256_packus_epi16(_mm256_sub_epi16(zero, red_green), _mm256_sub_epi16(zero, blue)), c);
    }
    static vec subs8(vec a, vec b) { return _mm256_subs_epu8(a, b); }
    static bool any(vec a, vec mask) { return !_mm256_testz_si256(a, mask); }
    static void products(vec high, vec low, vec f, vec *first, vec *second)
    {
        *first = _mm256_madd_epi16(_mm256_unpacklo_epi16(high, low), f);
        *second = _mm256_madd_epi16(_mm256_unpackhi_epi16(high, low), f);
    }
    static vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
    static vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
    static vec srl16(vec a, __m128i n) { return _mm256_srl_epi16(a, n); }
    static vec sll16(vec a, __m128i n) { return _mm256_sll_epi16(a, n); }
    template <int n> static vec slli16(vec a) { return _mm256_slli_epi16(a, n); }
    static vec zero32(vec a) { return _mm256_cmpeq_epi32(a, _mm256_setzero_si256()); }
    static vec select(vec mask, vec a, vec b) { return _mm256_blendv_epi8(b, a, mask); }
    // The unpacks work within each 128-bit half: put the halves' words back in column order.
    static void words(vec low, vec high, vec *first, vec *second)
    {
        vec a = _mm256_unpacklo_epi16(low, high), b = _mm256_unpackhi_epi16(low, high);
        *first = _mm256_permute2x128_si256(a, b, 0x20);
        *second = _mm256_permute2x128_si256(a, b, 0x31);
    }
};

} // namespace

#include "display/color_x86.h"

extern constexpr color_ops color_avx2 = vector_table<V256>();

KERNELS_TARGET_END
