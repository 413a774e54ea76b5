// skgui with the real player: it starts build/skplay, which speaks version 18, and quits with
// both processes gone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/gui_run.h"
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
