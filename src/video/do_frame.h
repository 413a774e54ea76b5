// The decode loop: start-code search, dispatch with the syntax permissions, picture scheduling
// and showing, the end of the stream and the recovery from video faults.
#pragma once

#include "player/context.h"

// Builds the decoder's code and clamp tables (start-up); 0 or the first failing status.
int init_video_tables();

// Never returns: serves commands and decodes the current stream for ever.
[[noreturn]] void main_loop(Z *z);

// First entry of the loop: every permission cleared, no picture decoded yet.
void decode_loop_enter(Z *z);
// One turn of the loop without the command step: the recovery of a fault met in the turn
// before, concealment of an unfinished picture, then one start code dispatched. Returns the
// start code dispatched, or -1 when the turn ended in a fault.
int decode_loop_turn(Z *z);

// Moves the video reader behind the next start code and stores its low byte in start_code;
// check 1 warns about anything but zero bytes before it.
void find_next_start_code(Z *z, int check);
// find_next_start_code with the check, skipping sequence_error codes.
void decode_next_start_code(Z *z);
// Silently to the next start code that is not a slice's.
void skip_to_next_big_start_code(Z *z);
void decode_user_data_ignore(Z *z);
void set_ready(Z *z, uint32_t ready);
// Hands over the picture that comes last in display order (at the end of a stream or of a
// sequence): the newer reference after a B picture, else the current picture, when decoded.
// False when there was none to show.
bool show_last_picture(Z *z);

// Stream bit position of the first bit of the start code just found.
double start_code_bit_position(Z *z);
