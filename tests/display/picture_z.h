// A zero-filled player context with the picture settings' start values, for the
// conversion tests.
#pragma once

#include <cstdlib>
#include <memory>

#include "display/yuvtorgb.h"
#include "player/context.h"

struct z_deleter {
    void operator()(Z *z) const { free(z); }
};
using z_ptr = std::unique_ptr<Z, z_deleter>;

inline z_ptr make_picture_z()
{
    z_ptr z(static_cast<Z *>(calloc(1, sizeof(Z))));
    z->matrix_coefficients_env = z->matrix_coefficients = 5;
    z->chroma_saturation = 128;
    z->gamma_y = z->gamma_r = z->gamma_g = z->gamma_b = 1.0;
    yuvtorgb_init(z.get());
    return z;
}

// Half away from zero.
inline int round_half_away(double x)
{
    return x >= 0 ? int(x + 0.5) : int(x - 0.5);
}

inline int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
