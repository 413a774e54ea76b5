// What the front-end tests share: a temporary home with the preferences file in it, the fake
// player's record, bounded waits, and the windows of the tests' X server.
#pragma once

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
// the button on the popup's first (or last) item.  False when no popup appeared.
bool choose_menu_item(int x, int y, bool last);

// A picture of a window, three bytes per pixel, row by row.
struct screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char *at(int x, int y) const { return &rgb[size_t((y * width + x) * 3)]; }
};
screenshot take_screenshot(unsigned long id, const std::string &save_as = "");

// Whether a program is still running.
bool process_alive(int pid);
