// Full-colour conversion: the class operations, the second-level tables built from the
// YCbCr-to-RGB tables and the colour masks, and the converters.
#include "display/color.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/dith.h"
#include "display/pels.h"
#include "display/yuvtorgb.h"
#include "skplay/state_api.h"

namespace {

// 16-bit dither matrices added to luma: [phase][line % 4][column % 4].
constexpr int8_t Dither_matrix_a[2][4][4] = {
    {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -3, 0}, {3, -2, 2, -2}},
    {{-2, 3, -1, 2}, {1, -4, 0, -3}, {-1, 2, -2, 3}, {0, -3, 1, -3}},
};
constexpr int8_t Dither_matrix_b[2][4][4] = {
    {{-8, 0, -6, 2}, {4, -4, 6, -2}, {-5, 3, -7, 1}, {7, -1, 5, -3}},
    {{-3, 7, -1, 5}, {2, -8, 0, -6}, {-2, 4, -4, 6}, {1, -5, 3, -7}},
};

color_state *state_of(Z *z)
{
    return z->dith ? z->dith->data.color : nullptr;
}

// ---------------------------------------------------------------------------
// Tables

uint32_t *make_channel_table(uint32_t **alloc, const rgb_mask &m, double gamma, bool doubled)
{
    *alloc = static_cast<uint32_t *>(calloc(COLOR_CHANNEL_TABLE_ENTRIES, sizeof(uint32_t)));
    if (!*alloc)
        return nullptr;
    uint32_t *table = *alloc + COLOR_CHANNEL_TABLE_ORIGIN;
    for (int i = 0; i < 256; i++) {
        uint32_t e = rgb_mask_place(uint32_t(yuvtorgb_gamma(gamma, i)), m);
        table[i] = doubled ? e | e << 16 : e;
    }
    // Sums of luma and chroma terms below 0 or above 255 clamp through the table.
    for (int i = -256; i < 0; i++)
        table[i] = table[0];
    for (int i = 256; i < 512; i++)
        table[i] = table[255];
    return table;
}

// Channel value halved (towards zero) and placed in its 8-bit field.
uint32_t pack(const rgb_mask *m, int32_t r, int32_t g, int32_t b)
{
    return ((uint32_t(r / 2) << m[0].shift) & m[0].mask) | ((uint32_t(g / 2) << m[1].shift) & m[1].mask) |
           ((uint32_t(b / 2) << m[2].shift) & m[2].mask);
}

// Half values of each packed table's three channels: [table][channel][index].
using packed_halves = int32_t[3][3][256];

// Whether a packed sum that does not overflow is the exact pixel (up to the carries of
// negative terms): the tables hold only their own terms, and no field can wrap.
bool packed_sums_valid(const Z *z, const rgb_mask *m, const packed_halves &h)
{
    const yuvtorgb_tables &t = z->rgb_tables;
    if (z->gamma_r != 1.0 || z->gamma_g != 1.0 || z->gamma_b != 1.0)
        return false;
    if (t.luma[0] || t.cr_to_red[128] || t.cr_to_green[128] || t.cb_to_green[128] || t.cb_to_blue[128])
        return false;
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [m](int a, int b) { return m[a].shift < m[b].shift; });
    int64_t carry = 0; // largest carry into the field, from the one below
    for (int c : order) {
        int64_t high = 0, low = 0, wrapped = carry;
        for (const auto &table : h) {
            const int32_t *v = table[c];
            high += *std::max_element(v, v + 256);
            low += *std::min_element(v, v + 256);
            int32_t w = 0;
            for (int i = 0; i < 256; i++)
                w = std::max(w, v[i] & 0xff);
            wrapped += w;
        }
        if (low < -128 || high + carry > 255)
            return false;
        carry = wrapped >> 8;
    }
    return true;
}

// The channel table entry of an 8-bit value in its arithmetic form, as the vector units
// shift it (a shift of 32 or more leaves nothing).
uint32_t channel_form(uint32_t v, uint32_t drop, uint32_t shift)
{
    return shift < 32 ? (v >> drop) << shift : 0;
}

// A chroma term of sample i in its arithmetic form, as the vector units compute it.
int32_t chroma_form(int32_t i, int32_t factor, int32_t bound)
{
    int64_t v = (int64_t(i - 128) * factor + (1 << (COLOR_CHROMA_FACTOR_BITS - 1))) >> COLOR_CHROMA_FACTOR_BITS;
    return int32_t(std::clamp<int64_t>(v, -bound, bound));
}

