/*
 * Drives skgui from outside as a separate process: xdotool finds windows and works the pointer,
 * xwininfo reports positions, and the fake player's log shows which commands skgui sent. Windows
 * are passed around as numeric ids, with 0 for none. The processes answer in their own time, so
 * wait_until polls for an effect. running_gui creates the control FIFO before it spawns skgui,
 * then matches each line it writes there with a line in the log.
 */
#include "gui/gui_run.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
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
    // rfind from position 0 can match only at the start of the line, which makes it a prefix test.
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

// The condition is tested before the clock is read, so it runs at least once, and once more after
// the last sleep. With 0.5 seconds and an interval of 0.2, a quick condition is tested at about 0,
// 0.2, 0.4 and 0.6. A slow condition can overrun the limit, as it is not interrupted.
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
    // The outer group keeps the alternatives together between the ^ and $ that find_window adds;
    // the backslashes make the titles' own parentheses literal.
    return find_window("Skarn (Controls|\\(Paused\\)|\\(Playing\\)|\\(Paused, end reached\\))", seconds);
}

unsigned long find_window(const std::string &title, double seconds)
{
    unsigned long id = 0;
    wait_until(
        [&] {
            // xdotool takes the name as a regular expression, so callers must escape special
            // characters in a title. With several matches the first id printed is used; empty
            // output reads as 0 and the wait goes on.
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
    // With an empty event mask the server sends the event to the client that created the window,
    // so no window manager is needed.
    XSendEvent(d, id, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
}

bool choose_menu_item(int x, int y, int item, int items)
{
    auto xdotool = [](const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, x_options());
    };
    // The button stays down while the popup is looked for; letting go over an item is what chooses
    // it.
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    // The popup is a top-level window without a name that opens under the menu (a tooltip is
    // one too, elsewhere).
    int px = 0, py = 0, pw = 0, ph = 0;
    // Size and position are read from just after "): ()". For a press at (135, 10) the popup's
    // left edge must lie from 76 to 135, its top from 11 to 34, and its height must exceed 40.
    bool found = wait_until(
        [&] {
            std::istringstream in(run_program({"/usr/bin/xwininfo", "-root", "-children"}, x_options()).out);
            for (std::string l; std::getline(in, l);)
                if (l.find("(has no name)") != std::string::npos &&
                    sscanf(l.c_str() + l.find("): ()") + 5, " %dx%d+%d+%d", &pw, &ph, &px, &py) == 4 && py > y &&
                    py < y + 25 && px > x - 60 && px <= x && ph > 40)
                    return true;
            return false;
        },
        10, X_POLL);
    // The middle of the item, taking all items as equally high: item 6 of 7 in a popup 140 high
    // gives 11 * 140 / 14 = 110 below its top.
    int item_y = py + (2 * item - 1) * ph / (2 * items);
    // Sent even when no popup was found, so that the button is not left pressed for later steps.
    xdotool({"mousemove", std::to_string(px + 20), std::to_string(item_y), "mouseup", "1"});
    return found;
}

screenshot take_screenshot(unsigned long id, const std::string &save_as)
{
    char t[] = "/tmp/sk_shot_XXXXXX";
    // Only the unique name is wanted: the empty file goes, and the name with .ppm added tells
    // import which format to write.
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
    // %n is not counted in sscanf's result, so 3 means that both sizes and the maximum were read.
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &maxval, &used) != 3 || maxval != 255)
        return {};
    // A single whitespace byte separates the header from the pixels. For "P6", "176 144" and "255"
    // on lines of their own, used is 14, start 15 and n 76032.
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
    // This also reaps the child, so its exit status cannot be collected afterwards. For a process
    // that is not a child waitpid fails and the checks below decide.
    if (waitpid(pid, &st, WNOHANG) == pid)
        return false;
    if (kill(pid, 0) != 0)
        return false;
    // A zombie of another parent: gone as well.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain some, so the last one is
    // sought; the state letter is two characters after it. If it cannot be read, the answer from
    // kill stands.
    size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] != 'Z';
}

