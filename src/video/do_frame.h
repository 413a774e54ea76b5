// The decode loop: start-code search, dispatch with the syntax permissions, picture scheduling
// and showing, the end of the stream and the recovery from video faults.
#pragma once

#include "player/context.h"

// Builds the decoder's code and clamp tables (start-up); 0 or the first failing status.
int init_video_tables();

// The steps of the decoder's start-up, in their order.
enum video_init_step : int {
    VIDEO_INIT_DONE = 0,
    VIDEO_INIT_TABLES,        // init_video_tables
    VIDEO_INIT_IDCT_REGISTER, // idct_register into idct_routines
    VIDEO_INIT_IDCT_CONTEXT,  // the routines' init, into idct_context (status -1 when it fails)
};
// Starts the decoder: the tables, the IDCT routines and their context, the coefficient table
// index. Returns the step that failed with its status in *status, or VIDEO_INIT_DONE.
video_init_step video_decoder_init(Z *z, int *status);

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
