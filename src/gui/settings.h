// The settings panels (Audio, Video, Sync): their objects' actions, the pacing of the picture
// sliders, the framerate logic, and the settings pushed to the freshly started player.
#pragma once

#include <cstdint>
#include <forms.h>

// The action of a settings form's object (nothing for an id that is not one of theirs).
void gui_settings_action(FL_OBJECT *object, long id);
// Sets the Video form's button of display mode type (0 off, 1 gray, 2 dithered, 3 full colour).
void gui_set_dither_radio(int32_t type);
// The player answered one paced command of this type: the channel's last value goes out, or
// the channel is idle again.
void gui_paced_reply(int command);
// The rate factor the video plays at without fast forward.
double gui_current_rate_factor();
// A new sequence's nominal rate is known: the rate factor follows the Sync form.
void gui_sequence_rate_changed();
// "Play video at specified framerate:".
void gui_use_specified_framerate();

// Runs once, right after the Controls window is shown; ends by opening the command-line URL.
void gui_apply_settings();
// The open-file selector in directory, and the selector's pattern taken from a file's name.
void gui_open_directory(const char *directory);
void gui_set_open_pattern(const char *file_name);
