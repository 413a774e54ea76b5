// Full-colour conversion: pixels against values worked out from the formulas, and every
// converter against a plain per-pixel model on random frames, masks, zooms and rotations.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "display/color.h"
#include "display/dith.h"
#include "display/yuvtorgb.h"
#include "dither_image.h"
#include "memory_output.h"
#include "display/z_display.h"
#include "picture_z.h"
#include "skplay/state_api.h"
#include "support/kernels.h"

namespace {

// The output's masks, as the current handler reports them.
uint32_t Output_masks[3];

struct mask_set {
    const char *name;
    uint32_t red, green, blue;
};
const mask_set M565 = {"565", 0xf800, 0x07e0, 0x001f};
const mask_set M555 = {"555", 0x7c00, 0x03e0, 0x001f};
const mask_set M565_BGR = {"565 BGR", 0x001f, 0x07e0, 0xf800};
const mask_set M888 = {"888", 0xff0000, 0x00ff00, 0x0000ff};
const mask_set M888_BGR = {"888 BGR", 0x0000ff, 0x00ff00, 0xff0000};
// Green outside the middle byte: an order the vector converters shift by counts.
const mask_set M888_GRB = {"888 GRB", 0x00ff00, 0xff0000, 0x0000ff};

void use_masks(const mask_set &m)
{
    Output_masks[0] = m.red;
    Output_masks[1] = m.green;
    Output_masks[2] = m.blue;
}

// The 16-bit dither matrices as the documents give them: [phase][line % 4][column % 4].
const int Matrix_a[2][4][4] = {
    {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -3, 0}, {3, -2, 2, -2}},
    {{-2, 3, -1, 2}, {1, -4, 0, -3}, {-1, 2, -2, 3}, {0, -3, 1, -3}},
};
const int Matrix_b[2][4][4] = {
    {{-8, 0, -6, 2}, {4, -4, 6, -2}, {-5, 3, -7, 1}, {7, -1, 5, -3}},
    {{-3, 7, -1, 5}, {2, -8, 0, -6}, {-2, 4, -4, 6}, {1, -5, 3, -7}},
};

// ---------------------------------------------------------------------------
// The plain model

int gamma_of(double g, int v)
{
    return g == 1.0 ? v : round_half_away(255 * std::pow(v / 255.0, g));
}

// The top bits of an 8-bit channel value at the mask's place.
uint32_t place(int v, uint32_t mask)
{
    int width = std::popcount(mask), shift = std::countr_zero(mask);
    return uint32_t(v >> (8 - width)) << shift;
}

uint32_t model_exact(const Z *z, int y, int cr, int cb)
{
    const yuvtorgb_tables &t = z->rgb_tables;
    int l = t.luma[y];
    int r = clamp255(l + t.cr_to_red[cr]);
    int g = clamp255(l + t.cr_to_green[cr] + t.cb_to_green[cb]);
    int b = clamp255(l + t.cb_to_blue[cb]);
    return place(gamma_of(z->gamma_r, r), Output_masks[0]) | place(gamma_of(z->gamma_g, g), Output_masks[1]) |
           place(gamma_of(z->gamma_b, b), Output_masks[2]);
}

// 7-bit luma, 6-bit chroma.
uint32_t model_lookup16(const Z *z, int y, int cr, int cb)
{
    return model_exact(z, (y >> 1) * 2, (cr >> 2) * 4, (cb >> 2) * 4);
}

uint32_t model_half_pack(const Z *z, int y, int cr, int cb)
{
    int32_t v[3];
    yuvtorgb_convert_no_clip(z, uint8_t(y), uint8_t(cr), uint8_t(cb), &v[0], &v[1], &v[2]);
    uint32_t p = 0;
    for (int c = 0; c < 3; c++)
        p |= (uint32_t(v[c] / 2) << std::countr_zero(Output_masks[c])) & Output_masks[c];
    return p;
}

uint32_t model_packed(const Z *z, int y, int cr, int cb)
{
    uint32_t p = (model_half_pack(z, y, 128, 128) + model_half_pack(z, 0, cr, 128) + model_half_pack(z, 0, 128, cb)) * 2;
    return p & 0x01010100u ? model_exact(z, y, cr, cb) : p;
}

struct pel {
    uint32_t x, y, value;
};

void expect_pixels(const target &t, std::initializer_list<pel> pels)
{
    for (const pel &p : pels)
        EXPECT_EQ(t.at(p.x, p.y), p.value) << "at " << p.x << "," << p.y;
}

