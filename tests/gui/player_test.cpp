// skgui with the real player: it starts build/skplay, which speaks version 18, and quits with
// both processes gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "gui/gui_run.h"
#include "support/oss_preload_env.h"
#include "support/text_match.h"

namespace {

// The first child of a process.
int child_of(int pid)
{
    std::string p = std::to_string(pid);
    return atoi(read_file("/proc/" + p + "/task/" + p + "/children").c_str());
}

TEST(SkguiWithThePlayer, StartsThePlayerAndQuitsWithBothProcessesGone)
{
    gui_home home;
    std::string player = build_program("skplay");
    auto program = spawn_program({skgui(), "-a0", "-x" + player, "-F+0+0"}, home.options());
    unsigned long w = find_controls();
    int child = child_of(program.pid);
    if (w) {
        EXPECT_GT(child, 0);
        std::string cmdline = read_file("/proc/" + std::to_string(child) + "/cmdline");
        EXPECT_EQ(cmdline.rfind(player + '\0' + "-w-1" + '\0' + "-aw-1" + '\0' + "-a0" + '\0' + "-r", 0), 0u)
            << cmdline;
        request_close(w);
    }
    auto r = finish_program(program);
    ASSERT_NE(w, 0u) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.out, "%sfatal: %s")) << r.out;
    // The player has gone too, whether it left on the exit command or on skgui's shutdown.
    EXPECT_FALSE(process_alive(child));
    EXPECT_EQ(read_file(home.prefs), read_file(std::string(SK_SOURCE_DIR) + "/tests/gui/skguirc.golden"));
}

} // namespace

namespace {

// The pixels of a rectangle of a window's screenshot.
std::vector<unsigned char> area(unsigned long window, int x, int y, int w, int h)
{
    screenshot s = take_screenshot(window);
    std::vector<unsigned char> out;
    if (s.width < x + w || s.height < y + h)
        return out;
    for (int r = y; r < y + h; r++)
        out.insert(out.end(), s.at(x, r), s.at(x, r) + 3 * w);
    return out;
}

// Waits until the area differs from before.
bool area_changes_from(const std::vector<unsigned char> &before, unsigned long window, int x, int y, int w, int h)
{
    return wait_until(
        [&] {
            auto a = area(window, x, y, w, h);
            return !a.empty() && a != before;
        },
        20, X_POLL);
}

// Waits until the area is drawn and then changes from what it was.
bool area_changes(unsigned long window, int x, int y, int w, int h)
{
    std::vector<unsigned char> first;
    wait_until([&] { return !(first = area(window, x, y, w, h)).empty(); }, 10, X_POLL);
    return !first.empty() && area_changes_from(first, window, x, y, w, h);
}

TEST(SkguiWithThePlayer, OpensPlaysPausesSeeksGoesToTheEndTakesASnapshotAndQuits)
{
    gui_home home;
    std::string player = build_program("skplay");
    // A systems stream of 6 seconds, picture and sound, played in a loop until the end is asked
    // for, with its sound going to the stand-in OSS device.
    std::string stream = std::string(SK_FIXTURE_DIR) + "/av_cbr.mpg";
    const std::string pcm = home.dir + "/pcm";
    std::string snapshot = home.dir + "/frame.ppm";
    auto program = spawn_program({skgui(), "-p", "-l", "-x" + player, "-F+0+0", "-G+0+150", stream},
                                 home.options(oss_preload_env(pcm, home.dir + "/oss.log"), 120));
    unsigned long controls = find_controls();
    ASSERT_NE(controls, 0u);
    // The player's window carries the stream's name once its first picture is shown.
    unsigned long video = find_window(".*av_cbr\\.mpg, dir: .*fixtures");
    ASSERT_NE(video, 0u);
    // Play: the picture moves and the elapsed time advances.
    click(15, 35);
    EXPECT_NE(find_window("Skarn \\(Playing\\)", 20), 0u);
    EXPECT_TRUE(area_changes(video, 0, 0, 176, 144));
    EXPECT_TRUE(area_changes(controls, 5, 53, 50, 15));
    EXPECT_TRUE(wait_until([&] { return read_file(pcm).size() > 4096; }, 20)) << "no sound was played";
    take_screenshot(video, std::string(SK_BUILD_DIR) + "/gui_player_playing.png");
    // Pause, then seek with the slider: the paused player shows the picture there.
    click(15, 35);
    EXPECT_NE(find_window("Skarn \\(Paused\\)", 20), 0u);
    auto paused = area(video, 0, 0, 176, 144);
    // The far end of the slider from where it is (the knob covers some 15 pixels).
    auto slider = area(controls, 55, 60, 380, 1);
    int knob = 0;
    for (int x = 0; x < 380 && !slider.empty(); x++)
        if (slider[size_t(3 * x)] != slider[0])
            knob = x;
    click(knob > 190 ? 80 : 410, 60);
    EXPECT_TRUE(area_changes_from(paused, video, 0, 0, 176, 144));
    // A snapshot of the picture on screen.
    choose_menu_item(135, 10, 6, 7);
    ASSERT_NE(dialog("Save Image in PPM file:"), 0u);
    xdotool({"key", "ctrl+a", "ctrl+k"});
    xdotool({"type", snapshot});
    xdotool({"key", "Return"});
    // The player saves the paused picture on screen: a new PPM file of the picture's size whose
    // pixels are those of the window, and skgui has nothing to complain of.
    const std::string header = "P6\n176 144\n255\n";
    const size_t pixels = size_t(176) * 144 * 3;
    EXPECT_TRUE(wait_until([&] { return read_file(snapshot).size() == header.size() + pixels; }, 20));
    const std::string saved = read_file(snapshot);
    EXPECT_EQ(saved.substr(0, header.size()), header);
    EXPECT_EQ(find_window("Skarn Alert", 0.5), 0u);
    auto shown = area(video, 0, 0, 176, 144);
    EXPECT_EQ(shown.size(), pixels);
    EXPECT_TRUE(shown.size() == pixels && saved.size() == header.size() + pixels &&
                std::equal(shown.begin(), shown.end(), saved.begin() + std::ptrdiff_t(header.size()),
                           [](unsigned char a, char b) { return a == uint8_t(b); }))
        << "the saved picture is not the one on screen";
    // Go to the end while playing: the title says the end was reached.
    click(15, 35);
    EXPECT_NE(find_window("Skarn \\(Playing\\)", 20), 0u);
    click(190, 35);
    click(148, 35);
    EXPECT_NE(find_window("Skarn \\(Paused, end reached\\)", 20), 0u);
    // Quit from the File menu: both programs end.
    choose_menu_item(20, 10, 11, 11);
    auto r = finish_program(program);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.out, "%sfatal: %s")) << r.out;
    EXPECT_TRUE(wait_until([&] { return find_window(".*av_cbr\\.mpg.*", 0.2) == 0; }, 10));
}

} // namespace

