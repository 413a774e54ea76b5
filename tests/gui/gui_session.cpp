/*
 * Runs skgui's start-up inside the calling process: environment, options, preferences, player,
 * then the window. Its state is the global Gui, which outlives a session object. With no event
 * loop running, callbacks happen only while a method here calls fl_check_forms, so waits go
 * through pump_until or settle and not a plain sleep.
 */
#include "gui/gui_session.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/options.h"
#include "gui/preferences.h"
#include "gui/skgui.h"

gui_session::gui_session(const gui_home &h, const std::vector<std::string> &options,
                         const std::vector<std::string> &env)
    : home(h)
{
    fifo = home.dir + "/control";
    mkfifo(fifo.c_str(), 0600);
    fifo_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> all = {"HOME=" + home.dir, "SKGUI_PREFERENCE_FILE=" + home.prefs,
                                    "FAKE_PLAYER_LOG=" + home.log, "FAKE_PLAYER_CONTROL=" + fifo,
                                    "DISPLAY=" + test_display()};
    all.insert(all.end(), env.begin(), env.end());
    // putenv keeps the pointer it is given, so the copies are never freed. A later entry replaces
    // an earlier one of the same name.
    for (const auto &e : all)
        putenv(strdup(e.c_str()));
    gui_state &g = Gui;
    gui_set_text(&g.own_argv0, "skgui");
    gui_read_environment();
    for (const auto &o : options) {
        if (o.size() > 1 && o[0] == '-')
            gui_parse_option(o.c_str() + 1);
        else
            gui_set_text(&g.url, o.c_str());
    }
    // Set after the options, so that none of them leaves another player in its place.
    gui_set_text(&g.player_program, fake_player().c_str());
    gui_load_preferences();
    g.pid = int32_t(getpid());
    gui_start_player();
    static char name[] = "skgui";
    gui_open(name, nullptr);
    settle();
}

gui_session::~gui_session()
{
    if (Gui.client)
        g2a_exit(Gui.client);
    Gui.client = nullptr;
    if (fifo_fd >= 0)
        close(fifo_fd);
}

bool gui_session::pump_until(const std::function<bool()> &cond, double seconds)
{
    return wait_until(
        [&] {
            fl_check_forms();
            return cond();
        },
        seconds, 0.005);
}

void gui_session::settle()
{
    // Each round lets XForms take in what is waiting; a few quiet rounds end it.
    int quiet = 0;
    // A nonzero g2a_check restarts the count, so only three quiet rounds in a row end the loop.
    while (quiet < 3) {
        fl_check_forms();
        if (g2a_check(Gui.client))
            quiet = 0;
        else
            quiet++;
        usleep(2000);
    }
}

void gui_session::control(const std::string &line)
{
    std::string done = "control " + line;
    size_t before = 0;
    // Earlier copies of the line are counted before writing, so only a new one ends the wait.
    for (const auto &r : home.record())
        before += r == done;
    std::string l = line + "\n";
    ssize_t ignored = write(fifo_fd, l.data(), l.size());
    (void)ignored;
    pump_until([&] {
        size_t n = 0;
        for (const auto &r : home.record())
            n += r == done;
        return n > before;
    });
    settle();
}

std::vector<std::string> gui_session::commands() const
{
    return home.record("command ");
}

std::vector<std::string> gui_session::commands_after(size_t mark, size_t count, double seconds)
{
    std::vector<std::string> c;
    pump_until(
        [&] {
            c = commands();
            return c.size() >= mark + count;
        },
        seconds);
    settle();
    // Read again because settling may have added commands; the result can exceed count, and
    // queries are included.
    c = commands();
    return mark < c.size() ? std::vector<std::string>(c.begin() + long(mark), c.end()) : std::vector<std::string>{};
}
