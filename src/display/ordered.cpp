// The ordered class: palette, index tables and the three writers.
#include "display/ordered.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/disp.h"
#include "display/dith.h"
#include "display/pels.h"
#include "display/yuvtorgb.h"
#include "player/notify.h"
#include "skplay/g2a_api.h"
#include "skplay/state_api.h"

// Each value from 0 to 15 occurs once, so over a 4 x 4 block a flat area meets every threshold
// once and the mix of two levels approximates the shade between them. The writers index it from
// the start of the piece they are given, so the pattern runs on unbroken between pieces only if
// they start at multiples of 4 target lines and columns.
extern constexpr uint8_t Ordered_dither_matrix[4][4] = {
    {0, 8, 2, 10},
    {12, 4, 14, 6},
    {3, 11, 1, 9},
    {15, 7, 13, 5},
};

namespace {

// Palette indexes are kept in bytes. With the resulting limit of 16 luma levels the largest index
// is 240 + 12 + 3 = 255, which just fits.
constexpr uint32_t PALETTE_MAX = 256;
constexpr uint32_t LUMA_LEVELS_MAX = PALETTE_MAX / ORDERED_COLORS_PER_LUMA_LEVEL;

ordered_state *state_of(Z *z)
{
    // Null without a dith or after ordered_dither_free; callers test it before use.
    return z->dith ? z->dith->data.ordered : nullptr;
}

// Where byte b of a stored word lies in memory: the leftmost pel is the lowest address.
constexpr uint32_t byte_shift(uint32_t b)
{
    // On a little-endian machine byte 0 is the low one (shift 0), on a big-endian one the high one
    // (shift 24). This lets put32 store four pels in left-to-right order on both.
    return std::endian::native == std::endian::little ? 8 * b : 24 - 8 * b;
}

// Level of each sample value at dither value d: a sample at or above the position of level j
// and below that of level j + 1 takes level j + 1 from ((position(j+1) - position(j)) x d + 8) >> 4
// above position(j) on. Entries are the level times unit.
void walk_levels(const int32_t *position, uint32_t levels, uint32_t d, uint8_t unit, uint8_t *out)
{
    // v is not reset between levels: the thresholds never decrease, so one pass over the 256
    // samples fills the whole table.
    uint32_t v = 0;
    for (uint32_t j = 0; j + 1 < levels; j++) {
        // Chroma levels 0 and 1 lie at 32 and 96. For d = 8 the threshold is 32 + ((64 x 8 + 8) >>
        // 4) = 64, for d = 0 it is 32 and for d = 15 it is 92. Sample 64 therefore takes level 1
        // for d from 0 to 8 and level 0 for the other seven values.
        const int32_t t = position[j] + (((position[j + 1] - position[j]) * int32_t(d) + 8) >> 4);
        for (; int32_t(v) < t && v < 256; v++)
            out[v] = uint8_t(j * unit);
    }
    // The top level takes all that is left. With a single level the loop above does not run and
    // the whole table becomes 0; levels must be at least 1.
    for (; v < 256; v++)
        out[v] = uint8_t((levels - 1) * unit);
}

// The palette index of one pel at dither value d.
inline uint32_t index_of(const ordered_state *s, uint32_t d, uint8_t y, uint8_t cr, uint8_t cb)
{
    // OR works as addition because the parts share no bits: luma uses bits 4 to 7, Cr bits 2 and
    // 3, Cb bits 0 and 1. Levels 5, 2 and 1 give 80 | 8 | 1 = 89.
    return s->luma_index[d][y] | s->cr_index[d][cr] | s->cb_index[d][cb];
}

// Four pels' indexes as one stored word.
inline uint32_t word_of(const ordered_state *s, uint32_t i0, uint32_t i1, uint32_t i2, uint32_t i3)
{
    // Each table holds the pixel value already shifted to its own byte, so the four entries
    // combine without further shifts.
    return s->pixel_words[0][i0] | s->pixel_words[1][i1] | s->pixel_words[2][i2] | s->pixel_words[3][i3];
}

} // namespace

uint32_t ordered_luma_position(uint32_t levels, uint32_t j)
{
    // The middle of the j-th of levels equal parts of the 0 to 255 range, rounded down: 16 levels
    // give 8, 24, up to 248, and 5 levels give 25, 76, 128, 179 and 230. levels must not be 0.
    return (256 * j + 128) / levels;
}

uint32_t ordered_chroma_position(uint32_t i)
{
    // The same midpoints for the four chroma levels: 32, 96, 160 and 224.
    return 64 * i + 32;
}

