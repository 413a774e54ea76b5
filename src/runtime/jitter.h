// Moving-average estimator over the last n values that restarts when a value strays
// from the estimate by more than a threshold.
#pragma once

#include <cstdint>

struct jit {
    uint32_t n;
    double inverse_n;
    uint32_t count;
    uint32_t pos;
    double threshold;
    double sum;
    double estimate;
    double *ring;
};

int jit_init(jit *j, uint32_t n, double threshold);
void jit_reset(jit *j);
double jit_register_value(jit *j, double v);
void jit_free(jit *j);
