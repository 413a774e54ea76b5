// Intra blocks. The transform output is at half the pixel scale: each output byte o becomes the
// pixel 2 o, or 0 when o is negative, so intra pixels are even values 0..254.
#include "video/block.h"

#include <cstring>

#include "runtime/yuv.h"

namespace {

inline uint8_t intra_pixel(int8_t o)
{
    return o < 0 ? 0 : uint8_t(2 * o);
}

void store_intra_block(const int8_t *out, uint8_t *dst, uint32_t stride)
{
    for (int r = 0; r < 8; r++, dst += stride, out += 8) {
        uint64_t word;
        memcpy(&word, out, 8);
        if (!(word & 0x8080808080808080ull)) {
            // No negative byte: doubling each byte cannot carry into the next.
            word <<= 1;
            memcpy(dst, &word, 8);
            continue;
        }
        for (int i = 0; i < 8; i++)
            dst[i] = intra_pixel(out[i]);
    }
}

} // namespace

void reconstruct_intra_blocks(Z *z)
{
    yuv_image *frame = z->cur_frame;
    const idct_ops &idct = z->idct_routines;
    int blocks = z->luma_only ? 4 : 6;
    for (int b = 0; b < blocks; b++) {
        const block_layout_entry &l = z->block_layout[b];
        const yuv_plane &plane = l.plane == 0 ? frame->Y : l.plane == 1 ? frame->Cb : frame->Cr;
        uint32_t column = l.column + (l.halve_x ? z->mb_col_pixel / 2 : z->mb_col_pixel);
        uint32_t row = l.row + (l.halve_y ? z->mb_row_pixel / 2 : z->mb_row_pixel);
        const int8_t *out = z->block_dc_only[b]
                                ? idct.transform_full(z->idct_context, z->coefficients[b], z->idct_output[b])
                                : idct.transform_dc(z->idct_context, z->coefficients[b], z->idct_output[b]);
        store_intra_block(out, plane.data + size_t(row) * plane.width + column, plane.width);
    }
}
