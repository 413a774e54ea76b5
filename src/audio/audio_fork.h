// The audio thread: decodes the compressed audio the player sends it and plays it on the
// sound device, asking for data on credit and reporting the stream, the time offset of what
// is heard and the mixer settings. It shares nothing with the player but its message queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skplay/msg.h"
#include "skplay/pmp.h"

// What the player hands the thread it starts; the thread frees it when it ends.
struct audio_start_record {
    uint32_t mask;    // the player's message mask
    const char *name; // and the name and header function of its message record
    msg_header_fn header;
    pmp_queue *queue;     // the player's view of the queue, as it was when the thread started
    uint32_t buffer_size; // bytes of the input ring (audio_buffer_size)
    // What queue points to: a copy, taken before the thread starts, that the thread makes its
    // own view from while the player already sends (and counts) on the original.
    pmp_queue player_view;
};

// Sizes of the input ring: the default, the smallest that holds the largest frame, and the
// largest taken (a minute of the densest stream, far more than any credit needs).
constexpr uint32_t AUDIO_BUFFER_DEFAULT = 20000;
constexpr uint32_t AUDIO_BUFFER_MIN = 1800;
constexpr uint32_t AUDIO_BUFFER_MAX = 1u << 24;

// The ring size from SKPLAY_AUDIO_BUFFER_SIZE: unset the default, below the minimum the
// minimum (with a message). A value that cannot work (no number, zero, negative, above the
// largest) is refused with a fatal line: 0 then.
uint32_t audio_buffer_size(msg_context *msg);

// The thread's entry. It ends at A2S_COM_QUIT, or when the player has closed its end of the
// queue; when it cannot start decoding (no memory for the ring) it reports that with
// S2A_COM_ERROR first. Every end closes the thread's end of the queue, so that the player
// sees it go. Returns the status it ended with.
int do_audio_fork(audio_start_record *start);

// How the thread gets the memory of its ring: calloc, or a stand-in a test installs (null
// restores calloc). Returns the one replaced.
using audio_ring_alloc_fn = void *(*)(size_t count, size_t size);
audio_ring_alloc_fn audio_fork_set_ring_alloc(audio_ring_alloc_fn alloc);

// Bytes of the payload of S2A_COM_STREAM_INFO and SKPLAY_NOTIFY_AUDIO_INFO.
constexpr unsigned AUDIO_STREAM_INFO_SIZE = 32;
