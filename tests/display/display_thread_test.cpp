// The display thread and the operations of the current output handler, with a stand-in
// handler that records every call: which thread runs them (the display thread, or the caller
// with SKPLAY_DISPLAY_THREAD_MODE 1), the order and times of the shows, suspension, rotation
// of the picture in the image, window failures, and the exit that waits for the thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unistd.h>

#include "display/display.h"
#include "display/video.h"
#include "input/sih.h"
#include "input/systems.h"
#include "player/commands.h"
#include "fake_display.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "support/temp_files.h"

namespace {

constexpr uint32_t X11 = VOH_ID_X11;

std::vector<fake_call> calls_of(uint32_t op)
{
    std::vector<fake_call> out;
    for (const auto &c : fake_calls())
        if (c.op == op)
            out.push_back(c);
    return out;
}

// The display services with the stand-in handler; the parameter says whether there is a
// display thread.
class Display : public FakeDisplay {
protected:
    // disp_init, then a sequence of w x h pictures with its window.
    void start(uint32_t w = 16, uint32_t h = 16)
    {
        ASSERT_EQ(disp_init(z), 0);
        ASSERT_EQ(z->use_display_thread, GetParam() ? 1u : 0u);
        dz->start_sequence(w, h);
        ASSERT_EQ(disp_create_window(z), 0);
        z->display_ready = 1;
    }
};

TEST_P(Display, EveryHandlerOperationRunsOnTheDisplayThreadOrWithoutItInTheCaller)
{
    start();
    dz->show(100, 128, 128, 1);
    EXPECT_EQ(set_dither_type(z, SKPLAY_DITHER_COLOR), 0);
    EXPECT_EQ(disp_rotate(z, DISP_ROTATE_HALF), 0);
    EXPECT_EQ(disp_use_existing_window(z, 77), 0);
    EXPECT_EQ(disp_set_pel_aspect_ratio(z, 1.5), 0);
    EXPECT_EQ(set_zoom(z, 1), 0);
    disp_read_and_handle_all_pending_events(z, 1);
    dz->show(120, 128, 128, 2);
    dz->settle();
    auto notes = dz->notifications();
    disp_free_yuv_frames(z);
    z->sequence_already_initialized = 0;
    // The exit returns once the thread has released the handler and the record.
    EXPECT_EQ(disp_free(z), 0);
    EXPECT_EQ(z->disp, nullptr);

    std::vector<fake_call> calls = fake_calls();
    ASSERT_FALSE(calls.empty());
    std::set<uint32_t> ops;
    for (const auto &c : calls)
        ops.insert(c.op);
    for (uint32_t op : {FAKE_INIT, FAKE_RESOLVE, FAKE_WINDOW_CREATE, FAKE_IMAGE_ALLOC, FAKE_MASKS, FAKE_LOCK,
                        FAKE_UNLOCK, FAKE_EVENTS, FAKE_SET_CONTROL, FAKE_CNTL, FAKE_IMAGE_FREE, FAKE_WINDOW_DESTROY,
                        FAKE_FREE})
        EXPECT_TRUE(ops.count(op)) << fake_op_name(op);
    EXPECT_EQ(calls.back().op, FAKE_FREE);
    const int tid = fake_calls_thread();
    ASSERT_NE(tid, -1) << "handler calls ran on more than one thread";
    if (GetParam()) {
        EXPECT_NE(tid, int(gettid()));
        auto thread = display_z::of_type(notes, SKPLAY_NOTIFY_DISPLAY_THREAD);
        ASSERT_EQ(thread.size(), 1u);
        EXPECT_EQ(thread[0].as_int(), tid);
    } else {
        EXPECT_EQ(tid, int(gettid()));
        EXPECT_TRUE(display_z::of_type(notes, SKPLAY_NOTIFY_DISPLAY_THREAD).empty());
    }
    // Handler 255's window: made for the new window id after the use-window request.
    bool made_for_77 = false;
    for (const auto &c : calls_of(FAKE_WINDOW_CREATE))
        made_for_77 |= c.arg == 77;
    EXPECT_TRUE(made_for_77);
}

TEST_P(Display, TheRotatedPictureLandsWhereTheRotationPutsItAndNowhereElse)
{
    start(16, 16);
    fake_config(X11); // 64 x 64 pels of 4 bytes, masks 888
    constexpr uint32_t W = 64, H = 64, N = 16;
    uint8_t r, g, b;
    yuvtorgb_convert(z, 235, 128, 128, &r, &g, &b);
    const uint32_t bright = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    yuvtorgb_convert(z, 16, 128, 128, &r, &g, &b);
    const uint32_t dark = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    for (uint32_t rotation = 0; rotation < 4; rotation++) {
        SCOPED_TRACE(rotation);
        ASSERT_EQ(disp_rotate(z, rotation), 0);
        // A dark picture whose top-left 2 x 2 pels are bright.
        yuv_image *f = dz->frame(16, 128, 128, rotation);
        for (uint32_t y = 0; y < 2; y++)
            for (uint32_t x = 0; x < 2; x++)
                f->Y.data[y * f->Y.width + x] = 235;
        dither_and_display_frame(z, f, 0);
        disp_unlink_yuv_frame(z, f);
        dz->settle();
        if (z->use_display_thread)
            disp_drain(z);
        std::vector<uint8_t> img = fake_last_image(X11);
        ASSERT_EQ(img.size(), size_t(W) * H * 4);
        auto pel = [&](uint32_t x, uint32_t y) {
            uint32_t v;
            memcpy(&v, &img[(size_t(y) * W + x) * 4], 4);
            return v;
        };
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                // The picture pel that lands at (x, y), if any.
                int px = -1, py = -1;
                switch (rotation) {
                case 0: px = int(x), py = int(y); break;
                case 1: px = int(y), py = int(W - 1 - x); break;
                case 2: px = int(H - 1 - y), py = int(x); break;
                case 3: px = int(W - 1 - x), py = int(H - 1 - y); break;
                }
                uint32_t expected = 0xaaaaaaaa;
                if (px >= 0 && py >= 0 && px < int(N) && py < int(N))
                    expected = px < 2 && py < 2 ? bright : dark;
                ASSERT_EQ(pel(x, y) & (expected == 0xaaaaaaaa ? 0xffffffff : 0xffffff), expected)
                    << "image pel " << x << "," << y;
            }
        }
    }
    // The same rotation again touches nothing; one above 3 is refused and leaves no window.
    size_t before = fake_calls().size();
    EXPECT_EQ(disp_rotate(z, 3), 0);
    EXPECT_EQ(fake_calls().size(), before);
    EXPECT_EQ(disp_rotate(z, 4), -1);
    EXPECT_EQ(z->disp->current_handler->window_created, 0u);
}

