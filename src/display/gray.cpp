// The gray class: palette or mask pixels per luma sample, and the writers.
#include "display/gray.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/color.h"
#include "display/disp.h"
#include "display/dith.h"
#include "display/pels.h"
#include "player/notify.h"
#include "skplay/g2a_api.h"

namespace {

// Both the size of the pixel table and the most levels a palette can have. A sample is a uint8_t,
// so pixels[y[k]] in the writers cannot leave a table of this size.
constexpr uint32_t LUMA_VALUES = 256;
// The writers have no tail loop: a step once begun is finished, so cols must be a multiple of 16.
// With cols = 20 they would write 32 columns, which is why gray_convert_do_frame rounds down.
constexpr uint32_t COLUMNS_PER_STEP = 16; // samples a writer takes at a time

// One pel per sample: put(d, word) stores the pixel the word holds.
template <int Bytes, void (*Put)(uint8_t *, uint32_t)>
void convert_1x(const uint32_t *pixels, const dith_planes &s, uint8_t *target, ptrdiff_t line_step, uint32_t cols,
                uint32_t lines)
{
    for (uint32_t l = 0; l < lines; l++) {
        const uint8_t *y = s.y + size_t(l) * s.luma_stride;
        // The offset is computed signed, so a negative line_step walks up through the image.
        uint8_t *d = target + ptrdiff_t(l) * line_step;
        for (uint32_t x = 0; x < cols; x += COLUMNS_PER_STEP)
            for (uint32_t k = x; k < x + COLUMNS_PER_STEP; k++)
                Put(d + k * Bytes, pixels[y[k]]);
    }
}

// Two by two pels per sample, on two rows: put(d, word) stores the two pels of one row.
template <int Bytes, void (*Put2)(uint8_t *, uint32_t)>
void convert_2x(const uint32_t *pixels, const dith_planes &s, uint8_t *target, ptrdiff_t line_step, uint32_t cols,
                uint32_t lines)
{
    for (uint32_t l = 0; l < lines; l++) {
        const uint8_t *y = s.y + size_t(l) * s.luma_stride;
        // Source line l fills target rows 2l and 2l + 1, so the target needs room for twice cols
        // and twice lines.
        uint8_t *d0 = target + ptrdiff_t(2 * l) * line_step, *d1 = d0 + line_step;
        for (uint32_t x = 0; x < cols; x += COLUMNS_PER_STEP)
            for (uint32_t k = x; k < x + COLUMNS_PER_STEP; k++) {
                const uint32_t w = pixels[y[k]];
                Put2(d0 + 2 * k * Bytes, w);
                Put2(d1 + 2 * k * Bytes, w);
            }
    }
}

void put8(uint8_t *d, uint32_t v)
{
    *d = uint8_t(v);
}

// The word holds 1- and 2-byte pixels replicated: its low 16 bits are two 1-byte pels, the
// whole word two 2-byte pels.
void put_two_8(uint8_t *d, uint32_t v)
{
    put16(d, v);
}

void put_two_16(uint8_t *d, uint32_t v)
{
    put32(d, v);
}

// Two 3-byte pels do not fit in one 32-bit word, so the table word is not replicated and is stored
// twice instead. Exactly bytes 0 to 5 are written, which leaves the next pair, or whatever follows
// the row, untouched.
void put_two_24(uint8_t *d, uint32_t v)
{
    put24(d, v);
    put24(d + 3, v);
}

void put_two_32(uint8_t *d, uint32_t v)
{
    put32(d, v);
    put32(d + 4, v);
}

uint32_t *table_of(Z *z)
{
    // Null when there is no dith or its table has been freed; gray_convert_do_frame then draws
    // nothing.
    return z->dith ? z->dith->data.gray_pixels : nullptr;
}

// The pixel of each level: palette pixel values (1-byte pels) or the level's gray through the
// masks. Returns the number of levels.
uint32_t level_pixels(Z *z, uint32_t bytes_per_pel, uint32_t *pixel)
{
    if (bytes_per_pel == 1) {
        const int got = disp_set_clut(z);
        // A failed or empty palette becomes n = 0, which gray_convert_init rejects. A count above
        // 256 is cut so that the loop below cannot overrun pixel[].
        uint32_t n = got > 0 ? std::min(uint32_t(got), LUMA_VALUES) : 0;
        // The count is sent before gray_convert_init has checked it, so a count of 0, or one that
        // is then refused, is reported too.
        a2g_send_int(z, SKPLAY_NOTIFY_COLORS, int32_t(n));
        const uint8_t *values = disp_get_clut_pixel_values(z);
        if (!values)
            return 0;
        for (uint32_t k = 0; k < n; k++)
            pixel[k] = values[k];
        return n;
    }
    rgb_mask masks[3] = {};
    disp_get_rgb_masks(z, masks);
    uint8_t rgb[3 * LUMA_VALUES];
    // Asking for 256 yields all 256 levels, so with masks gray_convert_init gets q = 1 and one
    // pixel per sample value.
    const auto n = uint32_t(gray_convert_get_clut(z, LUMA_VALUES, rgb));
    for (uint32_t k = 0; k < n; k++)
        pixel[k] = rgb_mask_place(rgb[3 * k], masks[0]) | rgb_mask_place(rgb[3 * k + 1], masks[1]) |
                   rgb_mask_place(rgb[3 * k + 2], masks[2]);
    return n;
}

} // namespace

