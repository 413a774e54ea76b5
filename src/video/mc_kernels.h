// The prediction block kernels by instruction set, and the builder of their tables.
#pragma once

#include "runtime/kernels.h"
#include "video/z_video.h"

#if KERNELS_X86
extern const mc_ops mc_sse2, mc_avx2;
#endif

// The luma kernels of K: the whole 16 x 16 area by K's uncoded_luma kernels when no luma block
// is coded, else by its coded_luma kernels.
template <class K, int HX, int HY, bool ROUNDED>
void luma_macroblock(uint8_t *d, const uint8_t *s, size_t stride, int8_t *const *r, uint32_t pattern)
{
    if (!(pattern & 0x3c)) {
        K::template uncoded_luma<HX, HY, ROUNDED>(d, s, stride);
        return;
    }
    K::template coded_luma<HX, HY, ROUNDED>(d, s, stride, r, pattern);
}

// The same from both references.
template <class K, int FX, int FY, int BX, int BY>
void luma_macroblock_bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride, int8_t *const *r,
                                   uint32_t pattern)
{
    if (!(pattern & 0x3c)) {
        K::template uncoded_luma_bidirectional<FX, FY, BX, BY>(d, f, b, stride);
        return;
    }
    K::template coded_luma_bidirectional<FX, FY, BX, BY>(d, f, b, stride, r, pattern);
}

// An mc_ops of K's kernels: K's static member templates single<HX, HY, ROUNDED, CODED>,
// bidirectional<FX, FY, BX, BY, CODED>, uncoded_luma<HX, HY, ROUNDED>, coded_luma<HX, HY, ROUNDED>,
// uncoded_luma_bidirectional<FX, FY, BX, BY>, coded_luma_bidirectional<FX, FY, BX, BY>,
// chroma<HX, HY, ROUNDED> and chroma_bidirectional<FX, FY, BX, BY>, in the table's order (flags
// index hy * 2 + hx).
template <class K> constexpr mc_ops mc_table()
{
    mc_ops k{};
    auto singles = [&]<bool ROUNDED, bool CODED>(mc_single_kernel(&s)[4]) {
        s[0] = K::template single<0, 0, ROUNDED, CODED>;
        s[1] = K::template single<1, 0, ROUNDED, CODED>;
        s[2] = K::template single<0, 1, ROUNDED, CODED>;
        s[3] = K::template single<1, 1, ROUNDED, CODED>;
    };
    singles.template operator()<false, false>(k.single[0][0]);
    singles.template operator()<false, true>(k.single[0][1]);
    singles.template operator()<true, false>(k.single[1][0]);
    singles.template operator()<true, true>(k.single[1][1]);
    auto doubles = [&]<int FX, int FY, bool CODED>(mc_double_kernel(&d)[4]) {
        d[0] = K::template bidirectional<FX, FY, 0, 0, CODED>;
        d[1] = K::template bidirectional<FX, FY, 1, 0, CODED>;
        d[2] = K::template bidirectional<FX, FY, 0, 1, CODED>;
        d[3] = K::template bidirectional<FX, FY, 1, 1, CODED>;
    };
    auto coded = [&]<bool CODED>(mc_double_kernel(&d)[4][4]) {
        doubles.template operator()<0, 0, CODED>(d[0]);
        doubles.template operator()<1, 0, CODED>(d[1]);
        doubles.template operator()<0, 1, CODED>(d[2]);
        doubles.template operator()<1, 1, CODED>(d[3]);
    };
    coded.template operator()<false>(k.bidirectional[0]);
    coded.template operator()<true>(k.bidirectional[1]);
    auto lumas = [&]<bool ROUNDED>(mc_luma_kernel(&s)[4]) {
        s[0] = luma_macroblock<K, 0, 0, ROUNDED>;
        s[1] = luma_macroblock<K, 1, 0, ROUNDED>;
        s[2] = luma_macroblock<K, 0, 1, ROUNDED>;
        s[3] = luma_macroblock<K, 1, 1, ROUNDED>;
    };
    lumas.template operator()<false>(k.luma[0]);
    lumas.template operator()<true>(k.luma[1]);
    auto luma_doubles = [&]<int FX, int FY>(mc_luma_double_kernel(&d)[4]) {
        d[0] = luma_macroblock_bidirectional<K, FX, FY, 0, 0>;
        d[1] = luma_macroblock_bidirectional<K, FX, FY, 1, 0>;
        d[2] = luma_macroblock_bidirectional<K, FX, FY, 0, 1>;
        d[3] = luma_macroblock_bidirectional<K, FX, FY, 1, 1>;
    };
    luma_doubles.template operator()<0, 0>(k.luma_bidirectional[0]);
    luma_doubles.template operator()<1, 0>(k.luma_bidirectional[1]);
    luma_doubles.template operator()<0, 1>(k.luma_bidirectional[2]);
    luma_doubles.template operator()<1, 1>(k.luma_bidirectional[3]);
    auto chromas = [&]<bool ROUNDED>(mc_chroma_kernel(&c)[4]) {
        c[0] = K::template chroma<0, 0, ROUNDED>;
        c[1] = K::template chroma<1, 0, ROUNDED>;
        c[2] = K::template chroma<0, 1, ROUNDED>;
        c[3] = K::template chroma<1, 1, ROUNDED>;
    };
    chromas.template operator()<false>(k.chroma[0]);
    chromas.template operator()<true>(k.chroma[1]);
    auto chroma_doubles = [&]<int FX, int FY>(mc_chroma_double_kernel(&c)[4]) {
        c[0] = K::template chroma_bidirectional<FX, FY, 0, 0>;
        c[1] = K::template chroma_bidirectional<FX, FY, 1, 0>;
        c[2] = K::template chroma_bidirectional<FX, FY, 0, 1>;
        c[3] = K::template chroma_bidirectional<FX, FY, 1, 1>;
    };
    chroma_doubles.template operator()<0, 0>(k.chroma_bidirectional[0]);
    chroma_doubles.template operator()<1, 0>(k.chroma_bidirectional[1]);
    chroma_doubles.template operator()<0, 1>(k.chroma_bidirectional[2]);
    chroma_doubles.template operator()<1, 1>(k.chroma_bidirectional[3]);
    return k;
}
