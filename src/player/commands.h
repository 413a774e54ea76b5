// Messages to the front end.
#pragma once

#include <cstdint>

#include "player/context.h"

int a2g_send_msg(Z *z, pmp_header *header, const void *payload);
// The same without taking gui_mutex, which the caller holds; ack selects the acknowledgement pipe.
int a2g_send_msg_or_ack(Z *z, pmp_header *header, const void *payload, int ack);
int a2g_send_void(Z *z, uint16_t type);
int a2g_send_int(Z *z, uint16_t type, int32_t value);
int a2g_send_double(Z *z, uint16_t type, double value);
int a2g_send_custom(Z *z, uint16_t type, const void *data, uint32_t size);
