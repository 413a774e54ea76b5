// skgui's windows: one builder per form, each returning a record of the form and the objects
// the program refers to.  Every active object calls gui_object_callback with its object id.
#pragma once

#include <forms.h>

// Object ids: what each object's callback is told.
enum gui_object_id : long {
    // Zero is a real id here, so it cannot stand for "no object".
    ID_PLAY_PAUSE = 0,
    ID_STOP = 1,
    ID_REWIND = 2,
    ID_ABOUT_OK = 3,
    ID_AUDIO_OK = 4,
    ID_CHANNEL_BOTH = 5,
    ID_CHANNEL_LEFT = 6,
    ID_CHANNEL_RIGHT = 7,
    ID_COLOR_OFF = 8,
    ID_COLOR_GRAY = 9,
    ID_COLOR_DITHERED = 10,
    ID_COLOR_FULL = 11,
    ID_GAMMA = 12,
    ID_GAMMA_DEFAULT = 13,
    ID_CONTRAST = 14,
    ID_CONTRAST_DEFAULT = 15,
    ID_BRIGHTNESS = 16,
    ID_BRIGHTNESS_DEFAULT = 17,
    ID_SATURATION = 18,
    ID_SATURATION_DEFAULT = 19,
    ID_ASPECT_SQUARE = 20,
    ID_ASPECT_CODED = 21,
    ID_ASPECT_FREE = 22,
    ID_LAYOUT_FILL = 23,
    ID_LAYOUT_CENTERED = 24,
    ID_LAYOUT_TOP_LEFT = 25,
    ID_VIDEO_OK = 26,
    ID_SYNC_OK = 27,
    // The push button in the Sync form; ID_SYNC_NOMINAL is the radio button there, and the two
    // report separately.
    ID_SYNC_NOMINAL_BUTTON = 28,
    ID_INFOS_OK = 29,
    ID_FRAME_INFOS_OK = 30,
    // The menus have one id each. Which item was picked is a separate number, listed in the item
    // enums of actions.h.
    ID_FILE_MENU = 31,
    ID_OPTIONS_MENU = 32,
    ID_WINDOW_MENU = 33,
    ID_HELP_MENU = 34,
    ID_SYNC_SPECIFIED = 35,
    ID_SYNC_ALL = 36,
    ID_SYNC_I_AND_P = 37,
    ID_SYNC_I_ONLY = 38,
    ID_SYNC_NOMINAL = 39,
    ID_QUALITY_LOW = 40,
    ID_QUALITY_MEDIUM = 41,
    ID_QUALITY_HIGH = 42,
    ID_CONTROLS_MASTER = 43,
    ID_CONTROLS_PCM = 44,
    ID_PORT_LINE_OUT = 45,
    ID_PORT_HEADPHONE = 46,
    ID_PORT_SPEAKER = 47,
    ID_FAST_FORWARD = 48,
    ID_ALERT_OK = 49,
    // The numbering jumps from 49 to 59. Values are written out, so an id can be added without
    // shifting the others, but it has to be unique for a table lookup by id to find the right row.
    ID_TRACK_COUNTER = 59,
    // Used by both the OK button and the port input of the UDP form.
    ID_UDP_OK = 60,
    ID_UDP_CANCEL = 61,
    ID_ZOOM = 62,
    ID_PRIVATE_COLORMAP = 63,
    ID_STEP = 64,
    ID_LOOP = 65,
    ID_LOGO = 66,
    ID_SYNC_FRAMERATE = 67,
    ID_POSITION = 68,
    ID_VOLUME = 69,
    ID_BALANCE = 70,
    ID_MUTE = 71,
    ID_GOTO_END = 72,
};

// Each record starts with the form and three user fields the program does not use.
struct FD_controls {
    // begin_form stores the form here through a member pointer, and the form's u_vdata points back
    // to the record.
    FL_FORM *controls;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *background;
    FL_OBJECT *play_pause;
    FL_OBJECT *step;
    FL_OBJECT *stop;
    FL_OBJECT *total_time;
    FL_OBJECT *elapsed_time;
    FL_OBJECT *goto_end;
    // A text display, unlike the framerate field of FD_sync, which is a slider.
    FL_OBJECT *framerate;
    FL_OBJECT *framerate_label;
    FL_OBJECT *frames_label;
    FL_OBJECT *frame_counter;
    FL_OBJECT *loop;
    FL_OBJECT *file_menu;
    FL_OBJECT *options_menu;
    FL_OBJECT *help_menu;
    FL_OBJECT *mute;
    FL_OBJECT *position;
    FL_OBJECT *volume;
    FL_OBJECT *balance;
    FL_OBJECT *window_menu;
    FL_OBJECT *zoom;
    FL_OBJECT *rewind;
    FL_OBJECT *fast_forward;
    // Invisible, and the one object here whose callback is gui_tooltip_timer_callback.
    FL_OBJECT *tooltip_timer;
    FL_OBJECT *track_counter;
};

// The buttons and fixed lines of the form are not kept; the OK button is known by its id alone.
struct FD_about {
    FL_FORM *about;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *version;
};