std::string hex_of(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string command_line(int type, int flags, const std::string &payload_hex)
{
    char head[96];
    // Two hex digits make one byte, hence the halved size. The widest values need 76 characters,
    // which fit in head.
    snprintf(head, sizeof head, "command type=%d flags=0x%02x size=%zu payload=", type, flags, payload_hex.size() / 2);
    return head + payload_hex;
}

std::string void_command(int type, int flags)
{
    return command_line(type, flags | 0x02, "");
}

std::string int_command(int type, int32_t value, int flags)
{
    // The bytes go in memory order: on a little-endian machine the value 1 gives size=4
    // payload=01000000.
    return command_line(type, flags | 0x04, hex_of(&value, sizeof value));
}

std::string double_command(int type, double value, int flags)
{
    return command_line(type, flags | 0x06, hex_of(&value, sizeof value));
}

std::string text_command(int type, const std::string &text, int flags)
{
    // The terminating zero byte is part of the payload: "ab" gives size=3 payload=616200.
    return command_line(type, flags | 0x08, hex_of(text.c_str(), text.size() + 1));
}

std::vector<std::string> without_queries(const std::vector<std::string> &commands)
{
    std::vector<std::string> out;
    // The space after each number keeps 37 from matching a longer number such as 370.
    for (const auto &c : commands)
        if (c.rfind("command type=37 ", 0) != 0 && c.rfind("command type=38 ", 0) != 0 &&
            c.rfind("command type=39 ", 0) != 0)
            out.push_back(c);
    return out;
}

running_gui::running_gui(const std::vector<std::string> &options, const std::vector<std::string> &env)
{
    fifo = home.dir + "/control";
    mkfifo(fifo.c_str(), 0600);
    // Opened for both reading and writing, a FIFO does not block on Linux until another process
    // opens it, and it keeps a writer between control lines. O_CLOEXEC keeps the descriptor out of
    // spawned programs.
    fifo_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv{skgui(), "-x" + fake_player(), "-F+0+0"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> e{"FAKE_PLAYER_CONTROL=" + fifo};
    e.insert(e.end(), env.begin(), env.end());
    program = spawn_program(argv, home.options(e, 120));
    window = find_controls();
}

running_gui::~running_gui()
{
    if (program.pid >= 0) {
        if (window)
            request_close(window);
        // Brings the deadline to at most 20 seconds from now, but never moves it later.
        program.deadline = std::min(program.deadline, monotonic_seconds() + 20);
        finish_program(program);
    }
    if (fifo_fd >= 0)
        close(fifo_fd);
}

void running_gui::control(const std::string &line)
{
    std::string done = "control " + line;
    auto count = [&] {
        size_t n = 0;
        for (const auto &r : home.record())
            n += r == done;
        return n;
    };
    // Counted before the write, so that a repeated line is told from its earlier copies and a
    // quick answer is not missed.
    size_t before = count();
    std::string l = line + "\n";
    ssize_t ignored = write(fifo_fd, l.data(), l.size());
    (void)ignored;
    wait_until([&] { return count() > before; }, 10);
}

std::vector<std::string> running_gui::actions_after(size_t mark, size_t count, double seconds) const
{
    std::vector<std::string> c;
    wait_until(
        [&] {
            // The mark counts queries too, so the record is cut at it before they are filtered
            // out. On a timeout the result may hold fewer than count commands.
            auto all = home.record("command ");
            c = without_queries(mark < all.size() ? std::vector<std::string>(all.begin() + long(mark), all.end())
                                                  : std::vector<std::string>{});
            return c.size() >= count;
        },
        seconds);
    return c;
}

run_result xdotool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, x_options());
}

std::pair<int, int> window_origin(unsigned long id)
{
    int x = -1, y = -1;
    // Lines that do not match leave x and y untouched, so -1 remains for a missing value.
    for (const auto &l : lines_of(window_info(id))) {
        sscanf(l.c_str(), "  Absolute upper-left X: %d", &x);
        sscanf(l.c_str(), "  Absolute upper-left Y: %d", &y);
    }
    return {x, y};
}

fake_browser::fake_browser(const gui_home &home, const std::string &mode) : log(home.dir + "/browser.log")
{
    run_options o = x_options();
    o.timeout_seconds = 120;
    program = spawn_program({std::string(SK_SOURCE_DIR) + "/tests/support/fake_browser.py", mode, log}, o);
    // "ready" comes on its standard output once the window is there.
    std::string out;
    // The zero poll timeout keeps read from blocking past the deadline; the output is gathered
    // because "ready" may arrive in pieces.
    ready = wait_until([&] {
        char buf[256];
        pollfd p{program.out_fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = read(program.out_fd, buf, sizeof buf);
            if (n > 0)
                out.append(buf, size_t(n));
        }
        return out.find("ready") != std::string::npos;
    });
}

fake_browser::~fake_browser()
{
    kill(program.pid, SIGTERM);
    finish_program(program);
}

void click(int x, int y)
{
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

void press(int x, int y)
{
    // The button stays down until release_at, so the two together make a drag.
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
}

void release_at(int x, int y)
{
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mouseup", "1"});
}

unsigned long dialog(const std::string &title)
{
    unsigned long w = find_window(title, 10);
    if (w) {
        auto [x, y] = window_origin(w);
        xdotool({"mousemove", std::to_string(x + 20), std::to_string(y + 20)});
    }
    return w;
}

void click_in(unsigned long w, int x, int y)
{
    auto [ox, oy] = window_origin(w);
    click(ox + x, oy + y);
}
