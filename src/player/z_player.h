// The control subsystem's fields of the player context.
#pragma once

#include <cstdint>
#include <csignal>
#include <pthread.h>

#include "skplay/g2a_api.h"
#include "skplay/msg.h"
#include "skplay/pmp.h"

// How the input is parsed.
struct z_parse_options {
    uint32_t parsing_control;  // 0 automatic, 1 video elementary stream only, 2 systems stream only
    uint32_t sys_read_strategy;
};

// Serialises every message to the front end.
struct z_gui_lock {
    pthread_mutex_t gui_mutex;
};

// A front-end command held back while the input layer was blocked.
struct deferred_command_record {
    pmp_header header; // non-zero type: pending
    uint8_t payload[SKPLAY_MAX_PAYLOAD];
};

struct z_control {
    uint32_t display_ready;
    uint32_t frames_to_step;
    uint32_t remote;
    deferred_command_record deferred_command;
    volatile sig_atomic_t must_terminate;
    uint32_t state;
    uint32_t sync_on;
    pmp_queue *gui_queue;
    uint32_t init_pending;
    uint32_t cached_idct_mode;
    uint32_t auto_exit;
    uint32_t auto_play;
    uint32_t decode_i, decode_p, decode_b;
    uint32_t loop;
    int32_t termination_fds[2]; // written by the termination-signal handler; -1 none
    int32_t broken_window_fd;   // a window connection that failed and is no longer watched; -1 none
};

struct z_message {
    msg_context msg;
};
