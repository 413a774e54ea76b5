// skgui's one process-wide record: its settings, the running player, its forms and the
// bookkeeping of what the player last reported.
#pragma once

#include <csignal>
#include <cstdint>
#include <forms.h>

#include "skplay/msg.h"

struct g2a_handle;
struct FD_controls;
struct FD_about;
struct FD_udp;
struct FD_audio;
struct FD_video;
struct FD_sync;
struct FD_infos;
struct FD_frame_infos;

// Program version and the version of the player interface it was built with.
constexpr unsigned GUI_VERSION[3] = {1, 2, 5};
constexpr unsigned GUI_SDK_VERSION[3] = {1, 2, 2};

// Longest preferences path and CD-ROM device name.
constexpr unsigned GUI_PATH_MAX = 1023;
constexpr unsigned GUI_DEVICE_MAX = 255;

// Last directory, pattern and file name of one file selector.
struct gui_selector {
    char *directory;
    char *pattern;
    char *file_name;
};

struct gui_state {
    // Settings: defaults, command line and preferences.
    bool help_requested;
    bool loop, loop_from_option;
    int32_t zoom;
    bool zoom_from_option;
    bool iconify_controls;
    bool auto_play, auto_play_from_option;
    bool auto_save_preferences;
    int32_t dither_type;
    int32_t sync_type;
    bool sync_type_from_option;
    double sync_framerate;
    bool sync_framerate_from_option;
    char *url;
    uint32_t player_msg_mask;
    double gamma;
    bool gamma_from_option;
    double contrast;
    bool contrast_from_option;
    double brightness;
    bool brightness_from_option;
    double saturation;
    bool saturation_from_option;
    uint32_t audio_msg_mask;
    int32_t audio_mode;
    int32_t audio_quality;
    bool audio_quality_from_option;
    int32_t audio_channel;
    bool audio_channel_from_option;
    bool audio_controls_pcm;
    double pcm_volume, pcm_balance, master_volume, master_balance;
    int32_t audio_ports;
    char **xforms_args;
    int32_t window_id;
    int32_t window_layout;
    int32_t auto_seek, auto_end;
    int32_t player_window_x, player_window_y;
    bool player_window_from_option;
    int32_t controls_x, controls_y, controls_width, controls_height;
    char *preference_file;
    bool private_colormap;
    bool fullscreen_at_start;
    int32_t pid;
    char *own_argv0;
    char *player_program;
    char *skfull_path;
    char *vcd_device;
    gui_selector open_selector, save_selector, ppm_selector, tga_selector;
    char *open_url_default;
    char *window_name, *icon_name;
    const char *title_word;

    // The way out: set by Quit, a close of the Controls window or a signal.
    volatile sig_atomic_t quit_requested;
    volatile sig_atomic_t exit_status;
    bool exit_command_sent;

    // The running player and the callbacks that serve it.
    g2a_handle *client;
    bool io_callback_installed;
    int poll_timeout;

    // The forms.
    FD_controls *controls;
    FD_about *about;
    FD_udp *udp;
    FD_audio *audio;
    FD_video *video;
    FD_sync *sync;
    FD_infos *infos;
    FD_frame_infos *frame_infos;
    Pixmap icon;

    // What the player last reported.
    int32_t play_state; // SKPLAY_STATE_*
    int32_t next_play_state;
    bool seek_pending;
    int32_t deferred_seek;
    int32_t file_size;
    int32_t position;
    uint32_t mux_rate;
    uint32_t video_bit_rate;
    bool position_held;
    bool fast_forward;
    int32_t vcd_tracks;
    int32_t vcd_track;
    int32_t fullscreen_handler;
    int32_t output_handler;

    // Controls and menus.
    int32_t state_before_fast_forward;
    int32_t state_before_hold;
    FL_OBJECT *tooltip_object;

    // Settings panels: the rate, the values last sent and the paced picture settings.
    double nominal_rate;
    bool at_nominal_rate;
    bool nominal_rate_pressed;
    int32_t audio_quality_now, audio_channel_now, sync_type_now;
    int32_t aspect_ratio_mode;
    bool settings_applied;
    bool preferences_unread;
    // The preferences file exists but could not be read or had lines that were not
    // understood: automatic saving leaves it alone and says so.
    bool preferences_kept;
    bool gamma_in_flight, gamma_pending;
    double gamma_pending_value;
    bool contrast_in_flight, contrast_pending;
    double contrast_pending_value;
    bool brightness_in_flight, brightness_pending;
    double brightness_pending_value;
    bool saturation_in_flight, saturation_pending;
    double saturation_pending_value;
};

extern gui_state Gui;
// skgui's message record: name "skgui", the default prefix; bit 0 enables its informative lines.
extern msg_context Gui_msg;

// Replaces a text of the record with a copy of text (null clears it); a copy that cannot be
// made ends the program.
void gui_set_text(char **field, const char *text);

// Milliseconds of the monotonic clock, for bounded waits.
double gui_monotonic_ms();

// Logs one fatal line (with the status suffix when with_status) and exits with status 1.
[[noreturn]] void gui_fatal_at(const char *file, int line, int with_status, int status, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define GUI_FATAL(with_status, status, ...) gui_fatal_at(__FILE__, __LINE__, (with_status), (status), __VA_ARGS__)
