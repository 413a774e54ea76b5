// The display services with the built-in X11 handler on the tests' own Xvfb (screens at
// depths 24, 16, 15 and 8): the display modes the front end is told per screen, and a frame
// handed to the display thread that reaches a window with the pixels of the formulas.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <map>
#include <ostream>
#include <string>

#include "display/display.h"
#include "display_z.h"
#include "picture_z.h"
#include "skplay/state_api.h"
#include "support/process.h"

namespace {

struct screen_case {
    int screen;
    int depth;
    int32_t modes; // bit t: display mode t allowed
    int32_t mode;  // the mode the handler prefers
};

const screen_case Screens[] = {
    {0, 24, 0xb, SKPLAY_DITHER_COLOR},
    {1, 16, 0xb, SKPLAY_DITHER_COLOR},
    {2, 15, 0xb, SKPLAY_DITHER_COLOR},
    // 8-bit pictures come with the gray and ordered classes; the modes are already known.
    {3, 8, 0x7, SKPLAY_DITHER_ORDERED},
};

void PrintTo(const screen_case &s, std::ostream *os)
{
    *os << "screen " << s.screen << " (depth " << s.depth << ")";
}

std::string display_of(int screen)
{
    return test_display() + "." + std::to_string(screen);
}

// A window of the test's own on a screen, for the player to draw into; the player's display
// services go before the window does.
struct check_window {
    Display *d = nullptr;
    int scr = 0;
    Window w = 0;
    std::unique_ptr<display_z> &dz;
    check_window(int screen, unsigned width, unsigned height, std::unique_ptr<display_z> &dz_) : dz(dz_)
    {
        d = XOpenDisplay(display_of(screen).c_str());
        if (!d)
            return;
        scr = DefaultScreen(d);
        w = XCreateSimpleWindow(d, RootWindow(d, scr), 0, 0, width, height, 0, 0, 0);
        XMapWindow(d, w);
        XSync(d, False);
    }
    ~check_window()
    {
        dz.reset(); // the handler lets the window go before it is destroyed
        if (w)
            XDestroyWindow(d, w);
        if (d)
            XCloseDisplay(d);
    }
    check_window(const check_window &) = delete;
    check_window &operator=(const check_window &) = delete;
    // Hands a decoded frame to the display and waits until the server has it on screen.
    void show(yuv_image *f) const
    {
        Z *z = dz->z;
        z->display_ready = 1;
        dither_and_display_frame(z, f, 0);
        disp_unlink_yuv_frame(z, f);
        disp_drain(z);
        dz->settle();
        XSync(d, False);
    }
};

class DisplayX : public ::testing::TestWithParam<screen_case> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test_display().empty()) << "the xvfb fixture did not start";
        setenv("DISPLAY", display_of(GetParam().screen).c_str(), 1);
        dz = std::make_unique<display_z>(true);
        z = dz->z;
    }
    void TearDown() override { dz.reset(); }
    std::unique_ptr<display_z> dz;
    Z *z = nullptr;
};

class ScreenModes : public DisplayX {};

TEST_P(ScreenModes, TheFrontEndLearnsTheModesOfTheScreen)
{
    const screen_case &s = GetParam();
    ASSERT_EQ(disp_init(z), 0);
    std::vector<notification_record> n = dz->notifications();
    auto modes = display_z::of_type(n, SKPLAY_NOTIFY_DISPLAY_MODES);
    auto mode = display_z::of_type(n, SKPLAY_NOTIFY_DISPLAY_MODE);
    ASSERT_EQ(modes.size(), 1u);
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(modes[0].as_int(), s.modes) << "depth " << s.depth;
    EXPECT_EQ(mode[0].as_int(), s.mode) << "depth " << s.depth;
    EXPECT_EQ(z->dither_type, uint32_t(s.mode));
}

// The pixel of an 8-bit grey level in a true-colour visual: each channel's top bits.
unsigned long grey_pixel(const Visual *v, unsigned level)
{
    unsigned long p = 0;
    for (unsigned long m : {v->red_mask, v->green_mask, v->blue_mask}) {
        const int width = std::popcount(m), shift = std::countr_zero(m);
        p |= (static_cast<unsigned long>(level >> (8 - width)) << shift) & m;
    }
    return p;
}

class ScreenPicture : public DisplayX {};

