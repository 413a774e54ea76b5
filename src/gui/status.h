// What the player reports, turned into the status displays: the notification callback, the
// position poll, the play state, the output handler and the Controls form's two states.
#pragma once

#include <cstdint>

// Input callback on the player's notification descriptor: one notification per call.
void gui_notification_callback(int fd, void *data);
// The poll timer: asks the player for its position every GUI_POLL_PERIOD_MS while it plays.
constexpr long GUI_POLL_PERIOD_MS = 1000;
void gui_poll_timer(int id, void *data);
void gui_poll_player();
// Asks for the position, the picture count (unless the slider is held) and, when playing, the
// measured framerate.
void gui_ask_position();

// The Controls form without a stream, and the Infos form without values.
void gui_reset_controls();
void gui_reset_infos();
// The Controls form with a stream open.
void gui_enable_controls();
void gui_update_title();
void gui_update_total_time();
void gui_set_play_state(int32_t state);
// Selects the output handler id (255: the X11 window) in the player.
void gui_select_output_handler(int32_t id);
// Links the fullscreen plug-in once: false (after an Alert) when it cannot be linked.
bool gui_link_fullscreen();
// The Alert of a stream the player could not play.
void gui_stream_alert(int type, int32_t status);

// "HH:MM:SS", "n/a" for a negative time, "??:??:??" from 100 hours on; one static buffer.
const char *gui_format_time(long long seconds);
// Bytes per second of the stream, 0 when unknown.
uint32_t gui_byte_rate();
