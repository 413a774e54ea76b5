// YCbCr-to-RGB conversion tables and single-pixel conversions.
#include "display/yuvtorgb.h"

#include <algorithm>
#include <cmath>

#include "display/z_display.h"

namespace {

// Quotients of the forward coefficients of each matrix, as doubles.
constexpr yuvtorgb_matrix Matrix_bt709 = {0.454 / 0.2125, -0.2125 / 0.454, -0.0721 / 0.386, 0.7154 / 0.386};
constexpr yuvtorgb_matrix Matrix_bt601 = {0.419 / 0.299, -0.299 / 0.419, -0.114 / 0.331, 0.587 / 0.331};
constexpr yuvtorgb_matrix Matrix_fcc = {0.421 / 0.30, -0.30 / 0.421, -0.11 / 0.331, 0.59 / 0.331};
constexpr yuvtorgb_matrix Matrix_smpte240m = {0.445 / 0.212, -0.212 / 0.445, -0.087 / 0.384, 0.701 / 0.384};

constexpr uint32_t DEFAULT_MATRIX_ID = 5;

// Half away from zero.
int64_t round_half_away(double x)
{
    // The cast drops the fraction, so the half is added on the side of the sign: -2.5 becomes -3.0
    // and gives -3, where adding 0.5 would give -2.
    return x >= 0 ? int64_t(x + 0.5) : int64_t(x - 0.5);
}

int32_t clamp_to(int64_t v, int32_t low, int32_t high)
{
    return int32_t(std::clamp<int64_t>(v, low, high));
}

// Centred chroma value of sample i: shifted, scaled by the saturation, within -128..127.
int32_t chroma_value(int i, int32_t shift, int32_t saturation)
{
    // In 64 bits the product with any 32-bit saturation cannot overflow. Sample 255 with no shift
    // and a saturation of 256 gives 127 * 256 / 128 = 254, limited to 127.
    int64_t c = int64_t(i) - 128 + shift;
    // Division truncates towards zero; both sides are limited so that a negative
    // saturation cannot push the value out of range.
    return clamp_to(c * saturation / 128, -128, 127);
}

int32_t chroma_term(int32_t c, double coefficient, int32_t bound)
{
    // The bound does take effect: for Cr -128 the BT.709 red quotient of about 2.136 gives -273,
    // which becomes -256. Without it a sum could leave YUVTORGB_SUM_MIN..YUVTORGB_SUM_MAX.
    return clamp_to(round_half_away(c * coefficient), -bound, bound);
}

} // namespace

const yuvtorgb_matrix *yuvtorgb_get_matrix(uint32_t id)
{
    switch (id) {
    case 1: return &Matrix_bt709;
    case 2:
    case 5:
    case 6: return &Matrix_bt601;
    case 4: return &Matrix_fcc;
    case 7: return &Matrix_smpte240m;
    default: return nullptr;
    }
}

const yuvtorgb_matrix *yuvtorgb_matrix_in_use(uint32_t id)
{
    const yuvtorgb_matrix *m = yuvtorgb_get_matrix(id);
    // The default id has a case in the switch, so the result is never null and yuvtorgb_init uses
    // it untested.
    return m ? m : yuvtorgb_get_matrix(DEFAULT_MATRIX_ID);
}

bool yuvtorgb_gamma_is_valid(double gamma)
{
    // NaN fails the first test. The last one refuses tiny values such as 1e-310, which are
    // positive but whose reciprocal overflows to infinity.
    return std::isfinite(gamma) && gamma > 0 && std::isfinite(1.0 / gamma);
}

int32_t yuvtorgb_gamma(double exponent, int32_t v)
{
    if (exponent == 1.0 || !yuvtorgb_gamma_is_valid(exponent) || v < 0 || v > 255)
        return v;
    // An exponent of 0.5 takes 64 to 255 * sqrt(64 / 255), about 127.75, which rounds to 128.
    double r = 255.0 * std::pow(v / 255.0, exponent);
    return clamp_to(round_half_away(r), 0, 255);
}

// Changes to gamma_y or to the luma, chroma and matrix settings show only after this has run
// again. The red, green and blue gammas are not in the tables; the conversions read them for every
// pixel.
void yuvtorgb_init(z_picture_settings *s)
{
    yuvtorgb_tables &t = s->rgb_tables;
    const yuvtorgb_matrix *m = yuvtorgb_matrix_in_use(s->matrix_coefficients);
    for (int i = 0; i < 256; i++) {
        // The scaled sample is taken as an unsigned 32-bit value before the shift.
        auto scaled = uint32_t(uint64_t((256 - int64_t(s->luma_floor)) * i));
        // The floor raises black and keeps white: with a floor of 16, sample 0 gives 16 and sample
        // 255 gives (240 * 255 >> 8) + 16 = 255. A floor above 256 makes the product negative; it
        // wraps to a large value and ends at 255.
        int64_t v = int64_t(scaled >> 8) + s->luma_floor + s->luma_shift;
        t.luma[i] = yuvtorgb_gamma(s->gamma_y, clamp_to(v, 0, 255));

        int32_t cr = chroma_value(i, s->chroma_shift_cr, s->chroma_saturation);
        int32_t cb = chroma_value(i, s->chroma_shift_cb, s->chroma_saturation);
        t.cr_to_red[i] = chroma_term(cr, m->red_from_cr, YUVTORGB_RED_BLUE_TERM_MAX);
        t.cr_to_green[i] = chroma_term(cr, m->green_from_cr, YUVTORGB_GREEN_TERM_MAX);
        t.cb_to_green[i] = chroma_term(cb, m->green_from_cb, YUVTORGB_GREEN_TERM_MAX);
        t.cb_to_blue[i] = chroma_term(cb, m->blue_from_cb, YUVTORGB_RED_BLUE_TERM_MAX);
    }
}

void yuvtorgb_convert_no_clip(const z_picture_settings *s, uint8_t y, uint8_t cr, uint8_t cb, int32_t *red,
                              int32_t *green, int32_t *blue)
{
    const yuvtorgb_tables &t = s->rgb_tables;
    // Sums outside 0..255 pass through the gamma unchanged, so 255 + 178 stays 433.
    int32_t l = t.luma[y];
    *red = yuvtorgb_gamma(s->gamma_r, l + t.cr_to_red[cr]);
    *green = yuvtorgb_gamma(s->gamma_g, l + t.cr_to_green[cr] + t.cb_to_green[cb]);
    *blue = yuvtorgb_gamma(s->gamma_b, l + t.cb_to_blue[cb]);
}

void yuvtorgb_convert(const z_picture_settings *s, uint8_t y, uint8_t cr, uint8_t cb, uint8_t *red, uint8_t *green,
                      uint8_t *blue)
{
    const yuvtorgb_tables &t = s->rgb_tables;
    // Each sum is clamped before its gamma, which then stays within 0..255, so the narrowing casts
    // lose nothing.
    int32_t l = t.luma[y];
    *red = uint8_t(yuvtorgb_gamma(s->gamma_r, clamp_to(l + t.cr_to_red[cr], 0, 255)));
    *green = uint8_t(yuvtorgb_gamma(s->gamma_g, clamp_to(l + t.cr_to_green[cr] + t.cb_to_green[cb], 0, 255)));
    *blue = uint8_t(yuvtorgb_gamma(s->gamma_b, clamp_to(l + t.cb_to_blue[cb], 0, 255)));
}
