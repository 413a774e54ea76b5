// The player with its fullscreen plug-in on the tests' own Xvfb: the display services linking
// the built plug-in and switching to it under a front end, and the installed skplay started
// with -df (run in a mount namespace of its own that shows a temporary installation at
// /usr/local), which plays fullscreen until a key gives the picture back to the window.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "display/display_z.h"
#include "display/video.h"
#include "skplay/state_api.h"
#include "support/process.h"
#include "support/screen.h"

namespace {

constexpr int Width = 176, Height = 144; // the fixture streams' picture
constexpr int Screen_width = 640, Screen_height = 480;
// Fullscreen centres the picture; the player's own window opens at 200, 300.
constexpr int Full_x = (Screen_width - Width) / 2, Full_y = (Screen_height - Height) / 2;
constexpr int Window_x = 200, Window_y = 300;

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

bool lit(const rgb_pixel &p)
{
    return p.r || p.g || p.b;
}

// Lit pixels in a rectangle, as a share of its pixels.
double lit_share(const screenshot &s, int x0, int y0, int x1, int y1)
{
    size_t n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            n += lit(s.at(x, y));
    return double(n) / double((x1 - x0) * (y1 - y0));
}

// What is on the screen: the fullscreen picture or the window. Each has a part the other does
// not cover.
bool fullscreen_shown(const screenshot &s)
{
    return lit_share(s, Full_x, Full_y, Full_x + Width, Window_y) > 0.5 &&
           lit_share(s, Window_x, Full_y + Height, Window_x + Width, Window_y + Height) == 0;
}

bool window_shown(const screenshot &s)
{
    return lit_share(s, Window_x, Full_y + Height, Window_x + Width, Window_y + Height) > 0.5 &&
           lit_share(s, Full_x, Full_y, Full_x + Width, Window_y) == 0;
}

// The pixels of one rectangle, to see a picture move on.
std::string region(const screenshot &s, int x, int y)
{
    std::string r;
    for (int j = 0; j < Height / 2; j++)
        for (int i = 0; i < Width; i++) {
            const rgb_pixel p = s.at(x + i, y + j);
            r += char(p.r);
            r += char(p.g);
            r += char(p.b);
        }
    return r;
}

int xdotool(const std::string &display, std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/xdotool");
    run_options o;
    o.env = {"DISPLAY=" + display};
    return run_program(args, o).exit_code;
}

std::string display_of(int screen)
{
    return test_display() + "." + std::to_string(screen);
}

const std::string Stream = std::string(SK_FIXTURE_DIR) + "/video_long.m1v";

// SDL's x11 driver for the player, and what it needs under the sanitizers
// (tests/support/sdl_sanitizer.cpp).
std::vector<std::string> sdl_environment(const std::string &display)
{
    return {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=fast_unwind_on_malloc=0",
            "LSAN_OPTIONS=suppressions=" + std::string(SK_SOURCE_DIR) + "/tests/support/lsan_sdl.supp"};
}

// ---------------------------------------------------------------------------
// Under a front end: the display services link the plug-in as SKPLAY_COMMAND_LINK_VOH does

TEST(FullscreenDisplay, UnderAFrontEndTheKeyIsFedBackAndAZoomedWindowLeavesNoZoomBehind)
{
    ASSERT_FALSE(test_display().empty()) << "the xvfb fixture did not start";
    for (const auto &e : sdl_environment(display_of(0))) {
        const auto eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    display_z dz(true);
    Z *z = dz.z;
    ASSERT_EQ(disp_init(z), 0);
    dz.start_sequence(Width, Height);
    // The window shows the picture doubled ...
    ASSERT_EQ(set_zoom(z, SKPLAY_ZOOM_DOUBLE), 0);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    dz.show(128);
    EXPECT_EQ(z->disp->voh_dithered_image.zoom, 1u);

    uint32_t id = 0;
    ASSERT_EQ(disp_link_voh_handler(z, SK_SKFULL_PLUGIN, &id), 0);
    EXPECT_EQ(id, 1u);
    dz.notifications();
    // ... fullscreen it is shown unscaled: the conversion writes no more than the SDL screen.
    ASSERT_EQ(disp_select_voh_handler_from_id(z, id), 0);
    EXPECT_EQ(z->disp->voh_dithered_image.zoom, 0u);
    auto n = dz.notifications();
    EXPECT_EQ(display_z::of_type(n, SKPLAY_NOTIFY_DISPLAY_MODES).at(0).as_int(), 0x9) << "none and full colour";
    EXPECT_EQ(display_z::of_type(n, SKPLAY_NOTIFY_WINDOW_CREATED).size(), 1u);
    EXPECT_GE(disp_get_fd(z), 0);
    dz.show(128);
    const rgb_pixel grey{128, 128, 128};
    const screenshot s = wait_for_screen(display_of(0), [&](const screenshot &s) {
        return s.at(Full_x, Full_y) == grey && s.at(Full_x + Width - 1, Full_y + Height - 1) == grey;
    });
    ASSERT_FALSE(s.empty()) << "no grey picture at the centre of the screen";
    EXPECT_EQ(s.at(Full_x + Width, Full_y), rgb_pixel{});
    EXPECT_EQ(s.at(Full_x, Full_y + Height), rgb_pixel{});
    EXPECT_EQ(s.at(Full_x - 1, Full_y - 1), rgb_pixel{});

    // A key: the front end hears of it (the handler's id and nothing more) and decides.
    ASSERT_EQ(xdotool(display_of(0), {"key", "space"}), 0);
    std::vector<notification_record> feedback;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         feedback.empty() && std::chrono::steady_clock::now() < end;) {
        dz.show(128);
        feedback = display_z::of_type(dz.notifications(), SKPLAY_NOTIFY_VOH_FEEDBACK);
    }
    ASSERT_FALSE(feedback.empty()) << "no feedback for the key";
    EXPECT_EQ(feedback[0].payload, (std::vector<uint8_t>{uint8_t(id), 0, 0, 0}));
    EXPECT_EQ(z->disp->current_handler, disp_get_voh_handler_from_id(z, id));

    // The front end selects the window again: doubled as before.
    ASSERT_EQ(disp_select_voh_handler_from_id(z, VOH_ID_X11), 0);
    dz.show(128);
    EXPECT_EQ(z->disp->voh_dithered_image.zoom, 1u);
}

// ---------------------------------------------------------------------------
// skplay -df, installed

// A player that a failed assertion does not leave running: ended with SIGTERM at stop(), or
// when the test returns.
class running_player {
public:
    explicit running_player(spawned_program p) : p_(p) {}
    ~running_player() { stop(); }
    running_player(const running_player &) = delete;
    running_player &operator=(const running_player &) = delete;
    run_result stop()
    {
        if (p_.pid <= 0)
            return result_;
        kill(p_.pid, SIGTERM);
        result_ = finish_program(p_);
        p_.pid = -1;
        return result_;
    }

private:
    spawned_program p_;
    run_result result_;
};

class FullscreenPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test_display().empty()) << "the xvfb fixture did not start";
        auto r = run_program(namespaced(Installed, {"/bin/true"}));
        if (r.exit_code != 0)
            GTEST_SKIP() << "no private mount namespace here (unshare): " << r.err;
    }

    // argv, run where prefix is seen at /usr/local, and with own_ipc in an IPC namespace of its
    // own too (no shared memory with the X server then).
    static std::vector<std::string> namespaced(const std::string &prefix, const std::vector<std::string> &argv,
                                               bool own_ipc = false)
    {
        std::vector<std::string> a = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
        if (own_ipc)
            a.push_back("--ipc");
        if (geteuid() != 0)
            a.insert(a.end(), {"--user", "--map-root-user"});
        // With SK_PLAYER_LOG set the program writes its output there: a test that waits for the
        // screen does not read the pipe meanwhile.
        a.insert(a.end(), {"/bin/sh", "-c",
                           "mount --bind \"$0\" /usr/local && exec \"$@\" >\"${SK_PLAYER_LOG:-/dev/stdout}\"", prefix});
        a.insert(a.end(), argv.begin(), argv.end());
        return a;
    }

    static run_options options(int screen)
    {
        run_options o;
        o.env = sdl_environment(display_of(screen));
        o.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE",
                   "SKPLAY_SDL_BPP_MODE",    "SKPLAY_SDL_NO_HWPALETTE", "SKPLAY_SDL_NO_FULLSCREEN",
                   "SKPLAY_SDL_NO_DOUBLEBUF", "SKPLAY_SDL_NO_HWSURFACE", "SKPLAY_NO_SHARED_MEMORY"};
        o.timeout_seconds = 60;
        return o;
    }

    // The installed player playing the stream over and over with -df; ends it when the test is
    // done with it.
    running_player play_fullscreen(bool own_ipc = false, std::vector<std::string> extra = {},
                                    const std::string &log = "")
    {
        std::vector<std::string> args = {"/usr/local/bin/skplay", "-a0", "-l", "-df"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Stream);
        run_options o = options(0);
        if (!log.empty())
            o.env.push_back("SK_PLAYER_LOG=" + log);
        return running_player(spawn_program(namespaced(Installed, args, own_ipc), o));
    }

    // Waits for a later picture than the one in shot at (x, y) while the screen still shows
    // what still_ok accepts; the screenshot it found, or an empty one.
    static screenshot next_picture(const screenshot &shot, int x, int y, bool (*still_ok)(const screenshot &))
    {
        const std::string before = region(shot, x, y);
        bool kept = true;
        screenshot s = wait_for_screen(display_of(0), [&](const screenshot &s) {
            kept = kept && still_ok(s);
            return !kept || region(s, x, y) != before;
        });
        return kept ? s : screenshot{};
    }

    const std::string Installed = std::string(SK_BUILD_DIR) + "/installed";
};

