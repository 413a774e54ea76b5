// Play state and stream opening and closing.
#pragma once

#include <cstdint>

#include "player/context.h"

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
