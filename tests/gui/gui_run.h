// What the front-end tests share: a temporary home with the preferences file in it, the fake
// player's record, bounded waits, and the windows of the tests' X server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/files.h"

// A temporary folder that is HOME and holds the preferences file and the fake player's record;
// removed with everything in it at the end of the test.
struct gui_home {
    std::string dir;
    std::string prefs; // SKGUI_PREFERENCE_FILE
    std::string log;   // FAKE_PLAYER_LOG
    gui_home();
    ~gui_home();
    gui_home(const gui_home &) = delete;
    gui_home &operator=(const gui_home &) = delete;
    // Options for a program run: HOME, SKGUI_PREFERENCE_FILE, FAKE_PLAYER_LOG, the tests'
    // DISPLAY, then the entries given.
    run_options options(const std::vector<std::string> &env = {}, double timeout = 60) const;
    // The lines of the fake player's record.
    std::vector<std::string> record() const;
    // The record's lines that start with prefix.
    std::vector<std::string> record(const std::string &prefix) const;
};

double monotonic_seconds();
// Waits up to seconds for the condition, testing it every interval seconds.  Conditions that ask
// the X server (a program and a connection each time) test every X_POLL seconds, so that a busy
// server is not flooded with connections.
bool wait_until(const std::function<bool()> &condition, double seconds = 30, double interval = 0.02);
constexpr double X_POLL = 0.2;

// The fake player and skgui in the build tree.
std::string fake_player();
std::string skgui();

// The id of the window with this exact title on the tests' X server, 0 when none appears in time.
unsigned long find_window(const std::string &title, double seconds = 30);
// The Controls window: titled "Skarn Controls" when shown, then after the play state it shows.
unsigned long find_controls(double seconds = 30);
// xwininfo's and xprop's reports on a window (empty once the window is gone).
std::string window_info(unsigned long id);
std::string window_properties(unsigned long id);
// Sends the window manager's close request (WM_DELETE_WINDOW) to a window.
void request_close(unsigned long id);

// Presses the first mouse button at (x, y) on a pulldown menu, waits for its popup and releases
// the button on item (from 1) of the popup's items.  False when no popup appeared.
bool choose_menu_item(int x, int y, int item, int items);

// A picture of a window, three bytes per pixel, row by row.
struct screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char *at(int x, int y) const { return &rgb[size_t((y * width + x) * 3)]; }
};
screenshot take_screenshot(unsigned long id, const std::string &save_as = "");

// Whether a program is still running.
bool process_alive(int pid);

// Record lines of commands: "command type=<t> flags=0x<ff> size=<n> payload=<hex>".
std::string command_line(int type, int flags, const std::string &payload_hex);
std::string void_command(int type, int flags = 0);
std::string int_command(int type, int32_t value, int flags = 0);
std::string double_command(int type, double value, int flags = 0);
std::string text_command(int type, const std::string &text, int flags = 0);
std::string hex_of(const void *data, size_t size);
// The record's command lines without the position, framerate and picture-count queries, which
// a playing front end sends every second.
std::vector<std::string> without_queries(const std::vector<std::string> &commands);
// A payload built field by field at byte offsets, as hex for the fake's "<t>:x:" items.
struct packed_bytes {
    std::vector<unsigned char> bytes;
    explicit packed_bytes(size_t size) : bytes(size) {}
    template <typename T> packed_bytes &at(size_t offset, T value);
    std::string hex() const { return hex_of(bytes.data(), bytes.size()); }
};
template <typename T> packed_bytes &packed_bytes::at(size_t offset, T value)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&value);
    for (size_t i = 0; i < sizeof value; i++)
        bytes[offset + i] = p[i];
    return *this;
}

// skgui started as a program against the fake player, with the fake's control FIFO; ended (by
// closing its window) with the test.
struct running_gui {
    gui_home home;
    std::string fifo;
    int fifo_fd = -1;
    spawned_program program;
    unsigned long window = 0;
    running_gui(const std::vector<std::string> &options, const std::vector<std::string> &env = {});
    ~running_gui();
    // A control line for the fake; returns once the fake has done it.
    void control(const std::string &line);
    void notify(const std::string &item) { control("notify " + item); }
    size_t mark() const { return home.record("command ").size(); }
    // The commands after mark (queries left out) once there are at least count of them.
    std::vector<std::string> actions_after(size_t mark, size_t count, double seconds = 10) const;
};

// A stand-in browser window in one mode (see tests/support/fake_browser.py), ended with the test.
struct fake_browser {
    std::string log;
    spawned_program program;
    bool ready = false; // its window is there
    fake_browser(const gui_home &home, const std::string &mode);
    ~fake_browser();
    std::vector<std::string> events() const { return lines_of(read_file(log)); }
};

// xdotool on the tests' X server, and the pointer's first button at (x, y) on the screen.
run_result xdotool(const std::vector<std::string> &args);
void click(int x, int y);
void press(int x, int y);
void release_at(int x, int y);
// The top-level window of a dialog, with the pointer moved into it (the keyboard follows the
// pointer on a server without a window manager); 0 when none appears.
unsigned long dialog(const std::string &title);
void click_in(unsigned long window, int x, int y);
// The window's position on the screen (its upper-left corner), {-1, -1} when unknown.
std::pair<int, int> window_origin(unsigned long id);
