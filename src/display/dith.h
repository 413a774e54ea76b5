// The dither record: one conversion class per display mode (none, gray, ordered,
// colour), each a table of operations over a state record that its init allocates.
#pragma once

#include <cstdint>

#include "player/context.h"
#include "runtime/yuv.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

struct color_state;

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