TEST_P(ScreenPicture, AFrameReachesAnExistingWindowWithTheFormulasPixels)
{
    const screen_case &s = GetParam();
    check_window cw(s.screen, 32, 32, dz);
    ASSERT_NE(cw.w, 0u);
    ASSERT_EQ(DefaultDepth(cw.d, cw.scr), s.depth);
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(32, 32);
    ASSERT_EQ(disp_use_existing_window(z, uint32_t(cw.w)), 0);
    ASSERT_EQ(z->disp->current_handler->window_created, 1u);
    cw.show(dz->frame(128, 128, 128));

    XImage *im = XGetImage(cw.d, cw.w, 0, 0, 32, 32, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    const unsigned long expected = grey_pixel(DefaultVisual(cw.d, cw.scr), 128);
    if (s.depth == 16) {
        EXPECT_EQ(expected, 0x8410ul);
    } else if (s.depth == 15) {
        EXPECT_EQ(expected, 0x4210ul);
    }
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(XGetPixel(im, x, y), expected) << "depth " << s.depth << " at " << x << "," << y;
    XDestroyImage(im);
}

// Gray on a full-colour screen: each pel is the gray of its luma through the visual's masks,
// whatever the chroma.
TEST_P(ScreenPicture, GrayShowsTheLumaThroughTheMasks)
{
    const screen_case &s = GetParam();
    check_window cw(s.screen, 32, 16, dz);
    ASSERT_NE(cw.w, 0u);
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(32, 16);
    ASSERT_EQ(disp_use_existing_window(z, uint32_t(cw.w)), 0);
    ASSERT_EQ(set_dither_type(z, SKPLAY_DITHER_GRAY), 0);
    ASSERT_EQ(z->disp->current_handler->window_created, 1u);
    yuv_image *f = dz->frame(0, 60, 200);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++)
            f->Y.data[y * 32 + x] = uint8_t(x * 8 + y);
    cw.show(f);
    XImage *im = XGetImage(cw.d, cw.w, 0, 0, 32, 16, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(XGetPixel(im, x, y), grey_pixel(DefaultVisual(cw.d, cw.scr), unsigned(x * 8 + y)))
                << "depth " << s.depth << " at " << x << "," << y;
    XDestroyImage(im);
}

TEST_P(ScreenPicture, AWindowIdThatDoesNotExistIsReportedAndThePlayerGoesOn)
{
    constexpr uint32_t BAD_WINDOW = 0x3fffff0; // no client of the server has it
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(32, 32);
    dz->notifications();
    EXPECT_NE(disp_use_existing_window(z, BAD_WINDOW), 0);
    auto n = dz->notifications();
    ASSERT_EQ(display_z::of_type(n, SKPLAY_NOTIFY_WINDOW_ERROR).size(), 1u);
    EXPECT_EQ(z->disp->current_handler->window_created, 0u);
    // Back to a window of its own.
    EXPECT_EQ(disp_use_existing_window(z, VOH_NEW_WINDOW), 0);
    EXPECT_EQ(display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_WINDOW_CREATED).size(), 1u);
    EXPECT_EQ(z->disp->current_handler->window_created, 1u);
}

// ---------------------------------------------------------------------------
// 8-bit pictures

constexpr int Bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The ordered level of a sample at dither value d among levels whose positions are given.
int level_of(int v, int d, const std::vector<int> &position)
{
    int level = 0;
    for (size_t j = 0; j + 1 < position.size(); j++)
        level += v >= position[j] + (((position[j + 1] - position[j]) * d + 8) >> 4);
    return level;
}

// The colour a pel of the 8-bit modes must have, with default settings and n palette entries.
void expected_colour(uint32_t mode, uint32_t n, int x, int y, int Y, int cr, int cb, uint8_t rgb[3])
{
    if (mode == SKPLAY_DITHER_GRAY) {
        const int q = 256 / int(n);
        rgb[0] = rgb[1] = rgb[2] = uint8_t(Y / q * q);
        return;
    }
    const uint32_t levels = n / 16;
    std::vector<int> luma, chroma = {32, 96, 160, 224};
    for (uint32_t j = 0; j < levels; j++)
        luma.push_back(int((256 * j + 128) / levels));
    const int d = Bayer[y % 4][x % 4];
    bt601_rgb(luma[size_t(level_of(Y, d, luma))], chroma[size_t(level_of(cr, d, chroma))],
              chroma[size_t(level_of(cb, d, chroma))], rgb);
}

struct eight_bit_case {
    uint32_t mode;
    bool private_colormap;
};

void PrintTo(const eight_bit_case &c, std::ostream *os)
{
    *os << (c.mode == SKPLAY_DITHER_GRAY ? "gray" : "ordered") << (c.private_colormap ? " private" : " shared");
}