// What the converters are to write, pixel by pixel: the area's rules, the formulas of
// each kind of pixel, clipped to the image in the picture's orientation.
void model_convert(Z *z, picture &p, const voh_dithered_image &im, uint32_t phase)
{
    const dith *d = z->dith;
    const color_state *c = d->data.color;
    const uint32_t bpp = d->bytes_per_pel, W = p.frame.Y.width, H = p.frame.Y.height;
    if (im.x0 < 0 || im.y0 < 0 || uint32_t(im.x0) >= im.rot_width || uint32_t(im.y0) >= im.rot_height)
        return;
    const uint32_t room_cols = im.rot_width - im.x0, room_lines = im.rot_height - im.y0;
    uint8_t *origin = im.array + ptrdiff_t(im.x0) * im.pel_step + ptrdiff_t(im.y0) * im.line_step;
    auto write = [&](uint32_t i, uint32_t j, uint32_t v) {
        put_pixel(origin + ptrdiff_t(i) * im.pel_step + ptrdiff_t(j) * im.line_step, v, bpp);
    };
    const bool packed = c->packed_valid && (bpp == 3 || d->zoom || (!c->color_quality && z->state == 1));

    if (d->zoom) {
        uint32_t cols = round_down(std::min(W, room_cols / 2), 2), lines = round_down(std::min(H, room_lines / 2), 2);
        for (uint32_t y = 0; y < lines; y++)
            for (uint32_t x = 0; x < cols; x++) {
                uint32_t v = bpp == 2 ? model_lookup16(z, p.y(x, y), p.cr(x, y), p.cb(x, y))
                             : packed ? model_packed(z, p.y(x, y), p.cr(x, y), p.cb(x, y))
                                      : model_exact(z, p.y(x, y), p.cr(x, y), p.cb(x, y));
                for (uint32_t k = 0; k < 4; k++)
                    write(2 * x + k % 2, 2 * y + k / 2, v);
            }
        return;
    }
    if (bpp == 2) {
        uint32_t spec = d->dither_spec & 3, step = spec ? 4 : 2;
        uint32_t c0 = (im.region_left + 7) / 8 * 8, l0 = (im.region_top + 1) / 2 * 2;
        uint32_t cols = im.width > c0 - im.region_left ? round_down(im.width - (c0 - im.region_left), 8) : 0;
        uint32_t lines = im.height > l0 - im.region_top ? round_down(im.height - (l0 - im.region_top), step) : 0;
        cols = c0 < W ? std::min(cols, W - c0) : 0;
        lines = l0 < H ? std::min(lines, H - l0) : 0;
        cols = round_down(std::min(cols, room_cols), 8);
        lines = round_down(std::min(lines, room_lines), step);
        const int(*m)[4] = spec == 1 ? Matrix_b[phase] : Matrix_a[phase];
        for (uint32_t j = 0; j < lines; j++)
            for (uint32_t i = 0; i < cols; i++) {
                int y = p.y(c0 + i, l0 + j);
                if (spec)
                    y = clamp255(y + m[j % 4][i % 4]);
                write(i, j, model_lookup16(z, y, p.cr(c0 + i, l0 + j), p.cb(c0 + i, l0 + j)));
            }
        return;
    }
    uint32_t cols = round_down(std::min({z->horizontal_size, W, room_cols}), 8);
    uint32_t lines = round_down(std::min({z->vertical_size, H, room_lines}), 2);
    for (uint32_t j = 0; j < lines; j++)
        for (uint32_t i = 0; i < cols; i++)
            write(i, j, packed ? model_packed(z, p.y(i, j), p.cr(i, j), p.cb(i, j)) : model_exact(z, p.y(i, j), p.cr(i, j), p.cb(i, j)));
}

// ---------------------------------------------------------------------------

class ColorConvert : public ::testing::Test {
protected:
    z_ptr z = make_picture_z();
    std::unique_ptr<memory_output> output = std::make_unique<memory_output>(z.get(), Output_masks);

    void SetUp() override { ASSERT_EQ(dith_init(z.get()), 0); }
    void TearDown() override
    {
        dith_class_free(z.get(), SKPLAY_DITHER_COLOR);
        dith_free(z.get());
    }
    void init(const mask_set &m, uint32_t bpp, uint32_t zoom)
    {
        dith_class_free(z.get(), SKPLAY_DITHER_COLOR);
        use_masks(m);
        ASSERT_EQ(dith_class_init(z.get(), SKPLAY_DITHER_COLOR, zoom, bpp), 0);
        ASSERT_NE(z->dith->data.color, nullptr);
    }
    color_state *state() { return z->dith->data.color; }
    void convert(picture &p, target &t, uint32_t hsize, uint32_t vsize)
    {
        z->horizontal_size = hsize;
        z->vertical_size = vsize;
        t.im.width = hsize;
        t.im.height = vsize;
        t.im.source = &p.frame;
        dith_class_do_frame(z.get(), SKPLAY_DITHER_COLOR, &p.frame, &t.im);
    }
    // The converted pixels of a uniform 16 x 16 picture: every one is expected.
    void expect_uniform(const mask_set &m, uint32_t bpp, uint32_t zoom, uint8_t y, uint8_t cb, uint8_t cr,
                        uint32_t expected)
    {
        init(m, bpp, zoom);
        picture p(16, 16, y, cb, cr);
        target t(16 << zoom, 16 << zoom, bpp, 0);
        convert(p, t, 16, 16);
        for (uint32_t l = 0; l < t.h; l++)
            for (uint32_t x = 0; x < t.w; x++)
                ASSERT_EQ(t.at(x, l), expected) << m.name << " bpp " << bpp << " zoom " << zoom << " Y " << int(y)
                                                << " at " << x << "," << l << " state " << z->state;
    }
};