// Whether the chroma term tables have their arithmetic form, with the factors of the
// matrix in use (into c).
bool chroma_forms(const Z *z, color_state *c)
{
    const yuvtorgb_tables &t = z->rgb_tables;
    const yuvtorgb_matrix *m = yuvtorgb_matrix_in_use(z->matrix_coefficients);
    const double coefficients[4] = {m->red_from_cr, m->green_from_cr, m->green_from_cb, m->blue_from_cb};
    const int32_t *tables[4] = {t.cr_to_red, t.cr_to_green, t.cb_to_green, t.cb_to_blue};
    const int32_t bounds[4] = {YUVTORGB_RED_BLUE_TERM_MAX, YUVTORGB_GREEN_TERM_MAX, YUVTORGB_GREEN_TERM_MAX,
                               YUVTORGB_RED_BLUE_TERM_MAX};
    for (int k = 0; k < 4; k++) {
        // The vectors multiply by the factor's halves, the high one a signed 16-bit value.
        double f = std::round(coefficients[k] * (1 << COLOR_CHROMA_FACTOR_BITS));
        if (!(std::fabs(f) < double(1 << 23)))
            return false;
        c->chroma_factor[k] = int32_t(f);
        for (int32_t i = 0; i < 256; i++)
            if (tables[k][i] != chroma_form(i, c->chroma_factor[k], bounds[k]))
                return false;
    }
    return true;
}

// A packed chroma field in its arithmetic form (COLOR_FORM_PACKED_CHROMA), as the vector units
// compute it: the low 8 bits of the result.
int32_t packed_form(int32_t i, uint32_t factor, int32_t round)
{
    const int32_t x = i - 128, g = int16_t(factor & 0xffff), d = int16_t(factor >> 16);
    return (x * g - (x < 0 ? d : 0) + round) >> COLOR_PACKED_FACTOR_BITS;
}

// Factors and an offset that give the halves h of one packed chroma field in its arithmetic
// form, if any: the slope from the ends, then the factors nearest it, each with the offsets
// that hold for every sample of each sign.
bool find_packed_form(const int32_t *h, uint32_t *factor, int32_t *round)
{
    constexpr int64_t unit = int64_t(1) << COLOR_PACKED_FACTOR_BITS;
    const int64_t slope = std::llround(double(h[255] - h[0]) * unit / 255);
    for (int64_t step = 0; step <= 2048; step++) {
        const int64_t g = slope + (step % 2 ? (step + 1) / 2 : -(step / 2));
        if (g < INT16_MIN || g > INT16_MAX)
            continue;
        // [low, high] of the offset of samples at and above 128 ([0]) and below ([1]).
        int64_t low[2] = {INT64_MIN, INT64_MIN}, high[2] = {INT64_MAX, INT64_MAX};
        for (int64_t i = 0; i < 256; i++) {
            const int64_t x = i - 128, s = x < 0;
            low[s] = std::max(low[s], h[i] * unit - x * g);
            high[s] = std::min(high[s], (h[i] + 1) * unit - 1 - x * g);
        }
        // D = R - R' within the 16-bit factors.
        const int64_t d_low = std::max<int64_t>(low[0] - high[1], INT16_MIN);
        const int64_t d_high = std::min<int64_t>(high[0] - low[1], INT16_MAX);
        if (low[0] > high[0] || low[1] > high[1] || d_low > d_high)
            continue;
        const int64_t d = std::clamp<int64_t>(0, d_low, d_high);
        *factor = uint32_t(g & 0xffff) | uint32_t(d & 0xffff) << 16;
        *round = int32_t(std::max(low[0], low[1] + d));
        return true;
    }
    return false;
}

