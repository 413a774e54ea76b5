// The gray class in memory: its palette of levels, the pixel of each luma sample on palette
// and true-colour outputs, refused palettes, and every writer at each zoom and rotation
// against the pixels worked out by hand, into images sized exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "display/dith.h"
#include "display/gray.h"
#include "dither_image.h"
#include "memory_output.h"
#include "picture_z.h"
#include "skplay/state_api.h"

namespace {

constexpr uint32_t M565[3] = {0xf800, 0x07e0, 0x001f};
constexpr uint32_t M888[3] = {0xff0000, 0x00ff00, 0x0000ff};

uint32_t gray565(uint32_t g)
{
    return (g >> 3) << 11 | (g >> 2) << 5 | g >> 3;
}

class Gray : public dither_class_test<SKPLAY_DITHER_GRAY> {
protected:
    int init(uint32_t bpp, uint32_t zoom, const uint32_t *masks = M888)
    {
        for (int c = 0; c < 3; c++)
            out.masks[c] = masks[c];
        return init_class(bpp, zoom);
    }
    const uint32_t *table() const { return z->dith->data.gray_pixels; }
};

TEST_F(Gray, PaletteLevelsAreAPowerOfTwoEvenlySpreadOverLuma)
{
    uint8_t rgb[3 * 256];
    const struct {
        uint32_t asked, levels;
    } cases[] = {{256, 256}, {64, 64}, {48, 32}, {200, 128}, {255, 128}, {1, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        ASSERT_EQ(gray_convert_get_clut(z.get(), c.asked, rgb), int(c.levels));
        for (uint32_t k = 0; k < c.levels; k++) {
            const uint32_t v = 256 / c.levels * k;
            ASSERT_EQ(rgb[3 * k], v) << k;
            ASSERT_EQ(rgb[3 * k + 1], v) << k;
            ASSERT_EQ(rgb[3 * k + 2], v) << k;
        }
    }
    ASSERT_EQ(gray_convert_get_clut(z.get(), 64, rgb), 64);
    EXPECT_EQ(rgb[3 * 63], 252);

    // The contrast setting: the levels are the displayed luma.
    z->luma_floor = 16;
    yuvtorgb_init(z.get());
    ASSERT_EQ(gray_convert_get_clut(z.get(), 256, rgb), 256);
    EXPECT_EQ(rgb[0], 16);
    EXPECT_EQ(rgb[3 * 128], (240 * 128 >> 8) + 16);
    EXPECT_EQ(rgb[3 * 255], 255);
}

TEST_F(Gray, EveryLumaSampleTakesThePixelOfItsLevel)
{
    // 64 palette entries: four luma values per level, the palette's own pixel values.
    out.clut_size = 64;
    out.pixel_base = 10;
    ASSERT_EQ(init(1, 0), 0);
    EXPECT_EQ(out.asked, std::vector<uint32_t>{64});
    ASSERT_EQ(out.palette.size(), 64u * 3);
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(table()[i], (i / 4 + 10) * 0x01010101u) << i;

    // A crowded shared colormap offering 200 entries: 128 levels, two luma values each.
    out.clut_size = 200;
    out.pixel_base = 0;
    ASSERT_EQ(init(1, 0), 0);
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(table()[i], (i / 2) * 0x01010101u) << i;

    // True-colour outputs: every sample its own gray through the masks, 2-byte pixels twice.
    ASSERT_EQ(init(2, 0, M565), 0);
    EXPECT_EQ(out.asked.size(), 2u); // no palette asked for
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(table()[i], gray565(i) * 0x10001u) << i;
    ASSERT_EQ(init(4, 1, M888), 0);
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(table()[i], i * 0x010101u) << i;
}

TEST_F(Gray, APaletteThatDoesNotDivide256IsRefusedAndLetGo)
{
    const struct {
        int32_t answer;
        uint32_t offered;
        const char *count;
    } cases[] = {{48, 256, "48"}, {0, 0, "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        const auto r = init_with_palette(c.answer, c.offered);
        EXPECT_EQ(r.status, SK_ERR_INTERNAL);
        EXPECT_NE(r.log.find(std::string("error: need 1, 2, 4, 8, 16, 32, 64, 128 or 256 colors clut for gray dither, "
                                         "got ") +
                             c.count + " colors: internal error (status=-102)\n"),
                  std::string::npos)
            << r.log;
        EXPECT_TRUE(r.released);
        EXPECT_EQ(z->dith->data.gray_pixels, nullptr);
        EXPECT_EQ(z->dith->dith_class[SKPLAY_DITHER_GRAY].initialised, 0u);
    }
}

// What the writers must produce: every sample of the padded frame that the image has room for
// (whole steps of 16 columns), as one pel or a 2 x 2 block, placed through the steps.
void model_gray(picture &p, target &t, uint32_t zoom, uint32_t (*pixel)(uint8_t))
{
    const uint32_t s = zoom ? 2 : 1, W = p.frame.Y.width, H = p.frame.Y.height;
    const uint32_t cols = round_down(std::min(W, t.im.rot_width / s), 16), lines = std::min(H, t.im.rot_height / s);
    for (uint32_t y = 0; y < lines; y++)
        for (uint32_t x = 0; x < cols; x++)
            for (uint32_t k = 0; k < s * s; k++)
                t.put(s * x + k % s, s * y + k / s, pixel(p.y(x, y)));
}

TEST_F(Gray, WritersPutEverySampleWhereTheRotationPutsItAndNowhereElse)
{
    std::mt19937 rng(16);
    const struct {
        uint32_t bpp;
        const uint32_t *masks;
        uint32_t (*pixel)(uint8_t);
    } formats[] = {
        {1, M888, [](uint8_t y) { return uint32_t(y / 4 + 3); }}, // 64 levels, pixel values from 3
        {2, M565, [](uint8_t y) { return gray565(y); }},
        {3, M888, [](uint8_t y) { return y * 0x010101u; }},
        {4, M888, [](uint8_t y) { return y * 0x010101u; }},
    };
    out.clut_size = 64;
    out.pixel_base = 3;
    int runs = 0;
    for (const auto &f : formats)
        for (uint32_t zoom = 0; zoom < 2; zoom++) {
            ASSERT_EQ(init(f.bpp, zoom, f.masks), 0);
            for (uint32_t rotation = 0; rotation < 4; rotation++)
                for (int variant = 0; variant < 3; variant++) {
                    // The padded frame's image, or one a little smaller or larger.
                    const uint32_t pw = 16 * (1 + rng() % 4), ph = 16 * (1 + rng() % 3);
                    const uint32_t s = zoom ? 2 : 1;
                    const uint32_t iw = image_side(pw * s, variant, rng), ih = image_side(ph * s, variant, rng);
                    picture p(pw, ph);
                    p.randomize(rng);
                    target mine(iw, ih, f.bpp, rotation), model(iw, ih, f.bpp, rotation);
                    convert(p, mine);
                    model_gray(p, model, zoom, f.pixel);
                    ASSERT_EQ(memcmp(mine.pixels.get(), model.pixels.get(), mine.size), 0)
                        << "bpp " << f.bpp << " zoom " << zoom << " rotation " << rotation << " frame " << pw << "x"
                        << ph << " image " << iw << "x" << ih;
                    runs++;
                }
        }
    EXPECT_EQ(runs, 4 * 2 * 4 * 3);
}

TEST_F(Gray, ZoomFillsTwiceThePaddedFrame)
{
    ASSERT_EQ(init(2, 1, M565), 0);
    picture p(352, 240, 0, 128, 128);
    target t(704, 480, 2, 0);
    convert(p, t);
    for (uint32_t y = 0; y < 480; y++)
        for (uint32_t x = 0; x < 704; x++)
            ASSERT_EQ(t.at(x, y), 0u) << x << "," << y;
}

TEST_F(Gray, AnUnsupportedPixelSizeWritesNothing)
{
    ASSERT_EQ(init(5, 0), 0);
    picture p(16, 16, 100, 128, 128);
    target t(16, 16, 4, 0);
    t.im.bytes_per_pel = 5;
    EXPECT_EQ(logged(z.get(), 0, [&] { convert(p, t); }), "skplay: unsupported XImage bytes_per_pel = 5\n");
    for (size_t i = 0; i < t.size; i++)
        ASSERT_EQ(t.pixels[i], 0xaa);
}

} // namespace
