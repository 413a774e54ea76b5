// Messages to the front end.
#pragma once

#include <cstdint>

#include "player/context.h"
#include "skplay/sih_api.h"
#include "skplay/voh_api.h"

int a2g_send_msg(Z *z, pmp_header *header, const void *payload);
// The same without taking gui_mutex, which the caller holds; ack selects the acknowledgement pipe.
int a2g_send_msg_or_ack(Z *z, pmp_header *header, const void *payload, int ack);
int a2g_send_void(Z *z, uint16_t type);
int a2g_send_int(Z *z, uint16_t type, int32_t value);
int a2g_send_double(Z *z, uint16_t type, double value);
int a2g_send_custom(Z *z, uint16_t type, const void *data, uint32_t size);

// Feedback of an input handler to the front end: {u32 handler id, data}.
extern "C" int sih_feedback_routine(input_services *services, const void *data, uint32_t size);
// Feedback of an output handler: under remote control {u32 handler id, data} to the front end;
// standalone a switch between the X11 handler and the fullscreen plug-in, carried out later by
// the main thread (the feedback comes from inside the handler's own operations).
extern "C" int voh_feedback_routine(display_services *services, const void *data, uint32_t size);

// ---------------------------------------------------------------------------
// Play state and stream opening and closing

// Or-ed into a state: change it without telling the front end.
constexpr uint32_t SKPLAY_STATE_NO_NOTIFY = 1u << 31;

void set_state(Z *z, uint32_t value);
// Tells the current stream's input handler the play rate (0 paused).
void set_input_rate(Z *z, double rate);
void set_sync(Z *z, uint32_t type);
// Opens a URL through the input handlers; handler_id is the handler that took it.
int open_stream_url(Z *z, const char *url, int32_t *handler_id);
// Opens the built-in clip.
int open_stream_rd(Z *z);
int close_stream(Z *z);
void init_after_opening_stream(Z *z);
void audio_available(Z *z, uint32_t available);
void update_file_size(Z *z);
uint32_t pack_3_strings(char *dst, const char *a, const char *b, const char *c);
