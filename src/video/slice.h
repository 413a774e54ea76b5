// Slices: slice headers, macroblock addresses and increments, concealment of what no slice covered.
#pragma once

#include "player/context.h"

// Builds the macroblock address increment table; 0 or the table builder's status.
int init_mba();
// Decodes the slices of the current picture, from the slice start code in start_code to the
// first start code that is not a slice's.
void do_slices(Z *z);
// Conceals macroblocks first .. last - 1 as skipped macroblocks from the references; without
// the references they need, fills them with CONCEALMENT_VALUE.
void do_error_concealment(Z *z, int32_t first, int32_t last);
// Mid-gray luma and neutral chroma: what a concealed macroblock shows when there is no
// reference picture to copy it from.
constexpr uint8_t CONCEALMENT_VALUE = 128;
// Sets every sample of macroblocks first .. last - 1 of the current frame to CONCEALMENT_VALUE.
void fill_macroblocks(Z *z, int32_t first, int32_t last);
// Conceals up to last - 1: from the first macroblock of a slice that broke off (all of it is
// redone), else from mb_addr.
void conceal_up_to(Z *z, int32_t last);
// The predictors at the start of a slice.
void reset_at_slice(Z *z);
// mb_addr and the luma position of that macroblock.
void set_mb_position(Z *z, int32_t addr);
