// The transform and the intra reconstruction against a literal per-sample model of their
// formulas: the worked examples and random sparse blocks must agree exactly, for every transform
// set the machine can run; every faster set gives the plain set's bytes on random blocks of
// every shape, extreme values included.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "display/disp.h"
#include "video/block.h"
#include "video/clip.h"
#include "support/kernels.h"
#include "video/idct.h"
#include "video/idct_kernels.h"

namespace {

using block64 = std::array<int16_t, 64>;
using out64 = std::array<int8_t, 64>;

// --- The model: every value computed from its formula, with the row pass's 16-bit results.

int wrap16(int64_t v)
{
    // Keeps the low 16 bits: 16 x 20000 = 320000 becomes 57856, which reads as -7680.
    return int16_t(uint16_t(uint64_t(v)));
}

int clamp8(int64_t q)
{
    return q < -128 ? -128 : q > 127 ? 127 : int(q);
}

// Row pass results. A row that is not marked counts as zero in model_sample, even though v still
// holds its raw coefficients.
struct model_rows {
    int v[8][8] = {};
    bool marked[8] = {};
};

// Transforms the first rows rows; the rest stay unmarked and so count as zero. The sparse flag
// turns on the shortcuts for rows whose higher even or odd coefficients are zero, which the full
// transform does not take.
model_rows model_row_pass(const block64 &c, int rows, bool sparse)
{
    model_rows m;
    for (int r = 0; r < 8; r++)
        for (int i = 0; i < 8; i++)
            m.v[r][i] = c[8 * r + i];
    for (int r = 0; r < rows; r++) {
        int64_t x[8];
        for (int i = 0; i < 8; i++)
            x[i] = c[8 * r + i];
        bool high_zero = !x[2] && !x[3] && !x[4] && !x[5] && !x[6] && !x[7];
        if (high_zero && !x[0] && !x[1])
            continue;
        m.marked[r] = true;
        // Both transforms take this branch, whatever sparse says. With x[1] = 100 alone the row
        // runs 2200, 1900, 1300, 400 and then the same values negated in reverse order.
        if (high_zero) {
            static const int k[8] = {22, 19, 13, 4, -4, -13, -19, -22};
            for (int i = 0; i < 8; i++)
                m.v[r][i] = wrap16(16 * x[0] + (x[1] ? x[1] * k[i] : 0));
            continue;
        }
        int64_t e[4], o[4];
        // This shortcut changes no value: with x[2], x[4] and x[6] zero the general form also
        // gives 16 x x[0] four times.
        if (sparse && !x[2] && !x[4] && !x[6]) {
            for (auto &v : e)
                v = 16 * x[0];
        } else {
            int64_t a = 16 * (x[0] + x[4]), b = 16 * (x[0] - x[4]), t = 9 * (x[2] + x[6]);
            int64_t u = t + 12 * x[2], w = t - 30 * x[6];
            e[0] = a + u, e[1] = b + w, e[2] = b - w, e[3] = a - u;
        }
        // This one does change values. With x[1] alone the general form gives 24 - 14 + 13 = 23
        // and -14 + 19 = 5 as its outer factors, where the shortcut has 22 and 4.
        if (sparse && !x[3] && !x[5] && !x[7]) {
            o[0] = 22 * x[1], o[1] = 19 * x[1], o[2] = 13 * x[1], o[3] = 4 * x[1];
        } else {
            int64_t z1 = x[1] + x[7], z2 = x[3] + x[5], z5 = 19 * (z1 + z2);
            int64_t z3 = z5 - 31 * (x[3] + x[7]), z4 = z5 - 6 * (x[1] + x[5]);
            o[0] = 24 * x[1] - 14 * z1 + z4;
            o[1] = 49 * x[3] - 41 * z2 + z3;
            o[2] = 33 * x[5] - 41 * z2 + z4;
            o[3] = 5 * x[7] - 14 * z1 + z3;
        }
        // Outputs i and 7 - i share their even part and differ in the sign of the odd part, so
        // four pairs make the row.
        for (int i = 0; i < 4; i++) {
            m.v[r][i] = wrap16(e[i] + o[i]);
            m.v[r][7 - i] = wrap16(e[i] - o[i]);
        }
    }
    // A block without a nonzero row counts row 0 as present, so the column pass takes its simplest
    // path and gives zeros.
    bool any = false;
    for (bool b : m.marked)
        any = any || b;
    if (!any)
        m.marked[0] = true;
    return m;
}

// One output sample of column c, row k.
int model_sample(const model_rows &m, int k, int c)
{
    auto y = [&](int r) -> int64_t { return m.marked[r] ? m.v[r][c] : 0; };
    const bool p[8] = {m.marked[0], m.marked[1], m.marked[2], m.marked[3],
                       m.marked[4], m.marked[5], m.marked[6], m.marked[7]};
    // With odd rows only, the lower half is the negated upper half, taken after the clamp. An
    // upper 127 gives -127, and an upper -128 stays -128 because 128 wraps in 8 bits; computing
    // the lower sample directly would give -128 and 127 for sums far enough out of range.
    if (k >= 4 && !p[0] && !p[2] && !p[4] && !p[6])
        return int8_t(-model_sample(m, 7 - k, c));
    int64_t e[4], o[4];
    // The form is chosen by the marks of whole rows, not by the values in this column. The even
    // forms agree with each other wherever they apply.
    if (!p[2] && !p[4] && !p[6]) {
        for (auto &v : e)
            v = 16 * y(0);
    } else if (!p[4] && !p[6]) {
        e[0] = 16 * y(0) + 21 * y(2), e[1] = 16 * y(0) + 9 * y(2);
        e[2] = 16 * y(0) - 9 * y(2), e[3] = 16 * y(0) - 21 * y(2);
    } else {
        int64_t a = 16 * (y(0) + y(4)), b = 16 * (y(0) - y(4)), t = 9 * (y(2) + y(6));
        int64_t u = t + 12 * y(2), w = t - 30 * y(6);
        e[0] = a + u, e[1] = b + w, e[2] = b - w, e[3] = a - u;
    }
    // The odd forms do not agree: the factor of y(1) in o[0] is 22 in the two short forms and 23
    // in the general one. A marked row 5 or 7 therefore changes the result even in a column where
    // it holds zero.
    if (!p[1] && !p[3] && !p[5] && !p[7]) {
        o[0] = o[1] = o[2] = o[3] = 0;
    } else if (!p[3] && !p[5] && !p[7]) {
        o[0] = 22 * y(1), o[1] = 19 * y(1), o[2] = 13 * y(1), o[3] = 4 * y(1);
    } else if (!p[5] && !p[7]) {
        o[0] = 22 * y(1) + 19 * y(3), o[1] = 19 * y(1) - 4 * y(3);
        o[2] = 13 * y(1) - 22 * y(3), o[3] = 4 * y(1) - 13 * y(3);
    } else {
        int64_t z1 = y(1) + y(7), z2 = y(3) + y(5), z5 = 19 * (z1 + z2);
        int64_t z3 = z5 - 31 * (y(3) + y(7)), z4 = z5 - 6 * (y(1) + y(5));
        o[0] = 24 * y(1) - 14 * z1 + z4, o[1] = 49 * y(3) - 41 * z2 + z3;
        o[2] = 33 * y(5) - 41 * z2 + z4, o[3] = 5 * y(7) - 14 * z1 + z3;
    }
    int64_t sum = k < 4 ? e[k] + o[k] : e[7 - k] - o[7 - k];
    // The division truncates towards zero, unlike a shift: -35200 / 2048 gives -17, where an
    // arithmetic shift by 11 would give -18.
    return clamp8(sum / 2048);
}

out64 model_transform(const block64 &c, int rows, bool sparse)
{
    model_rows m = model_row_pass(c, rows, sparse);
    out64 out;
    for (int k = 0; k < 8; k++)
        for (int col = 0; col < 8; col++)
            out[8 * k + col] = int8_t(model_sample(m, k, col));
    return out;
}

// Uses the first coefficient alone: 512 gives 64, and -1100 gives -137, clamped to -128.
out64 model_dc(const block64 &c)
{
    out64 out;
    out.fill(int8_t(clamp8(c[0] / 8)));
    return out;
}

// --- The transform under test.

struct Transform : ::testing::TestWithParam<kernel_entry<idct_ops>> {
    idct_ops ops{};
    void *ctx = nullptr;
    void SetUp() override
    {
        ops = *GetParam().ops;
        ctx = ops.init();
        ASSERT_NE(ctx, nullptr);
        // The tests write coefficients in row order, so a set that wants its input transposed
        // would not fit them.
        EXPECT_EQ(ops.transposed_input, 0u);
    }
    void TearDown() override { ops.release(ctx); }