TEST_F(ColorConvert, PixelsOfEachMaskAndPixelSizeMatchTheFormulas)
{
    struct {
        const mask_set &m;
        uint32_t bpp;
        uint32_t state;
        uint8_t y, cb, cr;
        uint32_t expected;
    } cases[] = {
        // Y 128, neutral chroma.
        {M565, 2, 0, 128, 128, 128, 0x8410},
        {M555, 2, 0, 128, 128, 128, 0x4210},
        {M888, 4, 0, 128, 128, 128, 0x808080},
        {M888, 4, 1, 128, 128, 128, 0x808080},
        {M888, 3, 0, 128, 128, 128, 0x808080},
        // Y 255: the packed sum loses the lowest bit, the exact conversion does not.
        {M888, 4, 0, 255, 128, 128, 0xffffff},
        {M888, 4, 1, 255, 128, 128, 0xfefefe},
        {M888, 3, 0, 255, 128, 128, 0xfefefe},
        // Y 100, Cr 160 (value 32): red 100 + 45, green 100 - 23, blue 100.
        {M565, 2, 0, 100, 128, 160, (145u >> 3) << 11 | (77u >> 2) << 5 | 100u >> 3},
        {M555, 2, 0, 100, 128, 160, (145u >> 3) << 10 | (77u >> 3) << 5 | 100u >> 3},
        {M565_BGR, 2, 0, 100, 128, 160, (100u >> 3) << 11 | (77u >> 2) << 5 | 145u >> 3},
        {M888, 4, 0, 100, 128, 160, 0x914d64},
        {M888_BGR, 4, 0, 100, 128, 160, 0x644d91},
        // Packed: 0x323232 + 0x16f500 carries green's negative half into red.
        {M888, 4, 1, 100, 128, 160, 0x924e64},
        {M888, 3, 0, 100, 128, 160, 0x924e64},
        // Saturated red falls back to the exact conversion.
        {M888_BGR, 4, 1, 128, 128, 255, 0x8025ff},
        {M888, 4, 1, 128, 128, 255, 0xff2580},
    };
    for (const auto &c : cases) {
        z->state = c.state;
        expect_uniform(c.m, c.bpp, 0, c.y, c.cb, c.cr, c.expected);
    }
}

TEST_F(ColorConvert, QualityVariableMakesPlayingFourBytePixelsExact)
{
    z->state = SKPLAY_STATE_PLAYING;
    for (auto [value, expected] : {std::pair{"1", 0xffffffu}, {"0", 0xfefefeu}, {"x", 0xfefefeu}, {"12", 0xffffffu}}) {
        setenv("SKPLAY_24BIT_COLOR_QUALITY", value, 1);
        expect_uniform(M888, 4, 0, 255, 128, 128, expected);
        EXPECT_EQ(state()->color_quality, expected == 0xffffffu) << value;
    }
    unsetenv("SKPLAY_24BIT_COLOR_QUALITY");
    expect_uniform(M888, 4, 0, 255, 128, 128, 0xfefefe);
    // Zoomed and 3-byte pixels take the packed sums whatever the variable says.
    setenv("SKPLAY_24BIT_COLOR_QUALITY", "1", 1);
    expect_uniform(M888, 4, 1, 255, 128, 128, 0xfefefe);
    expect_uniform(M888, 3, 0, 255, 128, 128, 0xfefefe);
    unsetenv("SKPLAY_24BIT_COLOR_QUALITY");
}

TEST_F(ColorConvert, ZoomDoublesEverySampleOfThePaddedFrame)
{
    expect_uniform(M565, 2, 1, 128, 128, 128, 0x8410);
    expect_uniform(M555, 2, 1, 128, 128, 128, 0x4210);
    expect_uniform(M888, 4, 1, 255, 128, 128, 0xfefefe);
    expect_uniform(M888, 3, 1, 100, 128, 160, 0x924e64);

    // A padded 368 x 240 frame (picture width 360) fills a 736 x 480 target.
    init(M565, 2, 1);
    picture p(368, 240, 128, 128, 128);
    p.y(367, 239) = 0;
    target t(736, 480, 2, 0);
    convert(p, t, 360, 240);
    expect_pixels(t, {{735, 479, 0x0000}, {734, 478, 0x0000}, {733, 479, 0x8410}, {0, 0, 0x8410}});
}

TEST_F(ColorConvert, SixteenBitDitherAlternatesThePhasesOfItsMatrix)
{
    // Y 128 plus matrix B: phase 1 adds -3 at (0, 0), then phase 0 adds -8.
    init(M565, 2, 0);
    dith_set_dither_spec(z.get(), 1);
    picture p(16, 16, 128, 128, 128);
    target t(16, 16, 2, 0);
    convert(p, t, 16, 16);
    EXPECT_EQ(t.at(0, 0), (124u >> 3) << 11 | (124u >> 2) << 5 | 124u >> 3); // 125 >> 1 << 1 = 124
    EXPECT_EQ(t.at(1, 0), (134u >> 3) << 11 | (134u >> 2) << 5 | 134u >> 3); // 128 + 7
    convert(p, t, 16, 16);
    EXPECT_EQ(t.at(0, 0), (120u >> 3) << 11 | (120u >> 2) << 5 | 120u >> 3);
    // Matrix A for spec 2: phase 1 adds -2 at (0, 0).
    dith_class_free(z.get(), SKPLAY_DITHER_COLOR);
    init(M565, 2, 0);
    dith_set_dither_spec(z.get(), 2);
    convert(p, t, 16, 16);
    EXPECT_EQ(t.at(0, 0), (126u >> 3) << 11 | (126u >> 2) << 5 | 126u >> 3);
}

