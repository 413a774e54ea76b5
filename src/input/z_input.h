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
constexpr unsigned SPL_PACKET_COUNT = 512;
// One record per stream id 0xbc..0xff.
constexpr unsigned SYS_STREAM_FIRST = 0xbc;
constexpr unsigned SYS_STREAM_COUNT = 0x100 - SYS_STREAM_FIRST;

// One piece of one systems packet's payload; it lies wholly inside one input buffer and
// points into it.
struct spl_packet {
    spl_packet *next;
    uint32_t position;       // stream position of the first byte
    time_stamp pts;          // stamps of the packet the piece belongs to
    time_stamp dts;
    const uint8_t *payload;  // first byte, inside the input buffer
    uint32_t size;
    uint32_t offset;         // of the piece inside its packet's payload; 0: the piece the stamps belong to
    uint32_t bytes_left;     // payload bytes of the packet after this piece
    uint32_t serial;         // order among all pieces; 0 while free
    parser_sib *buffer;      // holds one reference on it; null for the end bytes
};

// One elementary stream of the systems stream.
struct sys_stream {
    uint32_t selected;   // its pieces are queued (else skipped)
    time_stamp last_pts; // last presentation stamp its consumer took
    fifo packets;        // pieces waiting, in stream order
};

// Systems demultiplexer.
struct z_systems {
    uint32_t systems_parsing; // the input is being parsed as a systems stream
    uint32_t auto_seek_position;
    uint32_t mux_rate;        // bit/s of the last pack header; 0 after a flush
    sys_stream sys_streams[SYS_STREAM_COUNT];
    bits sys_bits;            // the parser's reader over the input buffers
    int32_t video_stream_id;  // selected stream ids, -1 none
    int32_t audio_stream_id;
    spl_packet *video_packet; // piece the video reader reads, null none
    uint32_t spl_serial;      // last serial given to a piece
    parser_sib parser_sibs[PARSER_SIB_COUNT];
    fifo parser_sib_free;
    fifo parser_sib_used;            // buffers the parser still references, oldest first
    parser_sib *parser_sib_current;  // buffer being read, null none
    parser_sib *parser_sib_saved;    // parser_sib_current at the restart point
    time_stamp sys_pts;              // stamps of the packet being cut
    time_stamp sys_dts;
    uint32_t skipping_garbage;       // bytes are being skipped in search of a start code
    spl_packet spl_packets[SPL_PACKET_COUNT];
    fifo spl_free;
    uint32_t sys_packet_bytes_left;  // payload bytes of the current packet not yet cut
    uint32_t sys_packet_offset;      // of the next piece inside the current packet's payload
    uint32_t sys_skip_bytes_left;    // bytes of the current system header not yet passed over
    uint32_t sys_packet_stream_id;
    uint32_t audio_packet_delivered; // bytes of the head audio piece already sent
    uint32_t parse_needs_input;      // the last parse step ended for want of an input buffer
    double max_audio_jitter;         // seconds; only printed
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
