// A zero-filled player context with the picture settings' start values, for the
// conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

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

// Red, green and blue of one sample under the default settings (colour matrix 5), worked out
// from the matrix's coefficients.
inline void bt601_rgb(int y, int cr, int cb, uint8_t rgb[3])
{
    const int r = cr - 128, b = cb - 128;
    rgb[0] = uint8_t(clamp255(y + round_half_away(1.4013377926421404 * r)));
    rgb[1] = uint8_t(clamp255(y + round_half_away(-0.7136038186157518 * r) + round_half_away(-0.3444108761329305 * b)));
    rgb[2] = uint8_t(clamp255(y + round_half_away(1.7734138972809665 * b)));
}

// What f logged on standard output with the message mask set to mask (restored after).
inline std::string logged(Z *z, uint32_t mask, const std::function<void()> &f)
{
    const uint32_t before = msg_mask(&z->msg);
    msg_set_mask(&z->msg, mask);
    testing::internal::CaptureStdout();
    f();
    std::string out = testing::internal::GetCapturedStdout();
    msg_set_mask(&z->msg, before);
    return out;
}
