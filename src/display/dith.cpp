// The dither record and its conversion classes.
#include "display/dith.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/color.h"

int dith_nop(Z *, uint32_t, uint32_t)
{
    return 0;
}

void dith_nop(Z *) {}

void dith_nop(Z *, yuv_image *, voh_dithered_image *) {}

namespace {

dith_class *class_of(Z *z, uint32_t type)
{
    return z->dith && type < SKPLAY_DITHER_COUNT ? &z->dith->dith_class[type] : nullptr;
}

dith_class make_class(int (*init)(Z *, uint32_t, uint32_t), void (*free)(Z *),
                      void (*do_frame)(Z *, yuv_image *, voh_dithered_image *),
                      int (*get_clut)(Z *, uint32_t, uint8_t *))
{
    return dith_class{init, free, do_frame, get_clut, 1, 0};
}

} // namespace

int dith_init(Z *z)
{
    if (z->dith)
        return 0;
    auto *d = static_cast<dith *>(calloc(1, sizeof(dith)));
    if (!d) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, SK_ERR_NO_MEMORY, "X: cannot allocate dith");
        return SK_ERR_NO_MEMORY;
    }
    color_register(&z->color_routines);
    d->dith_class[SKPLAY_DITHER_NONE] = make_class(dith_nop, dith_nop, dith_nop, nullptr);
    // The 8-bit gray and ordered conversions are not written yet: those modes show an
    // empty image.
    d->dith_class[SKPLAY_DITHER_GRAY] = make_class(dith_nop, dith_nop, dith_nop, nullptr);
    d->dith_class[SKPLAY_DITHER_ORDERED] = make_class(dith_nop, dith_nop, dith_nop, nullptr);
    d->dith_class[SKPLAY_DITHER_COLOR] =
        make_class(color_convert_init, color_convert_free, color_convert_do_frame, nullptr);
    z->dith = d;
    return 0;
}

void dith_free(Z *z)
{
    if (!z->dith)
        return;
    memset(z->dith, 0, sizeof *z->dith);
    free(z->dith);
    z->dith = nullptr;
}

int dith_set_dither_spec(Z *z, uint32_t spec)
{
    if (z->dith)
        std::atomic_ref<uint32_t>(z->dith->dither_spec).store(spec, std::memory_order_relaxed);
    return 0;
}

uint32_t dith_get_dither_spec(const dith *d)
{
    return std::atomic_ref<uint32_t>(const_cast<dith *>(d)->dither_spec).load(std::memory_order_relaxed);
}

void dith_class_set_ok(Z *z, uint32_t type, uint32_t ok)
{
    if (dith_class *c = class_of(z, type))
        c->ok = ok;
}

uint32_t dith_class_get_ok(Z *z, uint32_t type)
{
    dith_class *c = class_of(z, type);
    return c ? c->ok : 0;
}

int dith_class_init(Z *z, uint32_t type, uint32_t zoom, uint32_t bytes_per_pel)
{
    if (type >= SKPLAY_DITHER_COUNT) {
        printf("dith_class_init: dither_type >= SKPLAY_DITHER_COUNT\n");
        return 0;
    }
    dith_class *c = class_of(z, type);
    if (!c)
        return SK_ERR_INTERNAL;
    if (c->initialised)
        return 0;
    int status = c->init(z, zoom, bytes_per_pel);
    if (status == 0)
        c->initialised = 1;
    return status;
}

void dith_class_free(Z *z, uint32_t type)
{
    dith_class *c = class_of(z, type);
    if (c && c->initialised) {
        c->free(z);
        c->initialised = 0;
    }
}

void dith_class_do_frame(Z *z, uint32_t type, yuv_image *frame, voh_dithered_image *image)
{
    if (dith_class *c = class_of(z, type))
        c->do_frame(z, frame, image);
}

int dith_class_get_clut(Z *z, uint32_t type, uint32_t n, uint8_t *rgb)
{
    dith_class *c = class_of(z, type);
    if (!c || !c->get_clut)
        return SK_ERR_INTERNAL;
    return c->get_clut(z, n, rgb);
}
