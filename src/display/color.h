// Full-colour conversion: 4:2:0 frames into 2-, 3- or 4-byte true-colour pixels, at
// the picture's size or doubled, through tables built from the YCbCr-to-RGB tables and
// the output's colour masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "player/context.h"
#include "runtime/kernels.h"
#include "runtime/yuv.h"
#include "skplay/voh_api.h"

// The colour class's state (the dither record's class data).
struct color_state {
    uint32_t color_quality; // 1: 4-byte pixels are converted exactly even while playing
    // Channel tables: each points at entry 0 of a 768-entry allocation valid for -256..511.
    uint32_t *red_table, *green_table, *blue_table;
    uint32_t *red_alloc, *green_alloc, *blue_alloc;
    void *rgb16_lookup; // 2^19 entries of 2 bytes, or of 4 bytes (the pixel twice) with zoom
    uint32_t rgb16_lookup_size; // bytes
    uint32_t *cr_offsets, *cb_offsets; // byte offsets into rgb16_lookup
    uint32_t y_packed[256], cr_packed[256], cb_packed[256]; // half-value pixels for 3 and 4 bytes
    uint32_t dither_phase; // phase of the 16-bit dither matrix of the last frame
    // 1 when the packed sums give the exact conversion's pixel wherever they do not fall
    // back to it: neutral chroma and luma 0 add nothing, no red, green or blue gamma, and
    // no channel field can overflow into its neighbour beyond one carry.
    uint32_t packed_valid;
    // COLOR_FORM_* bits: which tables have the arithmetic form the vector converters
    // compute, checked over every entry when the tables are built.
    uint32_t arithmetic_forms;
    // Per channel (red, green, blue): the low bits of an 8-bit value its mask drops and
    // where the rest goes, for the channel tables' arithmetic form.
    uint8_t channel_drop[3], channel_shift[3];
    // The chroma terms' factors (cr_to_red, cr_to_green, cb_to_green, cb_to_blue) over
    // 2^COLOR_CHROMA_FACTOR_BITS, for their arithmetic form.
    int32_t chroma_factor[4];
    // The packed chroma fields' arithmetic form (red and green of cr_packed, green and blue
    // of cb_packed).
    uint32_t packed_factor[4];
    int32_t packed_round[4];
};

// luma[i] is i: no luma settings or gamma.
constexpr uint32_t COLOR_FORM_LUMA = 1u << 0;
// Each channel table holds (i >> drop) << shift for i in 0..255 (in both 16-bit halves for
// 2-byte pixels): no channel gamma, masks of at most 8 bits (within 16 bits for 2-byte pixels).
constexpr uint32_t COLOR_FORM_CHANNELS = 1u << 1;
// y_packed[i] holds i >> 1 in each of the three bytes of the pixel.
constexpr uint32_t COLOR_FORM_PACKED_LUMA = 1u << 2;
// Each chroma term table holds (i - 128) x its chroma_factor / 2^COLOR_CHROMA_FACTOR_BITS,
// rounded half up and clamped to the term's bound: no chroma settings.
constexpr uint32_t COLOR_FORM_CHROMA = 1u << 3;
constexpr int COLOR_CHROMA_FACTOR_BITS = 20;
// cr_packed[i] holds in the bytes of red and green, cb_packed[i] in those of green and blue,
// the low 8 bits of floor(((i - 128) G - D [i < 128] + R) / 2^COLOR_PACKED_FACTOR_BITS) with
// the field's packed_factor (G | D << 16: the 16-bit factors of a multiply-add of the pair
// (i - 128, -[i < 128])) and packed_round (R), and nothing in the third byte.
constexpr uint32_t COLOR_FORM_PACKED_CHROMA = 1u << 4;
constexpr int COLOR_PACKED_FACTOR_BITS = 14;

constexpr uint32_t COLOR_CHANNEL_TABLE_ENTRIES = 768;
constexpr uint32_t COLOR_CHANNEL_TABLE_ORIGIN = 256; // entry 0 within the allocation
constexpr uint32_t COLOR_RGB16_ENTRIES = 1u << 19;
// Set in the doubled packed sum when a channel's value reached 256 or went negative.
constexpr uint32_t COLOR_PACKED_OVERFLOW = 0x01010100u;

// The output's red, green and blue masks with their widths and shifts, measured
// (the display services, from the current output handler).
void disp_get_rgb_masks(Z *z, rgb_mask *masks);
// Fills width (bits set) and shift (lowest bit set, 32 for an empty mask) from mask.
void rgb_mask_measure(rgb_mask *m);
// The top bits of an 8-bit channel value v placed at the measured mask's position.
uint32_t rgb_mask_place(uint32_t v, const rgb_mask &m);
// Masks with three distinct 8-bit channels at bits 0, 8 and 16 in some order.
bool color_masks_are_888(const rgb_mask *masks);

int color_make_channel_tables(Z *z, const rgb_mask *masks);
int color_make_16bit_table(Z *z, const rgb_mask *masks);
int color_make_24bit_tables(Z *z, const rgb_mask *masks);

// What a converter (color_ops, z_display.h) reads and writes: the planes of the frame, the
// columns and lines to convert, and where the pixels go.
struct color_source {
    const uint8_t *y, *cr, *cb;
    size_t luma_stride, chroma_stride;
    uint32_t width, height; // luma samples that can be read
};

// Source columns and lines to convert.
struct color_area {
    uint32_t col, line, cols, lines;
};

struct color_target {
    uint8_t *origin; // the pixel of the area's first column and line
    ptrdiff_t pel_step, line_step;
};

// A 16-bit dither matrix: [line % 4][column % 4], added to luma.
using color_dither = const int8_t (*)[4];

// The converters: the plain reference, every implementation with the CPU features it needs
// (the plain one first), and the choice for this CPU copied into ops.
extern const color_ops color_plain;
#if KERNELS_X86
extern const color_ops color_sse2, color_avx2;
#endif
std::span<const kernel_entry<color_ops>> color_kernels();
void color_register(color_ops *ops);

int color_convert_init(Z *z, uint32_t zoom, uint32_t bytes_per_pel);
void color_convert_free(Z *z);
void color_convert_do_frame(Z *z, yuv_image *frame, voh_dithered_image *image);