// Holds no button pointers, because OK and Cancel are told apart by their ids.
struct FD_udp {
    FL_FORM *udp;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *port;
};

// The channel, controls and quality groups each contain radio buttons of which one can be on,
// while the three ports are independent switches.
struct FD_audio {
    FL_FORM *audio;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *ok;
    FL_OBJECT *channel_group;
    FL_OBJECT *both;
    FL_OBJECT *left;
    FL_OBJECT *right;
    FL_OBJECT *controls_group;
    FL_OBJECT *pcm;
    FL_OBJECT *master;
    FL_OBJECT *quality_group;
    FL_OBJECT *low;
    FL_OBJECT *medium;
    FL_OBJECT *high;
    FL_OBJECT *ports_group;
    FL_OBJECT *line_out;
    FL_OBJECT *headphone;
    FL_OBJECT *speaker;
};

// Each of the four picture settings has a slider and a button beside it, and one setting_slider
// call fills both fields.
struct FD_video {
    FL_FORM *video;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *ok;
    FL_OBJECT *brightness_default;
    FL_OBJECT *brightness;
    FL_OBJECT *contrast_default;
    FL_OBJECT *contrast;
    FL_OBJECT *gamma_default;
    FL_OBJECT *gamma;
    FL_OBJECT *colors_group;
    FL_OBJECT *dithered;
    FL_OBJECT *full_color;
    FL_OBJECT *gray;
    FL_OBJECT *off;
    FL_OBJECT *private_colormap;
    FL_OBJECT *aspect_group;
    FL_OBJECT *coded;
    FL_OBJECT *square;
    FL_OBJECT *free_aspect;
    FL_OBJECT *saturation_default;
    FL_OBJECT *saturation;
    FL_OBJECT *layout_group;
    FL_OBJECT *centered;
    FL_OBJECT *fill;
    FL_OBJECT *top_left;
};

struct FD_sync {
    FL_FORM *sync;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *ok;
    FL_OBJECT *nominal_button;
    // Encloses the five radio buttons that follow, but not the slider or the nominal button.
    FL_OBJECT *group;
    FL_OBJECT *nominal;
    FL_OBJECT *i_and_p;
    FL_OBJECT *all;
    FL_OBJECT *specified;
    FL_OBJECT *i_only;
    FL_OBJECT *framerate;
};

// The value fields point to sunken texts that read GUI_NOT_AVAILABLE when the form is made.
// Captions and units are not reachable from here.
struct FD_infos {
    FL_FORM *infos;
    void *vdata;
    char *cdata;
    long ldata;
    // Covers the mux bitrate and the first three audio fields only; the sampling frequency and
    // those after it stand outside.
    FL_OBJECT *systems_audio_group;
    FL_OBJECT *mux_bitrate;
    FL_OBJECT *audio_layer;
    FL_OBJECT *audio_bitrate;
    FL_OBJECT *audio_mode;
    FL_OBJECT *input_video_group;
    FL_OBJECT *size;
    FL_OBJECT *framerate;
    FL_OBJECT *frame_height;
    FL_OBJECT *frame_width;
    FL_OBJECT *bitrate;
    FL_OBJECT *file_or_url;
    FL_OBJECT *ok;
    FL_OBJECT *sampling_freq;
    FL_OBJECT *copyrighted;
    FL_OBJECT *original;
    FL_OBJECT *protection;
    FL_OBJECT *vbv_buffer;
    FL_OBJECT *constrained;
    FL_OBJECT *compliant;
    FL_OBJECT *pel_aspect_ratio;
};

// Field order follows creation, not the screen, where the forward values stand above the backward
// ones.
struct FD_frame_infos {
    FL_FORM *frame_infos;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *type;
    FL_OBJECT *ok;
    FL_OBJECT *temporal_reference;
    FL_OBJECT *forward_accuracy;
    FL_OBJECT *backward_f_code;
    FL_OBJECT *backward_accuracy;
    FL_OBJECT *forward_f_code;
    FL_OBJECT *vbv_delay;
};

// One record belongs to one alert window, so its three lines can be set without touching another
// alert.
struct FD_alert {
    FL_FORM *alert;
    void *vdata;
    char *cdata;
    long ldata;
    FL_OBJECT *ok;
    FL_OBJECT *line1;
    FL_OBJECT *line2;
    FL_OBJECT *line3;
};

// Each returns null when its record or form cannot be made.
FD_controls *create_form_controls();
// A builder only makes the form and does not show it. The caller owns the record and the form, and
// has to release both if it drops them.
FD_about *create_form_about();
FD_udp *create_form_udp();
FD_audio *create_form_audio();
FD_video *create_form_video();
FD_sync *create_form_sync();
FD_infos *create_form_infos();
FD_frame_infos *create_form_frame_infos();
// Each call makes a separate window, so a record has to be released together with its form or it
// is lost.
FD_alert *create_form_alert();

// Texts of the value displays that have no value yet.
extern const char GUI_NOT_AVAILABLE[];

// The 48x48 one-bit icon every form shows, drawn on the default screen's root window.
Pixmap create_gui_icon();
