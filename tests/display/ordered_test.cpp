// The ordered class in memory: the palette of luma and chroma levels, the index tables against
// the thresholds worked out by hand, the three writers at each rotation into images sized
// exactly, the choice between the fast and the quality zoom, refused palettes, and picture
// settings that act as much as on a full-colour display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "display/dith.h"
#include "display/ordered.h"
#include "dither_image.h"
#include "memory_output.h"
#include "picture_z.h"
#include "skplay/state_api.h"

namespace {

constexpr int Bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// Levels with the default settings and 16 luma levels: luma positions 16 j + 8 with the
// threshold between j and j + 1 at 16 j + 8 + d; chroma positions 32, 96, 160, 224 with the
// thresholds 4 d above them.
uint32_t luma_level16(int v, int d)
{
    return v < 8 + d ? 0 : std::min(15, (v - 8 - d) / 16 + 1);
}

uint32_t chroma_level(int v, int d)
{
    uint32_t level = 0;
    for (int i = 0; i < 3; i++)
        level += v >= 32 + 64 * i + 4 * d;
    return level;
}

uint32_t index16(int d, int y, int cr, int cb)
{
    return 16 * luma_level16(y, d) + 4 * chroma_level(cr, d) + chroma_level(cb, d);
}

class Ordered : public dither_class_test<SKPLAY_DITHER_ORDERED> {
protected:
    void SetUp() override
    {
        unsetenv("SKPLAY_8BIT_ZOOM_QUALITY");
        dither_class_test::SetUp();
    }
    void TearDown() override
    {
        unsetenv("SKPLAY_8BIT_ZOOM_QUALITY");
        dither_class_test::TearDown();
    }
    int init(uint32_t zoom) { return init_class(1, zoom); }
    const ordered_state *state() const { return z->dith->data.ordered; }
};

TEST_F(Ordered, PaletteEntriesAreTheColoursOfTheirLevelsPositions)
{
    uint8_t rgb[3 * 256];
    const struct {
        uint32_t asked, entries;
    } sizes[] = {{256, 256}, {200, 192}, {64, 64}, {16, 16}, {15, 0}, {0, 0}};
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.asked);
        ASSERT_EQ(ordered_dither_get_clut(z.get(), c.asked, rgb), int(c.entries));
        const uint32_t levels = c.entries / 16;
        for (uint32_t k = 0; k < c.entries; k++) {
            uint8_t want[3];
            bt601_rgb(int((256 * (k >> 4) + 128) / levels), int(64 * ((k >> 2) & 3) + 32), int(64 * (k & 3) + 32),
                      want);
            ASSERT_EQ(rgb[3 * k], want[0]) << k;
            ASSERT_EQ(rgb[3 * k + 1], want[1]) << k;
            ASSERT_EQ(rgb[3 * k + 2], want[2]) << k;
        }
    }
}

TEST_F(Ordered, IndexTablesFollowTheThresholdsOfEachDitherValue)
{
    ASSERT_EQ(init(0), 0);
    const ordered_state *s = state();
    EXPECT_EQ(s->luma_levels, 16u);
    for (int d = 0; d < 16; d++)
        for (int v = 0; v < 256; v++) {
            ASSERT_EQ(s->luma_index[d][v], 16 * luma_level16(v, d)) << d << " " << v;
            ASSERT_EQ(s->cr_index[d][v], 4 * chroma_level(v, d)) << d << " " << v;
            ASSERT_EQ(s->cb_index[d][v], chroma_level(v, d)) << d << " " << v;
        }
    // The documented corners: 8 is level 1 only at d 0; 16 is level 1 up to d 8.
    EXPECT_EQ(s->luma_index[0][8], 16);
    for (int d = 1; d < 16; d++)
        EXPECT_EQ(s->luma_index[d][8], 0) << d;
    for (int d = 0; d < 16; d++) {
        EXPECT_EQ(s->luma_index[d][16], d <= 8 ? 16 : 0) << d;
        EXPECT_EQ(s->cr_index[d][31], 0) << d;
        EXPECT_EQ(s->cb_index[d][220], 3) << d;
    }

    // 64 entries: four luma levels at 32, 96, 160 and 224, like the chroma levels.
    out.clut_size = 64;
    ASSERT_EQ(init(0), 0);
    for (int d = 0; d < 16; d++)
        for (int v = 0; v < 256; v++)
            ASSERT_EQ(state()->luma_index[d][v], 16 * chroma_level(v, d)) << d << " " << v;
    // 16 entries: one luma level, colour from the chroma levels only.
    out.clut_size = 16;
    ASSERT_EQ(init(0), 0);
    for (int d = 0; d < 16; d++)
        for (int v = 0; v < 256; v++)
            ASSERT_EQ(state()->luma_index[d][v], 0) << d << " " << v;
}

// Which dither value and source sample each target pel takes, by writer.
enum class writer { x1, fast, quality };

void model_ordered(picture &p, target &t, writer w, uint32_t base)
{
    const uint32_t W = p.frame.Y.width, H = p.frame.Y.height;
    const uint32_t s = w == writer::x1 ? 1 : 2;
    const uint32_t cols = round_down(std::min(W, t.im.rot_width / s), s == 1 ? 8 : 4);
    const uint32_t lines = round_down(std::min(H, t.im.rot_height / s), s == 1 ? 4 : 2);
    for (uint32_t Y = 0; Y < lines * s; Y++)
        for (uint32_t X = 0; X < cols * s; X++) {
            const uint32_t x = X / s, y = Y / s;
            const int d = w == writer::fast ? Bayer[y % 4][2 * ((x >> 1) & 1) + X % 2] : Bayer[Y % 4][X % 4];
            t.put(X, Y, (index16(d, p.y(x, y), p.cr(x, y), p.cb(x, y)) + base) & 0xff);
        }
}

