// Notifications to the front end: the senders every subsystem uses (serialised by gui_mutex)
// and the feedback routines through which input and output handlers send their own messages.
#pragma once

#include <cstdint>

#include "player/context.h"
#include "skplay/pmp.h"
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