TEST_P(Display, AWindowThatCannotBeMadeIsReportedAndLeavesNothingToShowInto)
{
    ASSERT_EQ(disp_init(z), 0);
    fake_config(X11).window_create_status = -7;
    dz->start_sequence(16, 16);
    dz->notifications();
    EXPECT_EQ(disp_create_window(z), -7);
    auto errors = display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_WINDOW_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].as_int(), -7);
    EXPECT_TRUE(calls_of(FAKE_IMAGE_ALLOC).empty());
    EXPECT_EQ(calls_of(FAKE_IMAGE_FREE).size(), 1u); // released with no image, as allowed
    z->display_ready = 1;
    dz->show(50, 128, 128);
    EXPECT_TRUE(calls_of(FAKE_LOCK).empty());

    fake_config(X11).window_create_status = 0;
    EXPECT_EQ(disp_create_window(z), 0);
    EXPECT_EQ(display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_WINDOW_CREATED).size(), 1u);
    dz->show(50, 128, 128);
    EXPECT_EQ(calls_of(FAKE_UNLOCK).size(), 1u);
}

// The window's title and icon name: " Skarn - " and the stream's name, for every stream
// opened (the built-in clip has none).
TEST_P(Display, OpeningAStreamNamesTheWindowAndItsIconAfterIt)
{
    start();
    sys_init(z);
    const std::string first = write_file("first.m1v", std::string_view("\0\0\1\xb7", 4)),
                      second = write_file("second.m1v", std::string_view("\0\0\1\xb7", 4));
    size_t seen = fake_cntl_messages(X11).size();
    auto names = [&] {
        std::vector<std::pair<uint32_t, std::string>> out;
        auto all = fake_cntl_messages(X11);
        for (size_t i = seen; i < all.size(); i++) {
            voh_cntl_message m{};
            memcpy(&m, all[i].data(), std::min(all[i].size(), sizeof m));
            out.push_back({m.code, m.payload.text});
        }
        seen = all.size();
        return out;
    };
    using named = std::vector<std::pair<uint32_t, std::string>>;
    ASSERT_EQ(open_stream_url(z, first.c_str(), nullptr), 0);
    EXPECT_EQ(names(), (named{{SKPLAY_VOH_X_CNTL_WINDOW_NAME, " Skarn - " + first},
                              {SKPLAY_VOH_X_CNTL_ICON_NAME, " Skarn - " + first}}));
    ASSERT_EQ(open_stream_url(z, second.c_str(), nullptr), 0);
    EXPECT_EQ(names(), (named{{SKPLAY_VOH_X_CNTL_WINDOW_NAME, " Skarn - " + second},
                              {SKPLAY_VOH_X_CNTL_ICON_NAME, " Skarn - " + second}}));
    ASSERT_EQ(open_stream_rd(z), 0);
    EXPECT_EQ(names(), (named{{SKPLAY_VOH_X_CNTL_WINDOW_NAME, " Skarn - "}, {SKPLAY_VOH_X_CNTL_ICON_NAME, " Skarn - "}}));
    // A failed open names nothing.
    EXPECT_NE(open_stream_url(z, (first + ".missing").c_str(), nullptr), 0);
    EXPECT_TRUE(names().empty());
    close_stream(z);
    sih_remove_handlers(z);
}

