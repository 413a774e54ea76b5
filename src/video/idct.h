// The built-in inverse DCT: an 8 x 8 two-pass fixed-point transform with four fractional bits
// in its constants, 16-bit arithmetic in the row pass, 32-bit arithmetic in the column pass and
// shortcuts for sparse rows and columns. Output: 64 signed bytes at half the pixel scale.
#pragma once

#include "video/z_video.h"

// Fills ops with the built-in transform set; 0.
int idct_register(idct_ops *ops);
