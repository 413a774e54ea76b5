// What the objects and menus of the forms do: the one object callback, the menus' items,
// the close handlers and the Alert window.
#pragma once

#include <cstddef>
#include <forms.h>

// Items of the Controls form's menus, numbered as XForms counts them.
enum gui_file_item : int {
    FILE_PLAY_VCD = 1,
    FILE_EJECT_VCD,
    FILE_RIP_VCD_TRACK,
    FILE_PLAY_FROM_FILE,
    FILE_PLAY_FROM_URL,
    FILE_PLAY_FROM_STDIN,
    FILE_PLAY_FROM_UDP,
    FILE_CLOSE,
    FILE_SAVE_AS,
    FILE_SEQUENCE_INFOS,
    FILE_QUIT,
};
enum gui_options_item : int {
    OPTIONS_AUDIO = 1,
    OPTIONS_VIDEO,
    OPTIONS_SYNC,
    OPTIONS_AUTO_PLAY,
    OPTIONS_SAVE,
    OPTIONS_AUTO_SAVE,
};
enum gui_window_item : int {
    WINDOW_FULLSCREEN = 1,
    WINDOW_HIDE_CONTROLS,
    WINDOW_RAISE,
    WINDOW_ROOT,
    WINDOW_FRAME_INFOS,
    WINDOW_CAPTURE_PPM,
    WINDOW_CAPTURE_TGA,
};
enum gui_help_item : int {
    HELP_ABOUT = 1,
    HELP_RELEASE_NOTES,
    HELP_MANUAL,
    HELP_FAQ,
    HELP_SUPPORT,
    HELP_ABOUT_MPEG,
    HELP_BITSTREAMS,
    HELP_PURCHASE,
};

// The callback of every object and menu; id tells which one it is.
void gui_object_callback(FL_OBJECT *object, long id);
// One row of an object table: the action of the object with this id.
struct gui_object_entry {
    long id;
    void (*action)(FL_OBJECT *object, long id);
};
// Runs the action of the table's row for id: false when no row has it.
bool gui_dispatch(const gui_object_entry *table, size_t rows, FL_OBJECT *object, long id);
// The fast-forward button let go (also by leaving it): the rate and the play state it found.
void gui_end_fast_forward();

// Fills the four menus of the Controls form with their items.
void gui_fill_menus();
// Greys (enabled false) or enables one menu item, keeping its check box.
void gui_enable_menu_item(FL_OBJECT *menu, int item, bool enabled);
bool gui_menu_item_checked(FL_OBJECT *menu, int item);
void gui_check_menu_item(FL_OBJECT *menu, int item, bool checked);

// Shows a new Alert window with three lines; OK or a close request releases it.
void gui_alert(const char *line1, const char *line2, const char *line3);
// Shows a form with a full border, raised.
void gui_show_form(FL_FORM *form, int placement, const char *title);

// Close handlers: hide the form (or release the Alert); the request goes no further.
int gui_form_close(FL_FORM *form, void *data);
int gui_fselector_close(FL_FORM *form, void *data);
int gui_alert_close(FL_FORM *form, void *data);
// A close request that no form handles is ignored.
int gui_app_close(FL_FORM *form, void *data);
