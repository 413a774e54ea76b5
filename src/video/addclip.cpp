// Motion-compensated prediction. Each block line is two words of four samples; every
// combination of half-pel flags, average and coded or uncoded block has its own straight-line
// loop, instantiated from one template. The four luma blocks of a macroblock go to one kernel,
// which predicts the whole 16 x 16 area at once when none of them is coded; a macroblock with
// no coded block and a zero vector is a copy of the reference.
//
// Averages of two words, byte by byte without carries between samples:
//   truncated T(a, b) = (a >> 1) + (b >> 1), rounded R(a, b) = T(a, b) + 1.
// P pictures use R; B pictures use T for uncoded blocks and R for coded ones, and a
// bidirectional prediction is T(forward, backward) of the two. The residual of a coded block is
// added word by word: a zero residual word keeps the prediction; otherwise, when every
// (p >> 1) + r of the word stays within 0..127, the word 2 ((p >> 1) + r) is stored; else each
// sample is clamped from p + 2 r.
#include "video/addclip.h"
#include "video/mc_kernels.h"

#include <cstring>

#include "runtime/yuv.h"
#include "video/clip.h"
#include "video/fault.h"

namespace {

constexpr uint32_t LOW_BITS_CLEAR = 0xfefefefe, LOW_SEVEN = 0x7f7f7f7f, HIGH_BITS = 0x80808080, ONES = 0x01010101;

inline uint32_t load4(const uint8_t *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

inline void store4(uint8_t *p, uint32_t w)
{
    memcpy(p, &w, 4);
}

template <bool ROUNDED> inline uint32_t average(uint32_t a, uint32_t b)
{
    uint32_t t = ((a & LOW_BITS_CLEAR) >> 1) + ((b & LOW_BITS_CLEAR) >> 1);
    return ROUNDED ? t + ONES : t;
}

// Four predicted samples at s; the sample to the right and the line below when the flags ask.
template <int HX, int HY, bool ROUNDED> inline uint32_t interpolate(const uint8_t *s, size_t stride)
{
    if (!HX && !HY)
        return load4(s);
    if (HX && !HY)
        return average<ROUNDED>(load4(s), load4(s + 1));
    if (!HX)
        return average<ROUNDED>(load4(s), load4(s + stride));
    return average<ROUNDED>(average<ROUNDED>(load4(s), load4(s + 1)),
                            average<ROUNDED>(load4(s + stride), load4(s + stride + 1)));
}

// Stores a predicted word with its four residual bytes.
inline void add_residual4(uint8_t *d, uint32_t p, const int8_t *r)
{
    uint32_t rw;
    memcpy(&rw, r, 4);
    if (rw == 0) {
        store4(d, p);
        return;
    }
    // (p >> 1) + r per sample, a negative residual byte taken as itself rather than r + 256.
    uint32_t s = ((p >> 1) & LOW_SEVEN) + rw - ((rw & HIGH_BITS) << 1);
    if (!(s & HIGH_BITS)) {
        store4(d, s << 1);
        return;
    }
    add_residual_to_value_clip_and_store4(d, r, p);
}

inline void put_word(uint8_t *d, uint32_t p, const int8_t *r, bool coded)
{
    if (coded)
        add_residual4(d, p, r);
    else
        store4(d, p);
}

// The kernels, for the table builder of mc_kernels.h.
struct plain_blocks {
    // One 8 x 8 block from one reference; r, the residual, is read only for a coded block.
    template <int HX, int HY, bool ROUNDED, bool CODED>
    static void single(uint8_t *d, const uint8_t *s, size_t stride, const int8_t *r)
    {
        for (int line = 0; line < 8; line++, d += stride, s += stride) {
            for (int half = 0; half < 8; half += 4)
                put_word(d + half, interpolate<HX, HY, ROUNDED>(s + half, stride),
                         CODED ? r + 8 * line + half : nullptr, CODED);
        }
    }

    // One 8 x 8 block from both references: each interpolated with R when coded, T when not, then
    // their truncated average.
    template <int FX, int FY, int BX, int BY, bool CODED>
    static void bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride, const int8_t *r)
    {
        for (int line = 0; line < 8; line++, d += stride, f += stride, b += stride) {
            for (int half = 0; half < 8; half += 4) {
                uint32_t p = average<false>(interpolate<FX, FY, CODED>(f + half, stride),
                                            interpolate<BX, BY, CODED>(b + half, stride));
                put_word(d + half, p, CODED ? r + 8 * line + half : nullptr, CODED);
            }
        }
    }

    // The 16 x 16 luma area from one reference, without residual.
    template <int HX, int HY, bool ROUNDED> static void uncoded_luma(uint8_t *d, const uint8_t *s, size_t stride)
    {
        for (int line = 0; line < 16; line++, d += stride, s += stride)
            for (int x = 0; x < 16; x += 4)
                store4(d + x, interpolate<HX, HY, ROUNDED>(s + x, stride));
    }

    // The 16 x 16 luma area from one reference where a luma block is coded: block by block,
    // coded blocks always rounded.
    template <int HX, int HY, bool ROUNDED>
    static void coded_luma(uint8_t *d, const uint8_t *s, size_t stride, int8_t *const *r, uint32_t pattern)
    {
        for (int b = 0; b < 4; b++) {
            size_t o = size_t(b & 1) * 8 + size_t(b >> 1) * 8 * stride;
            if (pattern & (0x20u >> b))
                single<HX, HY, true, true>(d + o, s + o, stride, r[b]);
            else
                single<HX, HY, ROUNDED, false>(d + o, s + o, stride, nullptr);
        }
    }

    // The same from both references.
    template <int FX, int FY, int BX, int BY>
    static void coded_luma_bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride,
                                         int8_t *const *r, uint32_t pattern)
    {
        for (int k = 0; k < 4; k++) {
            size_t o = size_t(k & 1) * 8 + size_t(k >> 1) * 8 * stride;
            if (pattern & (0x20u >> k))
                bidirectional<FX, FY, BX, BY, true>(d + o, f + o, b + o, stride, r[k]);
            else
                bidirectional<FX, FY, BX, BY, false>(d + o, f + o, b + o, stride, nullptr);
        }
    }