// Whether cr_packed and cb_packed have their arithmetic form, with its factors and offsets
// (into c): each field's form found from its halves (the bytes unwrapped from sample 128
// out), then every entry compared.
bool packed_chroma_forms(color_state *c)
{
    const uint32_t *tables[2] = {c->cr_packed, c->cb_packed};
    const int fields[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}}; // table, channel
    for (int f = 0; f < 4; f++) {
        auto byte = [&](int i) { return int8_t(tables[fields[f][0]][i] >> c->channel_shift[fields[f][1]] & 0xff); };
        int32_t h[256];
        h[128] = byte(128);
        for (int i = 129; i < 256; i++)
            h[i] = h[i - 1] + int8_t(byte(i) - byte(i - 1));
        for (int i = 127; i >= 0; i--)
            h[i] = h[i + 1] + int8_t(byte(i) - byte(i + 1));
        if (!find_packed_form(h, &c->packed_factor[f], &c->packed_round[f]))
            return false;
    }
    auto field = [&](int f, int32_t i) {
        const uint32_t v = uint32_t(packed_form(i, c->packed_factor[f], c->packed_round[f]) & 0xff);
        return v << c->channel_shift[fields[f][1]];
    };
    for (int32_t i = 0; i < 256; i++)
        if (c->cr_packed[i] != (field(0, i) | field(1, i)) || c->cb_packed[i] != (field(2, i) | field(3, i)))
            return false;
    return true;
}

// The COLOR_FORM_* bits the built tables satisfy, every entry compared; the channels'
// drops and shifts and the chroma factors into c.
uint32_t arithmetic_forms(const Z *z, color_state *c, const rgb_mask *m, uint32_t bytes_per_pel)
{
    const yuvtorgb_tables &t = z->rgb_tables;
    const uint32_t *tables[3] = {c->red_table, c->green_table, c->blue_table};
    bool luma = true, channels = true, packed = bytes_per_pel >= 3;
    for (int ch = 0; ch < 3; ch++) {
        channels = channels && m[ch].width <= 8;
        c->channel_drop[ch] = uint8_t(8 - std::min<uint32_t>(m[ch].width, 8));
        c->channel_shift[ch] = m[ch].shift;
    }
    // 2-byte pixels' tables hold each entry twice, in both 16-bit halves.
    auto in_table = [bytes_per_pel](uint32_t e) { return bytes_per_pel < 3 ? (e & 0xffff) | e << 16 : e; };
    for (uint32_t i = 0; i < 256; i++) {
        luma = luma && t.luma[i] == int32_t(i);
        for (int ch = 0; ch < 3; ch++)
            channels = channels && tables[ch][i] == in_table(channel_form(i, c->channel_drop[ch], c->channel_shift[ch]));
        packed = packed && c->y_packed[i] == (i >> 1) * 0x010101u;
    }
    const bool packed_chroma = bytes_per_pel >= 3 && packed_chroma_forms(c);
    return (luma ? COLOR_FORM_LUMA : 0) | (channels ? COLOR_FORM_CHANNELS : 0) | (packed ? COLOR_FORM_PACKED_LUMA : 0) |
           (packed_chroma ? COLOR_FORM_PACKED_CHROMA : 0) | (chroma_forms(z, c) ? COLOR_FORM_CHROMA : 0);
}

// ---------------------------------------------------------------------------
// Pixels

template <int Bytes> void put(uint8_t *d, uint32_t v)
{
    if constexpr (Bytes == 3)
        put24(d, v);
    else
        put32(d, v);
}

// The 16-bit lookup entries of one Cr, Cb pair, indexed by Y >> 1.
const uint8_t *lookup_row(const color_state *c, uint8_t cr, uint8_t cb)
{
    return static_cast<const uint8_t *>(c->rgb16_lookup) + c->cr_offsets[cr] + c->cb_offsets[cb];
}

uint32_t lookup16(const uint8_t *row, uint8_t y)
{
    uint16_t v;
    memcpy(&v, row + (y >> 1) * 2, 2);
    return v;
}

uint32_t lookup32(const uint8_t *row, uint8_t y)
{
    uint32_t v;
    memcpy(&v, row + (y >> 1) * 4, 4);
    return v;
}

uint8_t dithered(uint8_t y, const int8_t *m, uint32_t column)
{
    return uint8_t(std::clamp(y + m[column % 4], 0, 255));
}

// Chroma of one 2 x 2 block: the channel terms, and the packed sum of its two tables.
struct chroma {
    int32_t red, green, blue;
    uint32_t packed;
};

chroma chroma_of(const color_state *c, const yuvtorgb_tables &t, uint8_t cr, uint8_t cb)
{
    return {t.cr_to_red[cr], t.cr_to_green[cr] + t.cb_to_green[cb], t.cb_to_blue[cb],
            c->cr_packed[cr] + c->cb_packed[cb]};
}

