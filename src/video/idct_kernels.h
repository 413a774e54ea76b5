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

// The row pass's 16-bit factors, each in eight lanes, for the vector sets' multiplications. They
// are defined in idct.cpp, out of the vector files' sight: a compiler that saw the constants
// would spell each product out in two to five shifts and additions instead of one multiplication
// by a memory operand.
enum idct_row_factor {
    FACTOR_9, FACTOR_12, FACTOR_30, FACTOR_19, FACTOR_31, FACTOR_6,
    FACTOR_14, FACTOR_41, FACTOR_24, FACTOR_49, FACTOR_33, FACTOR_5,
    IDCT_ROW_FACTORS
};
extern const int16_t Idct_row_factors[IDCT_ROW_FACTORS][8];
#endif
