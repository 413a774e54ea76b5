// What the player reports, turned into the status displays: the notification callback, the
// position poll and the Controls form's no-stream state.
#pragma once

// Input callback on the player's notification descriptor: one notification per call.
void gui_notification_callback(int fd, void *data);
// The poll timer: asks the player for its position every GUI_POLL_PERIOD_MS while it plays.
constexpr long GUI_POLL_PERIOD_MS = 1000;
void gui_poll_timer(int id, void *data);
void gui_poll_player();
// The Controls form without a stream, and the Infos form without values.
void gui_reset_controls();
void gui_reset_infos();
