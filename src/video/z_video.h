// The video decoder's fields of the player context.
#pragma once

#include <cstdint>

#include "runtime/bits.h"

// Decode scheduling.
struct z_decode_schedule {
    double rate_factor; // playback rate factor
};

// The video decoder's bit reader.
struct z_video_bits {
    bits video_bits;
};
