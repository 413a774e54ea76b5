// Wall-clock helpers, and the clock the player times its pictures by.
#pragma once

#include <cstdint>

// The clock every timing decision reads, and the sleep that waits on it: the system's, or a
// stand-in that a test installs (a clock that moves only when the test says so).
struct xclock {
    double (*now)(); // seconds since the epoch, with microseconds
    // Waits for the given seconds, or until one of the descriptors becomes readable or hangs
    // up; true when woken early by a descriptor.
    bool (*sleep)(double seconds, const int *wake_fds, unsigned count);
};

extern const xclock xclock_system;
// Installs a clock (null: the system's) and returns the one it replaces.
const xclock *xclock_set(const xclock *clock);

// Seconds since the epoch, with microseconds, from the installed clock.
double xtime_now();
bool xtime_sleep(double seconds, const int *wake_fds, unsigned count);

// A presentation or decoding time stamp, or a sync offset.
struct time_stamp {
    uint16_t valid;
    double value; // seconds
};
