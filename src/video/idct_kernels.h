// What the transform sets share: the plain set (idct.cpp) is the reference every other set
// reproduces exactly; the faster sets are in files of their own.
#pragma once

#include "runtime/kernels.h"
#include "video/z_video.h"

// The plain set's context (the row-fill table), shared by every set.
void *idct_plain_init();
void idct_plain_release(void *context);
// The DC-only transform: one division and a 64-byte fill, the same for every set.
int8_t *idct_plain_transform_dc(void *context, int16_t *coefficients, int8_t *output);

#if KERNELS_X86
extern const idct_ops idct_sse2, idct_avx2;
#endif
