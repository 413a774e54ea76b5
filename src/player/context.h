// The player context Z: one zero-filled record holding every module's state.
// Each subsystem defines its own group of fields; the groups follow each other in a
// fixed order, and a module writes only its own group.
#pragma once

#include "audio/z_audio.h"
#include "display/z_display.h"
#include "input/z_input.h"
#include "player/z_player.h"
#include "video/z_video.h"

struct Z : z_idct_cache,
           z_picture_settings,
           z_video_time_stamps,
           z_parse_options,
           z_systems,
           z_input,
           z_gui_lock,
           z_audio_link,
           z_decode_schedule,
           z_video_bits,
           z_control,
           z_video_decoder,
           z_message {
};

// Set at start-up and again by each thread the player starts.
extern "C" Z *My_z;
