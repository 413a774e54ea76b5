// Frame images: one buffer for the three planes of a planar YCbCr picture.
#include "runtime/yuv.h"

#include <cstring>

#include "skplay/msg.h"

// yuv_image_alloc sizes one buffer with yuv_image_size, releases what the image held and lays Y,
// Cb and Cr out in it back to back. Y.data therefore owns the memory, and yuv_image_free releases
// that pointer alone.
const char *get_image_type_str(uint32_t type)
{
    switch (type) {
    case D_YUV: return "D_YUV";
    case D_422: return "D_422";
    case D_YUVI: return "D_YUVI";
    default: SK_INTERNAL_ERROR();
    }
}

size_t yuv_image_size(uint32_t type, uint32_t width, uint32_t height)
{
    size_t luma = size_t(width) * height;
    switch (type) {
    case D_YUV:
    case D_YUVI: return luma * 3 / 2;
    case D_422: return luma * 2;
    default: SK_INTERNAL_ERROR();
    }
}

void yuv_image_free(yuv_image *image)
{
    if (image->Y.data) {
        image->free(image->Y.data);
    } else if (image->Cb.data || image->Cr.data) {
        SK_INTERNAL_ERROR();
    }
    // Cleared pointers make a second free do nothing.
    image->Y.data = image->Cb.data = image->Cr.data = nullptr;
}

int yuv_image_alloc(yuv_alloc_fn alloc, yuv_free_fn free, uint32_t type, uint32_t width, uint32_t height,
                    yuv_image *image)
{
    size_t size = yuv_image_size(type, width, height);
    // Reads the old pointers, so the image must be zero-filled or previously allocated.
    yuv_image_free(image);
    memset(image, 0, sizeof *image);
    image->free = free;
    auto *buffer = static_cast<uint8_t *>(alloc(size));
    if (!buffer)
        return SK_ERR_NO_MEMORY;
    // A 16 x 16 D_YUV picture takes 384 bytes, with Cb at 256 and Cr at 320; D_422 keeps full
    // chroma height, so Cr starts at 384 of 512.
    uint32_t ch = type == D_422 ? height : height / 2;
    image->Y = {width, height, buffer};
    image->Cb = {width / 2, ch, buffer + size_t(width) * height};
    image->Cr = {width / 2, ch, image->Cb.data + size_t(width / 2) * ch};
    return 0;
}
