// YCbCr-to-RGB conversion tables: the colour matrix and the picture settings folded
// into integer look-ups, and the single-pixel conversions built on them.
#pragma once

#include <cstdint>

struct z_picture_settings;

// Indexed by a sample value 0..255.
struct yuvtorgb_tables {
    int32_t luma[256];        // displayed luma, 0..255
    int32_t cr_to_red[256];   // contribution of Cr to red
    int32_t cr_to_green[256]; // contribution of Cr to green
    int32_t cb_to_green[256]; // contribution of Cb to green
    int32_t cb_to_blue[256];  // contribution of Cb to blue
};

// Bounds of the chroma terms: whatever the matrix and the settings, a luma plus the
// terms of one channel stays within YUVTORGB_SUM_MIN..YUVTORGB_SUM_MAX.
constexpr int32_t YUVTORGB_RED_BLUE_TERM_MAX = 256; // |cr_to_red|, |cb_to_blue|
constexpr int32_t YUVTORGB_GREEN_TERM_MAX = 128;    // |cr_to_green|, |cb_to_green|
constexpr int32_t YUVTORGB_SUM_MIN = -256;
constexpr int32_t YUVTORGB_SUM_MAX = 511;

// Coefficients of one colour matrix (ISO/IEC 13818-2 matrix_coefficients numbering).
struct yuvtorgb_matrix {
    double red_from_cr, green_from_cr, green_from_cb, blue_from_cb;
};

// The matrix of an id; null for the ids that have no coefficients (0, 3, above 7).
const yuvtorgb_matrix *yuvtorgb_get_matrix(uint32_t id);
// The matrix used for an id: ids without coefficients use id 5 (ITU-R BT.601).
const yuvtorgb_matrix *yuvtorgb_matrix_in_use(uint32_t id);

// 255 x (v / 255)^exponent rounded, for v in 0..255; other values and an exponent of
// exactly 1.0 (or one that is not a positive finite number) leave v as it is.
int32_t yuvtorgb_gamma(double exponent, int32_t v);

// A requested gamma the settings accept: positive and finite, with a finite reciprocal.
bool yuvtorgb_gamma_is_valid(double gamma);

// Rebuilds settings->rgb_tables from the settings.
void yuvtorgb_init(z_picture_settings *settings);

// One pixel, clamped to 0..255 and with the red, green and blue gammas applied.
void yuvtorgb_convert(const z_picture_settings *settings, uint8_t y, uint8_t cr, uint8_t cb, uint8_t *red,
                      uint8_t *green, uint8_t *blue);
// The same sums without clamping (the gammas apply to the part within 0..255).
void yuvtorgb_convert_no_clip(const z_picture_settings *settings, uint8_t y, uint8_t cr, uint8_t cb, int32_t *red,
                              int32_t *green, int32_t *blue);
