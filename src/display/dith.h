// The dither record: one conversion class per display mode (none, gray, ordered,
// colour), each a table of operations over a state record that its init allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "player/context.h"
#include "runtime/yuv.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

struct color_state;
struct ordered_state;

struct dith_class {
    int (*init)(Z *z, uint32_t zoom, uint32_t bytes_per_pel); // build the state for the current image
    void (*free)(Z *z);
    void (*do_frame)(Z *z, yuv_image *frame, voh_dithered_image *image); // write one frame
    int (*get_clut)(Z *z, uint32_t n, uint8_t *rgb); // palette for at most n entries, or null
    uint32_t ok;          // the current handler allows this mode
    uint32_t initialised; // the class state exists
};

// State of the class last initialised, owned by that class.
union dith_data {
    void *any;
    color_state *color;
    uint32_t *gray_pixels; // 256 pixel words indexed by luma
    ordered_state *ordered;
};

struct dith {
    uint32_t zoom;          // zoom flag of the class last initialised
    uint32_t bytes_per_pel; // of the target image, stored by each class's init
    uint32_t dither_spec;   // set by the front end; bits 0-1 choose the 16-bit dither
    dith_data data;
    struct dith_class dith_class[SKPLAY_DITHER_COUNT];
};

// The class of mode 0: does nothing.
int dith_nop(Z *z, uint32_t zoom, uint32_t bytes_per_pel);
void dith_nop(Z *z);
void dith_nop(Z *z, yuv_image *frame, voh_dithered_image *image);

int dith_init(Z *z);
void dith_free(Z *z);
int dith_set_dither_spec(Z *z, uint32_t spec);
// Read from the thread that converts frames while the front end may set it.
uint32_t dith_get_dither_spec(const dith *d);
void dith_class_set_ok(Z *z, uint32_t type, uint32_t ok);
uint32_t dith_class_get_ok(Z *z, uint32_t type);
int dith_class_init(Z *z, uint32_t type, uint32_t zoom, uint32_t bytes_per_pel);
void dith_class_free(Z *z, uint32_t type);
void dith_class_do_frame(Z *z, uint32_t type, yuv_image *frame, voh_dithered_image *image);
int dith_class_get_clut(Z *z, uint32_t type, uint32_t n, uint8_t *rgb);

// ---------------------------------------------------------------------------
// Where the classes write

// The picture's place in the image: the pel of its top-left corner, the steps from one pel
// of a picture row to the next and from one row to the next (the rotation is in them), and
// the room from there in the picture's orientation.
struct dith_target {
    uint8_t *origin;
    ptrdiff_t pel_step, line_step;
    uint32_t room_cols, room_lines;
};

// False when the image has no array or the picture's origin lies outside it.
bool dith_target_of(const voh_dithered_image *im, dith_target *t);

// What an 8-bit writer reads: the planes from the first sample it converts.
struct dith_planes {
    const uint8_t *y, *cr, *cb;
    size_t luma_stride, chroma_stride;
};

// The frame's planes as far as they can be read together (chroma at half the luma
// position); false without planes.
bool dith_planes_of(const yuv_image *frame, dith_planes *p, uint32_t *width, uint32_t *height);

constexpr uint32_t DITH_TILE_COLS = 64, DITH_TILE_LINES = 16;
constexpr uint32_t DITH_MAX_SCALE = 2, DITH_MAX_BYTES_PER_PEL = 4;

// Copies a tile of w x h pels (bpp bytes each, rows tile_line bytes apart) into the target at
// the picture position (x, y), through the target's steps.
void dith_copy_tile(const uint8_t *tile, ptrdiff_t tile_line, const dith_target &t, uint32_t x, uint32_t y,
                    uint32_t w, uint32_t h, uint32_t bpp);

// Runs write(col, line, cols, lines, rows, row_step) over cols x lines source samples, each
// of which a writer turns into scale x scale pels of bpp bytes in rows of contiguous pels:
// straight into the image when its pels follow each other along a picture row, else (a
// rotated image) tile by tile through a scratch tile copied out with the target's steps.
// Tiles start at multiples of four columns and lines, so dither positions stay the same.
template <class Write>
void dith_write(const dith_target &t, uint32_t bpp, uint32_t scale, uint32_t cols, uint32_t lines, Write &&write)
{
    if (t.pel_step == ptrdiff_t(bpp)) {
        write(0u, 0u, cols, lines, t.origin, t.line_step);
        return;
    }
    alignas(4) uint8_t tile[DITH_TILE_COLS * DITH_TILE_LINES * DITH_MAX_SCALE * DITH_MAX_SCALE * DITH_MAX_BYTES_PER_PEL];
    const ptrdiff_t tile_line = ptrdiff_t(DITH_TILE_COLS) * scale * bpp;
    for (uint32_t l = 0; l < lines; l += DITH_TILE_LINES)
        for (uint32_t c = 0; c < cols; c += DITH_TILE_COLS) {
            const uint32_t nc = std::min(DITH_TILE_COLS, cols - c), nl = std::min(DITH_TILE_LINES, lines - l);
            write(c, l, nc, nl, tile, tile_line);
            dith_copy_tile(tile, tile_line, t, c * scale, l * scale, nc * scale, nl * scale, bpp);
        }
}
