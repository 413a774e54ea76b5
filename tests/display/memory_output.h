// An output handler in memory, as the dither classes see it: the current handler of a bare
// display record (no window, no display thread), answering the colour masks and keeping a
// palette whose entry k has the pixel value (k + pixel_base) & 0xff. The classes are then run
// directly on images a test or a benchmark lends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "display/disp.h"
#include "display/disp_ipl.h"
#include "display/dith.h"

struct memory_output {
    uint32_t masks[3] = {0xff0000, 0xff00, 0xff}; // red, green, blue
    uint32_t clut_size = 256;   // entries the handler offers
    int32_t clut_answer = 0;    // not 0: the palette allocation answers this whatever the class gave
    uint32_t pixel_base = 0;
    std::vector<uint8_t> palette; // the colours of the last allocation, 3 bytes each
    std::vector<uint32_t> asked;  // the sizes the class was asked for
    uint32_t ncolors = 0;
    uint32_t freed = 0; // palette releases

    // The masks are read from masks_from at every request when given.
    explicit memory_output(Z *z_, const uint32_t *masks_from = nullptr) : z(z_), mask_source(masks_from)
    {
        handler.api.VOH_get_rgb_masks = answer_masks;
        handler.api.VOH_set_clut = set_clut;
        handler.api.VOH_free_clut = free_clut;
        handler.api.VOH_get_clut_pixel_values = pixel_values;
        record.current_handler = &handler;
        record.xinfo = this;
        z->disp = &record;
    }
    ~memory_output() { z->disp = nullptr; }

    memory_output(const memory_output &) = delete;
    memory_output &operator=(const memory_output &) = delete;

private:
    Z *z;
    const uint32_t *mask_source;
    disp record{};
    voh_handler handler{};
    uint8_t pixels[256] = {};

    static memory_output *of(void *x) { return static_cast<memory_output *>(x); }
    static void answer_masks(void *x, rgb_mask *m)
    {
        const uint32_t *from = of(x)->mask_source ? of(x)->mask_source : of(x)->masks;
        for (int c = 0; c < 3; c++)
            m[c].mask = from[c];
    }
    static int set_clut(void *x)
    {
        memory_output *o = of(x);
        uint8_t rgb[3 * 256] = {};
        const uint32_t n = o->clut_size < 256 ? o->clut_size : 256;
        o->asked.push_back(n);
        int m = dith_class_get_clut(o->z, o->z->dither_type, n, rgb);
        if (m < 0)
            m = 0;
        o->palette.assign(rgb, rgb + 3 * size_t(m > 256 ? 256 : m));
        if (o->clut_answer)
            m = o->clut_answer;
        o->ncolors = m > 256 ? 256 : uint32_t(m);
        for (uint32_t k = 0; k < o->ncolors; k++)
            o->pixels[k] = uint8_t(k + o->pixel_base);
        return m;
    }
    static void free_clut(void *x)
    {
        of(x)->ncolors = 0;
        of(x)->freed++;
    }
    static uint8_t *pixel_values(void *x) { return of(x)->ncolors ? of(x)->pixels : nullptr; }
};
