// The input subsystem's fields of the player context.
#pragma once

#include <cstdint>

#include "runtime/bits.h"

// Systems demultiplexer.
struct z_systems {
    uint32_t systems_parsing; // the input is being parsed as a systems stream
    uint32_t auto_seek_position;
    bits sys_bits;
};