    // Both chroma blocks (residuals r[4] and r[5]), block by block, coded blocks always rounded.
    template <int HX, int HY, bool ROUNDED>
    static void chroma(uint8_t *cb, uint8_t *cr, const uint8_t *sb, const uint8_t *sr, size_t stride, int8_t *const *r,
                       uint32_t pattern)
    {
        uint8_t *d[2] = {cb, cr};
        const uint8_t *s[2] = {sb, sr};
        for (int k = 0; k < 2; k++) {
            if (pattern & (2u >> k))
                single<HX, HY, true, true>(d[k], s[k], stride, r[4 + k]);
            else
                single<HX, HY, ROUNDED, false>(d[k], s[k], stride, nullptr);
        }
    }
    template <int FX, int FY, int BX, int BY>
    static void chroma_bidirectional(uint8_t *cb, uint8_t *cr, const uint8_t *fb, const uint8_t *fr,
                                     const uint8_t *bb, const uint8_t *br, size_t stride, int8_t *const *r,
                                     uint32_t pattern)
    {
        uint8_t *d[2] = {cb, cr};
        const uint8_t *f[2] = {fb, fr}, *b[2] = {bb, br};
        for (int k = 0; k < 2; k++) {
            if (pattern & (2u >> k))
                bidirectional<FX, FY, BX, BY, true>(d[k], f[k], b[k], stride, r[4 + k]);
            else
                bidirectional<FX, FY, BX, BY, false>(d[k], f[k], b[k], stride, nullptr);
        }
    }

    // The 16 x 16 luma area from both references, without residual: the truncated average of
    // the two truncated interpolations.
    template <int FX, int FY, int BX, int BY>
    static void uncoded_luma_bidirectional(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride)
    {
        for (int line = 0; line < 16; line++, d += stride, f += stride, b += stride)
            for (int x = 0; x < 16; x += 4)
                store4(d + x, average<false>(interpolate<FX, FY, false>(f + x, stride),
                                             interpolate<BX, BY, false>(b + x, stride)));
    }
};

// Where a block is read in one plane of a reference: integer offset and half-pel flags.
struct displacement {
    int dx, dy;
    int hx, hy;
};