uint32_t exact_pixel(const color_state *c, const yuvtorgb_tables &t, uint8_t y, const chroma &k)
{
    int32_t l = t.luma[y];
    return c->red_table[l + k.red] | c->green_table[l + k.green] | c->blue_table[l + k.blue];
}

// The packed sum, or the exact pixel when a channel left its field.
template <bool Packed> uint32_t rgb_pixel(const color_state *c, const yuvtorgb_tables &t, uint8_t y, const chroma &k)
{
    if constexpr (Packed) {
        uint32_t p = (c->y_packed[y] + k.packed) * 2u;
        if (!(p & COLOR_PACKED_OVERFLOW))
            return p;
    }
    return exact_pixel(c, t, y, k);
}

// ---------------------------------------------------------------------------
// Converters

// Two source lines from a column on, with the chroma line they share.
struct line_pair {
    const uint8_t *y0, *y1, *cr, *cb;
};

line_pair lines_at(const color_source &s, uint32_t col, uint32_t line)
{
    const uint8_t *y0 = s.y + line * s.luma_stride + col;
    size_t chroma_at = line / 2 * s.chroma_stride + col / 2;
    return {y0, y0 + s.luma_stride, s.cr + chroma_at, s.cb + chroma_at};
}

// One pair of lines of the 2-byte converters: eight columns per step.
template <bool Contiguous, bool Dither>
void row_16(const color_state *c, const line_pair &src, uint8_t *d0, uint8_t *d1, ptrdiff_t pel_step, uint32_t cols,
            color_dither m, uint32_t line)
{
    const uint8_t *y0 = src.y0, *y1 = src.y1, *cr = src.cr, *cb = src.cb;
    const ptrdiff_t ps = Contiguous ? 2 : pel_step;
    const int8_t *m0 = Dither ? m[line % 4] : nullptr, *m1 = Dither ? m[(line + 1) % 4] : nullptr;
    for (uint32_t i = 0; i < cols; i += 8) {
        for (uint32_t k = i; k < i + 8; k += 2) {
            const uint8_t *row = lookup_row(c, cr[k / 2], cb[k / 2]);
            uint8_t a = y0[k], b = y0[k + 1], e = y1[k], f = y1[k + 1];
            if constexpr (Dither) {
                a = dithered(a, m0, k);
                b = dithered(b, m0, k + 1);
                e = dithered(e, m1, k);
                f = dithered(f, m1, k + 1);
            }
            put16(d0 + ptrdiff_t(k) * ps, lookup16(row, a));
            put16(d0 + ptrdiff_t(k + 1) * ps, lookup16(row, b));
            put16(d1 + ptrdiff_t(k) * ps, lookup16(row, e));
            put16(d1 + ptrdiff_t(k + 1) * ps, lookup16(row, f));
        }
    }
}

// 2-byte pixels from the 16-bit lookup, optionally of dithered luma; the i-th column
// and j-th line of the area go to origin + i x pel step + j x line step.
template <bool Dither>
void color_convert_16(const color_state *c, const yuvtorgb_tables &, const color_source &s, const color_area &a,
                      const color_target &t, color_dither m)
{
    for (uint32_t j = 0; j < a.lines; j += 2) {
        line_pair src = lines_at(s, a.col, a.line + j);
        uint8_t *d0 = t.origin + ptrdiff_t(j) * t.line_step, *d1 = d0 + t.line_step;
        if (t.pel_step == 2)
            row_16<true, Dither>(c, src, d0, d1, 2, a.cols, m, j);
        else
            row_16<false, Dither>(c, src, d0, d1, t.pel_step, a.cols, m, j);
    }
}

// One pair of lines of 3- or 4-byte pixels: eight columns per step.
template <int Bytes, bool Packed, bool Contiguous>
void row_rgb(const color_state *c, const yuvtorgb_tables &tb, const line_pair &src, uint8_t *d0, uint8_t *d1,
             ptrdiff_t pel_step, uint32_t cols)
{
    const uint8_t *y0 = src.y0, *y1 = src.y1, *cr = src.cr, *cb = src.cb;
    const ptrdiff_t ps = Contiguous ? Bytes : pel_step;
    constexpr auto pixel = rgb_pixel<Packed>;
    for (uint32_t i = 0; i < cols; i += 8) {
        for (uint32_t k = i; k < i + 8; k += 2) {
            chroma ch = chroma_of(c, tb, cr[k / 2], cb[k / 2]);
            put<Bytes>(d0 + ptrdiff_t(k) * ps, pixel(c, tb, y0[k], ch));
            put<Bytes>(d0 + ptrdiff_t(k + 1) * ps, pixel(c, tb, y0[k + 1], ch));
            put<Bytes>(d1 + ptrdiff_t(k) * ps, pixel(c, tb, y1[k], ch));
            put<Bytes>(d1 + ptrdiff_t(k + 1) * ps, pixel(c, tb, y1[k + 1], ch));
        }
    }
}

