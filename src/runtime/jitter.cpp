// Moving average over the last n values, restarting on a jump.
#include "runtime/jitter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "skplay/msg.h"

int jit_init(jit *j, uint32_t n, double threshold)
{
    if (n == 0 || !(threshold > 0))
        return SK_ERR_INVALID_PARAMETERS;
    auto *ring = static_cast<double *>(calloc(n, sizeof(double)));
    if (!ring)
        return ENOMEM;
    j->ring = ring;
    jit_reset(j);
    j->n = n;
    j->inverse_n = 1.0 / n;
    j->threshold = threshold;
    return 0;
}

void jit_reset(jit *j)
{
    j->count = 0;
    j->pos = 0;
    j->sum = 0;
    j->estimate = 0;
}

double jit_register_value(jit *j, double v)
{
    for (int pass = 0; pass < 2; pass++) {
        if (j->count == j->n) {
            j->sum = j->sum - j->ring[j->pos] + v;
            j->estimate = j->sum * j->inverse_n;
        } else {
            j->count++;
            j->sum += v;
            j->estimate = v;
        }
        j->ring[j->pos] = v;
        if (++j->pos == j->n)
            j->pos = 0;
        // The second pass starts a new window with v, whose estimate is v itself.  A distance
        // that is not a number restarts too, so one bad value cannot poison the window.
        if (pass == 0 && !(std::fabs(v - j->estimate) <= j->threshold))
            jit_reset(j);
        else
            break;
    }
    return j->estimate;
}

void jit_free(jit *j)
{
    free(j->ring);
    j->ring = nullptr;
}
