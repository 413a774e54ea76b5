// The output-handler registry: linking plug-ins by the interface version they answer,
// selecting, initialising and freeing handlers, control messages, the display modes resolved
// with the handler and sent to the front end, the picture settings' rebuild, and handlers
// whose feedback switches between them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "display/color.h"
#include "display/display.h"
#include "display/video.h"
#include "fake_display.h"
#include "player/notify.h"
#include "skplay/state_api.h"

namespace {

constexpr uint32_t X11 = VOH_ID_X11;

size_t count_of(uint32_t handler, uint32_t op)
{
    size_t n = 0;
    for (const auto &c : fake_calls())
        n += c.handler == handler && c.op == op;
    return n;
}

bool loaded(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

uint32_t no_cntl_register(voh_api *api, uint32_t version)
{
    uint32_t v = fake_voh_register(api, version);
    api->VOH_cntl = nullptr;
    return v;
}

uint32_t old_register(voh_api *, uint32_t)
{
    return 8;
}

// The last control message the built-in handler received.
voh_cntl_message last_cntl()
{
    voh_cntl_message m{};
    std::vector<uint8_t> got = fake_last_cntl(X11);
    EXPECT_EQ(got.size(), sizeof m);
    memcpy(&m, got.data(), got.size() < sizeof m ? got.size() : sizeof m);
    return m;
}

// A handler whose connection is descriptor 7, which it hands out only when it makes a window:
// asked again for the window it has, it answers without one.
decltype(voh_api::VOH_window_create) Fake_window_create;
bool Has_window;

int once_window_create(void *x, uint32_t type, uint32_t *geometry, uint32_t existing, double *aspect, uint32_t flags,
                       int32_t *fd)
{
    int32_t kept = *fd;
    int st = Fake_window_create(x, type, geometry, existing, aspect, flags, fd);
    *fd = Has_window ? kept : 7;
    Has_window = st == 0;
    return st;
}

void once_window_destroy(void *)
{
    Has_window = false;
}

uint32_t fd_once_register(voh_api *api, uint32_t version)
{
    uint32_t v = fake_voh_register(api, version);
    Fake_window_create = api->VOH_window_create;
    api->VOH_window_create = once_window_create;
    api->VOH_window_destroy = once_window_destroy;
    Has_window = false;
    return v;
}

class Registry : public FakeDisplay {
protected:
    void TearDown() override
    {
        FakeDisplay::TearDown();
        EXPECT_FALSE(loaded(SK_VOH_PLUGIN)) << "the plug-in stays loaded after the display services ended";
    }
    void start() { ASSERT_EQ(disp_init(z), 0); }
    std::vector<int32_t> sent(int type)
    {
        std::vector<int32_t> v;
        for (const auto &n : display_z::of_type(dz->notifications(), type))
            v.push_back(n.as_int());
        return v;
    }
};

TEST_P(Registry, PluginsAreLinkedOnlyWhenTheyAnswerThisInterfaceVersion)
{
    start();
    const uint32_t entries = z->disp->handlers.count;
    ASSERT_EQ(entries, 1u);
    struct {
        const char *path;
        bool accepted;
    } cases[] = {
        {SK_VOH_PLUGIN_OLD, false},           // answers 8: refused and unloaded
        {SK_VOH_PLUGIN_NAMELESS, false},      // no VOH_register: refused and unloaded
        {"/nonexistent/voh_plugin.so", false}, // cannot be loaded
        {SK_VOH_PLUGIN, true},                 // answers 9
        {SK_VOH_PLUGIN, true},                 // the same plug-in again: a second entry
    };
    uint32_t expected_id = entries;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        uint32_t id = 12345;
        int st = disp_link_voh_handler(z, c.path, &id);
        if (!c.accepted) {
            EXPECT_NE(st, 0);
            EXPECT_EQ(id, 12345u);
            EXPECT_FALSE(loaded(c.path));
            EXPECT_EQ(z->disp->handlers.count, expected_id);
            continue;
        }
        EXPECT_EQ(st, 0);
        EXPECT_EQ(id, expected_id);
        EXPECT_TRUE(loaded(c.path));
        ASSERT_NE(disp_get_voh_handler_from_id(z, id), nullptr);
        EXPECT_NE(disp_get_voh_handler_from_id(z, id)->dl_handle, nullptr);
        EXPECT_EQ(z->disp->handlers.count, ++expected_id);
    }
    EXPECT_EQ(disp_link_voh_handler(z, SK_VOH_PLUGIN_OLD, nullptr), -1);
    // The same rule for a built-in register function.
    EXPECT_EQ(disp_install_voh_handler(z, old_register, 40), -1);
    EXPECT_EQ(disp_get_voh_handler_from_id(z, 40), nullptr);
}

TEST_P(Registry, APluginIsSelectedInitialisedAndFreedThroughTheDisplayThread)
{
    start();
    uint32_t id = 0;
    ASSERT_EQ(disp_link_voh_handler(z, SK_VOH_PLUGIN, &id), 0);
    dz->start_sequence(16, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    dz->show(60);

    // Initialised with the front end's data block before it is ever selected; once only.
    char data[5] = "abcd";
    EXPECT_EQ(disp_init_voh_handler_from_id(z, id, data, sizeof data), 0);
    EXPECT_EQ(disp_init_voh_handler_from_id(z, id, data, sizeof data), 0);
    EXPECT_EQ(count_of(id, FAKE_INIT), 1u);
    EXPECT_EQ(disp_init_voh_handler_from_id(z, 99, data, sizeof data), SK_ERR_INVALID_PARAMETERS);

    // Selected: the built-in handler's window goes, the plug-in's comes and shows the picture.
    EXPECT_EQ(disp_select_voh_handler_from_id(z, id), 0);
    dz->settle();
    EXPECT_EQ(z->disp->current_handler, disp_get_voh_handler_from_id(z, id));
    EXPECT_EQ(count_of(X11, FAKE_WINDOW_DESTROY), 1u);
    EXPECT_EQ(count_of(id, FAKE_WINDOW_CREATE), 1u);
    EXPECT_EQ(count_of(id, FAKE_UNLOCK), 1u); // the frame on screen, shown again by the display thread
    const size_t calls = fake_calls().size();
    EXPECT_EQ(disp_select_voh_handler_from_id(z, id), 0);
    EXPECT_EQ(fake_calls().size(), calls);
    EXPECT_EQ(disp_select_voh_handler_from_id(z, 99), SK_ERR_INVALID_PARAMETERS);

    // Freeing the current handler deselects it: no freed instance stays current.
    EXPECT_EQ(disp_free_voh_handler_from_id(z, id), 0);
    EXPECT_EQ(z->disp->current_handler, nullptr);
    EXPECT_EQ(z->disp->xinfo, nullptr);
    EXPECT_EQ(count_of(id, FAKE_FREE), 1u);
    EXPECT_EQ(disp_free_voh_handler_from_id(z, 99), SK_ERR_INVALID_PARAMETERS);
    dz->show(70); // nothing to show it in
    EXPECT_EQ(count_of(id, FAKE_UNLOCK), 1u);

    // Selected again: a new instance.
    EXPECT_EQ(disp_select_voh_handler_from_id(z, X11), 0);
    EXPECT_EQ(disp_select_voh_handler_from_id(z, id), 0);
    EXPECT_EQ(count_of(id, FAKE_INIT), 2u);

    const int tid = fake_calls_thread();
    ASSERT_NE(tid, -1) << "handler calls ran on more than one thread";
    EXPECT_EQ(tid != int(gettid()), GetParam());
}

TEST_P(Registry, ControlMessagesReachTheHandlerThatHasAControlRoutine)
{
    start();
    ASSERT_EQ(disp_install_voh_handler(z, no_cntl_register, 7), 0);
    voh_cntl_message m{};
    m.handler_id = X11;
    m.code = 9; // unknown to the handler: still 0
    EXPECT_EQ(disp_voh_handler_cntl(z, X11, &m, sizeof m), 0);
    EXPECT_EQ(count_of(X11, FAKE_CNTL), 1u);
    EXPECT_EQ(disp_voh_handler_cntl(z, 99, &m, sizeof m), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(disp_voh_handler_cntl(z, 7, &m, sizeof m), SK_ERR_INVALID_PARAMETERS);

    // Names are cut to 255 characters and always ended.
    std::string name(300, 'n');
    name.replace(250, 10, "0123456789");
    struct {
        int (*set)(Z *, const char *);
        uint32_t code;
    } names[] = {{disp_set_icon_name, SKPLAY_VOH_X_CNTL_ICON_NAME}, {disp_set_window_name, SKPLAY_VOH_X_CNTL_WINDOW_NAME}};
    for (const auto &n : names) {
        EXPECT_EQ(n.set(z, name.c_str()), 0);
        voh_cntl_message r = last_cntl();
        EXPECT_EQ(r.handler_id, X11);
        EXPECT_EQ(r.code, n.code);
        EXPECT_EQ(std::string(r.payload.text), name.substr(0, 255));
    }

    // The zoom is the built-in handler's scale control.
    EXPECT_EQ(set_zoom(z, SKPLAY_ZOOM_DOUBLE), 0);
    voh_cntl_message r = last_cntl();
    EXPECT_EQ(r.code, uint32_t(SKPLAY_VOH_X_CNTL_SCALE));
    EXPECT_EQ(r.payload.scale.h, 2.0);
    EXPECT_EQ(r.payload.scale.v, 2.0);
    EXPECT_EQ(set_zoom(z, 2), SK_ERR_INVALID_PARAMETERS);
}

TEST_P(Registry, DisplayModesAreResolvedWithTheHandlerAndSentToTheFrontEnd)
{
    struct {
        const char *what;
        int32_t gray, ordered, color;
        uint32_t preferred;
        int32_t modes, mode;
    } cases[] = {
        {"full colour only", 0, 0, 1, SKPLAY_DITHER_COLOR, 0x9, SKPLAY_DITHER_COLOR},
        {"an 8-bit screen", 1, 1, 0, SKPLAY_DITHER_ORDERED, 0x7, SKPLAY_DITHER_ORDERED},
        {"a true-colour screen", 1, 0, 1, SKPLAY_DITHER_COLOR, 0xb, SKPLAY_DITHER_COLOR},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_voh_config &k = fake_config(X11);
        k.allowed[1] = c.gray;
        k.allowed[2] = c.ordered;
        k.allowed[3] = c.color;
        k.preferred = c.preferred;
        dz->notifications();
        z->dither_type = SKPLAY_DITHER_COUNT; // let the handler choose
        EXPECT_EQ(resolve_dither(z), 0);
        EXPECT_EQ(sent(SKPLAY_NOTIFY_DISPLAY_MODES), std::vector<int32_t>{c.modes});
        EXPECT_EQ(z->dither_type, uint32_t(c.mode));
        // A chosen mode stays: the next resolution only reports it.
        EXPECT_EQ(resolve_dither(z), 0);
        std::vector<notification_record> all = dz->notifications();
        ASSERT_EQ(display_z::of_type(all, SKPLAY_NOTIFY_DISPLAY_MODE).size(), 1u);
        EXPECT_EQ(display_z::of_type(all, SKPLAY_NOTIFY_DISPLAY_MODE)[0].as_int(), c.mode);
        for (uint32_t t = 1; t < 4; t++)
            EXPECT_EQ(dith_class_get_ok(z, t), uint32_t((c.modes >> t) & 1)) << t;
        // A mode the handler does not allow is refused and changes nothing.
        for (uint32_t t = 1; t < 4; t++) {
            if (!((c.modes >> t) & 1)) {
                EXPECT_EQ(set_dither_type(z, t), SK_ERR_INVALID_PARAMETERS);
            }
        }
        EXPECT_EQ(set_dither_type(z, SKPLAY_DITHER_COUNT), SK_ERR_INVALID_PARAMETERS);
        EXPECT_EQ(z->dither_type, uint32_t(c.mode));
    }
}

TEST_P(Registry, NoUsableModeWhenChoosingEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_config(X11).allowed[3] = 0;
    fake_config(X11).preferred = SKPLAY_DITHER_NONE;
    EXPECT_EXIT(disp_init(z), ::testing::ExitedWithCode(1), "");
}

TEST_P(Registry, ChangingTheDisplayModeRemakesTheWindowAndTheGrayModeClearsTheChroma)
{
    fake_config(X11).allowed[1] = 1; // gray and colour
    start();
    dz->start_sequence(16, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    dz->show(80);
    const size_t destroys = count_of(X11, FAKE_WINDOW_DESTROY), creates = count_of(X11, FAKE_WINDOW_CREATE);
    const size_t shows = count_of(X11, FAKE_UNLOCK);

    // The same mode: no window destroyed, but the window asked for and the picture shown again.
    EXPECT_EQ(set_dither_type(z, SKPLAY_DITHER_COLOR), 0);
    dz->settle();
    EXPECT_EQ(count_of(X11, FAKE_WINDOW_DESTROY), destroys);
    EXPECT_EQ(count_of(X11, FAKE_WINDOW_CREATE), creates + 1);
    EXPECT_EQ(count_of(X11, FAKE_UNLOCK), shows + 1);
    EXPECT_EQ(z->luma_only, 0u);

    // Gray: the decoder's frames get neutral chroma and keep only luma from now on.
    yuv_image *held = dz->frame(90, 30, 200);
    z->cur_frame = held;
    EXPECT_EQ(set_dither_type(z, SKPLAY_DITHER_GRAY), 0);
    EXPECT_EQ(z->dither_type, uint32_t(SKPLAY_DITHER_GRAY));
    EXPECT_EQ(z->luma_only, 1u);
    EXPECT_EQ(count_of(X11, FAKE_WINDOW_DESTROY), destroys + 1);
    for (const yuv_plane *p : {&held->Cb, &held->Cr})
        for (size_t i = 0; i < size_t(p->width) * p->height; i++)
            ASSERT_EQ(p->data[i], 128);
    EXPECT_EQ(held->Y.data[0], 90);
    EXPECT_EQ(set_dither_type(z, SKPLAY_DITHER_COLOR), 0);
    EXPECT_EQ(z->luma_only, 0u);
    z->cur_frame = nullptr;
    disp_unlink_yuv_frame(z, held);
}

TEST_P(Registry, TheSameDisplayModeAgainKeepsTheWindowsConnectionWatched)
{
    disp_builtin_voh_register = fd_once_register;
    start();
    dz->start_sequence(16, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    ASSERT_EQ(disp_get_fd(z), 7);
    EXPECT_EQ(set_dither_type(z, z->dither_type), 0);
    EXPECT_EQ(disp_get_fd(z), 7);
    // A window made anew hands out its connection again.
    EXPECT_EQ(set_dither_type(z, SKPLAY_DITHER_NONE), 0);
    EXPECT_EQ(disp_get_fd(z), -1);
}

TEST_P(Registry, PictureSettingsRebuildTheConversionAndShowThePictureAgain)
{
    start();
    dz->start_sequence(16, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    dz->show(128);
    auto first_pel = [] {
        std::vector<uint8_t> img = fake_last_image(X11);
        uint32_t v = 0;
        memcpy(&v, img.data(), 4);
        return v & 0xffffff;
    };
    auto formula = [this] {
        uint8_t r, g, b;
        yuvtorgb_convert(z, 128, 128, 128, &r, &g, &b);
        return uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    };
    EXPECT_EQ(first_pel(), formula());
    const uint32_t before = first_pel();
    size_t shows = count_of(X11, FAKE_UNLOCK);

    EXPECT_EQ(set_gamma_y(z, 2.0), 0);
    dz->settle();
    EXPECT_EQ(count_of(X11, FAKE_UNLOCK), shows + 1);
    EXPECT_EQ(first_pel(), formula());
    EXPECT_NE(first_pel(), before);
    // The same value again does nothing; a gamma of 0 is refused.
    EXPECT_EQ(set_gamma_y(z, 2.0), 0);
    EXPECT_EQ(set_gamma_r(z, 0), -1);
    dz->settle();
    EXPECT_EQ(count_of(X11, FAKE_UNLOCK), shows + 1);

    set_luma_shift(z, 20);
    dz->settle();
    EXPECT_EQ(count_of(X11, FAKE_UNLOCK), shows + 2);
    EXPECT_EQ(first_pel(), formula());
}

TEST_P(Registry, UnderRemoteControlFeedbackGoesToTheFrontEndWithTheHandlersId)
{
    start();
    uint32_t id = 0;
    ASSERT_EQ(disp_link_voh_handler(z, SK_VOH_PLUGIN, &id), 0);
    z->fullscreen_handler_id = int32_t(id);
    fake_config(X11).feedback_every = 1;
    dz->start_sequence(16, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    dz->notifications();
    dz->show(30);
    dz->show(31);
    auto feedback = display_z::of_type(dz->notifications(), SKPLAY_NOTIFY_VOH_FEEDBACK);
    ASSERT_EQ(feedback.size(), 2u);
    EXPECT_EQ(feedback[0].payload, (std::vector<uint8_t>{0xff, 0, 0, 0}));
    EXPECT_EQ(z->disp->current_handler, disp_get_voh_handler_from_id(z, X11)); // no switch
}

TEST_P(Registry, HandlersWhoseFeedbackSwitchesBetweenThemDoNotHang)
{
    alarm(60); // a deadlock ends the program instead of the test run
    start();
    uint32_t id = 0;
    ASSERT_EQ(disp_link_voh_handler(z, SK_VOH_PLUGIN, &id), 0);
    // Standalone: feedback of the X11 handler selects the fullscreen plug-in, and back.
    z->remote = 0;
    z->fullscreen_handler_id = int32_t(id);
    fake_config(X11).feedback_every = 1;
    fake_config(id).feedback_every = 1;
    dz->start_sequence(16, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    for (int k = 0; k < 24; k++) {
        yuv_image *f = dz->frame(uint8_t(20 + k), 128, 128, uint32_t(k));
        dither_and_display_frame(z, f, 0);
        disp_unlink_yuv_frame(z, f);
        disp_read_and_handle_all_pending_events(z, 0);
    }
    dz->settle();
    // Each switch makes the new handler's window.
    EXPECT_GE(count_of(id, FAKE_WINDOW_CREATE), 4u);
    EXPECT_GE(count_of(X11, FAKE_WINDOW_CREATE), 4u);
    EXPECT_GT(count_of(id, FAKE_UNLOCK), 0u);
    EXPECT_GT(count_of(X11, FAKE_UNLOCK), 0u);
    const int tid = fake_calls_thread();
    ASSERT_NE(tid, -1) << "handler calls ran on more than one thread";
    EXPECT_EQ(tid != int(gettid()), GetParam());
    alarm(0);
}

// Standalone, what the X11 window reports about itself (its image made in ordinary memory, a
// private colormap, where a destroyed window was) never sends the picture to the plug-in: on a
// server without shared memory the window would hand it straight back to fullscreen.
TEST_P(Registry, StandaloneOnlyTheWindowsEventsSwitchToTheFullscreenPlugin)
{
    start();
    uint32_t id = 0;
    ASSERT_EQ(disp_link_voh_handler(z, SK_VOH_PLUGIN, &id), 0);
    z->remote = 0;
    z->fullscreen_handler_id = int32_t(id);
    voh_handler *x11 = disp_get_voh_handler_from_id(z, X11);
    const struct {
        uint32_t type;
        uint32_t size;
        bool switches;
    } cases[] = {
        {SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY, VOH_X_FEEDBACK_TYPE_SIZE, false},
        {SKPLAY_VOH_X_FEEDBACK_TYPE_PRIVATE_COLORMAP, VOH_X_FEEDBACK_SIZE, false},
        {SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION, VOH_X_FEEDBACK_SIZE, false},
        {SKPLAY_VOH_X_FEEDBACK_TYPE_EVENT, VOH_X_FEEDBACK_SIZE, true},
        {0, 0, true}, // no record at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        voh_x_feedback record{};
        record.type = c.type;
        EXPECT_EQ(voh_feedback_routine(&x11->services, c.size ? &record : nullptr, c.size), 0);
        disp_run_requested_voh_handler(z);
        EXPECT_EQ(z->disp->current_handler, c.switches ? disp_get_voh_handler_from_id(z, id) : x11);
        ASSERT_EQ(disp_select_voh_handler_from_id(z, X11), 0);
    }
}

// Standalone, a plug-in that cannot make its screen gives the picture back to the X11 window;
// under remote control the front end is told and decides.
TEST_P(Registry, APluginWithoutWindowFallsBackToTheX11WindowOnlyStandalone)
{
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote" : "standalone");
        start();
        uint32_t id = 0;
        ASSERT_EQ(disp_link_voh_handler(z, SK_VOH_PLUGIN, &id), 0);
        z->remote = remote;
        z->fullscreen_handler_id = int32_t(id);
        fake_config(id).window_create_status = -1;
        dz->start_sequence(16, 16);
        const int st = disp_select_voh_handler_from_id(z, id);
        voh_handler *x11 = disp_get_voh_handler_from_id(z, X11);
        if (remote) {
            EXPECT_EQ(st, -1);
            EXPECT_EQ(z->disp->current_handler, disp_get_voh_handler_from_id(z, id));
            EXPECT_EQ(sent(SKPLAY_NOTIFY_WINDOW_ERROR), std::vector<int32_t>{-1});
        } else {
            EXPECT_EQ(st, 0);
            EXPECT_EQ(z->disp->current_handler, x11);
            EXPECT_EQ(x11->window_created, 1u);
        }
        EXPECT_EQ(count_of(id, FAKE_WINDOW_CREATE), 1u);
        disp_free_yuv_frames(z);
        z->sequence_already_initialized = 0;
        disp_free(z);
        fake_reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Registry, ::testing::Values(true, false), display_mode_name);

} // namespace
