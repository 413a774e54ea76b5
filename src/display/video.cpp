// Picture settings and the zoom.
#include "display/video.h"

#include "display/disp.h"
#include "display/yuvtorgb.h"

namespace {

// Rebuilds the conversion from the settings: the class of the display mode is freed (the
// display list emptied, the picture on screen kept), the tables made again, the class made
// again, and the picture on screen shown with the new settings.
void rebuild_conversion(Z *z)
{
    disp_dither_free(z);
    yuvtorgb_init(z);
    disp_dither_init(z);
    if (z->display_ready)
        disp_display_yuv_frame_now(z);
}

int set_gamma(Z *z, double *field, double gamma)
{
    if (!yuvtorgb_gamma_is_valid(gamma))
        return -1;
    double exponent = 1.0 / gamma;
    if (*field != exponent) {
        *field = exponent;
        rebuild_conversion(z);
    }
    return 0;
}

void set_setting(Z *z, int32_t *field, int32_t value)
{
    if (*field == value)
        return;
    *field = value;
    rebuild_conversion(z);
}

} // namespace

int set_gamma_y(Z *z, double gamma)
{
    return set_gamma(z, &z->gamma_y, gamma);
}

int set_gamma_r(Z *z, double gamma)
{
    return set_gamma(z, &z->gamma_r, gamma);
}

int set_gamma_g(Z *z, double gamma)
{
    return set_gamma(z, &z->gamma_g, gamma);
}

int set_gamma_b(Z *z, double gamma)
{
    return set_gamma(z, &z->gamma_b, gamma);
}

void set_luma_floor(Z *z, int32_t value)
{
    set_setting(z, &z->luma_floor, value);
}

void set_luma_shift(Z *z, int32_t value)
{
    set_setting(z, &z->luma_shift, value);
}

void set_chroma_saturation(Z *z, int32_t value)
{
    set_setting(z, &z->chroma_saturation, value);
}

void set_chroma_shift_cr(Z *z, int32_t value)
{
    set_setting(z, &z->chroma_shift_cr, value);
}

void set_chroma_shift_cb(Z *z, int32_t value)
{
    set_setting(z, &z->chroma_shift_cb, value);
}

int zoom_scale_factors(Z *z, int32_t zoom_type, double *h, double *v)
{
    switch (zoom_type) {
    case SKPLAY_ZOOM_NORMAL: *h = *v = 1.0; return 0;
    case SKPLAY_ZOOM_DOUBLE: *h = *v = 2.0; return 0;
    default:
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, SK_ERR_INVALID_PARAMETERS,
                       "X: set_zoom: incorrect SKPLAY_ZOOM_TYPE: %d", int(zoom_type));
        return SK_ERR_INVALID_PARAMETERS;
    }
}

int set_zoom(Z *z, int32_t zoom_type)
{
    double h, v;
    if (int st = zoom_scale_factors(z, zoom_type, &h, &v); st != 0)
        return st;
    return disp_set_scale_factors(z, h, v);
}
