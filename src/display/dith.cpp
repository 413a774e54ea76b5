// The dither record and its conversion classes.
#include "display/dith.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/color.h"
#include "display/gray.h"
#include "display/ordered.h"

int dith_nop(Z *, uint32_t, uint32_t)
{
    return 0;
}

void dith_nop(Z *) {}

void dith_nop(Z *, yuv_image *, voh_dithered_image *) {}

namespace {

dith_class *class_of(Z *z, uint32_t type)
{
    // Null stands for both a missing record and a mode out of range, so callers need only one
    // test.
    return z->dith && type < SKPLAY_DITHER_COUNT ? &z->dith->dith_class[type] : nullptr;
}

dith_class make_class(int (*init)(Z *, uint32_t, uint32_t), void (*free)(Z *),
                      void (*do_frame)(Z *, yuv_image *, voh_dithered_image *),
                      int (*get_clut)(Z *, uint32_t, uint8_t *))
{
    // A class starts allowed (ok = 1) and without state; resolve_dither later overwrites ok for
    // the modes above none with the handler's answer.
    return dith_class{init, free, do_frame, get_clut, 1, 0};
}

} // namespace

int dith_init(Z *z)
{
    if (z->dith)
        return 0;
    // Zeroed memory gives dither_spec 0 and null state pointers until a class is initialised.
    auto *d = static_cast<dith *>(calloc(1, sizeof(dith)));
    if (!d) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, SK_ERR_NO_MEMORY, "X: cannot allocate dith");
        return SK_ERR_NO_MEMORY;
    }
    color_register(&z->color_routines);
    gray_register(&z->gray_routines);
    ordered_register(&z->ordered_routines);
    // One name fills three slots: each parameter's function type picks the matching dith_nop
    // overload. The null get_clut makes dith_class_get_clut return SK_ERR_INTERNAL, as for colour.
    d->dith_class[SKPLAY_DITHER_NONE] = make_class(dith_nop, dith_nop, dith_nop, nullptr);
    d->dith_class[SKPLAY_DITHER_GRAY] =
        make_class(gray_convert_init, gray_convert_free, gray_convert_do_frame, gray_convert_get_clut);
    d->dith_class[SKPLAY_DITHER_ORDERED] =
        make_class(ordered_dither_init, ordered_dither_free, ordered_dither_do_frame, ordered_dither_get_clut);
    d->dith_class[SKPLAY_DITHER_COLOR] =
        make_class(color_convert_init, color_convert_free, color_convert_do_frame, nullptr);
    z->dith = d;
    return 0;
}

// Releases the record only. Initialised classes must go through dith_class_free first, because
// their state is reached through this record.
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
    // Relaxed order is enough: the word must be read whole, but no other data is published with
    // it. Without a record the value is dropped and 0 still returned.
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
    // A class that already has state keeps it, and a new zoom or bytes_per_pel is ignored; call
    // dith_class_free first to change them.
    if (c->initialised)
        return 0;
    int status = c->init(z, zoom, bytes_per_pel);
    // After a failed init the flag stays 0, so dith_class_free skips the class and a later call
    // tries again.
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

// Does not consult initialised: the caller must have had dith_class_init succeed for this mode.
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

bool dith_target_of(const voh_dithered_image *im, dith_target *t)
{
    // The sign tests come first, so the casts to unsigned cannot turn a negative origin into a
    // large one. With x0 = 8, pel_step = 4 and rot_width = 640, the origin moves 32 bytes and 632
    // columns of room remain.
    if (!im->array || im->x0 < 0 || im->y0 < 0 || uint32_t(im->x0) >= im->rot_width ||
        uint32_t(im->y0) >= im->rot_height)
        return false;
    *t = {im->array + ptrdiff_t(im->x0) * im->pel_step + ptrdiff_t(im->y0) * im->line_step, im->pel_step,
          im->line_step, im->rot_width - uint32_t(im->x0), im->rot_height - uint32_t(im->y0)};
    return true;
}

bool dith_planes_of(const yuv_image *frame, dith_planes *p, uint32_t *width, uint32_t *height)
{
    // Cb and Cr must be equally wide because one chroma_stride serves both; their heights may
    // differ, and the smaller one counts. Luma 720 wide over chroma 352 wide gives 704 usable
    // columns.
    if (!frame || !frame->Y.data || !frame->Cb.data || !frame->Cr.data || frame->Cb.width != frame->Cr.width)
        return false;
    *width = std::min(frame->Y.width, 2 * frame->Cr.width);
    *height = std::min(frame->Y.height, 2 * std::min(frame->Cb.height, frame->Cr.height));
    *p = {frame->Y.data, frame->Cr.data, frame->Cb.data, frame->Y.width, frame->Cr.width};
    return *width && *height;
}

void dith_copy_tile(const uint8_t *tile, ptrdiff_t tile_line, const dith_target &t, uint32_t x, uint32_t y,
                    uint32_t w, uint32_t h, uint32_t bpp)
{
    for (uint32_t j = 0; j < h; j++) {
        const uint8_t *from = tile + ptrdiff_t(j) * tile_line;
        // The position is made signed before multiplying, so a negative step walks backwards
        // through the image.
        uint8_t *to = t.origin + ptrdiff_t(y + j) * t.line_step + ptrdiff_t(x) * t.pel_step;
        for (uint32_t i = 0; i < w; i++, from += bpp, to += t.pel_step)
            memcpy(to, from, bpp);
    }
}
