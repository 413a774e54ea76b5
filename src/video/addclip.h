// Motion-compensated prediction: the six blocks of a non-intra macroblock predicted from one or
// two reference frames, the decoded residual added, clamped and written into cur_frame. Samples
// are handled four at a time in 32-bit words; the rounding that word arithmetic gives is part of
// the decoded picture, so any faster form must give the same samples.
#pragma once

#include <cstdint>
#include <span>

#include "player/context.h"
#include "runtime/kernels.h"

// Fills ops with the built-in operations (the table is in z_video.h).
void prediction_register(prediction_ops *ops);

// The block kernels: the plain reference, every implementation with the CPU features it needs
// (the plain one first), and the choice for this CPU copied into ops.
extern const mc_ops mc_plain;
std::span<const kernel_entry<mc_ops>> mc_kernels();
void mc_register(mc_ops *ops);

void reconstruct_predicted_blocks(Z *z, int direction);
void reconstruct_b_predicted_blocks(Z *z, int direction);
void reconstruct_interpolated_blocks(Z *z);

// Slow path of the residual addition: d[i] = p[i] + 2 r[i] clamped to 0..255 for the four
// samples p[i] held in bits 8i .. 8i + 7 of prediction.
void add_residual_to_value_clip_and_store4(uint8_t *destination, const int8_t *residual, uint32_t prediction);
