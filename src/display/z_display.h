// The display subsystem's fields of the player context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/yuvtorgb.h"

struct disp;
struct dith;
struct color_state;
struct color_source;
struct color_area;
struct color_target;
struct dith_planes;
struct ordered_state;

// A full-colour converter: the area of the source frame into the target's pixels, with the
// colour class's state and tables; the 16-bit dithered converter adds the 4 x 4 matrix given
// to luma (the others take null).
using color_kernel = void (*)(const color_state *c, const yuvtorgb_tables &tables, const color_source &source,
                              const color_area &area, const color_target &target, const int8_t (*dither)[4]);
// The converters by pixel size, zoom and form: exact, or by the packed sums where they are valid.
struct color_ops {
    color_kernel rgb16, rgb16_dithered;
    color_kernel rgb24_exact, rgb24_packed;
    color_kernel rgb32_exact, rgb32_packed;
    color_kernel zoom16;
    color_kernel zoom24_exact, zoom24_packed;
    color_kernel zoom32_exact, zoom32_packed;
};

// The 8-bit and gray writers: cols x lines source samples from the planes' first sample into
// rows of contiguous pels, line_step bytes apart (with zoom each sample fills 2 x 2 pels, so
// a source line fills two rows).
using gray_kernel = void (*)(const uint32_t *gray_pixels, const dith_planes &source, uint8_t *target,
                             ptrdiff_t line_step, uint32_t cols, uint32_t lines);
using ordered_kernel = void (*)(const ordered_state *s, const dith_planes &source, uint8_t *target,
                                ptrdiff_t line_step, uint32_t cols, uint32_t lines);
// The gray writers by pixel size (1 to 4 bytes), at the picture's size and zoomed.
struct gray_ops {
    gray_kernel gray8, gray16, gray24, gray32;
    gray_kernel zoom8, zoom16, zoom24, zoom32;
};
// The ordered writers: at the picture's size, and zoomed fast (while playing) or exactly.
struct ordered_ops {
    ordered_kernel dither_1x, dither_2x_fast, dither_2x_quality;
};

// Picture settings and the display records.
struct z_picture_settings {
    yuvtorgb_tables rgb_tables;             // built from the settings that follow
    double gamma_y, gamma_r, gamma_g, gamma_b; // exponents: 1 / the requested gamma
    int32_t luma_floor;                     // luma of sample 0 before the shift (contrast)
    int32_t luma_shift;                     // added to every luma (brightness)
    int32_t chroma_saturation;              // chroma gain in 1/128 units
    int32_t chroma_shift_cr, chroma_shift_cb; // added to the centred chroma values
    uint32_t matrix_coefficients_env; // colour matrix id from the environment
    uint32_t matrix_coefficients;     // colour matrix in use
    uint32_t dither_type;           // requested display mode; SKPLAY_DITHER_COUNT lets the handler choose
    int32_t fullscreen_handler_id;  // handler id of the plug-in linked by -df, -1 when linking failed
    struct disp *disp;                   // null until the display services exist
    struct dith *dith;
    // The converters and writers in use, chosen when the dither record is made.
    color_ops color_routines;
    gray_ops gray_routines;
    ordered_ops ordered_routines;
    uint32_t use_display_thread;
    uint32_t luma_only; // gray display: the decoder leaves chroma alone
};
