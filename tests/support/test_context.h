// The player context as start-up makes it, for the folders' test harnesses: allocated
// zero-filled with its mutex and audio-offset estimator, My_z set, the context's and the
// option record's defaults written; and its release at the end of a test.
#pragma once

#include <pthread.h>

#include <cstdlib>

#include "player/start.h"

inline Z *make_test_context(options *o)
{
    Z *z = nullptr;
    if (z_create(&z) != 0)
        abort();
    z_set_defaults(z, o);
    return z;
}

inline void free_test_context(Z *z)
{
    jit_free(&z->audio_pts_jit);
    pthread_mutex_destroy(&z->gui_mutex);
    if (My_z == z)
        My_z = nullptr;
    free(z);
}