// The luma displacement of one direction's vector.
displacement luma_displacement(const Z *z, int d)
{
    int vertical = z->motion_vector[d][0], horizontal = z->motion_vector[d][1];
    if (z->full_pel[d])
        return {horizontal, vertical, 0, 0};
    return {horizontal >> 1, vertical >> 1, horizontal & 1, vertical & 1};
}

// The chroma displacement: each component halved towards zero; P pictures keep its half-pel
// flag, B pictures drop it.
displacement chroma_displacement(const Z *z, int d, bool half_pel)
{
    int vertical = z->motion_vector[d][0] / 2, horizontal = z->motion_vector[d][1] / 2;
    if (z->full_pel[d])
        return {horizontal, vertical, 0, 0};
    if (!half_pel)
        return {horizontal >> 1, vertical >> 1, 0, 0};
    return {horizontal >> 1, vertical >> 1, horizontal & 1, vertical & 1};
}

// The macroblock read through v must lie inside the luma plane; the chroma blocks then lie
// inside their planes too. Otherwise the macroblock fails before anything is written.
void check_bounds(Z *z, const displacement &v)
{
    int64_t col = int64_t(z->mb_col_pixel) + v.dx, row = int64_t(z->mb_row_pixel) + v.dy;
    int64_t w = z->cur_frame->Y.width, h = z->cur_frame->Y.height;
    if (col >= 0 && col + v.hx <= w - 16 && row >= 0 && row + v.hy <= h - 16)
        return;
    VIDEO_WARN(z, "vector points outside of picture boundaries");
    video_fault_raise(FAULT_VECTOR_OUTSIDE_PICTURE);
}

// Samples moved by v in a plane of this stride.
ptrdiff_t move_of(const displacement &v, size_t stride)
{
    return ptrdiff_t(v.dy) * ptrdiff_t(stride) + v.dx;
}

int flags_of(const displacement &v)
{
    return v.hy * 2 + v.hx;
}

// Where the current macroblock lies: the offset of its first sample in the luma plane and in
// the chroma planes (position halved).
size_t luma_offset(const Z *z)
{
    return size_t(z->mb_row_pixel) * z->cur_frame->Y.width + z->mb_col_pixel;
}

size_t chroma_offset(const Z *z)
{
    return size_t(z->mb_row_pixel >> 1) * z->cur_frame->Cb.width + (z->mb_col_pixel >> 1);
}

// A copy of a square of WIDTH lines of WIDTH samples.
template <size_t WIDTH> void copy_square(uint8_t *d, const uint8_t *s, size_t stride)
{
    for (size_t line = 0; line < WIDTH; line++, d += stride, s += stride)
        memcpy(d, s, WIDTH);
}

// The reference of a direction: 0 forward, 1 backward.
yuv_image *reference(const Z *z, int direction)
{
    return direction ? z->bwd_frame : z->fwd_frame;
}

// Whether the macroblock's prediction from one reference is a copy: no coded block, a zero
// vector and the reference there.
bool is_copy(const Z *z, int direction)
{
    return z->coded_block_pattern == 0 && (z->motion_vector[direction][0] | z->motion_vector[direction][1]) == 0 &&
           reference(z, direction);
}

// The prediction of a macroblock without coded blocks whose vector is zero: its own samples
// in the reference.
void copy_macroblock(Z *z, const yuv_image *ref)
{
    yuv_image *cur = z->cur_frame;
    size_t at = luma_offset(z);
    copy_square<16>(cur->Y.data + at, ref->Y.data + at, cur->Y.width);
    if (z->luma_only)
        return;
    at = chroma_offset(z);
    copy_square<8>(cur->Cb.data + at, ref->Cb.data + at, cur->Cb.width);
    copy_square<8>(cur->Cr.data + at, ref->Cr.data + at, cur->Cb.width);
}