    // The block comes by value, so the caller can pass the same one on to other transforms and the
    // model whatever happens to this copy. The result is read through the returned pointer. last
    // is a coefficient index that limits the rows to last / 8 + 1, so 8 means two rows.
    out64 sparse(block64 c, uint32_t last)
    {
        out64 out{};
        memcpy(out.data(), ops.transform(ctx, c.data(), out.data(), last), 64);
        return out;
    }
    out64 full(block64 c)
    {
        out64 out{};
        memcpy(out.data(), ops.transform_full(ctx, c.data(), out.data()), 64);
        return out;
    }
    out64 dc(block64 c)
    {
        out64 out{};
        memcpy(out.data(), ops.transform_dc(ctx, c.data(), out.data()), 64);
        return out;
    }
};

block64 single(int index, int value)
{
    block64 c{};
    c[index] = int16_t(value);
    return c;
}

out64 rows_of(std::array<int, 8> column)
{
    out64 o;
    for (int k = 0; k < 8; k++)
        for (int c = 0; c < 8; c++)
            o[8 * k + c] = int8_t(column[k]);
    return o;
}

TEST_P(Transform, WorkedExamplesGiveTheDocumentedBytes)
{
    // The row pass gives 16 x 512 = 8192 across row 0, and the column pass 16 x 8192 / 2048 = 64.
    out64 all64;
    all64.fill(64);
    EXPECT_EQ(sparse(single(0, 512), 0), all64);
    EXPECT_EQ(full(single(0, 512)), all64);
    EXPECT_EQ(dc(single(0, 512)), all64);

    out64 all_min;
    all_min.fill(-128);
    EXPECT_EQ(dc(single(0, -1100)), all_min);

    // Row values 2200 .. -2200 in row 0; every row of the output the same.
    out64 expected;
    // The row values 2200, 1900, 1300 and 400 times 16 / 2048 are 17.2, 14.8, 10.2 and 3.1,
    // truncated.
    const int cols[8] = {17, 14, 10, 3, -3, -10, -14, -17};
    for (int k = 0; k < 8; k++)
        for (int c = 0; c < 8; c++)
            expected[8 * k + c] = int8_t(cols[c]);
    EXPECT_EQ(sparse(single(1, 100), 1), expected);
    EXPECT_EQ(full(single(1, 100)), expected);

    // Row 1 all 1600: rows 0..3 = 17, 14, 10, 3 and rows 7..4 their negations.
    EXPECT_EQ(sparse(single(8, 100), 8), rows_of({17, 14, 10, 3, -3, -10, -14, -17}));
}

TEST_P(Transform, SparseAndFullDifferOnlyWhereTheOddShortcutApplies)
{
    block64 c{};
    c[1] = 300;
    // The second coefficient is needed: with c[1] alone both transforms would take the common
    // two-coefficient branch and agree.
    c[2] = 200;
    model_rows s = model_row_pass(c, 1, true), f = model_row_pass(c, 1, false);
    // Odd part (22, 19, 13, 4) x x1 in the sparse transform, (23, 19, 13, 5) x x1 in the full one.
    EXPECT_EQ(s.v[0][0] - f.v[0][0], -300);
    EXPECT_EQ(s.v[0][3] - f.v[0][3], -300);
    EXPECT_EQ(sparse(c, 2), model_transform(c, 1, true));
    EXPECT_EQ(full(c), model_transform(c, 8, false));
    // The gap of 300 survives the column pass as about 300 x 16 / 2048 = 2.3. The first sample is
    // 84 in the sparse transform and 86 in the full one.
    EXPECT_NE(sparse(c, 2), full(c));
}

TEST_P(Transform, FirstCoefficientBeyondTheContextTableWraps)
{
    // Coefficients are kept unclamped: a row holding only 20000 fills with 16 x 20000 in 16 bits.
    for (int v : {8191, 8192, -8192, -8193, 20000, -32768, 32767}) {
        block64 c = single(0, v);
        EXPECT_EQ(full(c), model_transform(c, 8, false)) << v;
        // Index 8 is the first coefficient of row 1, so the model is told to take two rows.
        block64 d = single(8, v);
        EXPECT_EQ(sparse(d, 8), model_transform(d, 2, true)) << v;
    }
}

TEST_P(Transform, RandomSparseBlocksMatchTheModel)
{
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> count(1, 6), index(0, 63), small(-300, 300), any(-32768, 32767);
    for (int n = 0; n < 20000; n++) {
        block64 c{};
        int last = 0;
        int k = count(rng);
        for (int i = 0; i < k; i++) {
            // Every fourth block stays within the first two rows, which reaches the short column
            // forms far more often than free positions would. Every seventh block draws from the
            // whole 16-bit range.
            int at = n % 4 == 0 ? index(rng) % 16 : index(rng);
            c[at] = int16_t(n % 7 == 0 ? any(rng) : small(rng));
            // The highest index drawn, not the last one drawn, since the positions come in no
            // order.
            last = at > last ? at : last;
        }
        ASSERT_EQ(sparse(c, uint32_t(last)), model_transform(c, last / 8 + 1, true)) << n;
        ASSERT_EQ(full(c), model_transform(c, 8, false)) << n;
        ASSERT_EQ(dc(c), model_dc(c)) << n;
    }
}

// Blocks of every shape: random sets of rows, each with random sets of coefficients, values
// small, large or at the limits of 16 bits (the row pass wraps, the column pass clamps).
block64 random_block(std::mt19937 &rng, int *last)
{
    static const int extremes[] = {-32768, 32767, -32767, -2048, 2047, -1, 1};
    std::uniform_int_distribution<int> bit(0, 1), small(-64, 64), large(-2000, 2000), any(-32768, 32767), pick(0, 6);
    // Each bit of rows admits one row. columns_kind holds for the whole block: 0 keeps to columns
    // 0 and 1, 1 to columns 0 to 3, and 2 or 3 draws a new column mask for each row. The coin toss
    // then drops about half of the admitted places.
    uint32_t rows = uint32_t(rng()) & 0xff, columns_kind = uint32_t(rng()) % 4;
    block64 c{};
    *last = 0;
    for (int r = 0; r < 8; r++) {
        if (!(rows & (1u << r)))
            continue;
        uint32_t columns = columns_kind == 0 ? 0x03 : columns_kind == 1 ? 0x0f : uint32_t(rng()) & 0xff;
        for (int k = 0; k < 8; k++) {
            if (!(columns & (1u << k)) || !bit(rng))
                continue;
            // Of eight kinds, three are small, three large, one anything in 16 bits and one an
            // extreme.
            uint32_t kind = uint32_t(rng()) % 8;
            int v = kind < 3 ? small(rng) : kind < 6 ? large(rng) : kind < 7 ? any(rng) : extremes[pick(rng)];
            // The scan runs in row order, so the final store to last is the highest place filled.
            // A block left empty keeps 0.
            c[8 * r + k] = int16_t(v);
            *last = 8 * r + k;
        }
    }
    return c;
}

// Comparing with the plain set instead of the model extends the check to dense blocks and extreme
// values; the plain set has its own context, released at the end.
TEST_P(Transform, EveryBlockShapeGivesThePlainSetsBytes)
{
    void *plain_ctx = idct_plain.init();
    auto plain_sparse = [&](block64 c, uint32_t last) {
        out64 out{};
        memcpy(out.data(), idct_plain.transform(plain_ctx, c.data(), out.data(), last), 64);
        return out;
    };
    auto plain_full = [&](block64 c) {
        out64 out{};
        memcpy(out.data(), idct_plain.transform_full(plain_ctx, c.data(), out.data()), 64);
        return out;
    };
    std::mt19937 rng(9);
    for (int n = 0; n < 40000; n++) {
        int last = 0;
        block64 c = random_block(rng, &last);
        ASSERT_EQ(sparse(c, uint32_t(last)), plain_sparse(c, uint32_t(last))) << n;
        ASSERT_EQ(full(c), plain_full(c)) << n;
        // A row limit below the last coded row: the rows beyond are taken as zero.
        uint32_t limit = uint32_t(rng()) % 64;
        ASSERT_EQ(sparse(c, limit), plain_sparse(c, limit)) << n;
    }
    idct_plain.release(plain_ctx);
}

TEST(TransformSets, RegisteringTakesTheMostCapableSetTheMachineAllows)
{
    idct_ops ops{};
    ASSERT_EQ(idct_register(&ops), 0);
    EXPECT_EQ(ops.transform, kernel_select(idct_kernels(), cpu_kernel_features()).ops->transform);
    // The first entry asks for no processor feature, so a selection has a set to fall back on with
    // any machine.
    EXPECT_EQ(idct_kernels()[0].needs, 0u);
    EXPECT_EQ(idct_kernels()[0].ops, &idct_plain);
}

TEST(Clip, TablesClampAndASecondInitChangesNothing)
{
    clip_init();
    // Copies, because the second init would otherwise be compared with the very memory it may have
    // written.
    std::vector<uint8_t> a(Clip_table_0_255, Clip_table_0_255 + CLIP_TABLE_SIZE);
    std::vector<int8_t> b(Clip_table_M128_127, Clip_table_M128_127 + CLIP_TABLE_SIZE);
    clip_init();
    EXPECT_EQ(a, std::vector<uint8_t>(Clip_table_0_255, Clip_table_0_255 + CLIP_TABLE_SIZE));
    EXPECT_EQ(b, std::vector<int8_t>(Clip_table_M128_127, Clip_table_M128_127 + CLIP_TABLE_SIZE));
    // The values sit on and beside the bounds of both ranges: -129 and -128, 127 and 128, 255 and
    // 256.
    for (int i : {-2048, -129, -128, 0, 127, 128, 255, 256, 2047}) {
        EXPECT_EQ(clip_0_255(i), i < 0 ? 0 : i > 255 ? 255 : i) << i;
        EXPECT_EQ(clip_m128_127(i), i < -128 ? -128 : i > 127 ? 127 : i) << i;
    }
    EXPECT_EQ(clip_m128_127(-100000), -128);
    EXPECT_EQ(clip_0_255(100000), 255);
}

// --- Intra reconstruction: each output byte o becomes 2 o, or 0 when negative.

struct IntraReconstruction : Transform {
    Z *z = nullptr;
    yuv_image frame{};
    void SetUp() override
    {
        Transform::SetUp();
        // Zeroed, so that fields not set here read as 0. Transform::SetUp has to run first, as it
        // supplies ops and ctx.
        z = static_cast<Z *>(calloc(1, sizeof(Z)));
        z->idct_routines = ops;
        z->idct_context = ctx;
        ASSERT_EQ(yuv_image_alloc(malloc, free, D_YUV, 48, 32, &frame), 0);
        // Fills 1536 luma and 2 x 384 chroma bytes through the Y pointer, which relies on the
        // three planes lying in one run. Reconstructed bytes are even, so the odd 7 shows where
        // nothing was written.
        memset(frame.Y.data, 7, 48 * 32 * 3 / 2);
        z->cur_frame = &frame;
        // Four luma blocks at the corners of the 16 x 16 macroblock, then one Cb and one Cr block
        // whose macroblock position is halved.
        static const block_layout_entry layout[6] = {{0, 0, 0, 0, 0}, {0, 8, 0, 0, 0}, {8, 0, 0, 0, 0},
                                                     {8, 8, 0, 0, 0}, {0, 0, 1, 1, 1}, {0, 0, 2, 1, 1}};
        memcpy(z->block_layout, layout, sizeof layout);
    }
    void TearDown() override
    {
        yuv_image_free(&frame);
        free(z);
        Transform::TearDown();
    }
};

TEST_P(IntraReconstruction, MacroblockPixelsAreTwiceTheTransformOutputOrZero)
{
    std::mt19937 rng(11);
    // A first coefficient of at most 1020 gives 127 after the division by 8, and so a pixel of at
    // most 254.
    std::uniform_int_distribution<int> index(0, 63), value(-600, 600), dcv(0, 1020);
    for (int n = 0; n < 300; n++) {
        block64 blocks[6];
        for (int b = 0; b < 6; b++) {
            blocks[b] = {};
            blocks[b][0] = int16_t(dcv(rng));
            uint32_t last = 0;
            if (n % 3) {
                // If at is 0 the value replaces the first coefficient and last stays 0, so the
                // block still goes the short way.
                int at = index(rng);
                blocks[b][at] = int16_t(value(rng));
                last = uint32_t(at);
            }
            memcpy(z->coefficients[b], blocks[b].data(), 128);
            // Despite the name, 0 selects the transform of the first coefficient alone and any
            // other value the full one; the expected block below is chosen the same way.
            z->block_dc_only[b] = last;
        }
        // The columns 0, 16 and 32 and the rows 0 and 16 cover the 48 x 32 frame. As n % 3 also
        // decides whether extra coefficients are drawn, macroblocks without them all fall in
        // column 0.
        z->mb_col_pixel = 16 * uint32_t(n % 3);
        z->mb_row_pixel = 16 * uint32_t(n % 2);
        z->luma_only = n % 5 == 0;
        // Taken before each call, since with luma_only the chroma must keep what earlier rounds
        // left there, not the initial fill.
        std::vector<uint8_t> before(frame.Y.data, frame.Y.data + 48 * 32 * 3 / 2);
        reconstruct_intra_blocks(z);
        for (int b = 0; b < 6; b++) {
            const block_layout_entry &l = z->block_layout[b];
            const yuv_plane &p = l.plane == 0 ? frame.Y : l.plane == 1 ? frame.Cb : frame.Cr;
            uint32_t col = l.column + (l.halve_x ? z->mb_col_pixel / 2 : z->mb_col_pixel);
            uint32_t row = l.row + (l.halve_y ? z->mb_row_pixel / 2 : z->mb_row_pixel);
            out64 o = z->block_dc_only[b] ? model_transform(blocks[b], 8, false) : model_dc(blocks[b]);
            for (int k = 0; k < 64; k++) {
                size_t at = size_t(row + k / 8) * p.width + col + k % 8;
                int expected = b >= 4 && z->luma_only ? before[size_t(p.data - frame.Y.data) + at]
                                                      : (o[k] < 0 ? 0 : 2 * o[k]);
                ASSERT_EQ(p.data[at], expected) << "n " << n << " block " << b << " sample " << k;
            }
        }
    }
}

// A parameterized suite runs only where it is instantiated, so the derived fixture needs a line of
// its own.
INSTANTIATE_TEST_SUITE_P(Kernels, Transform, testing::ValuesIn(supported_kernels(idct_kernels())), kernel_set_name());
INSTANTIATE_TEST_SUITE_P(Kernels, IntraReconstruction, testing::ValuesIn(supported_kernels(idct_kernels())),
                         kernel_set_name());

} // namespace