TEST_F(FullscreenPlayer, DfPlaysFullscreenAPointerMotionDoesNotEndItAndAKeyGivesThePictureToTheWindow)
{
    auto player = play_fullscreen();
    const std::string d = display_of(0);
    screenshot s = wait_for_screen(d, fullscreen_shown);
    ASSERT_FALSE(s.empty()) << "no fullscreen picture";
    ASSERT_EQ(xdotool(d, {"mousemove", "300", "200"}), 0);
    ASSERT_EQ(xdotool(d, {"mousemove", "100", "400"}), 0);
    // Two later pictures (the events are looked at after each) and still fullscreen.
    for (int k = 0; k < 2; k++) {
        s = next_picture(s, Full_x, Full_y, fullscreen_shown);
        ASSERT_FALSE(s.empty()) << "the pointer motion ended fullscreen, or the picture stood still";
    }
    ASSERT_EQ(xdotool(d, {"key", "space"}), 0);
    s = wait_for_screen(d, window_shown);
    ASSERT_FALSE(s.empty()) << "the key did not give the picture back to the window";
    // The window plays on.
    s = next_picture(s, Window_x, Window_y, window_shown);
    EXPECT_FALSE(s.empty()) << "the picture in the window stood still";
    auto r = player.stop();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "Cannot link")) << r.out;
}

