// skgui's preferences file: the known keys with their defaults, reading them into the
// settings at start and writing the settings back.
#pragma once

#include "gui/pref.h"

// The keys in the order in which they are written, each with its default.
extern const pref_default GUI_PREFERENCE_KEYS[];
extern const unsigned GUI_PREFERENCE_KEY_COUNT;

// Reads the file into the settings that no command-line option has set.  A missing file sets
// preferences_unread (a first run writes it); a file that exists but cannot be read, or that
// has lines that are not understood, also sets preferences_kept and says so.
void gui_load_preferences();
// Writes the file from the settings as the forms show them: 0, or -1 after an Alert.
int gui_save_preferences();
// The save at exit: leaves a kept file alone, with a line that says so.
void gui_auto_save_preferences();