// 4 source lines and 8 columns per step; every pel has its own dither value.
void ordered_dither_1x(const ordered_state *s, const dith_planes &src, uint8_t *target, ptrdiff_t line_step,
                       uint32_t cols, uint32_t lines)
{
    // Steps are always finished, so lines must be a multiple of 4 and cols a multiple of 8;
    // ordered_dither_do_frame rounds both down.
    for (uint32_t l0 = 0; l0 < lines; l0 += 4)
        for (uint32_t l = l0; l < l0 + 4; l++) {
            const uint8_t *m = Ordered_dither_matrix[l % 4];
            const uint8_t *y = src.y + size_t(l) * src.luma_stride;
            const uint8_t *cr = src.cr + size_t(l / 2) * src.chroma_stride;
            const uint8_t *cb = src.cb + size_t(l / 2) * src.chroma_stride;
            uint8_t *d = target + ptrdiff_t(l) * line_step;
            for (uint32_t x = 0; x < cols; x += 8)
                for (uint32_t k = x; k < x + 8; k += 4) {
                    // k is a multiple of 4, so m[0] to m[3] fit target columns k to k + 3. The
                    // four pels share two chroma samples, c for the first pair and c + 1 for the
                    // second.
                    const uint32_t c = k / 2;
                    put32(d + k, word_of(s, index_of(s, m[0], y[k], cr[c], cb[c]),
                                         index_of(s, m[1], y[k + 1], cr[c], cb[c]),
                                         index_of(s, m[2], y[k + 2], cr[c + 1], cb[c + 1]),
                                         index_of(s, m[3], y[k + 3], cr[c + 1], cb[c + 1])));
                }
        }
}

// 2 source lines and 4 columns per step; each source line is written to both of its target
// rows with its own matrix row, each pel of a pair with the same two matrix columns, and the
// chroma parts looked up once per chroma sample for each of the two dither values.
void ordered_dither_2x_fast(const ordered_state *s, const dith_planes &src, uint8_t *target, ptrdiff_t line_step,
                            uint32_t cols, uint32_t lines)
{
    for (uint32_t l = 0; l < lines; l++) {
        const uint8_t *m = Ordered_dither_matrix[l % 4];
        const uint8_t *y = src.y + size_t(l) * src.luma_stride;
        const uint8_t *cr = src.cr + size_t(l / 2) * src.chroma_stride;
        const uint8_t *cb = src.cb + size_t(l / 2) * src.chroma_stride;
        uint8_t *d0 = target + ptrdiff_t(2 * l) * line_step, *d1 = d0 + line_step;
        for (uint32_t x = 0; x < cols; x += 4)
            for (uint32_t k = x; k < x + 4; k += 2) {
                const uint32_t c = k / 2, a = m[2 * ((k >> 1) & 1)], b = m[2 * ((k >> 1) & 1) + 1];
                // Both samples of the pair have the same Cr and Cb, so these two values serve all
                // four pels of the word, and the word then serves two rows.
                const uint32_t chroma_a = s->cr_index[a][cr[c]] | s->cb_index[a][cb[c]];
                const uint32_t chroma_b = s->cr_index[b][cr[c]] | s->cb_index[b][cb[c]];
                const uint32_t w = word_of(s, s->luma_index[a][y[k]] | chroma_a, s->luma_index[b][y[k]] | chroma_b,
                                           s->luma_index[a][y[k + 1]] | chroma_a,
                                           s->luma_index[b][y[k + 1]] | chroma_b);
                put32(d0 + 2 * k, w);
                put32(d1 + 2 * k, w);
            }
    }
}

// 2 source lines and 4 columns per step; every target pel has its own dither value.
void ordered_dither_2x_quality(const ordered_state *s, const dith_planes &src, uint8_t *target,
                               ptrdiff_t line_step, uint32_t cols, uint32_t lines)
{
    for (uint32_t l = 0; l < lines; l++) {
        const uint8_t *y = src.y + size_t(l) * src.luma_stride;
        const uint8_t *cr = src.cr + size_t(l / 2) * src.chroma_stride;
        const uint8_t *cb = src.cb + size_t(l / 2) * src.chroma_stride;
        for (uint32_t row = 0; row < 2; row++) {
            const uint8_t *m = Ordered_dither_matrix[(2 * l + row) % 4];
            uint8_t *d = target + ptrdiff_t(2 * l + row) * line_step;
            for (uint32_t x = 0; x < cols; x += 4)
                for (uint32_t k = x; k < x + 4; k += 2) {
                    const uint32_t c = k / 2;
                    // Each sample is looked up twice with different dither values, so its two pels
                    // may get different palette entries. 2 * k is a multiple of 4, which keeps
                    // m[0] to m[3] in line with the target columns.
                    put32(d + 2 * k, word_of(s, index_of(s, m[0], y[k], cr[c], cb[c]),
                                             index_of(s, m[1], y[k], cr[c], cb[c]),
                                             index_of(s, m[2], y[k + 1], cr[c], cb[c]),
                                             index_of(s, m[3], y[k + 1], cr[c], cb[c])));
                }
        }
    }
}