TEST_F(ColorConvert, RegionStartsAtTheNextMultipleOfEightColumnsAndTwoLines)
{
    init(M565, 2, 0);
    picture p(32, 16);
    for (uint32_t l = 0; l < 16; l++)
        for (uint32_t x = 0; x < 32; x++)
            p.y(x, l) = uint8_t(8 * x + l);
    memset(p.frame.Cb.data, 128, 16 * 8);
    memset(p.frame.Cr.data, 128, 16 * 8);
    target t(32, 16, 2, 0);
    t.im.region_left = 3;
    t.im.region_top = 1;
    convert(p, t, 32, 16);
    // Source (8, 2) is written at the target's origin; 32 - 5 columns leave 24, 16 - 1 lines 14.
    expect_pixels(t, {{0, 0, model_lookup16(z.get(), 8 * 8 + 2, 128, 128)},
                      {23, 13, model_lookup16(z.get(), uint8_t(8 * 31 + 15), 128, 128)},
                      {24, 0, 0xaaaa},
                      {0, 14, 0xaaaa}});
}

TEST_F(ColorConvert, QuarterTurnPutsTheFirstPelTopRightAndItsRowDownwards)
{
    z->state = 0;
    init(M888, 4, 0);
    picture p(16, 16, 128, 128, 128);
    p.y(0, 0) = 10;
    p.y(1, 0) = 20;
    p.y(0, 1) = 30;
    target t(16, 16, 4, 1);
    convert(p, t, 16, 16);
    expect_pixels(t, {{15, 0, 0x0a0a0a}, {15, 1, 0x141414}, {14, 0, 0x1e1e1e}, {0, 15, 0x808080}});
}

// Every converter, mask, zoom and rotation against the model on random frames, including
// pictures that do not fit the rotated image (they are clipped: nothing is written
// outside the image, which is sized exactly).
TEST_F(ColorConvert, ConvertersEqualThePlainModelOnRandomFrames)
{
    std::mt19937 rng(6);
    struct {
        const mask_set &m;
        uint32_t bpp;
    } formats[] = {{M565, 2}, {M555, 2}, {M565_BGR, 2}, {M888, 3}, {M888, 4}, {M888_BGR, 4}, {M888_BGR, 3}};
    int runs = 0;
    for (const auto &f : formats) {
        for (uint32_t zoom = 0; zoom < 2; zoom++) {
            init(f.m, f.bpp, zoom);
            for (uint32_t rotation = 0; rotation < 4; rotation++) {
                for (uint32_t variant = 0; variant < 4; variant++) {
                    // A picture of odd size in its padded frame; the image is the padded size
                    // or a little smaller or larger.
                    uint32_t hsize = 33 + rng() % 40, vsize = 17 + rng() % 30;
                    uint32_t pw = (hsize + 15) / 16 * 16, ph = (vsize + 15) / 16 * 16;
                    picture p(pw, ph);
                    p.randomize(rng);
                    uint32_t iw = (pw << zoom) - 8 + rng() % 24, ih = (ph << zoom) - 4 + rng() % 12;
                    target mine(iw, ih, f.bpp, rotation), model(iw, ih, f.bpp, rotation);
                    mine.im.region_left = variant & 1 ? rng() % 12 : 0;
                    mine.im.region_top = variant & 2 ? rng() % 5 : 0;
                    mine.im.x0 = variant == 3 ? int32_t(rng() % 9) : 0;
                    mine.im.y0 = variant == 3 ? int32_t(rng() % 5) : 0;
                    model.im = mine.im;
                    model.im.array = model.pixels.get() + (mine.im.array - mine.pixels.get());
                    z->state = variant & 1;
                    dith_set_dither_spec(z.get(), variant);
                    uint32_t phase = state()->dither_phase ^ 1;
                    z->horizontal_size = hsize;
                    z->vertical_size = vsize;
                    model.im.width = hsize;
                    model.im.height = vsize;
                    model_convert(z.get(), p, model.im, phase);
                    convert(p, mine, hsize, vsize);
                    size_t written = 0;
                    for (size_t i = 0; i < mine.size; i++)
                        written += mine.pixels[i] != 0xaa;
                    ASSERT_GT(written, mine.size / 8);
                    ASSERT_EQ(memcmp(mine.pixels.get(), model.pixels.get(), mine.size), 0)
                        << f.m.name << " bpp " << f.bpp << " zoom " << zoom << " rotation " << rotation << " variant "
                        << variant << " " << hsize << "x" << vsize << " in " << iw << "x" << ih;
                    runs++;
                }
            }
        }
    }
    EXPECT_EQ(runs, 7 * 2 * 4 * 4);
}

