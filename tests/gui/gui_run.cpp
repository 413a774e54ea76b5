#include "gui/gui_run.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

run_options x_options()
{
    run_options o;
    o.env = {"DISPLAY=" + test_display()};
    o.timeout_seconds = 30;
    return o;
}

void remove_tree(const std::string &dir)
{
    run_program({"/bin/rm", "-rf", dir});
}

} // namespace

gui_home::gui_home()
{
    char t[] = "/tmp/sk_gui_XXXXXX";
    dir = mkdtemp(t);
    prefs = dir + "/skguirc";
    log = dir + "/player.log";
}

gui_home::~gui_home()
{
    remove_tree(dir);
}

run_options gui_home::options(const std::vector<std::string> &env, double timeout) const
{
    run_options o;
    o.env = {"HOME=" + dir, "SKGUI_PREFERENCE_FILE=" + prefs, "FAKE_PLAYER_LOG=" + log, "DISPLAY=" + test_display()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.timeout_seconds = timeout;
    return o;
}

std::vector<std::string> gui_home::record() const
{
    return lines_of(read_file(log));
}

std::vector<std::string> gui_home::record(const std::string &prefix) const
{
    std::vector<std::string> out;
    for (const auto &l : record())
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool wait_until(const std::function<bool()> &condition, double seconds, double interval)
{
    double deadline = monotonic_seconds() + seconds;
    for (;;) {
        if (condition())
            return true;
        if (monotonic_seconds() > deadline)
            return false;
        usleep(useconds_t(interval * 1e6));
    }
}

std::string fake_player()
{
    return build_program("fake_player");
}

std::string skgui()
{
    return build_program("skgui");
}

unsigned long find_controls(double seconds)
{
    return find_window("Skarn (Controls|\\(Paused\\)|\\(Playing\\)|\\(Paused, end reached\\))", seconds);
}

unsigned long find_window(const std::string &title, double seconds)
{
    unsigned long id = 0;
    wait_until(
        [&] {
            auto r = run_program({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"}, x_options());
            id = strtoul(r.out.c_str(), nullptr, 10);
            return id != 0;
        },
        seconds, X_POLL);
    return id;
}

std::string window_info(unsigned long id)
{
    return run_program({"/usr/bin/xwininfo", "-id", std::to_string(id)}, x_options()).out;
}

std::string window_properties(unsigned long id)
{
    return run_program({"/usr/bin/xprop", "-id", std::to_string(id)}, x_options()).out;
}

void request_close(unsigned long id)
{
    // A busy server may refuse a connection made soon after another one closed.
    Display *d = nullptr;
    wait_until([&] { return (d = XOpenDisplay(test_display().c_str())) != nullptr; }, 10, X_POLL);
    if (!d)
        return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
}

bool choose_menu_item(int x, int y, bool last)
{
    auto xdotool = [](const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, x_options());
    };
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    // The popup is the one top-level window without a name.
    int px = 0, py = 0, pw = 0, ph = 0;
    bool found = wait_until(
        [&] {
            std::istringstream in(run_program({"/usr/bin/xwininfo", "-root", "-children"}, x_options()).out);
            for (std::string l; std::getline(in, l);)
                if (l.find("(has no name)") != std::string::npos &&
                    sscanf(l.c_str() + l.find("): ()") + 5, " %dx%d+%d+%d", &pw, &ph, &px, &py) == 4)
                    return true;
            return false;
        },
        10, X_POLL);
    int item_y = last ? py + ph - 10 : py + 10;
    xdotool({"mousemove", std::to_string(px + 20), std::to_string(item_y), "mouseup", "1"});
    return found;
}

screenshot take_screenshot(unsigned long id, const std::string &save_as)
{
    char t[] = "/tmp/sk_shot_XXXXXX";
    int fd = mkstemp(t);
    close(fd);
    std::string ppm = std::string(t) + ".ppm";
    unlink(t);
    run_program({"/usr/bin/import", "-window", std::to_string(id), "-depth", "8", ppm}, x_options());
    if (!save_as.empty())
        run_program({"/usr/bin/convert", ppm, save_as});
    std::string data = read_file(ppm);
    unlink(ppm.c_str());
    screenshot s;
    int maxval = 0, used = 0;
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &maxval, &used) != 3 || maxval != 255)
        return {};
    size_t start = size_t(used) + 1, n = size_t(s.width) * size_t(s.height) * 3;
    if (data.size() < start + n)
        return {};
    s.rgb.assign(data.begin() + long(start), data.begin() + long(start + n));
    return s;
}

bool process_alive(int pid)
{
    // A child of the test process that has ended but is not reaped counts as gone.
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid)
        return false;
    if (kill(pid, 0) != 0)
        return false;
    // A zombie of another parent: gone as well.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] != 'Z';
}