void gray_convert_zoom_32(const uint32_t *p, const dith_planes &s, uint8_t *t, ptrdiff_t ls, uint32_t c, uint32_t l)
{
    convert_2x<4, put_two_32>(p, s, t, ls, c, l);
}

extern constexpr gray_ops gray_plain = {
    .gray8 = convert_1x<1, put8>,
    .gray16 = convert_1x<2, put16>,
    .gray24 = convert_1x<3, put24>,
    .gray32 = convert_1x<4, put32>,
    .zoom8 = convert_2x<1, put_two_8>,
    .zoom16 = convert_2x<2, put_two_16>,
    .zoom24 = convert_2x<3, put_two_24>,
    .zoom32 = gray_convert_zoom_32,
};
namespace {
// Zero means that no CPU feature is required, so this entry suits every CPU.
constexpr kernel_entry<gray_ops> Gray_kernels[] = {
    {"plain", 0, &gray_plain},
};
} // namespace

std::span<const kernel_entry<gray_ops>> gray_kernels()
{
    return Gray_kernels;
}

void gray_register(gray_ops *ops)
{
    // gray_convert_do_frame calls through z->gray_routines without testing the pointers, so that
    // set has to be filled before the first frame.
    kernel_register(ops, gray_kernels());
}

int gray_convert_get_clut(Z *z, uint32_t n, uint8_t *rgb)
{
    // For n = 100 this gives 64 levels, 4 samples apart: level 5 is luma[20], stored in rgb[15] to
    // rgb[17]. The test of n keeps 0 as 0, and the loop that divides by levels is then not
    // entered.
    const uint32_t levels = n ? std::bit_floor(std::min(n, LUMA_VALUES)) : 0;
    for (uint32_t k = 0; k < levels; k++) {
        const auto v = uint8_t(z->rgb_tables.luma[LUMA_VALUES / levels * k]);
        rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = v;
    }
    return int(levels);
}