// 3- or 4-byte pixels of the whole picture, by the packed sums or exactly.
template <int Bytes, bool Packed>
void color_convert_rgb(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                       const color_target &t, color_dither)
{
    for (uint32_t j = 0; j < a.lines; j += 2) {
        line_pair src = lines_at(s, 0, j);
        uint8_t *d0 = t.origin + ptrdiff_t(j) * t.line_step, *d1 = d0 + t.line_step;
        if (t.pel_step == Bytes)
            row_rgb<Bytes, Packed, true>(c, tb, src, d0, d1, Bytes, a.cols);
        else
            row_rgb<Bytes, Packed, false>(c, tb, src, d0, d1, t.pel_step, a.cols);
    }
}

// The 2 x 2 target pixels of one sample with zoom.
template <int Bytes, bool Contiguous> void put_doubled(uint8_t *d0, uint8_t *d1, ptrdiff_t ps, uint32_t v)
{
    if constexpr (Bytes == 2 && Contiguous) {
        put32(d0, v); // the entry holds the pixel twice
        put32(d1, v);
    } else if constexpr (Bytes == 2) {
        put16(d0, v);
        put16(d0 + ps, v);
        put16(d1, v);
        put16(d1 + ps, v);
    } else {
        put<Bytes>(d0, v);
        put<Bytes>(d0 + ps, v);
        put<Bytes>(d1, v);
        put<Bytes>(d1 + ps, v);
    }
}

template <int Bytes, bool Packed, bool Contiguous>
void row_zoom(const color_state *c, const yuvtorgb_tables &tb, const line_pair &src, uint8_t *const d[4],
              ptrdiff_t pel_step, uint32_t cols)
{
    const uint8_t *y0 = src.y0, *y1 = src.y1, *cr = src.cr, *cb = src.cb;
    const ptrdiff_t ps = Contiguous ? Bytes : pel_step;
    for (uint32_t k = 0; k < cols; k += 2) {
        uint32_t v[4];
        if constexpr (Bytes == 2) {
            const uint8_t *row = lookup_row(c, cr[k / 2], cb[k / 2]);
            v[0] = lookup32(row, y0[k]);
            v[1] = lookup32(row, y0[k + 1]);
            v[2] = lookup32(row, y1[k]);
            v[3] = lookup32(row, y1[k + 1]);
        } else {
            constexpr auto pixel = rgb_pixel<Packed>;
            chroma ch = chroma_of(c, tb, cr[k / 2], cb[k / 2]);
            v[0] = pixel(c, tb, y0[k], ch);
            v[1] = pixel(c, tb, y0[k + 1], ch);
            v[2] = pixel(c, tb, y1[k], ch);
            v[3] = pixel(c, tb, y1[k + 1], ch);
        }
        ptrdiff_t x = ptrdiff_t(2 * k) * ps;
        put_doubled<Bytes, Contiguous>(d[0] + x, d[1] + x, ps, v[0]);
        put_doubled<Bytes, Contiguous>(d[0] + x + 2 * ps, d[1] + x + 2 * ps, ps, v[1]);
        put_doubled<Bytes, Contiguous>(d[2] + x, d[3] + x, ps, v[2]);
        put_doubled<Bytes, Contiguous>(d[2] + x + 2 * ps, d[3] + x + 2 * ps, ps, v[3]);
    }
}

// Every sample of the padded frame as a 2 x 2 block of target pixels.
template <int Bytes, bool Packed>
void color_convert_zoom(const color_state *c, const yuvtorgb_tables &tb, const color_source &s, const color_area &a,
                        const color_target &t, color_dither)
{
    for (uint32_t j = 0; j < a.lines; j += 2) {
        line_pair src = lines_at(s, 0, j);
        uint8_t *d0 = t.origin + ptrdiff_t(2 * j) * t.line_step;
        uint8_t *const d[4] = {d0, d0 + t.line_step, d0 + 2 * t.line_step, d0 + 3 * t.line_step};
        if (t.pel_step == Bytes)
            row_zoom<Bytes, Packed, true>(c, tb, src, d, Bytes, a.cols);
        else
            row_zoom<Bytes, Packed, false>(c, tb, src, d, t.pel_step, a.cols);
    }
}