// Leaving play for pause shows the picture on screen again at once (while the display is
// ready); starting to play does not.
TEST_P(Display, PausingShowsThePictureOnScreenAgain)
{
    start();
    dz->show(100, 128, 128, 7);
    set_state(z, SKPLAY_STATE_PLAYING);
    dz->settle();
    const size_t shows = calls_of(FAKE_UNLOCK).size();
    set_state(z, SKPLAY_STATE_PAUSED);
    dz->settle();
    auto after = calls_of(FAKE_UNLOCK);
    ASSERT_EQ(after.size(), shows + 1);
    EXPECT_EQ(after.back().arg, 7u);
    // Not while the display is not ready, nor on a pause that changes nothing.
    set_state(z, SKPLAY_STATE_PLAYING);
    z->display_ready = 0;
    set_state(z, SKPLAY_STATE_PAUSED);
    z->display_ready = 1;
    set_state(z, SKPLAY_STATE_PAUSED);
    dz->settle();
    EXPECT_EQ(calls_of(FAKE_UNLOCK).size(), shows + 1);
}

// An 8-bit output: each 8-bit mode allocates its palette when its window is made, tells the
// front end how many colours it got, shows the picture in palette pixels, and lets the
// palette go with the window; a palette the mode cannot use leaves no window.
TEST_P(Display, EightBitModesTellTheirColoursAndLetTheirPaletteGoWithTheWindow)
{
    fake_voh_config &c = fake_config(X11);
    c.allowed[1] = c.allowed[2] = 1;
    c.allowed[3] = 0;
    c.preferred = SKPLAY_DITHER_ORDERED;
    c.bytes_per_pel = 1;
    c.image_width = c.image_height = 16;
    c.clut_size = 100; // a crowded shared colormap
    start(16, 16);
    EXPECT_EQ(z->dither_type, uint32_t(SKPLAY_DITHER_ORDERED));
    auto colours = display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_COLORS);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0].as_int(), 96); // six luma levels
    dz->show(128);
    std::vector<uint8_t> img = fake_last_image(X11);
    ASSERT_EQ(img.size(), 256u);
    for (uint8_t v : img)
        ASSERT_LT(v, 96); // palette pixel values

    ASSERT_EQ(set_dither_type(z, SKPLAY_DITHER_GRAY), 0);
    colours = display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_COLORS);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0].as_int(), 64); // the largest power of two that fits
    EXPECT_EQ(calls_of(FAKE_FREE_CLUT).size(), 1u); // the ordered palette went with its window
    dz->show(200);
    img = fake_last_image(X11);
    for (uint8_t v : img)
        ASSERT_EQ(v, 200 / 4);

    // A handler whose palette no mode can use: no window, and the palette let go at once.
    c.clut_answer = 50;
    ASSERT_EQ(set_dither_type(z, SKPLAY_DITHER_ORDERED), 0);
    auto n = dz->notifications();
    EXPECT_EQ(display_z::of_type(n, SKPLAY_NOTIFY_WINDOW_ERROR).size(), 1u);
    EXPECT_EQ(z->disp->current_handler->window_created, 0u);
    EXPECT_EQ(calls_of(FAKE_SET_CLUT).size(), calls_of(FAKE_FREE_CLUT).size());
}

INSTANTIATE_TEST_SUITE_P(Modes, Display, ::testing::Values(true, false), display_mode_name);