class EightBit : public ::testing::TestWithParam<eight_bit_case> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test_display().empty()) << "the xvfb fixture did not start";
        setenv("DISPLAY", display_of(3).c_str(), 1);
        setenv("SKPLAY_8BIT_MAX_COLORS", "64", 1); // a palette that the shared colormap surely has room for
        dz = std::make_unique<display_z>(true);
        z = dz->z;
    }
    void TearDown() override
    {
        dz.reset();
        unsetenv("SKPLAY_8BIT_MAX_COLORS");
    }
    std::unique_ptr<display_z> dz;
    Z *z = nullptr;
};

// Pixels read back from the window and looked up in the window's colormap are the palette
// entries the mode's levels and dither positions call for.
TEST_P(EightBit, PixelsThroughTheColormapAreThePaletteEntriesOfTheirLevels)
{
    const eight_bit_case &c = GetParam();
    constexpr int W = 32, H = 32;
    check_window cw(3, W, H, dz);
    ASSERT_NE(cw.w, 0u);
    ASSERT_EQ(DefaultDepth(cw.d, cw.scr), 8);
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(W, H);
    ASSERT_EQ(disp_use_existing_window(z, uint32_t(cw.w)), 0);
    ASSERT_EQ(set_dither_type(z, c.mode), 0);
    if (c.private_colormap) {
        voh_cntl_message m{};
        m.handler_id = VOH_ID_X11;
        m.code = SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP;
        m.payload.value = 1;
        ASSERT_EQ(disp_voh_handler_cntl(z, VOH_ID_X11, &m, sizeof m), 0);
    }
    ASSERT_EQ(z->disp->current_handler->window_created, 1u);
    auto colours = display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_COLORS);
    ASSERT_FALSE(colours.empty());
    const auto n = uint32_t(colours.back().as_int());
    EXPECT_EQ(n, c.private_colormap ? 256u : 64u);

    yuv_image *f = dz->frame(0, 0, 0);
    auto Y = [](int x, int y) { return (x * 8 + y * 3) & 0xff; };
    auto Cr = [](int x, int y) { return 40 + 6 * (x / 2) + y; };
    auto Cb = [](int x, int y) { return 220 - 9 * (y / 2) - x; };
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            f->Y.data[y * W + x] = uint8_t(Y(x, y));
    for (int y = 0; y < H / 2; y++)
        for (int x = 0; x < W / 2; x++) {
            f->Cr.data[y * W / 2 + x] = uint8_t(Cr(x, y));
            f->Cb.data[y * W / 2 + x] = uint8_t(Cb(x, y));
        }
    cw.show(f);

    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(cw.d, cw.w, &a));
    EXPECT_EQ(a.colormap == DefaultColormap(cw.d, cw.scr), !c.private_colormap);
    XImage *im = XGetImage(cw.d, cw.w, 0, 0, W, H, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    std::map<unsigned long, XColor> seen;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const unsigned long pixel = XGetPixel(im, x, y);
            if (!seen.count(pixel)) {
                XColor q = {};
                q.pixel = pixel;
                XQueryColor(cw.d, a.colormap, &q);
                seen[pixel] = q;
            }
            const XColor &got = seen[pixel];
            uint8_t want[3];
            expected_colour(c.mode, n, x, y, Y(x, y), Cr(x / 2, y / 2), Cb(x / 2, y / 2), want);
            ASSERT_EQ(got.red >> 8, want[0]) << "at " << x << "," << y;
            ASSERT_EQ(got.green >> 8, want[1]) << "at " << x << "," << y;
            ASSERT_EQ(got.blue >> 8, want[2]) << "at " << x << "," << y;
        }
    XDestroyImage(im);
}

INSTANTIATE_TEST_SUITE_P(Modes, EightBit,
                         ::testing::Values(eight_bit_case{SKPLAY_DITHER_GRAY, false},
                                           eight_bit_case{SKPLAY_DITHER_GRAY, true},
                                           eight_bit_case{SKPLAY_DITHER_ORDERED, false},
                                           eight_bit_case{SKPLAY_DITHER_ORDERED, true}),
                         [](const ::testing::TestParamInfo<eight_bit_case> &info) {
                             return std::string(info.param.mode == SKPLAY_DITHER_GRAY ? "Gray" : "Ordered") +
                                    (info.param.private_colormap ? "PrivateColormap" : "SharedColormap");
                         });

std::string depth_name(const ::testing::TestParamInfo<screen_case> &info)
{
    return "Depth" + std::to_string(info.param.depth);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenModes, ::testing::ValuesIn(Screens), depth_name);
// 8-bit pictures come with the gray and ordered classes.
INSTANTIATE_TEST_SUITE_P(Screens, ScreenPicture, ::testing::ValuesIn(Screens, Screens + 3), depth_name);

} // namespace
