// The front end's commands to its player: plain sends, whose outcome nobody waits for, and
// synchronous ones, which return the command's status once the player has executed it.
#pragma once

#include <cstddef>
#include <cstdint>

void gui_send_void(int type);
void gui_send_int(int type, int32_t value);
void gui_send_double(int type, double value);
// A control message {255, code, data} for the player's X11 window.
void gui_send_window_control(uint32_t code, const void *data = nullptr, size_t size = 0);
void gui_send_window_value(uint32_t code, uint32_t value);

// Synchronous sends: the command's status (0 on success) and, when asked for, its result.  A
// player that cannot answer any more ends the program.
int32_t gui_send_sync_void(int type, int32_t *result = nullptr);
int32_t gui_send_sync_int(int type, int32_t value, int32_t *result = nullptr);
int32_t gui_send_sync_text(int type, const char *text, int32_t *result = nullptr);
int32_t gui_send_sync_data(int type, const void *data, unsigned size, int32_t *result = nullptr);