int gray_convert_init(Z *z, uint32_t zoom, uint32_t bytes_per_pel)
{
    dith *d = z->dith;
    if (!d)
        return SK_ERR_NO_MEMORY;
    d->zoom = zoom;
    // Must be set before level_pixels can fail, because gray_convert_free reads it to decide
    // whether there is a palette to release.
    d->bytes_per_pel = bytes_per_pel;
    auto *table = static_cast<uint32_t *>(calloc(LUMA_VALUES, sizeof(uint32_t)));
    if (!table)
        return SK_ERR_NO_MEMORY;
    d->data.gray_pixels = table;
    uint32_t pixel[LUMA_VALUES] = {};
    const uint32_t n = level_pixels(z, bytes_per_pel, pixel);
    // Zero is tested first because the remainder would divide by it. A count such as 100 is
    // refused since i / q below would run past the last level: q would be 2 and i = 255 would ask
    // for level 127.
    if (n == 0 || LUMA_VALUES % n != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, SK_ERR_INTERNAL,
                       "need 1, 2, 4, 8, 16, 32, 64, 128 or 256 colors clut for gray dither, got %u colors", n);
        // The owner frees only a class whose init succeeded: let the palette and table go here.
        gray_convert_free(z);
        return SK_ERR_INTERNAL;
    }
    const uint32_t q = LUMA_VALUES / n;
    for (uint32_t i = 0; i < LUMA_VALUES; i++) {
        // Each level covers q neighbouring samples. With 64 levels q is 4, so samples 0 to 3 take
        // pixel[0] and sample 255 takes pixel[63].
        uint32_t w = pixel[i / q];
        // Fills the word for the zoomed writers: 0x2a becomes 0x2a2a here and 0x2a2a2a2a in the
        // next step, while a 2-byte 0x1234 takes only the next step and becomes 0x12341234. Larger
        // pixels stay as they are.
        if (bytes_per_pel == 1)
            w |= w << 8;
        if (bytes_per_pel <= 2)
            w |= w << 16;
        table[i] = w;
    }
    return 0;
}

void gray_convert_do_frame(Z *z, yuv_image *frame, voh_dithered_image *im)
{
    const uint32_t *table = table_of(z);
    if (!table)
        return;
    const dith *d = z->dith;
    const uint32_t bpp = d->bytes_per_pel;
    // The size picks the column of by_size and the layout of the table words, so it must lie in 1
    // to 4 and match the image.
    if (bpp < 1 || bpp > 4 || im->bytes_per_pel != bpp) {
        printf("skplay: unsupported XImage bytes_per_pel = %u\n", bpp < 1 || bpp > 4 ? bpp : im->bytes_per_pel);
        return;
    }
    dith_planes s;
    dith_target t;
    uint32_t width, height;
    if (!dith_planes_of(frame, &s, &width, &height) || !dith_target_of(im, &t))
        return;
    const gray_ops &k = z->gray_routines;
    const uint32_t scale = d->zoom ? 2 : 1;
    const gray_kernel by_size[2][4] = {{k.gray8, k.gray16, k.gray24, k.gray32}, {k.zoom8, k.zoom16, k.zoom24, k.zoom32}};
    const gray_kernel write = by_size[scale - 1][bpp - 1];
    // The whole padded frame, as far as the image has room for it in the picture's orientation.
    const uint32_t cols = std::min(width, t.room_cols / scale) / COLUMNS_PER_STEP * COLUMNS_PER_STEP;
    const uint32_t lines = std::min(height, t.room_lines / scale);
    dith_write(t, bpp, scale, cols, lines,
               [&](uint32_t col, uint32_t line, uint32_t nc, uint32_t nl, uint8_t *rows, ptrdiff_t step) {
                   dith_planes at = s;
                   // Works on a copy, so s stays at the frame's origin for the next piece. The
                   // chroma pointers are not moved because the gray writers read only y and
                   // luma_stride.
                   at.y += size_t(line) * s.luma_stride + col;
                   write(table, at, rows, step, nc, nl);
               });
}

void gray_convert_free(Z *z)
{
    dith *d = z->dith;
    if (!d)
        return;
    // Only 1-byte pels took a palette in level_pixels; the other sizes have none to give back.
    if (d->bytes_per_pel == 1)
        disp_free_clut(z);
    free(d->data.gray_pixels);
    // Makes table_of return null, so a later frame is skipped and a second call does not free the
    // table twice.
    d->data.gray_pixels = nullptr;
}
