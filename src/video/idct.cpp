// The built-in inverse DCT, plain form: the reference of every faster set.
#include "video/idct.h"

#include <cstdlib>
#include <cstring>

#include "video/clip.h"
#include "video/idct_kernels.h"

namespace {

// The context: for v = -8192..8191, entry v + 8192 holds the 16-bit value 16 v in both halves,
// so a row whose only coefficient is its first is filled by four 32-bit stores.
constexpr int DC_TABLE_SIZE = 16384;
constexpr int DC_TABLE_OFFSET = 8192;

uint32_t replicate16(int v)
{
    uint32_t h = uint16_t(v);
    return h | h << 16;
}

} // namespace

void *idct_plain_init()
{
    clip_init();
    auto *table = static_cast<uint32_t *>(malloc(DC_TABLE_SIZE * sizeof(uint32_t)));
    if (!table)
        return nullptr;
    for (int v = -DC_TABLE_OFFSET; v < DC_TABLE_OFFSET; v++)
        table[v + DC_TABLE_OFFSET] = replicate16(16 * v);
    return table;
}

void idct_plain_release(void *context)
{
    free(context);
}

namespace {

// A row of 16 x0. Coefficients are kept unclamped, so x0 may lie beyond the table: its 16-bit
// wrapped product is computed instead.
void fill_row(const uint32_t *table, int16_t *row, int x0)
{
    uint32_t word = (x0 >= -DC_TABLE_OFFSET && x0 < DC_TABLE_OFFSET) ? table[x0 + DC_TABLE_OFFSET] : replicate16(16 * x0);
    uint32_t words[4] = {word, word, word, word};
    memcpy(row, words, sizeof words);
}

// Odd-part weights of a row or column whose only odd coefficient is its second.
constexpr int ODD1[4] = {22, 19, 13, 4};

// Stores E0 + O0 .. E0 - O0 into a row; the products wrap to 16 bits as the row pass's
// 16-bit arithmetic would.
void store_row(int16_t *x, const int e[4], const int o[4])
{
    for (int i = 0; i < 4; i++) {
        x[i] = int16_t(e[i] + o[i]);
        x[7 - i] = int16_t(e[i] - o[i]);
    }
}

void even_general(int x0, int x2, int x4, int x6, int e[4])
{
    int a = 16 * (x0 + x4), b = 16 * (x0 - x4);
    int t = 9 * (x2 + x6);
    int u = t + 12 * x2, v = t - 30 * x6;
    e[0] = a + u;
    e[1] = b + v;
    e[2] = b - v;
    e[3] = a - u;
}

void odd_general(int x1, int x3, int x5, int x7, int o[4])
{
    int z1 = x1 + x7, z2 = x3 + x5;
    int z5 = 19 * (z1 + z2);
    int z3 = z5 - 31 * (x3 + x7);
    int z4 = z5 - 6 * (x1 + x5);
    o[0] = 24 * x1 - 14 * z1 + z4;
    o[1] = 49 * x3 - 41 * z2 + z3;
    o[2] = 33 * x5 - 41 * z2 + z4;
    o[3] = 5 * x7 - 14 * z1 + z3;
}

// Row pass, in place, over rows 0 .. rows - 1; returns the mask of marked rows.
uint32_t row_pass(const uint32_t *table, int16_t *c, int rows, bool sparse)
{
    uint32_t marked = 0;
    for (int r = 0; r < rows; r++) {
        int16_t *x = c + 8 * r;
        int x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
        if ((x2 | x3 | x4 | x5 | x6 | x7) == 0) {
            if ((x0 | x1) == 0)
                continue;
            if (x1 == 0) {
                fill_row(table, x, x0);
            } else {
                int e[4] = {16 * x0, 16 * x0, 16 * x0, 16 * x0};
                int o[4] = {ODD1[0] * x1, ODD1[1] * x1, ODD1[2] * x1, ODD1[3] * x1};
                store_row(x, e, o);
            }
            marked |= 1u << r;
            continue;
        }
        int e[4], o[4];
        if (sparse && (x2 | x4 | x6) == 0)
            e[0] = e[1] = e[2] = e[3] = 16 * x0;
        else
            even_general(x0, x2, x4, x6, e);
        if (sparse && (x3 | x5 | x7) == 0)
            for (int i = 0; i < 4; i++)
                o[i] = ODD1[i] * x1;
        else
            odd_general(x1, x3, x5, x7, o);
        store_row(x, e, o);
        marked |= 1u << r;
    }
    return marked ? marked : 1u;
}

constexpr uint32_t ROW(int r) { return 1u << r; }

// Column pass over the row-pass values; rows not marked count as absent (they are zero).
void column_pass(const int16_t *c, uint32_t marked, int8_t *out)
{
    bool even_dc = !(marked & (ROW(2) | ROW(4) | ROW(6)));
    bool even_two = !(marked & (ROW(4) | ROW(6)));
    bool odd_none = !(marked & (ROW(1) | ROW(3) | ROW(5) | ROW(7)));
    bool odd_one = !(marked & (ROW(3) | ROW(5) | ROW(7)));
    bool odd_two = !(marked & (ROW(5) | ROW(7)));
    bool mirror = !(marked & (ROW(0) | ROW(2) | ROW(4) | ROW(6)));
    for (int col = 0; col < 8; col++) {
        int y[8];
        for (int k = 0; k < 8; k++)
            y[k] = (marked & ROW(k)) ? c[8 * k + col] : 0;
        int e[4], o[4];
        if (even_dc) {
            e[0] = e[1] = e[2] = e[3] = 16 * y[0];
        } else if (even_two) {
            e[0] = 16 * y[0] + 21 * y[2];
            e[1] = 16 * y[0] + 9 * y[2];
            e[2] = 16 * y[0] - 9 * y[2];
            e[3] = 16 * y[0] - 21 * y[2];
        } else {
            even_general(y[0], y[2], y[4], y[6], e);
        }
        if (odd_none) {
            o[0] = o[1] = o[2] = o[3] = 0;
        } else if (odd_one) {
            for (int i = 0; i < 4; i++)
                o[i] = ODD1[i] * y[1];
        } else if (odd_two) {
            o[0] = 22 * y[1] + 19 * y[3];
            o[1] = 19 * y[1] - 4 * y[3];
            o[2] = 13 * y[1] - 22 * y[3];
            o[3] = 4 * y[1] - 13 * y[3];
        } else {
            odd_general(y[1], y[3], y[5], y[7], o);
        }
        for (int i = 0; i < 4; i++) {
            out[8 * i + col] = clip_m128_127((e[i] + o[i]) / 2048);
            out[8 * (7 - i) + col] =
                mirror ? int8_t(-out[8 * i + col]) : clip_m128_127((e[i] - o[i]) / 2048);
        }
    }
}

int8_t *idct_transform(void *context, int16_t *coefficients, int8_t *output, uint32_t last)
{
    int rows = last >= 63 ? 8 : int(last / 8) + 1;
    uint32_t marked = row_pass(static_cast<const uint32_t *>(context), coefficients, rows, true);
    column_pass(coefficients, marked, output);
    return output;
}

int8_t *idct_transform_full(void *context, int16_t *coefficients, int8_t *output)
{
    uint32_t marked = row_pass(static_cast<const uint32_t *>(context), coefficients, 8, false);
    column_pass(coefficients, marked, output);
    return output;
}

} // namespace