TEST_F(Ordered, WritersPutEveryPelWhereTheRotationPutsItAndNowhereElse)
{
    std::mt19937 rng(17);
    out.pixel_base = 7;
    const struct {
        writer w;
        uint32_t zoom, state;
        bool quality_variable;
    } cases[] = {
        {writer::x1, 0, SKPLAY_STATE_PLAYING, false},
        {writer::fast, 1, SKPLAY_STATE_PLAYING, false},
        {writer::quality, 1, SKPLAY_STATE_PAUSED, false}, // a paused picture is always exact
        {writer::quality, 1, SKPLAY_STATE_PLAYING, true},
    };
    int runs = 0;
    for (const auto &c : cases) {
        if (c.quality_variable)
            setenv("SKPLAY_8BIT_ZOOM_QUALITY", "1", 1);
        ASSERT_EQ(init(c.zoom), 0);
        EXPECT_EQ(state()->zoom_quality, c.quality_variable ? 1u : 0u);
        z->state = c.state;
        for (uint32_t rotation = 0; rotation < 4; rotation++)
            for (int variant = 0; variant < 3; variant++) {
                const uint32_t pw = 16 * (1 + rng() % 4), ph = 16 * (1 + rng() % 3), s = c.zoom ? 2 : 1;
                const uint32_t iw = image_side(pw * s, variant, rng), ih = image_side(ph * s, variant, rng);
                picture p(pw, ph);
                p.randomize(rng);
                target mine(iw, ih, 1, rotation), model(iw, ih, 1, rotation);
                convert(p, mine);
                model_ordered(p, model, c.w, 7);
                ASSERT_EQ(memcmp(mine.pixels.get(), model.pixels.get(), mine.size), 0)
                    << "writer " << int(c.w) << " rotation " << rotation << " frame " << pw << "x" << ph << " image "
                    << iw << "x" << ih;
                runs++;
            }
        unsetenv("SKPLAY_8BIT_ZOOM_QUALITY");
    }
    EXPECT_EQ(runs, 4 * 4 * 3);
}

TEST_F(Ordered, TheZoomModeIsLogged)
{
    for (const char *v : {"0", "1"}) {
        setenv("SKPLAY_8BIT_ZOOM_QUALITY", v, 1);
        int status = -1;
        const std::string log = logged(z.get(), MSG_GENERAL, [&] { status = init(1); });
        ASSERT_EQ(status, 0);
        EXPECT_NE(log.find(v[0] == '1' ? "using quality 8-bit color zoom\n" : "using fast 8-bit color zoom\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(Ordered, APaletteThatIsNotAMultipleOf16IsRefusedAndLetGo)
{
    const struct {
        int32_t answer;
        uint32_t offered;
        const char *count;
    } cases[] = {{200, 256, "200"}, {0, 15, "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        const auto r = init_with_palette(c.answer, c.offered);
        EXPECT_EQ(r.status, SK_ERR_INTERNAL);
        EXPECT_NE(r.log.find(std::string("error: invalid clut size ") + c.count +
                             " (ordered must have clut size multiple of 16): internal error (status=-102)\n"),
                  std::string::npos)
            << r.log;
        EXPECT_TRUE(r.released);
        EXPECT_EQ(z->dith->data.ordered, nullptr);
    }
}

// The settings act once, through the palette, as on a full-colour display: what a setting
// changes in the average colour a uniform picture dithers to is what it changes in full colour.
TEST_F(Ordered, PictureSettingsMoveThePictureAsMuchAsInFullColour)
{
    const struct {
        const char *what;
        int32_t luma_floor, luma_shift, saturation;
        uint8_t y, cr, cb;
    } cases[] = {
        {"brightness", 0, 32, 128, 128, 128, 128},
        {"contrast", 32, 0, 128, 128, 128, 128},
        {"saturation", 0, 0, 64, 64, 224, 128},
    };
    // The mean colour of the dithered picture, and the full-colour one.
    auto colours = [&](double ordered[3], uint8_t full[3], uint8_t y, uint8_t cr, uint8_t cb) {
        yuvtorgb_init(z.get());
        ASSERT_EQ(init(0), 0);
        picture p(16, 16, y, cb, cr);
        target t(16, 16, 1, 0);
        convert(p, t);
        for (int ch = 0; ch < 3; ch++) {
            int sum = 0;
            for (uint32_t j = 0; j < 4; j++)
                for (uint32_t i = 0; i < 4; i++)
                    sum += out.palette[3 * t.at(i, j) + ch];
            ordered[ch] = sum / 16.0;
        }
        yuvtorgb_convert(z.get(), y, cr, cb, &full[0], &full[1], &full[2]);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        double before[3], after[3];
        uint8_t full_before[3], full_after[3];
        z->luma_floor = 0, z->luma_shift = 0, z->chroma_saturation = 128;
        colours(before, full_before, c.y, c.cr, c.cb);
        z->luma_floor = c.luma_floor, z->luma_shift = c.luma_shift, z->chroma_saturation = c.saturation;
        colours(after, full_after, c.y, c.cr, c.cb);
        for (int ch = 0; ch < 3; ch++)
            EXPECT_NEAR(after[ch] - before[ch], int(full_after[ch]) - int(full_before[ch]), 6.0) << "channel " << ch;
    }
}

} // namespace