TEST_F(ColorConvert, PictureSettingsReachThePixels)
{
    std::mt19937 rng(7);
    for (int run = 0; run < 12; run++) {
        z->luma_floor = int32_t(rng() % 64) - 32;
        z->luma_shift = int32_t(rng() % 64) - 32;
        z->chroma_saturation = int32_t(rng() % 400) - 100;
        z->chroma_shift_cr = int32_t(rng() % 40) - 20;
        z->chroma_shift_cb = int32_t(rng() % 40) - 20;
        z->matrix_coefficients = 1 + rng() % 7;
        z->gamma_y = run % 3 ? 1.0 : 0.7;
        z->gamma_r = run % 4 ? 1.0 : 1.3;
        z->gamma_b = run % 5 ? 1.0 : 0.8;
        yuvtorgb_init(z.get());
        const mask_set &m = run % 2 ? M888 : M565;
        uint32_t bpp = run % 2 ? 4 : 2;
        init(m, bpp, run % 3 == 1);
        z->state = 1;
        picture p(48, 32);
        p.randomize(rng);
        target mine(96, 64, bpp, run % 4), model(96, 64, bpp, run % 4);
        model.im.width = 48, model.im.height = 32;
        model_convert(z.get(), p, model.im, 0);
        convert(p, mine, 48, 32);
        ASSERT_EQ(memcmp(mine.pixels.get(), model.pixels.get(), mine.size), 0) << "run " << run;
    }
}

// The packed fast path is used only where it cannot be wrong by more than its halving
// and carries: with any settings, its pixels stay within a few units of the exact ones.
TEST_F(ColorConvert, PackedSumsNeverWrapAChannel)
{
    std::mt19937 rng(8);
    int fast_runs = 0;
    for (int run = 0; run < 40; run++) {
        z->matrix_coefficients = 1 + rng() % 7;
        z->luma_floor = run % 4 ? 0 : int32_t(rng() % 40) - 20;
        z->luma_shift = run % 5 ? 0 : int32_t(rng() % 40) - 20;
        z->chroma_saturation = int32_t(rng() % 512) - 128;
        z->chroma_shift_cr = run % 3 ? 0 : int32_t(rng() % 100) - 50;
        z->chroma_shift_cb = run % 7 ? 0 : int32_t(rng() % 100) - 50;
        z->gamma_r = run % 9 ? 1.0 : 2.0;
        yuvtorgb_init(z.get());
        init(run % 2 ? M888 : M888_BGR, 4, 0);
        fast_runs += state()->packed_valid;
        picture p(64, 64);
        p.randomize(rng);
        target fast(64, 64, 4, 0), exact(64, 64, 4, 0);
        z->state = 1;
        convert(p, fast, 64, 64);
        z->state = 0;
        convert(p, exact, 64, 64);
        for (uint32_t l = 0; l < 64; l++)
            for (uint32_t x = 0; x < 64; x++)
                for (int sh = 0; sh < 24; sh += 8) {
                    int a = int(fast.at(x, l) >> sh & 0xff), b = int(exact.at(x, l) >> sh & 0xff);
                    ASSERT_LE(std::abs(a - b), 8) << "run " << run << " at " << x << "," << l << " shift " << sh;
                }
    }
    EXPECT_GE(fast_runs, 4);
}

TEST_F(ColorConvert, PackedPathIsKeptOnlyWhereItIsExact)
{
    struct {
        const char *what;
        uint32_t matrix;
        int32_t luma_shift, shift_cr;
        double gamma_r;
        bool valid_rgb, valid_bgr;
    } cases[] = {
        {"bt601", 5, 0, 0, 1.0, true, true},
        {"fcc", 4, 0, 0, 1.0, true, true},
        // Red from Cr above 2: a red field with carries from below could wrap; at the
        // bottom of the word nothing carries into it.
        {"bt709", 1, 0, 0, 1.0, false, true},
        {"smpte 240m", 7, 0, 0, 1.0, false, true},
        {"brightness", 5, 20, 0, 1.0, false, false},
        {"cr shift", 5, 0, 10, 1.0, false, false},
        {"red gamma", 5, 0, 0, 2.0, false, false},
    };
    for (const auto &c : cases) {
        dith_class_free(z.get(), SKPLAY_DITHER_COLOR);
        dith_free(z.get());
        output.reset();
        z = make_picture_z();
        output = std::make_unique<memory_output>(z.get(), Output_masks);
        ASSERT_EQ(dith_init(z.get()), 0);
        z->matrix_coefficients = c.matrix;
        z->luma_shift = c.luma_shift;
        z->chroma_shift_cr = c.shift_cr;
        z->gamma_r = c.gamma_r;
        yuvtorgb_init(z.get());
        init(M888, 4, 0);
        EXPECT_EQ(state()->packed_valid != 0, c.valid_rgb) << c.what;
        init(M888_BGR, 4, 0);
        EXPECT_EQ(state()->packed_valid != 0, c.valid_bgr) << c.what;
    }
}

