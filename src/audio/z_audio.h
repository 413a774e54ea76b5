// The audio link's fields of the player context (the audio thread never touches them).
#pragma once

#include <cstdint>

#include "runtime/jitter.h"
#include "runtime/xtime.h"

struct pmp_queue;

struct z_audio_link {
    pmp_queue *audio_queue;
    uint32_t audio_mode; // 0 no audio, 1 audio thread
    uint32_t audio_started;
    uint32_t audio_muted;
    uint32_t audio_available_flag; // the front end was told that the stream has audio
    time_stamp sync_actual_pts_minus_coded_pts;
    jit audio_pts_jit;
    uint32_t audio_enabled;          // audio pieces are delivered to the thread
    uint32_t audio_bytes_to_deliver; // the thread's byte credit
};
