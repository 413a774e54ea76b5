// The built-in inverse DCT: an 8 x 8 two-pass fixed-point transform with four fractional bits
// in its constants, 16-bit arithmetic in the row pass, 32-bit arithmetic in the column pass and
// shortcuts for sparse rows and columns. Output: 64 signed bytes at half the pixel scale.
#pragma once

#include <span>

#include "runtime/kernels.h"
#include "video/z_video.h"

// The transform sets: the plain reference, every implementation with the CPU features it
// needs (the plain one first), and the choice for this CPU copied into ops; 0.
extern const idct_ops idct_plain;
std::span<const kernel_entry<idct_ops>> idct_kernels();
int idct_register(idct_ops *ops);