TEST_F(ColorConvert, ChannelTablesPlaceTheTopBitsAndClampOutsideZeroTo255)
{
    init(M565, 2, 0);
    const color_state *c = state();
    for (int i = 0; i < 256; i++) {
        uint32_t red = uint32_t(i >> 3) << 11;
        ASSERT_EQ(c->red_table[i], red | red << 16) << i; // the pixel twice for 2-byte pixels
        ASSERT_EQ(c->green_table[i], (uint32_t(i >> 2) << 5) * 0x10001u) << i;
    }
    EXPECT_EQ(c->red_table[-256], c->red_table[0]);
    EXPECT_EQ(c->blue_table[-1], c->blue_table[0]);
    EXPECT_EQ(c->green_table[511], c->green_table[255]);
    EXPECT_EQ(c->rgb16_lookup_size, (1u << 19) * 2);

    init(M888_BGR, 4, 0);
    EXPECT_EQ(state()->red_table[200], 200u);
    EXPECT_EQ(state()->blue_table[200], 200u << 16);

    // A mask as wide as the word and an empty mask build without shifting by 32.
    Output_masks[0] = 0xffffffffu;
    Output_masks[1] = 0;
    Output_masks[2] = 0x1f;
    dith_class_free(z.get(), SKPLAY_DITHER_COLOR);
    ASSERT_EQ(dith_class_init(z.get(), SKPLAY_DITHER_COLOR, 0, 2), 0);
    EXPECT_EQ(state()->green_table[255], 0u);
    EXPECT_EQ(state()->red_table[255], 0xff000000u); // 255 in the top byte; the doubled copy falls off
}

TEST(ColorMasks, WidthShiftAndTheEightBitTest)
{
    rgb_mask m{0, 0, 0, {}};
    rgb_mask_measure(&m);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.shift, 32);
    m.mask = 0xf800;
    rgb_mask_measure(&m);
    EXPECT_EQ(m.width, 5);
    EXPECT_EQ(m.shift, 11);
    auto masks_of = [](const mask_set &s) {
        std::array<rgb_mask, 3> r{};
        r[0].mask = s.red, r[1].mask = s.green, r[2].mask = s.blue;
        for (auto &x : r)
            rgb_mask_measure(&x);
        return r;
    };
    EXPECT_TRUE(color_masks_are_888(masks_of(M888).data()));
    EXPECT_TRUE(color_masks_are_888(masks_of(M888_BGR).data()));
    EXPECT_FALSE(color_masks_are_888(masks_of(M565).data()));
    EXPECT_FALSE(color_masks_are_888(masks_of({"", 0xffff00, 0xff, 0}).data()));
    EXPECT_FALSE(color_masks_are_888(masks_of({"", 0xff0000, 0xff0000, 0xff}).data()));
}

TEST_F(ColorConvert, FourBytePixelsWithMasksOtherThan888EndTheProgram)
{
    EXPECT_EXIT(
        {
            use_masks(M565);
            dith_class_init(z.get(), SKPLAY_DITHER_COLOR, 0, 4);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(ColorConvert, UnsupportedPixelSizesAndMissingStateConvertNothing)
{
    picture p(16, 16, 128, 128, 128);
    target t(16, 16, 2, 0);
    testing::internal::CaptureStdout();
    convert(p, t, 16, 16);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "skplay: color_convert_do_frame: z->dith->data.color == NULL\n");

    use_masks(M565);
    ASSERT_EQ(dith_class_init(z.get(), SKPLAY_DITHER_COLOR, 0, 1), 0);
    testing::internal::CaptureStdout();
    convert(p, t, 16, 16);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "skplay: unsupported XImage bytes_per_pel = 1\n");
    for (size_t i = 0; i < t.size; i++)
        ASSERT_EQ(t.pixels[i], 0xaa);

    // An image of another pixel size than the class was built for is not written either.
    init(M888, 4, 0);
    testing::internal::CaptureStdout();
    convert(p, t, 16, 16);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "skplay: unsupported XImage bytes_per_pel = 2\n");
    for (size_t i = 0; i < t.size; i++)
        ASSERT_EQ(t.pixels[i], 0xaa);
}

TEST_F(ColorConvert, OriginOutsideTheImageWritesNothing)
{
    init(M565, 2, 0);
    picture p(16, 16, 128, 128, 128);
    for (auto [x0, y0] : {std::pair{-1, 0}, {0, -8}, {16, 0}, {0, 16}, {1000, 1000}}) {
        target t(16, 16, 2, 0);
        t.im.x0 = x0;
        t.im.y0 = y0;
        convert(p, t, 16, 16);
        for (size_t i = 0; i < t.size; i++)
            ASSERT_EQ(t.pixels[i], 0xaa) << x0 << "," << y0;
    }
}

// ---------------------------------------------------------------------------
// Every kernel set against the plain converters

