// The ordered 8-bit colour mode: a palette of L luma levels x 4 Cr levels x 4 Cb levels, and
// a 4 x 4 ordered dither that maps each pixel to an entry through three tables per dither
// value.
#pragma once

#include <cstdint>
#include <span>

#include "player/context.h"
#include "runtime/kernels.h"
#include "runtime/yuv.h"
#include "skplay/voh_api.h"

constexpr uint32_t ORDERED_CHROMA_LEVELS = 4;
constexpr uint32_t ORDERED_COLORS_PER_LUMA_LEVEL = ORDERED_CHROMA_LEVELS * ORDERED_CHROMA_LEVELS;
constexpr uint32_t ORDERED_DITHER_VALUES = 16;

// The class's state; the palette index of a pixel is
// luma_index[d][Y] | cr_index[d][Cr] | cb_index[d][Cb] = 16 x luma level + 4 x Cr level + Cb level.
struct ordered_state {
    uint32_t zoom_quality;            // SKPLAY_8BIT_ZOOM_QUALITY: every zoomed pel dithered on its own
    uint32_t pixel_words[4][256];     // palette index -> its pixel value in byte 0, 1, 2 or 3 of a word
    uint8_t luma_index[ORDERED_DITHER_VALUES][256]; // luma level x 16
    uint8_t cr_index[ORDERED_DITHER_VALUES][256];   // Cr level x 4
    uint8_t cb_index[ORDERED_DITHER_VALUES][256];   // Cb level
    uint32_t luma_levels;
};

// The 4 x 4 dither values: [target line % 4][target column % 4].
extern const uint8_t Ordered_dither_matrix[4][4];

// The sample value that luma level j of levels, and chroma level i, stand for.
uint32_t ordered_luma_position(uint32_t levels, uint32_t j);
uint32_t ordered_chroma_position(uint32_t i);

// n rounded down to a multiple of 16 entries (0 below 16), each the colour of its levels'
// positions through the current conversion tables. Returns the number of entries.
int ordered_dither_get_clut(Z *z, uint32_t n, uint8_t *rgb);
// 0; -100 when memory is short; -102 when the palette is not a positive multiple of 16 entries.
int ordered_dither_init(Z *z, uint32_t zoom, uint32_t bytes_per_pel);
void ordered_dither_do_frame(Z *z, yuv_image *frame, voh_dithered_image *image);
void ordered_dither_free(Z *z);
// Builds pixel_words from the palette's pixel values and the three index tables.
void ordered_dither_make_tables(Z *z);

// The writers; then the plain reference set, every implementation with the CPU features it
// needs (the plain one first), and the choice for this CPU copied into ops.
void ordered_dither_1x(const ordered_state *s, const dith_planes &source, uint8_t *target, ptrdiff_t line_step,
                       uint32_t cols, uint32_t lines);
void ordered_dither_2x_fast(const ordered_state *s, const dith_planes &source, uint8_t *target,
                            ptrdiff_t line_step, uint32_t cols, uint32_t lines);
void ordered_dither_2x_quality(const ordered_state *s, const dith_planes &source, uint8_t *target,
                               ptrdiff_t line_step, uint32_t cols, uint32_t lines);
extern const ordered_ops ordered_plain;
std::span<const kernel_entry<ordered_ops>> ordered_kernels();
void ordered_register(ordered_ops *ops);