uint32_t round_down(uint32_t v, uint32_t multiple)
{
    return v - v % multiple;
}

// The first column or line at or after start that is a multiple, and how many of the
// count after it can be converted within limit, in whole multiples of step.
void clip_range(uint64_t start, uint64_t count, uint32_t align, uint32_t step, uint32_t limit, uint32_t *first,
                uint32_t *n)
{
    uint64_t f = (start + align - 1) / align * align;
    uint64_t skipped = f - start;
    uint64_t c = count > skipped ? count - skipped : 0;
    c = f < limit ? std::min<uint64_t>(c, limit - f) : 0;
    *first = f < limit ? uint32_t(f) : 0;
    *n = round_down(uint32_t(c), step);
}

bool source_of(const yuv_image *frame, color_source *s)
{
    dith_planes p;
    uint32_t w, h;
    if (!dith_planes_of(frame, &p, &w, &h))
        return false;
    *s = {p.y, p.cr, p.cb, p.luma_stride, p.chroma_stride, w, h};
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Masks and tables

void rgb_mask_measure(rgb_mask *m)
{
    m->width = uint8_t(std::popcount(m->mask));
    m->shift = uint8_t(m->mask ? std::countr_zero(m->mask) : 32);
}

uint32_t rgb_mask_place(uint32_t v, const rgb_mask &m)
{
    uint32_t width = std::min<uint32_t>(m.width, 32), shift = std::min<uint32_t>(m.shift, 32);
    uint64_t e = uint64_t(v) << 8;
    e = width <= 16 ? e >> (16 - width) : e << (width - 16);
    return uint32_t(e << shift) & m.mask;
}

bool color_masks_are_888(const rgb_mask *m)
{
    uint64_t tops = 0;
    for (int c = 0; c < 3; c++) {
        if (m[c].width != 8)
            return false;
        tops |= uint64_t(1) << std::min(m[c].width + m[c].shift, 63);
    }
    return tops == 0x01010100u;
}

int color_make_channel_tables(Z *z, const rgb_mask *masks)
{
    color_state *c = state_of(z);
    if (!c)
        return SK_ERR_NO_MEMORY;
    bool doubled = z->dith->bytes_per_pel < 3;
    c->red_table = make_channel_table(&c->red_alloc, masks[0], z->gamma_r, doubled);
    c->green_table = make_channel_table(&c->green_alloc, masks[1], z->gamma_g, doubled);
    c->blue_table = make_channel_table(&c->blue_alloc, masks[2], z->gamma_b, doubled);
    return c->red_table && c->green_table && c->blue_table ? 0 : SK_ERR_NO_MEMORY;
}

int color_make_16bit_table(Z *z, const rgb_mask *)
{
    color_state *c = state_of(z);
    if (!c || !c->red_table || !c->green_table || !c->blue_table)
        return SK_ERR_NO_MEMORY;
    const uint32_t entry_size = z->dith->zoom ? 4 : 2;
    c->rgb16_lookup = malloc(size_t(COLOR_RGB16_ENTRIES) * entry_size);
    c->cr_offsets = static_cast<uint32_t *>(calloc(256, sizeof(uint32_t)));
    c->cb_offsets = static_cast<uint32_t *>(calloc(256, sizeof(uint32_t)));
    if (!c->rgb16_lookup || !c->cr_offsets || !c->cb_offsets)
        return SK_ERR_NO_MEMORY;
    c->rgb16_lookup_size = COLOR_RGB16_ENTRIES * entry_size;
    const yuvtorgb_tables &t = z->rgb_tables;
    auto *lookup16 = static_cast<uint16_t *>(c->rgb16_lookup);
    auto *lookup32 = static_cast<uint32_t *>(c->rgb16_lookup);
    for (uint32_t cq = 0; cq < 64; cq++) {
        for (uint32_t bq = 0; bq < 64; bq++) {
            int32_t red = t.cr_to_red[4 * cq], green = t.cr_to_green[4 * cq] + t.cb_to_green[4 * bq];
            int32_t blue = t.cb_to_blue[4 * bq];
            for (uint32_t yq = 0; yq < 128; yq++) {
                int32_t l = t.luma[2 * yq];
                uint32_t v = c->red_table[l + red] | c->green_table[l + green] | c->blue_table[l + blue];
                uint32_t n = (cq << 13) + (bq << 7) + yq;
                if (entry_size == 4)
                    lookup32[n] = v;
                else
                    lookup16[n] = uint16_t(v);
            }
        }
    }
    for (uint32_t i = 0; i < 256; i++) {
        c->cr_offsets[i] = ((i >> 2) << 13) * entry_size;
        c->cb_offsets[i] = ((i >> 2) << 7) * entry_size;
    }
    return 0;
}

int color_make_24bit_tables(Z *z, const rgb_mask *masks)
{
    color_state *c = state_of(z);
    if (!c)
        return SK_ERR_NO_MEMORY;
    if (!color_masks_are_888(masks)) {
        MSG_FATAL(&z->msg,
                  "unsupported color mask R=0x%08lx, G=0x%08lx, B=0x%08lx; in 3 or 4 bytes depth, only 888 (24-bit "
                  "RGB) is supported",
                  static_cast<unsigned long>(masks[0].mask), static_cast<unsigned long>(masks[1].mask),
                  static_cast<unsigned long>(masks[2].mask));
        exit(1);
    }
    packed_halves halves;
    uint32_t *tables[3] = {c->y_packed, c->cr_packed, c->cb_packed};
    for (int i = 0; i < 256; i++) {
        int32_t rgb[3][3];
        yuvtorgb_convert_no_clip(z, uint8_t(i), 128, 128, &rgb[0][0], &rgb[0][1], &rgb[0][2]);
        yuvtorgb_convert_no_clip(z, 0, uint8_t(i), 128, &rgb[1][0], &rgb[1][1], &rgb[1][2]);
        yuvtorgb_convert_no_clip(z, 0, 128, uint8_t(i), &rgb[2][0], &rgb[2][1], &rgb[2][2]);
        for (int k = 0; k < 3; k++) {
            tables[k][i] = pack(masks, rgb[k][0], rgb[k][1], rgb[k][2]);
            for (int ch = 0; ch < 3; ch++)
                halves[k][ch][i] = rgb[k][ch] / 2;
        }
    }
    c->packed_valid = packed_sums_valid(z, masks, halves);
    return 0;
}

// ---------------------------------------------------------------------------
// Class operations

int color_convert_init(Z *z, uint32_t zoom, uint32_t bytes_per_pel)
{
    dith *d = z->dith;
    if (!d)
        return -1;
    d->zoom = zoom;
    d->bytes_per_pel = bytes_per_pel;
    auto *c = static_cast<color_state *>(calloc(1, sizeof(color_state)));
    if (!c)
        return -1;
    d->data.color = c;
    const char *quality = getenv("SKPLAY_24BIT_COLOR_QUALITY");
    c->color_quality = quality && strtol(quality, nullptr, 10) != 0;
    MSG_LOG(&z->msg, MSG_XLIB, MSG_LEVEL_PLAIN,
            c->color_quality ? "X: will use quality 24-bit color when playing"
                             : "X: will use fast 24-bit color when playing");
    rgb_mask masks[3] = {};
    disp_get_rgb_masks(z, masks);
    int status = color_make_channel_tables(z, masks) != 0 ? -1
                 : bytes_per_pel < 3                      ? color_make_16bit_table(z, masks)
                                                          : color_make_24bit_tables(z, masks);
    // A class whose init failed is not freed by its owner: release what was made.
    if (status != 0)
        color_convert_free(z);
    else
        c->arithmetic_forms = arithmetic_forms(z, c, masks, bytes_per_pel);
    return status;
}

void color_convert_free(Z *z)
{
    color_state *c = state_of(z);
    if (!c)
        return;
    free(c->red_alloc);
    free(c->green_alloc);
    free(c->blue_alloc);
    free(c->rgb16_lookup);
    free(c->cr_offsets);
    free(c->cb_offsets);
    memset(c, 0, sizeof *c);
    free(c);
    z->dith->data.color = nullptr;
}

void color_convert_do_frame(Z *z, yuv_image *frame, voh_dithered_image *im)
{
    color_state *c = state_of(z);
    if (!c) {
        printf("skplay: color_convert_do_frame: z->dith->data.color == NULL\n");
        return;
    }
    const dith *d = z->dith;
    const uint32_t bpp = d->bytes_per_pel;
    if (bpp < 2 || bpp > 4 || im->bytes_per_pel != bpp) {
        printf("skplay: unsupported XImage bytes_per_pel = %u\n", bpp < 2 || bpp > 4 ? bpp : im->bytes_per_pel);
        return;
    }
    color_source s;
    dith_target place;
    // Room for the picture from its origin, in the picture's orientation: nothing is
    // written outside the image, whatever the rotation.
    if (!source_of(frame, &s) || !dith_target_of(im, &place))
        return;
    const uint32_t room_cols = place.room_cols, room_lines = place.room_lines;
    const color_target t = {place.origin, place.pel_step, place.line_step};
    const yuvtorgb_tables &tb = z->rgb_tables;
    color_area a = {};

    const color_ops &k = z->color_routines;
    if (d->zoom) {
        a.cols = round_down(std::min(s.width, room_cols / 2), 2);
        a.lines = round_down(std::min(s.height, room_lines / 2), 2);
        color_kernel zoom = bpp == 2   ? k.zoom16
                            : bpp == 3 ? (c->packed_valid ? k.zoom24_packed : k.zoom24_exact)
                                       : (c->packed_valid ? k.zoom32_packed : k.zoom32_exact);
        zoom(c, tb, s, a, t, nullptr);
        return;
    }
    if (bpp == 2) {
        uint32_t spec = dith_get_dither_spec(d) & 3;
        uint32_t lines_step = spec ? 4 : 2;
        clip_range(im->region_left, im->width, 8, 8, s.width, &a.col, &a.cols);
        clip_range(im->region_top, im->height, 2, lines_step, s.height, &a.line, &a.lines);
        a.cols = round_down(std::min(a.cols, room_cols), 8);
        a.lines = round_down(std::min(a.lines, room_lines), lines_step);
        if (!spec) {
            k.rgb16(c, tb, s, a, t, nullptr);
            return;
        }
        c->dither_phase ^= 1;
        k.rgb16_dithered(c, tb, s, a, t, (spec == 1 ? Dither_matrix_b : Dither_matrix_a)[c->dither_phase]);
        return;
    }
    // The picture size as the display services set it before the lock: the decoder may store
    // the sequence's size again meanwhile, on its own thread.
    a.cols = round_down(std::min({im->width, s.width, room_cols}), 8);
    a.lines = round_down(std::min({im->height, s.height, room_lines}), 2);
    if (bpp == 3) {
        (c->packed_valid ? k.rgb24_packed : k.rgb24_exact)(c, tb, s, a, t, nullptr);
        return;
    }
    bool playing = std::atomic_ref<uint32_t>(z->state).load(std::memory_order_relaxed) == SKPLAY_STATE_PLAYING;
    (!c->color_quality && playing && c->packed_valid ? k.rgb32_packed : k.rgb32_exact)(c, tb, s, a, t, nullptr);
}

// ---------------------------------------------------------------------------
// The converter table

extern constexpr color_ops color_plain = {
    .rgb16 = color_convert_16<false>,
    .rgb16_dithered = color_convert_16<true>,
    .rgb24_exact = color_convert_rgb<3, false>,
    .rgb24_packed = color_convert_rgb<3, true>,
    .rgb32_exact = color_convert_rgb<4, false>,
    .rgb32_packed = color_convert_rgb<4, true>,
    .zoom16 = color_convert_zoom<2, false>,
    .zoom24_exact = color_convert_zoom<3, false>,
    .zoom24_packed = color_convert_zoom<3, true>,
    .zoom32_exact = color_convert_zoom<4, false>,
    .zoom32_packed = color_convert_zoom<4, true>,
};

namespace {
constexpr kernel_entry<color_ops> Color_kernels[] = {
    {"plain", 0, &color_plain},
#if KERNELS_X86
    {"sse2", CPU_SSE2, &color_sse2},
    {"avx2", CPU_SSE2 | CPU_AVX2, &color_avx2},
#endif
};
} // namespace

std::span<const kernel_entry<color_ops>> color_kernels()
{
    return Color_kernels;
}

void color_register(color_ops *ops)
{
    kernel_register(ops, color_kernels());
}
