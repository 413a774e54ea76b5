// Motion-compensated prediction against a literal per-sample model of its rules: random
// planes, every half-pel combination, coded and uncoded blocks, the three operations, full-pel
// vectors and extreme residuals must give identical samples; vectors at and past the edges of
// the picture; missing references; the gray display mode.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "player/context.h"
#include "runtime/yuv.h"
#include "support/kernels.h"
#include "video/addclip.h"
#include "video/clip.h"
#include "video/fault.h"
#include "video/sequence.h"

namespace {

// The dimensions must stay multiples of 16, since the tests place macroblocks at multiples of 16.
// Several tables below hold positions and vectors worked out for exactly 64 x 48, so a change of
// size means recomputing them.
constexpr uint32_t W = 64, H = 48; // 4 x 3 macroblocks

// A frame whose planes are separate allocations, so that a read past a plane is caught.
struct frame {
    std::vector<uint8_t> y, cb, cr;
    // Holds raw pointers into the three vectors of the same object, which is why copying is
    // written out below: a memberwise copy would leave the new image pointing at the planes of the
    // old frame.
    yuv_image image{};

    frame() : y(W * H), cb(W * H / 4), cr(W * H / 4)
    {
        image.Y = {W, H, y.data()};
        image.Cb = {W / 2, H / 2, cb.data()};
        image.Cr = {W / 2, H / 2, cr.data()};
    }
    // Delegates to frame() first so that image points at this object's own planes, then takes over
    // the samples only.
    frame(const frame &o) : frame() { copy_from(o); }
    frame &operator=(const frame &o)
    {
        copy_from(o);
        return *this;
    }
    // Image is deliberately left out. Every frame has planes of the same sizes, so assigning the
    // vectors reuses their buffers in practice and the pointers in image stay valid; a plane of
    // another size would break that.
    void copy_from(const frame &o)
    {
        y = o.y;
        cb = o.cb;
        cr = o.cr;
    }
    std::vector<uint8_t> &plane(int p) { return p == 0 ? y : p == 1 ? cb : cr; }
    const std::vector<uint8_t> &plane(int p) const { return p == 0 ? y : p == 1 ? cb : cr; }
    uint32_t width(int p) const { return p == 0 ? W : W / 2; }
    // Compares all three planes in full, so a sample written outside the macroblock shows up as
    // well as a wrong one inside it.
    bool operator==(const frame &o) const { return y == o.y && cb == o.cb && cr == o.cr; }
};

// Predicted averages with rounding and keeps the chroma half-pel flags; b_predicted and
// interpolated round only in coded blocks and drop those flags. The last one combines both
// directions, the others use the one in setup::direction.
enum class op { predicted, b_predicted, interpolated };

// Everything the operations read.
struct setup {
    op operation = op::predicted;
    // 0 reads the forward frame, 1 the backward one. It also picks the row of mv and full_pel, and
    // is ignored for interpolated, which uses both.
    int direction = 0;
    // Position of the macroblock in luma samples, not in macroblocks; chroma uses half of it.
    uint32_t mb_col = 0, mb_row = 0;
    int mv[2][2] = {}; // per direction: vertical, horizontal
    // Non-zero makes the vector of that direction count whole samples: 16 moves by 16 samples,
    // where it otherwise moves by 8.
    uint32_t full_pel[2] = {};
    // One bit for each block, block 0 in the highest: 0x20, 0x10, 0x08 and 0x04 for luma, 0x02 for
    // Cb, 0x01 for Cr.
    uint32_t cbp = 0;
    bool luma_only = false;
    bool no_fwd = false, no_bwd = false;
    // Indexed by block, then line by line. Each byte counts for two sample steps, so the range of
    // -128 to 127 covers corrections from -256 to 254.
    std::array<std::array<int8_t, 64>, 6> residual{};
};

// --- The model: each sample from the rules, one at a time.

int average(int a, int b, bool rounded)
{
    // Halving before adding discards both low bits, so this is not (a + b + 1) / 2: 100 and 100
    // give 50 + 50 + 1 = 101 when rounded, while 101 and 101 give 100 when not. The sum cannot
    // pass 127 + 127 + 1 = 255, so no clamp is needed.
    return (a >> 1) + (b >> 1) + (rounded ? 1 : 0);
}

int interpolated_sample(const frame &f, int p, int x, int y, int hx, int hy, bool rounded)
{
    const std::vector<uint8_t> &s = f.plane(p);
    int w = int(f.width(p));
    // The checked at() throws when an index leaves the plane's buffer. A column past the end of a
    // line still lands inside it, on the next line, so callers have to keep vectors within the
    // picture themselves.
    auto at = [&](int dx, int dy) { return int(s.at(size_t((y + dy) * w + x + dx))); };
    if (!hx && !hy)
        return at(0, 0);
    if (hx && !hy)
        return average(at(0, 0), at(1, 0), rounded);
    if (!hx)
        return average(at(0, 0), at(0, 1), rounded);
    // Averages each line first and then the two results, losing low bits and rounding at both
    // stages. Four samples of 101 give 100 and 100, then 100 without rounding; with it they give
    // 101 and 101, then 101. A single sum of four divided by 4 would not reproduce this.
    return average(average(at(0, 0), at(1, 0), rounded), average(at(0, 1), at(1, 1), rounded), rounded);
}

// Four predicted samples with their four residual bytes.
void store_group(uint8_t *d, const int p[4], const int8_t *r)
{
    // Both flags describe the whole group of four, so one sample decides how its neighbours are
    // stored. That is why the first loop must finish before anything is written.
    bool zero = true, in_range = true;
    for (int i = 0; i < 4; i++) {
        zero = zero && r[i] == 0;
        int s = (p[i] >> 1) + r[i];
        in_range = in_range && s >= 0 && s <= 127;
    }
    for (int i = 0; i < 4; i++) {
        int v = p[i] + 2 * r[i];
        // Three outcomes. A group of zero residuals keeps the prediction, odd values included. If
        // every halved sum fits 0 to 127, the result is doubled and its lowest bit is lost: 101
        // with -3 gives 2 x (50 - 3) = 94. If one sum does not fit, all four use p + 2r with a
        // clamp, and the same pair gives 101 - 6 = 95.
        d[i] = uint8_t(zero ? p[i] : in_range ? 2 * ((p[i] >> 1) + r[i]) : v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Whole-sample displacement and half-pel flags, horizontal before vertical, the reverse of the
// order in setup::mv.
struct offsets {
    int dx, dy, hx, hy;
};

// Step 2 of the rules for luma, step 5 for chroma.
offsets model_offsets(const setup &s, int d, bool chroma)
{
    int v = s.mv[d][0], h = s.mv[d][1];
    if (!chroma) {
        if (s.full_pel[d])
            return {h, v, 0, 0};
        // The shift rounds down, also for negative values, and the flag then adds half a sample to
        // the right or downwards. A component of -3 becomes offset -2 with flag 1, which is -1.5
        // samples.
        return {h >> 1, v >> 1, h & 1, v & 1};
    }
    // Division truncates towards zero, unlike the shifts around it: -3 becomes -1, where a shift
    // would give -2. The halved vector is then split into offset and flag like a luma one.
    int cv = v / 2, ch = h / 2;
    if (s.full_pel[d])
        return {ch, cv, 0, 0};
    if (s.operation == op::predicted)
        return {ch >> 1, cv >> 1, ch & 1, cv & 1};
    // B pictures drop the chroma flag after the shift has rounded down, so a chroma component of
    // -1 reads one whole sample to the left and 3 reads one to the right.
    return {ch >> 1, cv >> 1, 0, 0};
}

// Writes the expected macroblock into cur and leaves everything else as it was. It does not check
// vectors, so it may only be called with ones that stay inside the picture.
void model(const setup &s, frame &cur, const frame &fwd, const frame &bwd)
{
    const frame *f = s.no_fwd ? nullptr : &fwd, *b = s.no_bwd ? nullptr : &bwd;
    const frame *single = nullptr;
    if (s.operation == op::interpolated) {
        if (!f && !b)
            return;
        // With one reference missing, both predictions come from the other frame, but each still
        // uses the vector of its own direction, so the two generally read different places.
        if (!f)
            f = b;
        if (!b)
            b = f;
    } else {
        single = s.direction ? b : f;
        // A missing reference leaves cur untouched and is not an error; run() is expected to
        // return 0 for it too.
        if (!single)
            return;
    }
    // Blocks 0 to 3 are the luma quarters from top left to bottom right; 4 and 5 are Cb and Cr,
    // each a single 8 x 8 block at half the luma position.
    static const int rows[6] = {0, 0, 8, 8, 0, 0}, cols[6] = {0, 8, 0, 8, 0, 0}, planes[6] = {0, 0, 0, 0, 1, 2};
    for (int blk = 0; blk < (s.luma_only ? 4 : 6); blk++) {
        int p = planes[blk];
        bool chroma = p != 0;
        int x0 = int(chroma ? s.mb_col / 2 : s.mb_col) + cols[blk];
        int y0 = int(chroma ? s.mb_row / 2 : s.mb_row) + rows[blk];
        bool coded = s.cbp & (0x20u >> blk);
        int w = int(cur.width(p));
        for (int y = 0; y < 8; y++)
            for (int g = 0; g < 8; g += 4) {
                int pred[4];
                for (int i = 0; i < 4; i++) {
                    int x = x0 + g + i, yy = y0 + y;
                    if (s.operation == op::interpolated) {
                        offsets a = model_offsets(s, 0, chroma), c = model_offsets(s, 1, chroma);
                        int pf = interpolated_sample(*f, p, x + a.dx, yy + a.dy, a.hx, a.hy, coded);
                        int pb = interpolated_sample(*b, p, x + c.dx, yy + c.dy, c.hx, c.hy, coded);
                        // The coded flag governs rounding within each reference, but the average
                        // of the two predictions always truncates: 101 and 101 combine to 100 even
                        // in a coded block.
                        pred[i] = average(pf, pb, false);
                    } else {
                        offsets o = model_offsets(s, s.direction, chroma);
                        // P prediction rounds in every block, B prediction only in coded ones. A
                        // half-pel between two samples of 100 is therefore 101 in P and in a coded
                        // B block, but 100 in an uncoded B block.
                        bool rounded = s.operation == op::predicted || coded;
                        pred[i] = interpolated_sample(*single, p, x + o.dx, yy + o.dy, o.hx, o.hy, rounded);
                    }
                }
                uint8_t *d = cur.plane(p).data() + (y0 + y) * w + x0 + g;
                if (coded) {
                    store_group(d, pred, s.residual[blk].data() + 8 * y + g);
                } else {
                    for (int i = 0; i < 4; i++)
                        d[i] = uint8_t(pred[i]);
                }
            }
    }
}

// --- The code under test, run on a zero-filled context.

struct context {
    Z *z;
    context()
    {
        clip_init();
        z = static_cast<Z *>(calloc(1, sizeof(Z)));
        init_block_layout(z);
        prediction_register(&z->prediction_routines);
        mc_register(&z->mc_routines);
    }
    ~context() { free(z); }
};

// Runs the operation; returns the fault raised, 0 when none.
int run(const setup &s, frame &cur, frame &fwd, frame &bwd)
{
    // A new context for each call keeps state from one trial out of the next. The frames belong to
    // the caller; the context only points at them.
    context c;
    Z *z = c.z;
    z->cur_frame = &cur.image;
    z->fwd_frame = s.no_fwd ? nullptr : &fwd.image;
    z->bwd_frame = s.no_bwd ? nullptr : &bwd.image;
    z->mb_col_pixel = s.mb_col;
    z->mb_row_pixel = s.mb_row;
    // The sizes copied here and below are those of the arrays in setup, so the context's arrays
    // must keep the same element types and order: direction first, then vertical before
    // horizontal.
    memcpy(z->motion_vector, s.mv, sizeof s.mv);
    memcpy(z->full_pel, s.full_pel, sizeof s.full_pel);
    z->coded_block_pattern = s.cbp;
    z->luma_only = s.luma_only;
    // Uncoded blocks have no residual to read.
    for (int b = 0; b < 6; b++)
        z->block_data[b] = (s.cbp & (0x20u >> b)) ? const_cast<int8_t *>(s.residual[b].data()) : nullptr;
    try {
        switch (s.operation) {
        case op::predicted: z->prediction_routines.predicted(z, s.direction); break;
        case op::b_predicted: z->prediction_routines.b_predicted(z, s.direction); break;
        case op::interpolated: z->prediction_routines.interpolated(z); break;
        }
    } catch (const video_fault &f) {
        return f.code;
    }
    return 0;
}

// Values of 254 and 255 both halve to 127, so a positive residual on them pushes the whole group
// onto the clamped path; 0 does the same for negative residuals.
void fill_random(frame &f, std::mt19937 &rng)
{
    for (int p = 0; p < 3; p++)
        for (uint8_t &v : f.plane(p)) {
            // Mostly random, with runs of the extremes so that the clamps are reached.
            uint32_t k = rng() % 16;
            v = uint8_t(k == 0 ? 0 : k == 1 ? 255 : k == 2 ? 254 : rng());
        }
}

void random_residuals(setup &s, std::mt19937 &rng)
{
    for (auto &block : s.residual) {
        // The kind is drawn once for a block, so that groups stay of one character. Independent
        // bytes over the full range would seldom give a group where all four sums fit.
        uint32_t kind = rng() % 4;
        for (int i = 0; i < 64; i += 4)
            for (int j = 0; j < 4; j++) {
                int8_t &r = block[size_t(i + j)];
                switch (kind) {
                case 0: r = int8_t(rng()); break;                                      // anything
                case 1: r = int8_t(int(rng() % 7) - 3); break;                         // small
                // -128 always leaves the halved range, since even 127 - 128 is negative, and 127
                // leaves it for predictions of 2 and more, so these blocks mostly exercise the
                // clamps.
                case 2: r = rng() % 2 ? int8_t(-128) : int8_t(127); break;             // extreme
                // The second word of each line is zero and the first lies within -20 to 20, so a
                // kept group sits right beside a changed one.
                default: r = (i / 4) % 2 ? int8_t(0) : int8_t(int(rng() % 41) - 20); // zero words too
                }
            }
    }
}

// A vector component with the given half-pel flag that keeps a macroblock at position at
// (in a plane of size n) inside the plane.
int component(std::mt19937 &rng, uint32_t at, uint32_t n, int half, bool full_pel)
{
    // The 16 is the width and height of a luma macroblock. At position 16 in a plane of 64 the
    // offsets run from -16 to 32.
    int low = -int(at), high = int(n) - 16 - int(at); // allowed integer offsets
    if (full_pel)
        return low + int(rng() % uint32_t(high - low + 1));
    if (half)
        high--;
    int offset = low + int(rng() % uint32_t(high - low + 1));
    return 2 * offset + half;
}

TEST(Prediction, EveryHalfPelCombinationOperationAndResidualMatchesTheSampleModel)
{
    // The fixed seed makes each run draw the same cases, so a reported failure can be reproduced.
    std::mt19937 rng(11);
    int trials = 0;
    for (op operation : {op::predicted, op::b_predicted, op::interpolated})
        for (int fwd_half = 0; fwd_half < 4; fwd_half++)
            for (int bwd_half = 0; bwd_half < 4; bwd_half++)
                for (int pattern = 0; pattern < 3; pattern++)
                    for (int repeat = 0; repeat < 4; repeat++) {
                        // The other operations use a single vector, so sweeping the second one
                        // would only repeat cases.
                        if (operation != op::interpolated && bwd_half > 0)
                            continue;
                        setup s;
                        s.operation = operation;
                        s.direction = operation == op::b_predicted ? int(rng() % 2) : 0;
                        s.mb_col = 16 * (rng() % (W / 16));
                        s.mb_row = 16 * (rng() % (H / 16));
                        int halves[2] = {fwd_half, bwd_half};
                        // For backward prediction the swept combination has to sit in entry 1.
                        // Without the swap that vector would always get bwd_half, which is 0 here,
                        // and its half-pel cases would go untested.
                        if (operation == op::b_predicted && s.direction == 1)
                            std::swap(halves[0], halves[1]);
                        for (int d = 0; d < 2; d++) {
                            // About one vector in five is full-pel; component() then ignores the
                            // half flag and returns whole samples.
                            s.full_pel[d] = rng() % 5 == 0;
                            s.mv[d][1] = component(rng, s.mb_col, W, halves[d] & 1, s.full_pel[d]);
                            s.mv[d][0] = component(rng, s.mb_row, H, halves[d] >> 1, s.full_pel[d]);
                            if (halves[d] == 0 && repeat == 0)
                                s.mv[d][0] = s.mv[d][1] = 0; // the macroblock's own place
                        }
                        // No coded blocks, all six, or a random mixture, so both rounding modes
                        // and both ways of storing are met.
                        s.cbp = pattern == 0 ? 0 : pattern == 1 ? 0x3f : rng() % 64;
                        s.luma_only = rng() % 8 == 0;
                        random_residuals(s, rng);
                        frame cur, fwd, bwd;
                        fill_random(cur, rng);
                        fill_random(fwd, rng);
                        fill_random(bwd, rng);
                        // Starts from the same random samples as cur, so a write outside the
                        // macroblock, or into chroma when luma_only is set, makes the comparison
                        // fail.
                        frame expected = cur;
                        model(s, expected, fwd, bwd);
                        ASSERT_EQ(run(s, cur, fwd, bwd), 0);
                        ASSERT_TRUE(cur == expected)
                            << "operation " << int(operation) << " halves " << fwd_half << "/" << bwd_half
                            << " cbp " << s.cbp << " mv " << s.mv[0][0] << "," << s.mv[0][1] << " / " << s.mv[1][0]
                            << "," << s.mv[1][1];
                        trials++;
                    }
    // 96 trials for the two single-vector operations and 192 for the bidirectional one. The count
    // fails if a changed loop or skip condition silently drops cases.
    EXPECT_EQ(trials, 2 * 4 * 3 * 4 + 16 * 3 * 4);
}

TEST(Prediction, WorkedExamplesOfTheRoundingRules)
{
    // Reference of one value v everywhere, a half-pel vector to the right, one sample of residual.
    struct example {
        const char *name;
        op operation;
        // The half-pel average is applied before the residual. In a coded block a reference of 0
        // predicts 0 + 0 + 1 = 1, and 1 - 256 clamps to 0; a reference of 254 predicts 127 + 127 +
        // 1 = 255, and 255 + 254 clamps to 255.
        uint8_t v;
        uint32_t cbp;
        int8_t residual; // in the first byte of each word of block 0
        int expected;    // first luma sample
    } examples[] = {
        {"P half-pel of equal even samples rounds up", op::predicted, 100, 0, 0, 101},
        {"B uncoded half-pel of equal even samples truncates", op::b_predicted, 100, 0, 0, 100},
        {"B coded half-pel rounds, a zero residual word keeps the odd value", op::b_predicted, 100, 0x20, 0, 101},
        {"a non-zero residual on the fast path clears the lowest bit", op::predicted, 100, 0x20, 1, 102},
        {"-128 on a prediction of 0 clamps to 0", op::b_predicted, 0, 0x20, -128, 0},
        {"+127 on a prediction of 254 clamps to 255", op::b_predicted, 254, 0x20, 127, 255},
    };
    for (const example &e : examples) {
        SCOPED_TRACE(e.name);
        setup s;
        s.operation = e.operation;
        s.mb_col = s.mb_row = 16;
        s.mv[0][1] = 1;
        s.cbp = e.cbp;
        // One byte in each group of four suffices, since a single non-zero residual takes the
        // whole group off the path that keeps the prediction.
        for (int i = 0; i < 64; i += 4)
            s.residual[0][size_t(i)] = e.residual;
        frame cur, fwd, bwd;
        std::fill(fwd.y.begin(), fwd.y.end(), e.v);
        ASSERT_EQ(run(s, cur, fwd, bwd), 0);
        EXPECT_EQ(cur.y[16 * W + 16], e.expected);
    }
    // The slow path: 101 + 2 x 127 clamps; its neighbours in the word keep p + 2 r exactly.
    setup s;
    s.operation = op::predicted;
    s.mb_col = s.mb_row = 16;
    s.mv[0][1] = 1;
    s.cbp = 0x20;
    s.residual[0][0] = 127;
    s.residual[0][1] = -3;
    frame cur, fwd, bwd;
    std::fill(fwd.y.begin(), fwd.y.end(), 100);
    ASSERT_EQ(run(s, cur, fwd, bwd), 0);
    EXPECT_EQ(cur.y[16 * W + 16], 255);
    EXPECT_EQ(cur.y[16 * W + 17], 101 - 6); // odd: the lowest bit of the prediction stays
    // A zero residual beside the 127 also shows that the group went the slow way: the fast path
    // would have stored 2 x 50 = 100 here, and 94 instead of 95 in the sample before.
    EXPECT_EQ(cur.y[16 * W + 18], 101);
}

TEST(Prediction, ChromaVectorsAreHalvedTowardsZeroAndOnlyPPicturesInterpolateThem)
{
    // Luma vector -3 horizontally: chroma -1, so offset -1 with the half-pel flag in P pictures
    // and offset -1 without it in B pictures.
    for (op operation : {op::predicted, op::b_predicted}) {
        setup s;
        s.operation = operation;
        s.mb_col = s.mb_row = 16;
        s.mv[0][1] = -3;
        frame cur, fwd, bwd;
        for (uint32_t x = 0; x < W / 2; x++)
            for (uint32_t y = 0; y < H / 2; y++)
                fwd.cb[y * W / 2 + x] = uint8_t(10 * x);
        ASSERT_EQ(run(s, cur, fwd, bwd), 0);
        // Chroma column 8 of the macroblock reads columns 7 (and 8 with the half-pel).
        int expected = operation == op::predicted ? 70 / 2 + 80 / 2 + 1 : 70;
        EXPECT_EQ(cur.cb[8 * W / 2 + 8], expected) << int(operation);
    }
}

TEST(Prediction, VectorsAtTheEdgesPassAndOneHalfPelBeyondIsFault23WithNothingWritten)
{
    struct edge_case {
        const char *name;
        op operation;
        uint32_t mb_col, mb_row;
        int mv[2][2];
        uint32_t full_pel;
        bool fails;
    } cases[] = {
        {"last column reached exactly", op::predicted, 32, 0, {{0, 32}, {0, 0}}, 0, false},
        {"half a sample past the last column", op::predicted, 32, 0, {{0, 33}, {0, 0}}, 0, true},
        {"half-pel in the last macroblock column", op::predicted, 48, 0, {{0, 1}, {0, 0}}, 0, true},
        {"half a sample left of column 0", op::b_predicted, 0, 16, {{0, -1}, {0, 0}}, 0, true},
        {"a whole sample left of the macroblock, inside", op::b_predicted, 16, 16, {{0, -2}, {0, 0}}, 0, false},
        {"last line reached exactly", op::predicted, 0, 16, {{32, 0}, {0, 0}}, 0, false},
        {"half a line past the last line", op::predicted, 0, 16, {{33, 0}, {0, 0}}, 0, true},
        {"half a line above line 0", op::predicted, 16, 0, {{-1, 0}, {0, 0}}, 0, true},
        {"full-pel vector to the last column", op::predicted, 32, 0, {{0, 16}, {0, 0}}, 1, false},
        {"full-pel vector one column further", op::predicted, 32, 0, {{0, 17}, {0, 0}}, 1, true},
        {"bidirectional with a bad backward vector", op::interpolated, 16, 16, {{0, 2}, {0, 65}}, 0, true},
        {"bidirectional with a bad forward vector", op::interpolated, 16, 16, {{-33, 0}, {0, 0}}, 0, true},
    };
    for (const edge_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.operation = c.operation;
        s.mb_col = c.mb_col;
        s.mb_row = c.mb_row;
        memcpy(s.mv, c.mv, sizeof s.mv);
        s.full_pel[0] = s.full_pel[1] = c.full_pel;
        // Every block is coded and has residuals, so on a fault the untouched check covers
        // prediction and residual for all six.
        s.cbp = 0x3f;
        std::mt19937 rng(3);
        random_residuals(s, rng);
        frame cur, fwd, bwd;
        fill_random(fwd, rng);
        fill_random(bwd, rng);
        frame before = cur;
        int fault = run(s, cur, fwd, bwd);
        if (c.fails) {
            EXPECT_EQ(fault, FAULT_VECTOR_OUTSIDE_PICTURE);
            // Both vectors must be checked before the first sample is stored: in the case with the
            // bad backward vector the forward one is valid, and even so nothing may have been
            // written.
            EXPECT_TRUE(cur == before);
        } else {
            EXPECT_EQ(fault, 0);
            frame expected = before;
            // The model runs only for passing cases, because it has no check of its own for
            // vectors that leave the picture.
            model(s, expected, fwd, bwd);
            EXPECT_TRUE(cur == expected);
        }
    }
}

TEST(Prediction, AVectorOutsideThePictureIsWarnedAbout)
{
    setup s;
    s.mv[0][1] = -1;
    frame cur, fwd, bwd;
    // Builds its own context instead of using run(), whose message mask stays zero from the zero
    // fill. The macroblock is at column 0, so a component of -1 points half a sample left of the
    // picture.
    context c;
    c.z->msg.mask = MSG_WARNINGS;
    c.z->cur_frame = &cur.image;
    c.z->fwd_frame = &fwd.image;
    c.z->motion_vector[0][1] = -1;
    testing::internal::CaptureStdout();
    int fault = 0;
    // The fault has to be caught here so that the capture of standard output started above is
    // always ended before the checks.
    try {
        reconstruct_predicted_blocks(c.z, 0);
    } catch (const video_fault &f) {
        fault = f.code;
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fault, FAULT_VECTOR_OUTSIDE_PICTURE);
    EXPECT_NE(log.find("vector points outside of picture boundaries"), std::string::npos) << log;
}

TEST(Prediction, MissingReferencesAndTheGrayDisplay)
{
    std::mt19937 rng(5);
    struct reference_case {
        const char *name;
        op operation;
        int direction;
        bool no_fwd, no_bwd;
        bool untouched;
    } cases[] = {
        {"P picture without its reference", op::predicted, 0, true, false, true},
        {"backward prediction without bwd_frame", op::b_predicted, 1, false, true, true},
        {"forward prediction without fwd_frame", op::b_predicted, 0, true, false, true},
        {"bidirectional without either", op::interpolated, 0, true, true, true},
        {"bidirectional without fwd_frame takes both from bwd_frame", op::interpolated, 0, true, false, false},
        {"bidirectional without bwd_frame takes both from fwd_frame", op::interpolated, 0, false, true, false},
    };
    for (const reference_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.operation = c.operation;
        s.direction = c.direction;
        s.no_fwd = c.no_fwd;
        s.no_bwd = c.no_bwd;
        s.mb_col = s.mb_row = 16;
        // Four different components, all keeping the macroblock at (16, 16) inside the picture.
        // When one frame serves both directions, using the same vector twice would give other
        // samples.
        s.mv[0][0] = 3;
        s.mv[0][1] = -5;
        s.mv[1][0] = -2;
        s.mv[1][1] = 7;
        // Blocks 0, 2, 4 and 5 are coded, 1 and 3 are not, so the fallback is tried with both
        // rounding modes.
        s.cbp = 0x2b;
        random_residuals(s, rng);
        frame cur, fwd, bwd;
        fill_random(cur, rng);
        fill_random(fwd, rng);
        fill_random(bwd, rng);
        frame before = cur, expected = cur;
        model(s, expected, fwd, bwd);
        ASSERT_EQ(run(s, cur, fwd, bwd), 0);
        EXPECT_TRUE(cur == expected);
        // Agreement with the model is not enough, as both could wrongly do nothing. This states
        // separately whether the picture has to change.
        EXPECT_EQ(cur == before, c.untouched);
    }
    // Gray display: the chroma planes are left alone, the luma is predicted.
    setup s;
    s.operation = op::interpolated;
    s.mb_col = s.mb_row = 16;
    // The chroma blocks are marked as coded too, so it is luma_only alone that keeps them from
    // being written.
    s.cbp = 0x3f;
    s.luma_only = true;
    frame cur, fwd, bwd;
    fill_random(fwd, rng);
    fill_random(bwd, rng);
    frame before = cur;
    ASSERT_EQ(run(s, cur, fwd, bwd), 0);
    EXPECT_EQ(cur.cb, before.cb);
    EXPECT_EQ(cur.cr, before.cr);
    EXPECT_NE(cur.y, before.y);
}

// ---------------------------------------------------------------------------
// Every block kernel of every set the CPU has against the plain one.

class PredictionKernels : public testing::TestWithParam<kernel_entry<mc_ops>> {};

// Samples of a reference or a destination around the block: random, or at the ends of the range.
void fill_samples(std::vector<uint8_t> &v, std::mt19937 &rng)
{
    // One kind for the whole buffer: any value, only 0 and 255, only 254 and 255, or 0 to 3. The
    // last two keep sums near the clamps and make lost low bits visible.
    uint32_t kind = rng() % 4;
    for (uint8_t &x : v)
        x = kind == 0   ? uint8_t(rng())
            : kind == 1 ? uint8_t(rng() % 2 ? 255 : 0)
            : kind == 2 ? uint8_t(254 + rng() % 2)
                        : uint8_t(rng() % 4);
}

// Residual bytes: small, at the ends of the range (-128 and 127, twice that added), or whole
// words of zeros among them.
void fill_residual(int8_t *r, std::mt19937 &rng)
{
    uint32_t kind = rng() % 4;
    for (int i = 0; i < 64; i++) {
        int v = kind == 0 ? int(rng() % 256) - 128 : kind == 1 ? (rng() % 2 ? 127 : -128) : int(rng() % 9) - 4;
        r[i] = int8_t(v);
    }
    // About a third of the words become zero whatever the kind, so groups that must keep their
    // prediction lie among changed ones.
    for (int w = 0; w < 16; w++)
        if (rng() % 3 == 0)
            memset(r + 4 * w, 0, 4);
}

TEST_P(PredictionKernels, EveryBlockKernelGivesThePlainKernelsSamples)
{
    const mc_ops &fast = *GetParam().ops;
    clip_init(); // the plain kernels clamp through the table
    std::mt19937 rng(5);
    for (int trial = 0; trial < 60; trial++) {
        // At least 17, because a 16-sample line with a horizontal half-pel reads a 17th. Odd and
        // even strides also put the lines of samples at varying alignments, while the residuals
        // stay aligned to 16 bytes.
        const size_t stride = 17 + rng() % 40;
        std::vector<uint8_t> f(stride * 18 + 1), b(stride * 18 + 1), d0(stride * 18);
        fill_samples(f, rng);
        fill_samples(b, rng);
        fill_samples(d0, rng);
        // Whether run(kernels, destination at line 1 of a copy of d0) leaves the same bytes with
        // the plain kernels and the fast ones.
        auto same = [&](auto &&run) {
            // Both sets start from fresh copies of d0, so no result depends on the kernels called
            // before it.
            std::vector<uint8_t> want = d0, got = d0;
            run(mc_plain, want.data() + stride);
            run(fast, got.data() + stride);
            return got == want;
        };
        alignas(16) int8_t r[64];
        fill_residual(r, rng);
        for (int rounded = 0; rounded < 2; rounded++)
            for (int coded = 0; coded < 2; coded++)
                for (int flags = 0; flags < 4; flags++) {
                    ASSERT_TRUE(same([&](const mc_ops &k, uint8_t *d) {
                        k.single[rounded][coded][flags](d, f.data(), stride, r);
                    })) << "single rounded " << rounded << " coded " << coded << " flags " << flags
                                            << " trial " << trial;
                }
        // There is no rounding index here: as in the model, the coded flag alone decides the
        // rounding of a bidirectional block.
        for (int coded = 0; coded < 2; coded++)
            for (int ff = 0; ff < 4; ff++)
                for (int bf = 0; bf < 4; bf++) {
                    ASSERT_TRUE(same([&](const mc_ops &k, uint8_t *d) {
                        k.bidirectional[coded][ff][bf](d, f.data(), b.data(), stride, r);
                    })) << "bidirectional coded " << coded << " flags " << ff << "/" << bf
                                            << " trial " << trial;
                }
        // The luma kernels: every pattern of coded luma blocks; the chroma kernels: every pattern
        // of coded chroma blocks.
        alignas(16) int8_t blocks[6][64];
        int8_t *residuals[6];
        for (int k = 0; k < 6; k++) {
            fill_residual(blocks[k], rng);
            // Every entry is filled, also for blocks the pattern marks as uncoded, whereas run()
            // passes null for those.
            residuals[k] = blocks[k];
        }
        for (uint32_t luma = 0; luma < 16; luma++) {
            // Luma bits go to positions 5 to 2 of the coded block pattern, so luma 8 becomes 0x20,
            // block 0. The two chroma bits are random but the same for both kernel sets.
            uint32_t pattern = luma << 2 | (rng() % 4);
            for (int rounded = 0; rounded < 2; rounded++)
                for (int flags = 0; flags < 4; flags++) {
                    ASSERT_TRUE(same([&](const mc_ops &k, uint8_t *d) {
                        k.luma[rounded][flags](d, f.data(), stride, residuals, pattern);
                    })) << "luma rounded " << rounded << " flags " << flags << " pattern "
                                            << pattern << " trial " << trial;
                }
            for (int ff = 0; ff < 4; ff++)
                for (int bf = 0; bf < 4; bf++) {
                    ASSERT_TRUE(same([&](const mc_ops &k, uint8_t *d) {
                        k.luma_bidirectional[ff][bf](d, f.data(), b.data(), stride, residuals, pattern);
                    })) << "luma bidirectional flags " << ff << "/" << bf << " pattern " << pattern
                                            << " trial " << trial;
                }
        }
        // Cr at d + 8 beside Cb, read from f + 8 (and b + 8).
        for (uint32_t chroma = 0; chroma < 4; chroma++) {
            // The reverse arrangement: the low two bits are swept and the luma bits are random.
            uint32_t pattern = (rng() % 16) << 2 | chroma;
            for (int rounded = 0; rounded < 2; rounded++)
                for (int flags = 0; flags < 4; flags++) {
                    ASSERT_TRUE(same([&](const mc_ops &k, uint8_t *d) {
                        // Both chroma blocks share one buffer and stride, each 8 samples wide, so
                        // a single comparison covers them and catches one spilling into the other.
                        // With a half-pel the second reads up to column 16, still within the
                        // smallest stride.
                        k.chroma[rounded][flags](d, d + 8, f.data(), f.data() + 8, stride, residuals, pattern);
                    })) << "chroma rounded " << rounded << " flags " << flags << " pattern "
                                            << pattern << " trial " << trial;
                }
            for (int ff = 0; ff < 4; ff++)
                for (int bf = 0; bf < 4; bf++) {
                    ASSERT_TRUE(same([&](const mc_ops &k, uint8_t *d) {
                        k.chroma_bidirectional[ff][bf](d, d + 8, f.data(), f.data() + 8, b.data(), b.data() + 8,
                                                       stride, residuals, pattern);
                    })) << "chroma bidirectional flags " << ff << "/" << bf << " pattern "
                                            << pattern << " trial " << trial;
                }
        }
    }
}

// Each entry of the list becomes a separate run of the test above, named through
// kernel_set_name(), so a failure tells which set differs from the plain one.
INSTANTIATE_TEST_SUITE_P(Kernels, PredictionKernels, testing::ValuesIn(supported_kernels(mc_kernels())),
                         kernel_set_name());

} // namespace
