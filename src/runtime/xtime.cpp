// The installed clock: the system's by default.
#include "runtime/xtime.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/time.h>

namespace {

// Time reads and sleeps go through one atomic pointer, Clock, so a replacement clock takes over
// both together. The system clock sleeps in ppoll against an end time taken from system_now, which
// lets an interrupted wait resume without growing longer.
double system_now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

constexpr unsigned MAX_WAKE_FDS = 8;

bool system_sleep(double seconds, const int *wake_fds, unsigned count)
{
    pollfd fds[MAX_WAKE_FDS];
    unsigned n = 0;
    // Negative entries are skipped and take no slot.
    for (unsigned i = 0; i < count && n < MAX_WAKE_FDS; i++)
        if (wake_fds[i] >= 0)
            fds[n++] = {wake_fds[i], POLLIN, 0};
    double end = system_now() + seconds;
    for (;;) {
        double left = end - system_now();
        // Zero or negative time returns without polling the descriptors.
        if (!(left > 0))
            return false;
        // Microseconds truncated toward zero, as a sleep of that many microseconds would be.
        auto us = static_cast<long long>(left * 1e6);
        // 1.5 s left gives 1500000 us, hence 1 s and 500000000 ns.
        timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
        int r = ppoll(fds, n, &ts, nullptr);
        if (r > 0)
            return true;
        // Only an interrupting signal loops again, with the time left recomputed.
        if (r == 0 || errno != EINTR)
            return false;
    }
}

std::atomic<const xclock *> Clock{&xclock_system};

} // namespace

const xclock xclock_system = {system_now, system_sleep};

const xclock *xclock_set(const xclock *clock)
{
    return Clock.exchange(clock ? clock : &xclock_system, std::memory_order_acq_rel);
}

double xtime_now()
{
    return Clock.load(std::memory_order_acquire)->now();
}

bool xtime_sleep(double seconds, const int *wake_fds, unsigned count)
{
    return Clock.load(std::memory_order_acquire)->sleep(seconds, wake_fds, count);
}