int8_t *idct_plain_transform_dc(void *, int16_t *coefficients, int8_t *)
{
    int8_t d = clip_m128_127(coefficients[0] / 8);
    auto *out = reinterpret_cast<int8_t *>(coefficients);
    memset(out, d, 64);
    return out;
}

extern constexpr idct_ops idct_plain = {
    .init = idct_plain_init,
    .release = idct_plain_release,
    .transform = idct_transform,
    .transform_full = idct_transform_full,
    .transform_dc = idct_plain_transform_dc,
    .transposed_input = 0,
};

#if KERNELS_X86
#define IDCT_FACTOR(k) {k, k, k, k, k, k, k, k}
alignas(16) extern const int16_t Idct_row_factors[IDCT_ROW_FACTORS][8] = {
    IDCT_FACTOR(9),  IDCT_FACTOR(12), IDCT_FACTOR(30), IDCT_FACTOR(19), IDCT_FACTOR(31), IDCT_FACTOR(6),
    IDCT_FACTOR(14), IDCT_FACTOR(41), IDCT_FACTOR(24), IDCT_FACTOR(49), IDCT_FACTOR(33), IDCT_FACTOR(5),
};
#undef IDCT_FACTOR
#endif

namespace {
constexpr kernel_entry<idct_ops> Idct_kernels[] = {
    {"plain", 0, &idct_plain},
#if KERNELS_X86
    {"sse2", CPU_SSE2, &idct_sse2},
    {"avx2", CPU_SSE2 | CPU_AVX2, &idct_avx2},
#endif
};
} // namespace

std::span<const kernel_entry<idct_ops>> idct_kernels()
{
    return Idct_kernels;
}

int idct_register(idct_ops *ops)
{
    kernel_register(ops, idct_kernels());
    return 0;
}
