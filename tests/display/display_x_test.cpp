// The display services with the built-in X11 handler on the tests' own Xvfb (screens at
// depths 24, 16, 15 and 8): the display modes the front end is told per screen, and a frame
// handed to the display thread that reaches a window with the pixels of the formulas.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <ostream>
#include <string>

#include "display/display.h"
#include "display_z.h"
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
    Display *check = XOpenDisplay(display_of(s.screen).c_str());
    ASSERT_NE(check, nullptr);
    const int scr = DefaultScreen(check);
    ASSERT_EQ(DefaultDepth(check, scr), s.depth);
    Window w = XCreateSimpleWindow(check, RootWindow(check, scr), 0, 0, 32, 32, 0, 0, 0);
    XMapWindow(check, w);
    XSync(check, False);

    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(32, 32);
    ASSERT_EQ(disp_use_existing_window(z, uint32_t(w)), 0);
    ASSERT_EQ(z->disp->current_handler->window_created, 1u);
    z->display_ready = 1;
    yuv_image *f = dz->frame(128, 128, 128);
    dither_and_display_frame(z, f, 0);
    disp_unlink_yuv_frame(z, f);
    disp_drain(z);
    disp_set_command(z, DT_COM_SYNC);
    disp_set_command(z, DT_COM_SYNC);
    XSync(check, False);

    XImage *im = XGetImage(check, w, 0, 0, 32, 32, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    const unsigned long expected = grey_pixel(DefaultVisual(check, scr), 128);
    if (s.depth == 16) {
        EXPECT_EQ(expected, 0x8410ul);
    } else if (s.depth == 15) {
        EXPECT_EQ(expected, 0x4210ul);
    }
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(XGetPixel(im, x, y), expected) << "depth " << s.depth << " at " << x << "," << y;
    XDestroyImage(im);
    dz.reset(); // the handler lets the window go before it is destroyed
    XDestroyWindow(check, w);
    XCloseDisplay(check);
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

std::string depth_name(const ::testing::TestParamInfo<screen_case> &info)
{
    return "Depth" + std::to_string(info.param.depth);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenModes, ::testing::ValuesIn(Screens), depth_name);
// 8-bit pictures come with the gray and ordered classes.
INSTANTIATE_TEST_SUITE_P(Screens, ScreenPicture, ::testing::ValuesIn(Screens, Screens + 3), depth_name);

} // namespace
