// A POSIX mutex seen as a BasicLockable, for records that are allocated zero-filled
// and never constructed (std::mutex cannot live there).
#pragma once

#include <pthread.h>

#include "skplay/msg.h"

struct pthread_lock {
    pthread_mutex_t m;
    static pthread_lock &of(pthread_mutex_t &m) { return reinterpret_cast<pthread_lock &>(m); }
    void lock()
    {
        if (pthread_mutex_lock(&m) != 0)
            SK_INTERNAL_ERROR();
    }
    void unlock()
    {
        if (pthread_mutex_unlock(&m) != 0)
            SK_INTERNAL_ERROR();
    }
};