extern constexpr ordered_ops ordered_plain = {
    .dither_1x = ordered_dither_1x,
    .dither_2x_fast = ordered_dither_2x_fast,
    .dither_2x_quality = ordered_dither_2x_quality,
};

namespace {
// The entry requires no CPU features, so there is a set of writers for every CPU.
constexpr kernel_entry<ordered_ops> Ordered_kernels[] = {
    {"plain", 0, &ordered_plain},
};
} // namespace

std::span<const kernel_entry<ordered_ops>> ordered_kernels()
{
    return Ordered_kernels;
}

void ordered_register(ordered_ops *ops)
{
    // The set in z->ordered_routines has to be filled before the first frame, since
    // ordered_dither_do_frame calls through it untested.
    kernel_register(ops, ordered_kernels());
}

int ordered_dither_get_clut(Z *z, uint32_t n, uint8_t *rgb)
{
    // n = 100 gives 6 luma levels and so 96 entries. Below 16 there are no levels, the loop is
    // skipped and the division by levels in ordered_luma_position is not reached.
    const uint32_t levels = std::min(n, PALETTE_MAX) / ORDERED_COLORS_PER_LUMA_LEVEL;
    for (uint32_t k = 0; k < levels * ORDERED_COLORS_PER_LUMA_LEVEL; k++) {
        // Splits the entry number just as index_of builds it, and the two must stay in step or
        // pixels get the wrong colours. Entry 89 is luma level 5, Cr level 2 and Cb level 1; with
        // 6 luma levels its colour is that of Y = 234, Cr = 160, Cb = 96.
        const uint32_t j = k >> 4, i = (k >> 2) & 3, c = k & 3;
        yuvtorgb_convert(z, uint8_t(ordered_luma_position(levels, j)), uint8_t(ordered_chroma_position(i)),
                         uint8_t(ordered_chroma_position(c)), &rgb[3 * k], &rgb[3 * k + 1], &rgb[3 * k + 2]);
    }
    return int(levels * ORDERED_COLORS_PER_LUMA_LEVEL);
}

void ordered_dither_make_tables(Z *z)
{
    ordered_state *s = state_of(z);
    const uint8_t *values = disp_get_clut_pixel_values(z);
    if (!s || !values)
        return;
    // luma_levels must already be set, and be at most 16, or the luma array below and the 256
    // entries of pixel_words would be overrun.
    const uint32_t levels = s->luma_levels, entries = levels * ORDERED_COLORS_PER_LUMA_LEVEL;
    for (uint32_t u = 0; u < entries; u++)
        for (uint32_t b = 0; b < 4; b++)
            s->pixel_words[b][u] = uint32_t(values[u]) << byte_shift(b);
    int32_t luma[LUMA_LEVELS_MAX], chroma[ORDERED_CHROMA_LEVELS];
    for (uint32_t j = 0; j < levels; j++)
        luma[j] = int32_t(ordered_luma_position(levels, j));
    for (uint32_t i = 0; i < ORDERED_CHROMA_LEVELS; i++)
        chroma[i] = int32_t(ordered_chroma_position(i));
    for (uint32_t d = 0; d < ORDERED_DITHER_VALUES; d++) {
        // The unit puts each level in its own bits of the index: 16 for luma, 4 for Cr and 1 for
        // Cb. In the Cr call ORDERED_CHROMA_LEVELS appears twice, first as the number of levels
        // and then as this unit.
        walk_levels(luma, levels, d, ORDERED_COLORS_PER_LUMA_LEVEL, s->luma_index[d]);
        walk_levels(chroma, ORDERED_CHROMA_LEVELS, d, ORDERED_CHROMA_LEVELS, s->cr_index[d]);
        walk_levels(chroma, ORDERED_CHROMA_LEVELS, d, 1, s->cb_index[d]);
    }
}

