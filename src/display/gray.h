// The gray display mode: luma only, through a table of one pixel word per luma sample. On
// 8-bit displays the pixels are a palette of gray levels the output handler allocates; on
// 15- to 32-bit displays they are built from the colour masks.
#pragma once

#include <cstdint>
#include <span>

#include "player/context.h"
#include "runtime/kernels.h"
#include "runtime/yuv.h"
#include "skplay/voh_api.h"

// The palette of gray levels for at most n entries: the largest power of two not above n
// (so that the levels divide the 256 luma values evenly), level k the displayed luma of
// sample (256 / levels) x k. Returns the number of levels, 0 when n is 0.
int gray_convert_get_clut(Z *z, uint32_t n, uint8_t *rgb);
// 0; -100 when memory is short; -102 when the palette the handler gave does not divide 256.
int gray_convert_init(Z *z, uint32_t zoom, uint32_t bytes_per_pel);
void gray_convert_do_frame(Z *z, yuv_image *frame, voh_dithered_image *image);
void gray_convert_free(Z *z);

// The zoomed writer of 4-byte pels: each table word twice on each of two rows.
void gray_convert_zoom_32(const uint32_t *gray_pixels, const dith_planes &source, uint8_t *target,
                          ptrdiff_t line_step, uint32_t cols, uint32_t lines);
// The writers of every pixel size and zoom: the plain reference, every implementation with the
// CPU features it needs (the plain one first), and the choice for this CPU copied into ops.
extern const gray_ops gray_plain;
std::span<const kernel_entry<gray_ops>> gray_kernels();
void gray_register(gray_ops *ops);