// Cases of the mode with a display thread.
class DisplayThread : public Display {};

// The display's show timing as it stood when made (the display idle) and at every handler call
// after, taken on the display thread (which owns it) as the call was made; and the check that
// no frame went out before the earliest moment the display allows for it.
class ShowTiming {
public:
    explicit ShowTiming(Z *z)
    {
        const disp *d = z->disp;
        seen.push_back({NONE, xtime_now(), d->oversleep, d->show_delay, d->dither_delay});
        fake_set_probe([this, z](const fake_call &c) {
            const disp *d = z->disp;
            seen.push_back({c.op, c.time, d->oversleep, d->show_delay, d->dither_delay});
        });
    }
    ~ShowTiming() { fake_set_probe({}); }
    ShowTiming(const ShowTiming &) = delete;
    ShowTiming &operator=(const ShowTiming &) = delete;

    // The calls of op since this record was made, from the first-th one on, show the frames due
    // at due[0..], with the given frame period. A buffered image (shown at the unlock, or passing while suspended) may
    // go half a period ahead, further by what the last show overran a period; an image visible while written twice the
    // dither time ahead; either also by what the last sleep overslept, since the display shortens its sleeps by that.
    // The timing taken is what the display saw at the call before the show, when it chose its sleep; the oversleep it
    // allowed for must be one an earlier show really had.
    void expect_none_early(uint32_t op, size_t first, const std::vector<double> &due, double period,
                           bool visible_while_written)
    {
        fake_calls(); // the recorder's lock: the probe's entries are complete and ours to read
        std::vector<size_t> at;
        for (size_t i = 1; i < seen.size(); i++)
            if (seen[i].op == op)
                at.push_back(i);
        ASSERT_EQ(at.size(), first + due.size());
        // What the clock and the microsecond sleeps round off.
        constexpr double ROUNDING = 0.001;
        for (size_t k = 0; k < due.size(); k++) {
            const entry &show = seen[at[first + k]], &before = seen[at[first + k] - 1];
            const double lead = visible_while_written ? 2 * before.dither_delay
                                                      : 0.5 * period + std::max(0.0, before.show_delay - period);
            const double target = due[k] - lead;
            EXPECT_LE(before.oversleep, overslept + ROUNDING) << "frame " << k << ": an oversleep never seen";
            EXPECT_GE(show.time, target - before.oversleep - ROUNDING)
                << "frame " << k << " shown " << (target - show.time) * 1000 << " ms before its time, allowing "
                << before.oversleep * 1000 << " ms of oversleep";
            overslept = std::max(overslept, show.time - target);
        }
    }

private:
    static constexpr uint32_t NONE = ~0u;
    struct entry {
        uint32_t op;
        double time, oversleep, show_delay, dither_delay;
    };
    std::vector<entry> seen;
    double overslept = 0; // the most a show checked so far came after its target
};

TEST_P(DisplayThread, FramesAreShownInOrderAndNotBeforeTheirTime)
{
    struct {
        int32_t lock_result;
        const char *what;
    } cases[] = {{1, "shown at the unlock"}, {0, "visible while written"}};
    start(16, 16);
    const double period = z->frame_period;
    ShowTiming timing(z);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_config(X11).lock_result = c.lock_result;
        size_t first = calls_of(FAKE_UNLOCK).size();
        const double base = xtime_now() + 0.05;
        std::vector<double> due;
        for (uint32_t k = 0; k < 10; k++) {
            // The decoder blocks here while the display holds all six frames.
            yuv_image *f = dz->frame(uint8_t(16 + k), 128, 128, k);
            due.push_back(base + k * period);
            dither_and_display_frame(z, f, due.back());
            disp_unlink_yuv_frame(z, f);
        }
        disp_drain(z);
        std::vector<fake_call> shows = calls_of(FAKE_UNLOCK);
        ASSERT_EQ(shows.size(), first + due.size());
        for (uint32_t k = 0; k < due.size(); k++)
            EXPECT_EQ(shows[first + k].arg, k) << "out of order";
        timing.expect_none_early(FAKE_UNLOCK, first, due, period, c.lock_result == 0);
    }
}

