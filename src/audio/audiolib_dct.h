// The synthesis's 32-point DCT, on floats for the plain kernel and lane by lane on vectors for
// the others. A kernel file includes this after its target pragma, so that its instantiations
// are compiled for the kernel's instruction set.
#pragma once

#include "audio/audiolib_synth.h"

// 32-point DCT-II by Lee's recursive factorisation, X[n] = sum x[k] cos((2k + 1) n pi / 64),
// on floats or, lane by lane, on vectors of them (T * float multiplies every lane).
template <unsigned N, class T> inline void mal_dct(const T *x, T *X)
{
    if constexpr (N == 1) {
        X[0] = x[0];
    } else {
        constexpr unsigned H = N / 2;
        const float *c = mal_dct_constants<N>();
        T g[H], h[H], G[H], Hd[H];
        for (unsigned k = 0; k < H; k++) {
            g[k] = x[k] + x[N - 1 - k];
            h[k] = (x[k] - x[N - 1 - k]) * c[k];
        }
        mal_dct<H>(g, G);
        mal_dct<H>(h, Hd);
        for (unsigned n = 0; n < H; n++) {
            X[2 * n] = G[n];
            X[2 * n + 1] = n + 1 < H ? Hd[n] + Hd[n + 1] : Hd[n];
        }
    }
}