// The converter slots, with the pixel size and zoom of the class that serves each.
struct converter_slot {
    const char *name;
    color_kernel color_ops::*slot;
    uint32_t bpp, zoom;
    bool dither;
};
constexpr converter_slot Slots[] = {
    {"rgb16", &color_ops::rgb16, 2, 0, false},
    {"rgb16_dithered", &color_ops::rgb16_dithered, 2, 0, true},
    {"rgb24_exact", &color_ops::rgb24_exact, 3, 0, false},
    {"rgb24_packed", &color_ops::rgb24_packed, 3, 0, false},
    {"rgb32_exact", &color_ops::rgb32_exact, 4, 0, false},
    {"rgb32_packed", &color_ops::rgb32_packed, 4, 0, false},
    {"zoom16", &color_ops::zoom16, 2, 1, false},
    {"zoom24_exact", &color_ops::zoom24_exact, 3, 1, false},
    {"zoom24_packed", &color_ops::zoom24_packed, 3, 1, false},
    {"zoom32_exact", &color_ops::zoom32_exact, 4, 1, false},
    {"zoom32_packed", &color_ops::zoom32_packed, 4, 1, false},
};

// What a picture's samples are: random, all 0 or all 255, or each one of the two.
enum class samples { random, zeros, full, extremes };

class ColorKernels : public ColorConvert, public testing::WithParamInterface<kernel_entry<color_ops>> {
protected:
    std::mt19937 rng{11};

    void fill(picture &p, samples kind)
    {
        for (yuv_plane *pl : {&p.frame.Y, &p.frame.Cb, &p.frame.Cr})
            for (size_t i = 0; i < size_t(pl->width) * pl->height; i++)
                pl->data[i] = kind == samples::zeros  ? 0
                              : kind == samples::full ? 255
                              : kind == samples::extremes ? uint8_t(rng() & 1 ? 255 : 0)
                                                      : uint8_t(rng());
    }
    // One slot of the set under test and of the plain set on the same picture and area, into
    // targets with room around the area (the same bytes), rotated a quarter turn or not;
    // the plain pixels expected everywhere.
    void expect_plain_pixels(const converter_slot &k, picture &p, const color_area &a, bool turned,
                             const std::string &what)
    {
        const color_state *c = state();
        const color_source s = {p.frame.Y.data, p.frame.Cr.data, p.frame.Cb.data, p.frame.Y.width,
                                p.frame.Cb.width, p.frame.Y.width, p.frame.Y.height};
        const uint32_t cols = (std::max(a.cols, a.lines) + 16) << k.zoom; // as many lines, for the turn
        const size_t size = size_t(cols) * cols * k.bpp;
        std::vector<uint8_t> mine(size, 0xaa), plain(size, 0xaa);
        auto target_in = [&](std::vector<uint8_t> &pixels) {
            ptrdiff_t line = ptrdiff_t(cols) * k.bpp;
            uint8_t *at = pixels.data() + 2 * line + 8 * k.bpp;
            return turned ? color_target{at + ptrdiff_t(a.lines << k.zoom) * k.bpp, line, -ptrdiff_t(k.bpp)}
                          : color_target{at, ptrdiff_t(k.bpp), line};
        };
        const color_dither m = k.dither ? (rng() & 1 ? Matrix_a_of : Matrix_b_of)(rng() & 1) : nullptr;
        (GetParam().ops->*k.slot)(c, z->rgb_tables, s, a, target_in(mine), m);
        (color_plain.*k.slot)(c, z->rgb_tables, s, a, target_in(plain), m);
        ASSERT_TRUE(mine == plain) << GetParam().name << " " << k.name << " " << what << " area " << a.col << ","
                                   << a.line << " " << a.cols << "x" << a.lines << (turned ? " turned" : "");
    }
    // Every slot on pictures of each kind and of many widths (zoomed areas not in whole steps
    // of eight too), wider than a pass of the term buffers too, with the areas the display
    // services give each slot.
    void expect_plain_pixels_everywhere(const mask_set &masks, const std::string &what)
    {
        const uint32_t widths[] = {16, 24, 26, 48, 264, 528, 720};
        for (const converter_slot &k : Slots) {
            if ((k.bpp == 2) != (masks.red <= 0xffff))
                continue;
            init(masks, k.bpp, k.zoom);
            for (samples kind : {samples::random, samples::zeros, samples::full, samples::extremes})
                for (uint32_t w : widths) {
                    const uint32_t h = 16 + 16 * (rng() % 3);
                    picture p(w, h);
                    fill(p, kind);
                    color_area a = {0, 0, w, h};
                    if (k.bpp == 2 && !k.zoom && rng() % 2) {
                        // A region: whole groups of eight columns and of two or four lines.
                        a.col = 8 * (rng() % 2), a.line = 2 * (rng() % 3);
                        a.cols = round_down(w - a.col - 8 * (rng() % 2), 8);
                        a.lines = round_down(h - a.line - 2 * (rng() % 3), k.dither ? 4 : 2);
                    } else if (!k.zoom) {
                        a.cols = round_down(w - rng() % 12, 8), a.lines = round_down(h - rng() % 5, 2);
                    }
                    std::string about = what + " " + masks.name + " samples " + std::to_string(int(kind));
                    expect_plain_pixels(k, p, a, false, about);
                    if (w == 48)
                        expect_plain_pixels(k, p, a, true, about);
                }
        }
    }
    static color_dither Matrix_a_of(uint32_t phase);
    static color_dither Matrix_b_of(uint32_t phase);
};