// The one-reference operations: P pictures round every average and keep the chroma half-pels;
// B pictures round only in coded blocks.
void predict_single(Z *z, int direction, bool p_picture)
{
    yuv_image *ref = reference(z, direction);
    if (!ref)
        return;
    displacement luma = luma_displacement(z, direction);
    check_bounds(z, luma);
    const mc_ops &mc = z->mc_routines;
    yuv_image *cur = z->cur_frame;
    const uint32_t pattern = z->coded_block_pattern;
    size_t stride = cur->Y.width, at = luma_offset(z);
    uint8_t *d = cur->Y.data + at;
    const uint8_t *s = ref->Y.data + at + move_of(luma, stride);
    int flags = flags_of(luma);
    mc.luma[p_picture][flags](d, s, stride, z->block_data, pattern);
    if (z->luma_only)
        return;
    displacement chroma = chroma_displacement(z, direction, p_picture);
    stride = cur->Cb.width;
    at = chroma_offset(z);
    ptrdiff_t move = move_of(chroma, stride);
    mc.chroma[p_picture][flags_of(chroma)](cur->Cb.data + at, cur->Cr.data + at, ref->Cb.data + at + move,
                                           ref->Cr.data + at + move, stride, z->block_data, pattern);
}

} // namespace

void add_residual_to_value_clip_and_store4(uint8_t *d, const int8_t *r, uint32_t p)
{
    for (int i = 0; i < 4; i++)
        d[i] = Clip_table_0_255[CLIP_TABLE_OFFSET + int((p >> (8 * i)) & 0xff) + 2 * r[i]];
}

void reconstruct_predicted_blocks(Z *z, int direction)
{
    if (is_copy(z, direction))
        copy_macroblock(z, reference(z, direction));
    else
        predict_single(z, direction, true);
}

void reconstruct_b_predicted_blocks(Z *z, int direction)
{
    if (is_copy(z, direction))
        copy_macroblock(z, reference(z, direction));
    else
        predict_single(z, direction, false);
}

void reconstruct_interpolated_blocks(Z *z)
{
    yuv_image *fwd = z->fwd_frame ? z->fwd_frame : z->bwd_frame;
    yuv_image *bwd = z->bwd_frame ? z->bwd_frame : z->fwd_frame;
    if (!fwd)
        return;
    displacement luma[2] = {luma_displacement(z, 0), luma_displacement(z, 1)};
    check_bounds(z, luma[0]);
    check_bounds(z, luma[1]);
    const mc_ops &mc = z->mc_routines;
    yuv_image *cur = z->cur_frame;
    const uint32_t pattern = z->coded_block_pattern;
    size_t stride = cur->Y.width, at = luma_offset(z);
    uint8_t *d = cur->Y.data + at;
    const uint8_t *f = fwd->Y.data + at + move_of(luma[0], stride), *b = bwd->Y.data + at + move_of(luma[1], stride);
    int ff = flags_of(luma[0]), bf = flags_of(luma[1]);
    mc.luma_bidirectional[ff][bf](d, f, b, stride, z->block_data, pattern);
    if (z->luma_only)
        return;
    displacement chroma[2] = {chroma_displacement(z, 0, false), chroma_displacement(z, 1, false)};
    stride = cur->Cb.width;
    at = chroma_offset(z);
    ptrdiff_t fm = ptrdiff_t(at) + move_of(chroma[0], stride), bm = ptrdiff_t(at) + move_of(chroma[1], stride);
    mc.chroma_bidirectional[flags_of(chroma[0])][flags_of(chroma[1])](
        cur->Cb.data + at, cur->Cr.data + at, fwd->Cb.data + fm, fwd->Cr.data + fm, bwd->Cb.data + bm,
        bwd->Cr.data + bm, stride, z->block_data, pattern);
}

void prediction_register(prediction_ops *ops)
{
    ops->predicted = reconstruct_predicted_blocks;
    ops->b_predicted = reconstruct_b_predicted_blocks;
    ops->interpolated = reconstruct_interpolated_blocks;
}

// The plain kernels, and the family's table.
extern constexpr mc_ops mc_plain = mc_table<plain_blocks>();

namespace {
constexpr kernel_entry<mc_ops> Mc_kernels[] = {
    {"plain", 0, &mc_plain},
#if KERNELS_X86
    {"sse2", CPU_SSE2, &mc_sse2},
    {"avx2", CPU_SSE2 | CPU_AVX2, &mc_avx2},
#endif
};
} // namespace

std::span<const kernel_entry<mc_ops>> mc_kernels()
{
    return Mc_kernels;
}

void mc_register(mc_ops *ops)
{
    kernel_register(ops, mc_kernels());
}
