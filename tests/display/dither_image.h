// Frames and images for the conversion tests: a padded frame whose samples a test sets, and
// an image as an output handler lends it, with the steps the display services derive for
// each rotation, sized exactly so that a write outside it is caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "display/dith.h"
#include "memory_output.h"
#include "picture_z.h"
#include "runtime/yuv.h"
#include "skplay/voh_api.h"

// Writes v's bpp low bytes at d, as the converters store a pixel.
inline void put_pixel(uint8_t *d, uint32_t v, uint32_t bpp)
{
    for (uint32_t i = 0; i < bpp; i++)
        d[i] = uint8_t(v >> (8 * i));
}

struct picture {
    yuv_image frame{};
    picture(uint32_t w, uint32_t h) { EXPECT_EQ(yuv_image_alloc(malloc, free, D_YUV, w, h, &frame), 0); }
    picture(uint32_t w, uint32_t h, uint8_t y, uint8_t cb, uint8_t cr) : picture(w, h) { fill(y, cb, cr); }
    ~picture() { yuv_image_free(&frame); }
    picture(const picture &) = delete;
    picture &operator=(const picture &) = delete;
    uint8_t &y(uint32_t x, uint32_t l) { return frame.Y.data[l * frame.Y.width + x]; }
    uint8_t cr(uint32_t x, uint32_t l) const { return frame.Cr.data[l / 2 * frame.Cr.width + x / 2]; }
    uint8_t cb(uint32_t x, uint32_t l) const { return frame.Cb.data[l / 2 * frame.Cb.width + x / 2]; }
    void fill(uint8_t y, uint8_t cb, uint8_t cr)
    {
        memset(frame.Y.data, y, size_t(frame.Y.width) * frame.Y.height);
        memset(frame.Cb.data, cb, size_t(frame.Cb.width) * frame.Cb.height);
        memset(frame.Cr.data, cr, size_t(frame.Cr.width) * frame.Cr.height);
    }
    void randomize(std::mt19937 &rng)
    {
        for (yuv_plane *p : {&frame.Y, &frame.Cb, &frame.Cr})
            for (size_t i = 0; i < size_t(p->width) * p->height; i++)
                p->data[i] = uint8_t(rng());
    }
};

// An image as an output handler lends it, with the steps the display services derive
// for each rotation. Exactly sized, so that a write outside it is caught.
struct target {
    uint32_t w, h, bpp;
    size_t size;
    std::unique_ptr<uint8_t[]> pixels;
    voh_dithered_image im{};

    target(uint32_t w_, uint32_t h_, uint32_t bpp_, uint32_t rotation) : w(w_), h(h_), bpp(bpp_)
    {
        size = size_t(w) * h * bpp;
        pixels.reset(new uint8_t[size]);
        memset(pixels.get(), 0xaa, size);
        im.bytes_per_pel = im.pel_stride = bpp;
        im.line_stride = w * bpp;
        im.image_width = w;
        im.image_height = h;
        int32_t ps = int32_t(bpp), ls = int32_t(w * bpp);
        uint8_t *a = pixels.get();
        switch (rotation) {
        case 1: im.array = a + (w - 1) * ps, im.pel_step = ls, im.line_step = -ps, im.rot_width = h, im.rot_height = w; break;
        case 2: im.array = a + (h - 1) * ls, im.pel_step = -ls, im.line_step = ps, im.rot_width = h, im.rot_height = w; break;
        case 3:
            im.array = a + (w - 1) * ps + (h - 1) * ls, im.pel_step = -ps, im.line_step = -ls;
            im.rot_width = w, im.rot_height = h;
            break;
        default: im.array = a, im.pel_step = ps, im.line_step = ls, im.rot_width = w, im.rot_height = h; break;
        }
    }
    // Writes a pixel at column i, line j of the picture, through the steps from the origin.
    void put(uint32_t i, uint32_t j, uint32_t v)
    {
        put_pixel(im.array + ptrdiff_t(im.x0 + int32_t(i)) * im.pel_step + ptrdiff_t(im.y0 + int32_t(j)) * im.line_step,
                  v, bpp);
    }
    // Pixel at column x, line y of the image itself.
    uint32_t at(uint32_t x, uint32_t y) const
    {
        uint32_t v = 0;
        memcpy(&v, pixels.get() + (size_t(y) * w + x) * bpp, bpp);
        return v;
    }
};


inline uint32_t round_down(uint32_t v, uint32_t m)
{
    return v - v % m;
}

// A side of an image for a frame side of `side` pels: variant 0 the same, 1 smaller (at
// least half), 2 larger.
inline uint32_t image_side(uint32_t side, int variant, std::mt19937 &rng)
{
    if (variant == 1)
        return side - 1 - rng() % (side / 2);
    return variant == 2 ? side + 1 + rng() % 24 : side;
}

// The class of one display mode run directly on frames and images in memory, its palette
// and masks from the output handler in memory.
template <uint32_t Mode> class dither_class_test : public ::testing::Test {
protected:
    z_ptr z = make_picture_z();
    memory_output out{z.get()};

    void SetUp() override
    {
        ASSERT_EQ(dith_init(z.get()), 0);
        z->dither_type = Mode;
    }
    void TearDown() override
    {
        dith_class_free(z.get(), Mode);
        dith_free(z.get());
    }
    // The class made again for images of bpp bytes per pel, zoomed or not.
    int init_class(uint32_t bpp, uint32_t zoom)
    {
        dith_class_free(z.get(), Mode);
        return dith_class_init(z.get(), Mode, zoom, bpp);
    }
    void convert(picture &p, target &t)
    {
        t.im.source = &p.frame;
        dith_class_do_frame(z.get(), Mode, &p.frame, &t.im);
    }
    // The class made for 1-byte pels while the handler's palette allocation answers `answer`
    // (0: the class's own count) out of `offered` entries: the status, the error lines, and
    // whether the palette was let go.
    struct palette_init {
        int status;
        std::string log;
        bool released;
    };
    palette_init init_with_palette(int32_t answer, uint32_t offered)
    {
        const uint32_t freed = out.freed;
        out.clut_answer = answer;
        out.clut_size = offered;
        int status = 0;
        std::string log = logged(z.get(), MSG_ERRORS, [&] { status = init_class(1, 0); });
        return {status, log, out.freed == freed + 1};
    }
};
