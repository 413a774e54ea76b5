// Wall-clock helpers.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Seconds since the epoch, with microseconds.
inline double xtime_now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

// A presentation or decoding time stamp, or a sync offset.
struct time_stamp {
    uint16_t valid;
    double value; // seconds
};
