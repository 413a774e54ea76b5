// skgui's own code run inside a test's child process against the fake player: the start of the
// program up to its event loop, then XForms pumped by the test while it scripts the fake.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/gui_run.h"

struct gui_session {
    const gui_home &home;
    std::string fifo; // the fake's FAKE_PLAYER_CONTROL
    int fifo_fd = -1;
    // Starts skgui's front end in this process: options as on the command line, env entries
    // for the fake (FAKE_PLAYER_ACKS=...).
    gui_session(const gui_home &home, const std::vector<std::string> &options = {},
                const std::vector<std::string> &env = {});
    ~gui_session();
    // Runs XForms' callbacks until cond holds; false when it does not within seconds.
    bool pump_until(const std::function<bool()> &cond, double seconds = 10);
    // Runs callbacks until no notification is waiting.
    void settle();
    // A control line for the fake, done and its notifications taken in when this returns.
    void control(const std::string &line);
    void notify(const std::string &item) { control("notify " + item); }
    // The commands the fake recorded, and those after the first mark of them.
    std::vector<std::string> commands() const;
    // Waits until the fake has recorded at least count commands after mark; those commands.
    std::vector<std::string> commands_after(size_t mark, size_t count, double seconds = 10);
};
