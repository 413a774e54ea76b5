// The start-code search of the video stream, which the syntax layers and seeking use to move
// on, and the display-ready flag they reset; both belong to the decode loop (do_frame.cpp).
#pragma once

#include <cstdint>

#include "player/context.h"

// Moves the video reader behind the next start code and stores its low byte in start_code;
// check 1 warns about anything but zero bytes before it.
void find_next_start_code(Z *z, int check);
// find_next_start_code with the check, skipping sequence_error codes.
void decode_next_start_code(Z *z);
// Silently to the next start code that is not a slice's.
void skip_to_next_big_start_code(Z *z);

// Stream bit position of the first bit of the start code just found.
double start_code_bit_position(Z *z);

// 1: the first picture of the stream or sequence has been shown (tells the front end); 0: not yet.
void set_ready(Z *z, uint32_t ready);