int ordered_dither_init(Z *z, uint32_t zoom, uint32_t bytes_per_pel)
{
    dith *d = z->dith;
    if (!d)
        return SK_ERR_NO_MEMORY;
    d->zoom = zoom;
    d->bytes_per_pel = bytes_per_pel;
    auto *s = static_cast<ordered_state *>(calloc(1, sizeof(ordered_state)));
    if (!s)
        return SK_ERR_NO_MEMORY;
    // Attached before the palette is requested, because ordered_dither_make_tables reaches the
    // state through z->dith and ordered_dither_free releases it from there on failure.
    d->data.ordered = s;
    const char *quality = getenv("SKPLAY_8BIT_ZOOM_QUALITY");
    // Unset, 0 or text that does not start with a number selects the fast writer; any other number
    // selects quality. It is read once here, so a later change takes effect only at the next init.
    s->zoom_quality = quality && strtol(quality, nullptr, 10) != 0;
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN,
            s->zoom_quality ? "using quality 8-bit color zoom" : "using fast 8-bit color zoom");
    const int got = disp_set_clut(z);
    const uint32_t n = got > 0 ? uint32_t(got) : 0;
    // The lower bound is needed because 0 is also a multiple of 16. The upper bound keeps indexes
    // within a byte and the tables within their arrays.
    if (n >= ORDERED_COLORS_PER_LUMA_LEVEL && n <= PALETTE_MAX && n % ORDERED_COLORS_PER_LUMA_LEVEL == 0 &&
        disp_get_clut_pixel_values(z)) {
        // Has to come before ordered_dither_make_tables, which takes the number of levels from the
        // state.
        s->luma_levels = n / ORDERED_COLORS_PER_LUMA_LEVEL;
        a2g_send_int(z, SKPLAY_NOTIFY_COLORS, int32_t(n));
        ordered_dither_make_tables(z);
        return 0;
    }
    MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, SK_ERR_INTERNAL,
                   "invalid clut size %u (ordered must have clut size multiple of 16)", n);
    // The owner frees only a class whose init succeeded: let the palette and state go here.
    ordered_dither_free(z);
    return SK_ERR_INTERNAL;
}

void ordered_dither_do_frame(Z *z, yuv_image *frame, voh_dithered_image *im)
{
    const ordered_state *s = state_of(z);
    if (!s)
        return;
    if (z->dith->bytes_per_pel != 1 || im->bytes_per_pel != 1) {
        printf("skplay: unsupported XImage bytes_per_pel = %u\n", im->bytes_per_pel);
        return;
    }
    dith_planes p;
    dith_target t;
    uint32_t width, height;
    if (!dith_planes_of(frame, &p, &width, &height) || !dith_target_of(im, &t))
        return;
    const ordered_ops &k = z->ordered_routines;
    ordered_kernel write = k.dither_1x;
    uint32_t scale = 1, col_step = 8, line_step = 4;
    if (z->dith->zoom) {
        // The atomic read allows for the state being changed by another thread. Relaxed order is
        // enough, as the value only chooses between two writers and no other data depends on it.
        const bool playing =
            std::atomic_ref<uint32_t>(z->state).load(std::memory_order_relaxed) == SKPLAY_STATE_PLAYING;
        // The fast writer is used only while playing and without the quality setting; in any other
        // state a zoomed frame gets the quality writer.
        write = s->zoom_quality || !playing ? k.dither_2x_quality : k.dither_2x_fast;
        scale = 2, col_step = 4, line_step = 2;
    }
    // The whole padded frame, as far as the image has room for it in the picture's orientation.
    const uint32_t cols = std::min(width, t.room_cols / scale) / col_step * col_step;
    // Whole steps only, since the writers finish each step they begin: unzoomed, 486 lines become
    // 484 and 350 columns become 344. Up to 3 lines and 7 columns at the edges are left undrawn.
    const uint32_t lines = std::min(height, t.room_lines / scale) / line_step * line_step;
    dith_write(t, 1, scale, cols, lines,
               [&](uint32_t col, uint32_t line, uint32_t nc, uint32_t nl, uint8_t *rows, ptrdiff_t step) {
                   // Chroma has half the lines and columns of luma. line and col must be even,
                   // because the writer counts l / 2 and k / 2 from the start of the piece and an
                   // odd start would pair samples with the wrong chroma.
                   const size_t chroma_at = size_t(line / 2) * p.chroma_stride + col / 2;
                   const dith_planes at = {p.y + size_t(line) * p.luma_stride + col, p.cr + chroma_at,
                                           p.cb + chroma_at, p.luma_stride, p.chroma_stride};
                   write(s, at, rows, step, nc, nl);
               });
}

void ordered_dither_free(Z *z)
{
    dith *d = z->dith;
    if (!d)
        return;
    // Unconditional, unlike in the gray class, because this mode always works through a palette.
    disp_free_clut(z);
    free(d->data.ordered);
    // Later frames then find no state and return, and a repeated call passes null to free, which
    // does nothing.
    d->data.ordered = nullptr;
}
