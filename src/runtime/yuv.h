// Planar YCbCr frame images: one buffer for the three planes, the picture information
// and the bookkeeping of the frame pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skplay/g2a_api.h"

enum yuv_image_type : uint32_t { D_YUV = 13, D_422 = 14, D_YUVI = 15 };

const char *get_image_type_str(uint32_t type);

struct yuv_plane {
    uint32_t width;
    uint32_t height;
    uint8_t *data; // lines follow each other: the stride is the width
};

using yuv_alloc_fn = void *(*)(size_t size);
using yuv_free_fn = void (*)(void *buffer);

struct yuv_image {
    yuv_image *next;                 // free list and display queue link
    uint32_t refs;                   // holders of the frame
    struct picture_info picture_info;
    uint32_t decoded;                // the whole picture was decoded into the frame
    double display_time;             // when to show it, seconds; 0 = at once
    double estimated_display_time;
    yuv_free_fn free;
    yuv_plane Y, Cb, Cr;
};

// Buffer size of a width x height picture of the given type.
size_t yuv_image_size(uint32_t type, uint32_t width, uint32_t height);
int yuv_image_alloc(yuv_alloc_fn alloc, yuv_free_fn free, uint32_t type, uint32_t width, uint32_t height,
                    yuv_image *image);
void yuv_image_free(yuv_image *image);
