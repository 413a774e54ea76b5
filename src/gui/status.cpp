// Notifications from the player, dispatched by type through one table, and the displays they drive.
#include "gui/status.h"

#include <cstdio>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/skgui.h"
#include "skplay/g2a_api.h"
#include "skplay/state_api.h"

namespace {

// Where a newer skgui meets an older skplay, the user is told where both come from.
constexpr const char *DOWNLOAD_ADDRESS = "the skplay sources";

using notification_action = void (*)(const pmp_header &header, const char *payload);

void exiting(const pmp_header &, const char *)
{
    gui_exit(Gui.exit_status);
}

// Notifications the front end takes in without showing anything.
void no_effect(const pmp_header &, const char *) {}

struct notification_entry {
    uint16_t type;
    notification_action action;
};

constexpr notification_entry NOTIFICATION_ACTIONS[] = {
    {SKPLAY_NOTIFY_REPLY_OK, no_effect},
    {SKPLAY_NOTIFY_REPLY_FAILED, no_effect},
    {SKPLAY_NOTIFY_READY, no_effect},
    {SKPLAY_NOTIFY_EXITING, exiting},
    {SKPLAY_NOTIFY_STATE, no_effect},
    {SKPLAY_NOTIFY_POSITION, no_effect},
    {SKPLAY_NOTIFY_FRAME_RATE, no_effect},
    {SKPLAY_NOTIFY_PICTURE_COUNT, no_effect},
    {SKPLAY_NOTIFY_AUDIO_AVAILABLE, no_effect},
    {SKPLAY_NOTIFY_AUDIO_UNAVAILABLE, no_effect},
    {SKPLAY_NOTIFY_WINDOW_ERROR, no_effect},
    {SKPLAY_NOTIFY_VOLUME, no_effect},
    {SKPLAY_NOTIFY_BALANCE, no_effect},
    {SKPLAY_NOTIFY_AUDIO_MUTED, no_effect},
    {SKPLAY_NOTIFY_DISPLAY_MODE, no_effect},
    {SKPLAY_NOTIFY_DISPLAY_MODES, no_effect},
    {SKPLAY_NOTIFY_FILE_SIZE, no_effect},
    {SKPLAY_NOTIFY_DISPLAY_THREAD, no_effect},
    {SKPLAY_NOTIFY_WINDOW_CREATED, no_effect},
    {SKPLAY_NOTIFY_DISPLAY_READY, no_effect},
    {SKPLAY_NOTIFY_DECODE_FAULT, no_effect},
    {SKPLAY_NOTIFY_SEQUENCE_INFO, no_effect},
    {SKPLAY_NOTIFY_AUDIO_INFO, no_effect},
    {SKPLAY_NOTIFY_IMAGE_INFO, no_effect},
    {SKPLAY_NOTIFY_MUX_RATE, no_effect},
    {SKPLAY_NOTIFY_COLORS, no_effect},
    {SKPLAY_NOTIFY_AUDIO_PORTS_AVAILABLE, no_effect},
    {SKPLAY_NOTIFY_AUDIO_PORTS_SELECTED, no_effect},
    {SKPLAY_NOTIFY_LOOPING, no_effect},
    {SKPLAY_NOTIFY_AUDIO_PID, no_effect},
    {SKPLAY_NOTIFY_GOP_INFO, no_effect},
    {SKPLAY_NOTIFY_NO_MIXER, no_effect},
    {SKPLAY_NOTIFY_VOH_FEEDBACK, no_effect},
    {SKPLAY_NOTIFY_SIH_FEEDBACK, no_effect},
    {SKPLAY_NOTIFY_MPEG2_STREAM, no_effect},
    {SKPLAY_NOTIFY_NO_SEQUENCE, no_effect},
    {SKPLAY_NOTIFY_AUDIO_ERROR, no_effect},
};

void unknown_notification(const char *text)
{
    printf("skgui: received unknown msg (ignored): %s\n", text);
    printf("skgui: the skplay program in use is probably older than this skgui (an old skplay found first in "
           "your PATH?): check that \"which skplay\" and \"which skgui\" show the same directory, or install "
           "both again from %s\n",
           DOWNLOAD_ADDRESS);
}

void set_label(FL_OBJECT *o, const char *text)
{
    fl_set_object_label(o, text);
}

} // namespace

void gui_notification_callback(int, void *)
{
    pmp_header h{};
    char payload[SKPLAY_MAX_PAYLOAD];
    if (int st = skplay_read_notification(Gui.client, &h, payload); st != 0) {
        if (Gui.quit_requested)
            gui_exit(Gui.exit_status);
        GUI_FATAL(1, st, "skplay_read_notification: error reading msg");
    }
    char text[SKPLAY_PMP_PRINT_SIZE];
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "received msg: %s", pmp_print_msg(&h, payload, text));
    for (const auto &e : NOTIFICATION_ACTIONS) {
        if (e.type == h.type) {
            e.action(h, payload);
            return;
        }
    }
    unknown_notification(pmp_print_msg(&h, payload, text));
}

void gui_poll_player()
{
    bool playing = Gui.play_state == SKPLAY_STATE_PLAYING;
    if (Gui.position_held || !(playing || Gui.fast_forward))
        return;
    g2a_send_void(Gui.client, SKPLAY_COMMAND_GET_POSITION, 0);
    g2a_send_void(Gui.client, SKPLAY_COMMAND_GET_PICTURE_COUNT, 0);
    if (playing)
        g2a_send_void(Gui.client, SKPLAY_COMMAND_GET_FRAME_RATE, 0);
}

void gui_poll_timer(int, void *)
{
    gui_poll_player();
    Gui.poll_timeout = fl_add_timeout(GUI_POLL_PERIOD_MS, gui_poll_timer, nullptr);
}

void gui_reset_infos()
{
    Gui.file_size = -1;
    Gui.mux_rate = 0;
    Gui.video_bit_rate = 0;
    FD_infos *i = Gui.infos;
    FL_OBJECT *values[] = {i->mux_bitrate, i->audio_layer,   i->audio_bitrate, i->audio_mode,  i->size,
                           i->framerate,   i->frame_height,  i->frame_width,   i->bitrate,     i->file_or_url,
                           i->sampling_freq, i->copyrighted, i->original,      i->protection,  i->vbv_buffer,
                           i->constrained, i->compliant,     i->pel_aspect_ratio};
    for (FL_OBJECT *o : values)
        set_label(o, GUI_NOT_AVAILABLE);
}

void gui_reset_controls()
{
    FD_controls *c = Gui.controls;
    for (FL_OBJECT *o : {c->play_pause, c->stop, c->step, c->fast_forward, c->rewind, c->goto_end, c->position,
                         c->track_counter})
        fl_hide_object(o);
    set_label(c->frame_counter, "0");
    set_label(c->elapsed_time, GUI_NOT_AVAILABLE);
    set_label(c->total_time, GUI_NOT_AVAILABLE);
    fl_set_slider_value(c->position, 0);
    for (int item : {FILE_CLOSE, FILE_SAVE_AS, FILE_SEQUENCE_INFOS})
        gui_enable_menu_item(c->file_menu, item, false);
    for (int item : {WINDOW_FULLSCREEN, WINDOW_HIDE_CONTROLS, WINDOW_RAISE, WINDOW_FRAME_INFOS, WINDOW_CAPTURE_PPM,
                     WINDOW_CAPTURE_TGA})
        gui_enable_menu_item(c->window_menu, item, false);
    gui_reset_infos();
}
