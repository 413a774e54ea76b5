// The display subsystem's fields of the player context.
#pragma once

#include <cstdint>

struct disp;
struct dith;

// Picture settings and the display records.
struct z_picture_settings {
    double gamma_y, gamma_r, gamma_g, gamma_b;
    uint32_t chroma_saturation;
    uint32_t matrix_coefficients_env; // colour matrix id from the environment
    uint32_t matrix_coefficients;     // colour matrix in use
    uint32_t dither_type;           // requested display mode; SKPLAY_DITHER_COUNT lets the handler choose
    int32_t fullscreen_handler_id;  // handler id of the plug-in linked by -df, -1 when linking failed
    struct disp *disp;                   // null until the display services exist
    struct dith *dith;
    uint32_t use_display_thread;
};
