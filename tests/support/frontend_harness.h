// A front end for the tests: makes the three pipes, starts skplay under remote control with
// them, speaks the pipe framing with code of its own (not the player's), sends commands and
// records every notification and acknowledgement with the time it arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "skplay/pmp.h"

// One message as it came through a pipe.
struct fe_message {
    uint16_t seq = 0, flags = 0, type = 0, size = 0;
    std::vector<uint8_t> payload;
    double at = 0; // arrival, seconds on the monotonic clock

    template <typename T> T at_offset(size_t offset) const
    {
        T v{};
        if (offset + sizeof v <= payload.size())
            memcpy(&v, payload.data() + offset, sizeof v);
        return v;
    }
    int32_t i32(size_t offset = 0) const { return at_offset<int32_t>(offset); }
    double f64(size_t offset = 0) const { return at_offset<double>(offset); }
    uint16_t u16(size_t offset) const { return at_offset<uint16_t>(offset); }
};

// How many of the messages from index from on have the type.
inline size_t count_type(const std::vector<fe_message> &list, uint16_t type, size_t from = 0)
{
    size_t c = 0;
    for (size_t i = from; i < list.size(); i++)
        c += list[i].type == type;
    return c;
}

struct fe_exit {
    int exit_code = -1; // when the player exited
    int signal = 0;     // the signal that ended it
    bool timed_out = false;
};

class frontend_harness {
public:
    // Starts build/skplay -r<the six descriptors> args... on the tests' X server.
    explicit frontend_harness(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    ~frontend_harness();
    frontend_harness(const frontend_harness &) = delete;
    frontend_harness &operator=(const frontend_harness &) = delete;

    pid_t pid() const { return pid_; }

    // Sends one command; returns its header as sent (with the sequence number it carries).
    pmp_header send(uint16_t type, uint16_t flags, uint16_t kind, const void *payload, uint16_t size);
    pmp_header send_void(uint16_t type, uint16_t flags = 0);
    pmp_header send_int(uint16_t type, int32_t value, uint16_t flags = 0);
    pmp_header send_double(uint16_t type, double value, uint16_t flags = 0);
    pmp_header send_text(uint16_t type, const std::string &text, uint16_t flags = 0);
    pmp_header send_bytes(uint16_t type, const std::vector<uint8_t> &bytes, uint16_t flags = 0);

    // Everything received on the notification pipe so far, in order.
    std::vector<fe_message> notifications() const;
    size_t count() const;
    // The index of the first notification at or after from that matches, waiting for it at
    // most timeout seconds.
    std::optional<size_t> wait_index(const std::function<bool(const fe_message &)> &match, size_t from = 0,
                                     double timeout = 10) const;
    std::optional<fe_message> wait_type(uint16_t type, size_t from = 0, double timeout = 10) const;
    // The state notification with this value, from index from on.
    std::optional<size_t> wait_state(int32_t state, size_t from = 0, double timeout = 10) const;
    // The reply (SKPLAY_NOTIFY_REPLY_OK or _FAILED) to a command sent with the return-status flag.
    std::optional<fe_message> wait_reply(const pmp_header &sent, double timeout = 10) const;
    // The acknowledgement of a synchronous command.
    std::optional<fe_message> wait_ack(const pmp_header &sent, double timeout = 10) const;
    // Sends with the return-status flag and waits for the reply: {reply type, its i32}; {0, 0}
    // when no reply came.
    std::pair<uint16_t, int32_t> call_int(uint16_t type, int32_t value, uint16_t kind = SKPLAY_PMP_KIND_INT);
    std::pair<uint16_t, int32_t> call_void(uint16_t type);
    std::pair<uint16_t, int32_t> call_text(uint16_t type, const std::string &text);
    std::pair<uint16_t, int32_t> call_double(uint16_t type, double value);

    // Asks with a command that is answered by a notification (the position, the picture count,
    // the frame rate) and returns that notification.
    std::optional<fe_message> query(uint16_t command, uint16_t answer);
    // Waits for the start-up notifications to end (SKPLAY_NOTIFY_READY).
    bool ready(double timeout = 20) const;
    // Opens a stream and waits until its first picture is on screen (SKPLAY_NOTIFY_DISPLAY_READY).
    bool open(const std::string &url, double timeout = 20);

    // Closes the front end's end of the command pipe.
    void close_commands();
    void signal(int sig);
    fe_exit wait_exit(double timeout = 20);
    // What the player printed on its standard output so far.
    std::string output() const;
    // The processor time the player uses while the test waits the given seconds: next to
    // nothing when it blocks, the whole interval when it spins.
    double cpu_used_over(double seconds) const;

private:
    void reader();
    std::optional<fe_message> wait_in(const std::vector<fe_message> &list,
                                      const std::function<bool(const fe_message &)> &match, double timeout) const;

    pid_t pid_ = -1;
    int command_fd_ = -1, notify_fd_ = -1, ack_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    uint16_t seq_ = 0;
    bool reaped_ = false;
    fe_exit exit_;

    mutable std::mutex m_;
    mutable std::condition_variable changed_;
    std::vector<fe_message> notes_, acks_;
    std::string out_;
    bool reading_ = true;
    std::thread thread_;
};

// Seconds on the monotonic clock.
double fe_now();
