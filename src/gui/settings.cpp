// The initial settings: each sent to the player (flags 0) and shown by its widget.
#include "gui/settings.h"

#include <cstring>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/preferences.h"
#include "skplay/g2a_api.h"
#include "skplay/voh_api.h"

namespace {

void send_int(int type, int32_t value)
{
    g2a_send_int(Gui.client, type, 0, value);
}

void send_double(int type, double value)
{
    g2a_send_double(Gui.client, type, 0, value);
}

// A control message for the X11 output handler.
void send_window_control(uint32_t code, const void *data, size_t size)
{
    voh_cntl_message m{};
    m.handler_id = VOH_ID_X11;
    m.code = code;
    memcpy(m.payload.bytes, data, size);
    g2a_send_data(Gui.client, SKPLAY_COMMAND_VOH_CNTL, 0, &m, sizeof m);
}

void send_window_value(uint32_t code, uint32_t value)
{
    send_window_control(code, &value, sizeof value);
}

// Sets the button among choices that stands for value; a value without a button is impossible.
void choose(FL_OBJECT *const *buttons, int count, int value)
{
    if (value < 0 || value >= count)
        SK_INTERNAL_ERROR();
    fl_set_button(buttons[value], 1);
}

void apply_sync()
{
    gui_state &g = Gui;
    FD_sync *s = g.sync;
    if (g.sync_framerate == 0.0) {
        g.at_nominal_rate = true;
    } else {
        fl_set_slider_value(s->framerate, g.sync_framerate);
        g.nominal_rate_pressed = false;
        g.at_nominal_rate = false;
    }
    send_int(SKPLAY_COMMAND_SET_SYNC, g.sync_type);
    g.sync_type_now = g.sync_type;
    FL_OBJECT *const by_type[] = {g.at_nominal_rate ? s->nominal : s->specified, s->all, s->i_and_p, s->i_only};
    choose(by_type, 4, g.sync_type);
}

void apply_audio()
{
    gui_state &g = Gui;
    FD_audio *a = g.audio;
    send_int(SKPLAY_COMMAND_SET_AUDIO_QUALITY, g.audio_quality);
    g.audio_quality_now = g.audio_quality;
    FL_OBJECT *const qualities[] = {a->low, a->medium, a->high};
    choose(qualities, 3, g.audio_quality);
    send_int(SKPLAY_COMMAND_SET_AUDIO_CHANNEL, g.audio_channel);
    g.audio_channel_now = g.audio_channel;
    FL_OBJECT *const channels[] = {a->both, a->left, a->right};
    choose(channels, 3, g.audio_channel);
    // The initial levels of both mixer controls, then the control the sliders act on.
    struct levels {
        int32_t controls;
        double volume, balance;
    };
    for (const levels &l : {levels{1, g.pcm_volume, g.pcm_balance}, levels{0, g.master_volume, g.master_balance}}) {
        send_int(SKPLAY_COMMAND_SET_AUDIO_CONTROLS, l.controls);
        if (l.volume >= 0)
            send_double(SKPLAY_COMMAND_SET_VOLUME, l.volume);
        if (l.balance >= 0)
            send_double(SKPLAY_COMMAND_SET_BALANCE, l.balance);
    }
    send_int(SKPLAY_COMMAND_SET_AUDIO_CONTROLS, g.audio_controls_pcm);
    FL_OBJECT *const controls[] = {a->master, a->pcm};
    choose(controls, 2, g.audio_controls_pcm);
    if (g.audio_ports != -1)
        send_int(SKPLAY_COMMAND_SET_AUDIO_PORTS, g.audio_ports);
}

} // namespace

void gui_apply_settings()
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    FD_video *v = g.video;

    send_window_value(SKPLAY_VOH_X_CNTL_EVENT_MASK, ButtonPressMask | ButtonReleaseMask);
    if (g.audio_mode == 0)
        gui_enable_menu_item(c->options_menu, OPTIONS_AUDIO, false);
    send_int(SKPLAY_COMMAND_SET_LOOP, g.loop);
    fl_set_button(c->loop, g.loop);
    fl_set_button(c->zoom, g.zoom);
    send_window_value(SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP, g.private_colormap);
    fl_set_button(v->private_colormap, g.private_colormap);
    send_int(SKPLAY_COMMAND_SET_AUTO_PLAY, g.auto_play);
    gui_check_menu_item(c->options_menu, OPTIONS_AUTO_PLAY, g.auto_play);
    gui_check_menu_item(c->options_menu, OPTIONS_AUTO_SAVE, g.auto_save_preferences);
    if (g.dither_type != -1)
        send_int(SKPLAY_COMMAND_SET_DISPLAY_MODE, g.dither_type);
    apply_sync();

    fl_set_slider_value(v->gamma, g.gamma);
    fl_set_slider_value(v->contrast, g.contrast);
    fl_set_slider_value(v->brightness, g.brightness);
    fl_set_slider_value(v->saturation, g.saturation);
    send_int(SKPLAY_COMMAND_SET_PEL_ASPECT, 0);
    fl_set_button(v->square, 1);
    send_window_value(SKPLAY_VOH_X_CNTL_LAYOUT, uint32_t(g.window_layout));
    FL_OBJECT *const layouts[] = {v->centered, v->fill, v->top_left};
    choose(layouts, 3, g.window_layout);

    apply_audio();
    if (g.auto_seek) {
        send_int(SKPLAY_COMMAND_SET_AUTO_SEEK, g.auto_seek);
        send_int(SKPLAY_COMMAND_SET_LOOP_START_POS, g.auto_seek);
    }
    if (g.auto_end)
        send_int(SKPLAY_COMMAND_SET_LOOP_END_POINT, g.auto_end);
    int32_t position[2] = {g.player_window_x, g.player_window_y};
    send_window_control(SKPLAY_VOH_X_CNTL_MOVE, position, sizeof position);
    if (g.window_id == -1)
        gui_check_menu_item(c->window_menu, WINDOW_ROOT, true);
    if (g.window_id != 0)
        send_int(SKPLAY_COMMAND_USE_WINDOW, g.window_id);

    // A first run writes the file; one that exists but was not read is left alone.
    if (g.preferences_unread && !g.preferences_kept)
        gui_save_preferences();
    g.preferences_unread = false;
    g.settings_applied = true;
}
