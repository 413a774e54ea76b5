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

// Record lines of commands: "command type=<t> flags=0x<ff> size=<n> payload=<hex>".
std::string command_line(int type, int flags, const std::string &payload_hex);
std::string void_command(int type, int flags = 0);
std::string int_command(int type, int32_t value, int flags = 0);
std::string double_command(int type, double value, int flags = 0);
std::string text_command(int type, const std::string &text, int flags = 0);
std::string hex_of(const void *data, size_t size);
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