// The player's own matrices, as int8 rows.
const int8_t Kernel_matrix[2][2][4][4] = {
    {{{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -3, 0}, {3, -2, 2, -2}},
     {{-2, 3, -1, 2}, {1, -4, 0, -3}, {-1, 2, -2, 3}, {0, -3, 1, -3}}},
    {{{-8, 0, -6, 2}, {4, -4, 6, -2}, {-5, 3, -7, 1}, {7, -1, 5, -3}},
     {{-3, 7, -1, 5}, {2, -8, 0, -6}, {-2, 4, -4, 6}, {1, -5, 3, -7}}},
};
color_dither ColorKernels::Matrix_a_of(uint32_t phase)
{
    return Kernel_matrix[0][phase];
}
color_dither ColorKernels::Matrix_b_of(uint32_t phase)
{
    return Kernel_matrix[1][phase];
}

TEST_P(ColorKernels, GiveThePlainPixelsForEveryMaskAndSampleValue)
{
    init(M565, 2, 0);
    EXPECT_EQ(state()->arithmetic_forms, COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA);
    for (const mask_set *m : {&M888_BGR, &M888_GRB}) {
        init(*m, 4, 0);
        EXPECT_EQ(state()->arithmetic_forms, COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA |
                                                 COLOR_FORM_PACKED_LUMA | COLOR_FORM_PACKED_CHROMA)
            << m->name;
    }
    for (const mask_set *m : {&M565, &M555, &M565_BGR, &M888, &M888_BGR, &M888_GRB})
        expect_plain_pixels_everywhere(*m, "default settings");
}

// Each setting leaves the arithmetic form of the tables it changes: chroma settings the chroma
// terms' (the vectors look them up), luma settings and gammas the luma's or the channels' (the
// plain converters serve).
TEST_P(ColorKernels, GiveThePlainPixelsWithAnyPictureSettings)
{
    struct {
        const char *what;
        int32_t luma_shift, saturation, shift_cr, shift_cb;
        uint32_t matrix;
        double gamma_y, gamma_g;
        uint32_t forms565, forms888;
    } cases[] = {
        // Terms that reach their bound make packed halves no multiply-add gives: the packed
        // sums are read from their tables.
        {"bt709", 0, 128, 0, 0, 1, 1.0, 1.0, COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA,
         COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | COLOR_FORM_PACKED_LUMA | COLOR_FORM_CHROMA},
        // Green from Cb of -29/128 makes exact halves, which the tables round away from zero
        // and the arithmetic form up: its terms are looked up.
        {"smpte 240m", 0, 128, 0, 0, 7, 1.0, 1.0, COLOR_FORM_LUMA | COLOR_FORM_CHANNELS,
         COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | COLOR_FORM_PACKED_LUMA},
        // Neutral chroma adds to the packed luma table: the packed converter is plain.
        {"saturated, chroma shifted", 0, 400, 30, -45, 7, 1.0, 1.0, COLOR_FORM_LUMA | COLOR_FORM_CHANNELS,
         COLOR_FORM_LUMA | COLOR_FORM_CHANNELS},
        // Saturation rounds the chroma before its terms are rounded.
        {"negative saturation", 0, -90, 0, 0, 5, 1.0, 1.0, COLOR_FORM_LUMA | COLOR_FORM_CHANNELS,
         COLOR_FORM_LUMA | COLOR_FORM_CHANNELS | COLOR_FORM_PACKED_LUMA},
        {"brightness", 20, 128, 0, 0, 5, 1.0, 1.0, COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA,
         COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA},
        {"luma gamma", 0, 128, 0, 0, 5, 0.8, 1.0, COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA,
         COLOR_FORM_CHANNELS | COLOR_FORM_CHROMA | COLOR_FORM_PACKED_CHROMA},
        {"green gamma", 0, 128, 0, 0, 5, 1.0, 1.4, COLOR_FORM_LUMA | COLOR_FORM_CHROMA, COLOR_FORM_LUMA | COLOR_FORM_CHROMA},
    };
    for (const auto &c : cases) {
        z->luma_shift = c.luma_shift;
        z->chroma_saturation = c.saturation;
        z->chroma_shift_cr = c.shift_cr;
        z->chroma_shift_cb = c.shift_cb;
        z->matrix_coefficients = c.matrix;
        z->gamma_y = c.gamma_y;
        z->gamma_g = c.gamma_g;
        yuvtorgb_init(z.get());
        init(M565, 2, 0);
        EXPECT_EQ(state()->arithmetic_forms, c.forms565) << c.what;
        init(M888, 4, 0);
        EXPECT_EQ(state()->arithmetic_forms, c.forms888) << c.what;
        for (const mask_set *m : {&M565, &M888_BGR})
            expect_plain_pixels_everywhere(*m, c.what);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ColorKernels, testing::ValuesIn(supported_kernels(color_kernels())),
                         kernel_set_name());

} // namespace
