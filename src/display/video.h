// Picture settings (gammas, luma floor and shift, chroma saturation and shifts) and the
// zoom: each change rebuilds the conversion.
#pragma once

#include <cstdint>

#include "player/context.h"

// Zoom types of set_zoom.
constexpr int32_t SKPLAY_ZOOM_NORMAL = 0; // scale factors 1.0 x 1.0
constexpr int32_t SKPLAY_ZOOM_DOUBLE = 1; // 2.0 x 2.0

// The gammas are stored as 1 / gamma; a gamma that is not a positive finite number is
// refused with -1 and changes nothing.
int set_gamma_y(Z *z, double gamma);
int set_gamma_r(Z *z, double gamma);
int set_gamma_g(Z *z, double gamma);
int set_gamma_b(Z *z, double gamma);
void set_luma_floor(Z *z, int32_t value);
void set_luma_shift(Z *z, int32_t value);
void set_chroma_saturation(Z *z, int32_t value); // 128 leaves the saturation unchanged
void set_chroma_shift_cr(Z *z, int32_t value);
void set_chroma_shift_cb(Z *z, int32_t value);

// Scale factors of a zoom type; -101 for an unknown type.
int zoom_scale_factors(Z *z, int32_t zoom_type, double *h, double *v);
int set_zoom(Z *z, int32_t zoom_type);
