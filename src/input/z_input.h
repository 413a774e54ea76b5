// The input subsystem's fields of the player context.
#pragma once

#include <cstdint>

#include "input/sib.h"
#include "runtime/bits.h"
#include "runtime/fifo.h"
#include "runtime/xtime.h"

// Stamps of the systems packet whose first piece the video reader has just started.
struct z_video_time_stamps {
    time_stamp video_pts_to_match;
    time_stamp video_dts_to_match;
};

constexpr unsigned PARSER_SIB_COUNT = 256;

// Systems demultiplexer.
struct z_systems {
    uint32_t systems_parsing; // the input is being parsed as a systems stream
    uint32_t auto_seek_position;
    bits sys_bits;
    int32_t video_stream_id; // selected stream ids, -1 none
    int32_t audio_stream_id;
    parser_sib parser_sibs[PARSER_SIB_COUNT];
    fifo parser_sib_free;
    fifo parser_sib_used;            // buffers the parser still references, oldest first
    parser_sib *parser_sib_current;  // buffer being read, null none
    uint32_t found_end_of_input;     // the input ended and end codes were handed out
};

// The current stream and the input handlers.
struct z_input {
    struct sib *sib;               // null: no stream
    pmp_queue *input_event_queue;  // the current buffer's input event
    int32_t stream_size;           // bytes, -1 unknown
    uint32_t stream_seekable;
    const sib_ops *cur_sib_ops;    // the table entry the current buffer was opened with
    sib_ops sib_ops_table[2];
    fifo sih_handlers;             // newest first
    char stream_name[1024];        // the current stream's URL as shown: no user name or password ("" for the clip)
    int32_t input_error;           // status of the failed read that ended the current stream, 0 none
};