// A server that cannot share memory with the player: the window's image is made in ordinary
// memory, which the window reports, and the picture stays in the window all the same.
TEST_F(FullscreenPlayer, WithoutSharedMemoryTheWindowKeepsThePictureAfterTheKey)
{
    const std::string log = std::string(SK_BUILD_DIR) + "/fullscreen_no_shared_memory.log";
    auto player = play_fullscreen(true, {"-w8"}, log);
    const std::string d = display_of(0);
    ASSERT_FALSE(wait_for_screen(d, fullscreen_shown).empty()) << "no fullscreen picture";
    ASSERT_EQ(xdotool(d, {"key", "space"}), 0);
    screenshot s = wait_for_screen(d, window_shown);
    ASSERT_FALSE(s.empty()) << "the key did not give the picture back to the window";
    for (int k = 0; k < 3; k++) {
        s = next_picture(s, Window_x, Window_y, window_shown);
        ASSERT_FALSE(s.empty()) << "the picture left the window, or stood still";
    }
    player.stop();
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(out, "X: could not allocate in shared memory. dithered image allocated in private memory"))
        << "the window did share memory: the case is not shown";
}

// An 8-bit server has no full-colour mode: the plug-in says so and the player plays in the
// window to the end of the stream.
TEST_F(FullscreenPlayer, OnAnEightBitScreenTheAdviceIsPrintedAndTheWindowPlays)
{
    auto r = run_program(namespaced(Installed, {"/usr/local/bin/skplay", "-a0", "-df", "-w8", Stream}), options(3));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The advice's lines in order; the display thread's log lines (-w8) may come between them.
    size_t at = 0;
    for (const char *line : {"skplay: fullscreen can only be used with full-color video\n",
                             "skplay: restart the X server with 16-bit, 24-bit or 32-bit depth\n",
                             "skplay: with: startx -- -bpp <depth> [e.g. startx -- -bpp 16]\n",
                             "skplay: and make sure that video mode is set to full-color\n"}) {
        at = r.out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << r.out;
    }
    EXPECT_NE(r.out.find("X: new window = ", at), std::string::npos) << "no window after the advice";
    EXPECT_FALSE(has(r.out, "X: SDL: calling SDL_Init")) << r.out;
}

TEST_F(FullscreenPlayer, AMissingPluginIsReportedAndTheWindowPlays)
{
    const std::string empty = std::string(SK_BUILD_DIR) + "/installed-empty";
    ASSERT_EQ(run_program({"/bin/mkdir", "-p", empty + "/bin"}).exit_code, 0);
    ASSERT_EQ(run_program({"/bin/cp", Installed + "/bin/skplay", empty + "/bin/skplay"}).exit_code, 0);
    auto r = run_program(namespaced(empty, {"/usr/local/bin/skplay", "-a0", "-df", Stream}), options(0));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "skplay: /usr/local/lib/skplay/voh/skfull.so: Cannot link to Fullscreen plugin (error: "))
        << r.out;
    EXPECT_TRUE(has(r.out, "Make sure that the file exists and has the proper attributes.\n")) << r.out;
}

} // namespace
