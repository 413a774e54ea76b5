// Intra blocks. The transform output is at half the pixel scale: each output byte o becomes the
// pixel 2 o, or 0 when o is negative, so intra pixels are even values 0..254.
#include "video/block.h"

#include <cstring>

#include "runtime/yuv.h"

namespace {

// Sixteen output bytes, two rows of a block, as one of the compiler's generic vectors (SSE2's
// registers on x86-64): signed to mask the negative ones, unsigned to double them.
typedef int8_t bytes16 __attribute__((vector_size(16)));
typedef uint8_t ubytes16 __attribute__((vector_size(16)));

// Each output byte o becomes 2 o, or 0 when o is negative: a negative byte is masked to 0, and
// a byte of 0..127 doubles without leaving its byte.
void store_intra_block(const int8_t *out, uint8_t *dst, uint32_t stride)
{
    for (int r = 0; r < 8; r += 2, dst += 2 * size_t(stride), out += 16) {
        bytes16 o;
        memcpy(&o, out, 16);
        ubytes16 p = ubytes16(o & (o >= 0));
        p += p;
        memcpy(dst, &p, 8);
        memcpy(dst + stride, reinterpret_cast<const uint8_t *>(&p) + 8, 8);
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
