// skgui from its entry point to the XForms event loop, and the ways out of it.
#pragma once

#include <forms.h>

// The program: start-up, then the event loop; never returns.
[[noreturn]] void gui_main(int argc, char **argv);

// Environment and defaults, called in this order at start (the first calls the second, the
// second the third).
void gui_read_environment();
void gui_set_defaults();
void gui_preference_file_name();

// Starts the player; a player that cannot be started ends the program.
void gui_start_player();
// Opens the GUI: the forms, the callbacks, the Controls window, the initial settings, the poll.
void gui_open(char *argv0, char **xforms_args);
// Opens the GUI and runs the event loop forever.
[[noreturn]] void gui_init_and_run(char *argv0, char **xforms_args);

void gui_signal_handler(int signal);
// Close handler of the Controls window: the program ends once the player has.
int gui_controls_close(FL_FORM *form, void *data);
// Quit: tells the player to exit; the program ends with status when it has (or after a few
// seconds when it does not).
void gui_quit(int status);
// The only way out once the GUI is up.
[[noreturn]] void gui_exit(int status);