TEST_P(DisplayThread, WhileSuspendedFramesPassAtTheirTimesWithoutTouchingTheHandler)
{
    start(16, 16);
    disp_suspend(z);
    ShowTiming timing(z);
    size_t locks = calls_of(FAKE_LOCK).size();
    const double t0 = xtime_now();
    std::vector<double> due;
    for (uint32_t k = 0; k < 3; k++) {
        yuv_image *f = dz->frame(40, 128, 128, k);
        due.push_back(t0 + 0.03 * (k + 1));
        dither_and_display_frame(z, f, due.back());
        disp_unlink_yuv_frame(z, f);
    }
    disp_drain(z);
    // The display thread handles the window's events after each frame it let pass.
    timing.expect_none_early(FAKE_EVENTS, 0, due, z->frame_period, false);
    EXPECT_EQ(calls_of(FAKE_LOCK).size(), locks);
    EXPECT_EQ(calls_of(FAKE_UNLOCK).size(), 0u);
    disp_resume(z);
    dz->show(40, 128, 128, 9);
    ASSERT_EQ(calls_of(FAKE_UNLOCK).size(), 1u);
    EXPECT_EQ(calls_of(FAKE_UNLOCK)[0].arg, 9u);
}

TEST_P(DisplayThread, AFlushDoesNotWaitForTheTimeOfAFrameDueLater)
{
    start(16, 16);
    for (int32_t lock_result : {1, 0}) {
        SCOPED_TRACE(lock_result ? "shown at the unlock" : "visible while written");
        fake_config(X11).lock_result = lock_result;
        size_t locks = calls_of(FAKE_LOCK).size();
        yuv_image *f = dz->frame(40, 128, 128, 1);
        dither_and_display_frame(z, f, xtime_now() + 30);
        disp_unlink_yuv_frame(z, f);
        // The thread has taken the frame and waits for its time.
        for (int i = 0; i < 500 && calls_of(FAKE_LOCK).size() == locks; i++)
            usleep(10000);
        ASSERT_GT(calls_of(FAKE_LOCK).size(), locks);
        const double t0 = xtime_now();
        disp_flush_all(z);
        EXPECT_LT(xtime_now() - t0, 5.0);
        EXPECT_EQ(z->disp->display_list.count, 0u);
    }
}

TEST_P(DisplayThread, WithoutAWindowFramesPassAtOnceWithoutWakingTheThread)
{
    // Display mode 0 makes no window: each frame becomes the frame on screen in the caller, and
    // the one before it returns to the pool; the handler is not called, not even for events.
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(16, 16);
    // The display thread idle: the last synchronising command it was given has run.
    dz->settle();
    const double until = xtime_now() + 5;
    for (bool pending = true; pending && xtime_now() < until;) {
        pthread_mutex_lock(&z->disp->dt_list_mutex);
        pending = z->disp->command != 0;
        pthread_mutex_unlock(&z->disp->dt_list_mutex);
        if (pending)
            usleep(1000);
    }
    fake_reset();
    for (uint32_t k = 0; k < 20; k++) {
        yuv_image *f = dz->frame(uint8_t(k), 128, 128, k);
        dither_and_display_frame(z, f, 0);
        disp_unlink_yuv_frame(z, f);
        yuv_image *on_screen = disp_lock_displayed_image_source(z);
        EXPECT_EQ(on_screen, f);
        disp_unlock_displayed_image_source(z);
    }
    EXPECT_TRUE(fake_calls().empty());
    // Twenty frames from a pool of six: each went back once it was replaced on screen.
    EXPECT_EQ(z->disp->free_list.count, 5u);
}

TEST_P(DisplayThread, AnUnknownCommandEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(disp_init(z), 0);
    EXPECT_EXIT(
        {
            disp_set_command(z, 3);
            disp_set_command(z, DT_COM_SYNC);
        },
        ::testing::ExitedWithCode(1), "");
}

// What the exit has released when the process ends, checked at exit.
Z *Exiting_z = nullptr;

void check_released_at_exit()
{
    std::vector<fake_call> calls = fake_calls();
    if (Exiting_z->disp || Exiting_z->dith || calls.empty() || calls.back().op != FAKE_FREE)
        _exit(3);
}

TEST_P(DisplayThread, TheExitFreesTheDitherDataOnlyAfterTheDisplayThreadEnded)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            start(16, 16);
            for (uint32_t k = 0; k < 4; k++) {
                yuv_image *f = dz->frame(uint8_t(40 + k), 128, 128, k);
                dither_and_display_frame(z, f, xtime_now() + 0.01 * k);
                disp_unlink_yuv_frame(z, f);
            }
            Exiting_z = z;
            atexit(check_released_at_exit);
            skplay_exit(z, 0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, DisplayThread, ::testing::Values(true), display_mode_name);

} // namespace
