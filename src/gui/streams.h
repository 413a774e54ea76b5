// Opening, closing and saving streams, seeking, the Video CD's tracks, and the player window's
// names and scale.
#pragma once

#include <cstdint>

struct gui_selector;

// Opens url in the player and shows the outcome (an Alert on failure).
void gui_open_url(const char *url);
// The displays of a stream just opened by the input handler handler (url null: the built-in clip).
void gui_stream_opened(const char *url, int32_t handler);
// Runs the XForms file selector number (0 open, 1 save, 2 PPM, 3 TGA) and acts on the choice
// with command: opens the file, or saves into it (asking before a file is replaced).
void gui_file_selector(gui_selector *selector, int number, const char *title, int command);

// The Video CD: initialise the player's handler for the disc, forget the disc, play a track.
void gui_vcd_init();
// Forgets the disc (freeing the player's Video CD handler when asked): no track, "Play VCD" enabled.
void gui_vcd_forget(bool free_handler);
void gui_play_vcd_track(int32_t track);

void gui_close_stream();
// The no-stream displays, then the close.
void gui_reset_and_close();

// The picture scale of the player's X11 window (the player is paused meanwhile).
void gui_set_scale(double horizontal, double vertical);
// Remembered and sent to the player's X11 window.
void gui_set_window_name(const char *text);
void gui_set_icon_name(const char *text);

// Seeks and the command-line loop points.
void gui_leave_end_state();
void gui_cancel_loop_points();
void gui_cancel_loop_points_for(int32_t target);
void gui_seek_to(int32_t target);
// Seeks at once, or keeps the target until the pending seek has shown its first picture.
void gui_seek_or_defer(int32_t target);
// Before an open chosen by the user: no automatic seek and no command-line loop points.
void gui_prepare_open();