namespace {

TEST(SkguiWithThePlayer, ARightClickOnThePictureGoesFullscreenAndAKeyComesBack)
{
    gui_home home;
    std::string player = build_program("skplay");
    std::string stream = std::string(SK_FIXTURE_DIR) + "/video_cbr.m1v";
    // SDL's x11 driver, and what it needs under the sanitizers (tests/support/sdl_sanitizer.cpp).
    auto program = spawn_program({skgui(), "-a0", "-l", "-x" + player, "-F+0+0", "-G+200+150", stream},
                                 home.options({"SKGUI_SKFULL_PATH=" + build_program("skfull.so"), "SDL_VIDEODRIVER=x11",
                                               "ASAN_OPTIONS=fast_unwind_on_malloc=0",
                                               "LSAN_OPTIONS=suppressions=" + std::string(SK_SOURCE_DIR) +
                                                   "/tests/support/lsan_sdl.supp"},
                                              120));
    const std::string title = ".*video_cbr\\.m1v, dir: .*fixtures";
    unsigned long video = find_window(title);
    ASSERT_NE(video, 0u);
    auto [x, y] = window_origin(video);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 150);
    xdotool({"mousemove", "280", "220", "click", "3"});
    // The plug-in's screen covers everything, and the window is gone.
    EXPECT_TRUE(wait_until([&] { return find_window(title, 0.2) == 0; }, 20));
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto &l : lines_of(run_program({"/usr/bin/xwininfo", "-root", "-children"},
                                                      {{"DISPLAY=" + test_display()}, {}, {}, 10})
                                              .out))
                if (l.find("(has no name)") != std::string::npos && l.find("640x480+0+0") != std::string::npos)
                    return true;
            return false;
        },
        20, X_POLL));
    // A key gives the picture back to a window at the same place, with its name, and it plays on.
    xdotool({"key", "space"});
    video = find_window(title, 20);
    ASSERT_NE(video, 0u);
    auto [x2, y2] = window_origin(video);
    EXPECT_EQ(x2, 200);
    EXPECT_EQ(y2, 150);
    EXPECT_TRUE(area_changes(video, 0, 0, 176, 144));
    choose_menu_item(20, 10, 11, 11);
    auto r = finish_program(program);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.out, "%sfatal: %s")) << r.out;
}

} // namespace
