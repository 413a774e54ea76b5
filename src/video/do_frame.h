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

// Skips user data: on to the next start code.
void decode_user_data_ignore(Z *z);
