// The Audio, Video and Sync forms: what each object sends, the pacing of the four picture
// sliders, the framerate logic that decides whether audio can play, and the initial settings.
#include "gui/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/preferences.h"
#include "gui/send.h"
#include "gui/streams.h"
#include "skplay/g2a_api.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

namespace {

// The limits of the player's rate factor.
constexpr double LOWEST_RATE_FACTOR = 1.0 / 30, HIGHEST_RATE_FACTOR = 16.0;

// Sets the button among choices that stands for value; a value without a button is impossible.
void choose(FL_OBJECT *const *buttons, int count, int value)
{
    // Callers pass a start-up setting together with the number of buttons it can select, so a new
    // choice needs both its array entry and its count extended. For example, audio quality 1 with
    // three buttons lights the second one, medium.
    if (value < 0 || value >= count)
        SK_INTERNAL_ERROR();
    fl_set_button(buttons[value], 1);
}

// The button itself is the only record of this choice, so the callbacks ask the form each time
// instead of keeping a flag that could drift from it.
bool specified_rate()
{
    return fl_get_button(Gui.sync->specified);
}

double slider_rate_factor()
{
    // The slider holds frames per second while the player takes a ratio: 50 at a nominal 25 gives
    // 2.0, and 1 at a nominal 60 gives 1/60, which is raised to 1/30. The division needs a nonzero
    // nominal rate, and both callers check that first.
    double f = fl_get_slider_value(Gui.sync->framerate) / Gui.nominal_rate;
    return f < LOWEST_RATE_FACTOR ? LOWEST_RATE_FACTOR : f > HIGHEST_RATE_FACTOR ? HIGHEST_RATE_FACTOR : f;
}

// The slider's rate factor, when there is a nominal rate to divide by.
void send_slider_rate_factor()
{
    if (Gui.nominal_rate != 0)
        gui_send_double(SKPLAY_COMMAND_SET_RATE_FACTOR, slider_rate_factor());
}

// Sends exactly 1.0 instead of dividing the slider by the nominal rate, so the result does not
// depend on where the slider stands. The flag then makes gui_current_rate_factor answer 1.0 as
// well.
void at_nominal_rate_again()
{
    gui_send_double(SKPLAY_COMMAND_SET_RATE_FACTOR, 1.0);
    Gui.at_nominal_rate = true;
}

// ---- The paced picture settings ----

// One slider's channel: at most one command on its way, the last value the user chose sent last.
struct paced_channel {
    // Also the channel's key: gui_paced_reply finds the channel by it and send_paced picks the
    // encoding by it, so no two channels may share a command.
    int command;
    long slider_id;
    FL_OBJECT *FD_video::*slider;
    // In the slider's units, before send_paced converts it for the player.
    double default_value;
    // Member pointers let one constant table describe state that lives in Gui. This flag stays set
    // from the first send until a reply arrives with nothing pending.
    bool gui_state::*in_flight;
    bool gui_state::*pending;
    // Meaningful only while the pending flag is set; a newer value simply overwrites it.
    double gui_state::*pending_value;
};

// The order matters in two places: the channel numbers in SETTINGS_ACTIONS and the values array in
// gui_apply_settings both index this table as gamma, contrast, brightness, saturation.
constexpr paced_channel CHANNELS[] = {
    {SKPLAY_COMMAND_SET_GAMMA, ID_GAMMA, &FD_video::gamma, 1.0, &gui_state::gamma_in_flight, &gui_state::gamma_pending,
     &gui_state::gamma_pending_value},
    {SKPLAY_COMMAND_SET_LUMA_FLOOR, ID_CONTRAST, &FD_video::contrast, 0.0, &gui_state::contrast_in_flight,
     &gui_state::contrast_pending, &gui_state::contrast_pending_value},
    {SKPLAY_COMMAND_SET_LUMA_SHIFT, ID_BRIGHTNESS, &FD_video::brightness, 0.0, &gui_state::brightness_in_flight,
     &gui_state::brightness_pending, &gui_state::brightness_pending_value},
    {SKPLAY_COMMAND_SET_CHROMA_SATURATION, ID_SATURATION, &FD_video::saturation, 128.0,
     &gui_state::saturation_in_flight, &gui_state::saturation_pending, &gui_state::saturation_pending_value},
};

// Sends a slider's value as its command wants it, asking for a reply with the command echoed.
void send_paced(const paced_channel &c, double value)
{
    // The reply is what frees the channel through gui_paced_reply. Without it the first value
    // would stay in flight and later ones would only be stored.
    constexpr int flags = SKPLAY_PMP_FLAG_RETURN_STATUS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL;
    switch (c.command) {
    case SKPLAY_COMMAND_SET_GAMMA: g2a_send_double(Gui.client, c.command, flags, value); break;
    // The sign is turned round because raising the contrast lowers the luma floor: a slider at
    // 40.7 is cut to 40 and sent as -40.
    case SKPLAY_COMMAND_SET_LUMA_FLOOR: g2a_send_int(Gui.client, c.command, flags, -int32_t(value)); break;
    // Brightness and saturation keep their sign and lose their fraction, toward zero.
    default: g2a_send_int(Gui.client, c.command, flags, int32_t(value)); break;
    }
}

// Drag gamma through 1.1, 1.2 and 1.4 before the player answers: 1.1 is sent, 1.2 is stored, and
// 1.4 replaces it. The reply then sends 1.4, so intermediate values are dropped but the last one
// is not.
void paced_change(const paced_channel &c)
{
    gui_state &g = Gui;
    double value = fl_get_slider_value(g.video->*c.slider);
    if (g.*c.in_flight) {
        g.*c.pending_value = value;
        g.*c.pending = true;
        return;
    }
    g.*c.pending = false;
    g.*c.in_flight = true;
    send_paced(c, value);
}

// The channel is a template argument, so each table entry gets its own plain callback and the
// XForms argument is not needed.
template <int channel> void paced_slider(FL_OBJECT *, long)
{
    paced_change(CHANNELS[channel]);
}

template <int channel> void paced_default(FL_OBJECT *, long)
{
    const paced_channel &c = CHANNELS[channel];
    // The slider must move first, because paced_change takes the value from the slider and not
    // from the table.
    fl_set_slider_value(Gui.video->*c.slider, c.default_value);
    paced_change(c);
}

// ---- Audio form ----

template <int value> void audio_channel(FL_OBJECT *, long)
{
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_CHANNEL, value);
    // The current choice is kept apart from Gui.audio_channel, the start-up setting that
    // apply_audio sends.
    Gui.audio_channel_now = value;
}

template <int value> void audio_quality(FL_OBJECT *, long)
{
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_QUALITY, value);
    Gui.audio_quality_now = value;
}

// Chooses the mixer control, 1 for PCM and 0 for master, that later volume and balance commands
// act on.
template <int pcm> void audio_controls(FL_OBJECT *, long)
{
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_CONTROLS, pcm);
}

void audio_ports(FL_OBJECT *, long)
{
    FD_audio *a = Gui.audio;
    // The player takes all ports as one mask, so a click on one button resends the state of all
    // three: line out and speaker together give 4 | 1 = 5.
    int bits = (fl_get_button(a->line_out) ? 4 : 0) | (fl_get_button(a->headphone) ? 2 : 0) |
               (fl_get_button(a->speaker) ? 1 : 0);
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_PORTS, bits);
}

// ---- Video form ----

template <int mode> void display_mode(FL_OBJECT *, long)
{
    gui_send_int(SKPLAY_COMMAND_SET_DISPLAY_MODE, mode);
    // Fullscreen is offered in full colour only, so choosing another mode greys the item out.
    gui_enable_menu_item(Gui.controls->window_menu, WINDOW_FULLSCREEN, mode == SKPLAY_DITHER_COLOR);
}

void private_colormap(FL_OBJECT *o, long)
{
    gui_send_window_value(SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP, uint32_t(fl_get_button(o)));
}

template <int mode> void pel_aspect(FL_OBJECT *, long)
{
    Gui.aspect_ratio_mode = mode;
    gui_send_int(SKPLAY_COMMAND_SET_PEL_ASPECT, mode);
}

template <uint32_t layout> void window_layout(FL_OBJECT *, long)
{
    gui_send_window_value(SKPLAY_VOH_X_CNTL_LAYOUT, layout);
}

// ---- Sync form ----

void fast_forward_possible(bool possible)
{
    // While play_pause is hidden the fast-forward button is left as it is, so a change of sync
    // mode cannot bring it up alone.
    FD_controls *c = Gui.controls;
    if (!fl_object_is_visible(c->play_pause))
        return;
    if (possible)
        fl_show_object(c->fast_forward);
    else
        fl_hide_object(c->fast_forward);
}

template <int type> void sync_fast(FL_OBJECT *, long)
{
    fast_forward_possible(false);
    gui_send_int(SKPLAY_COMMAND_SET_SYNC, type);
    // No rate factor is sent here; the flag only records that playback no longer counts as
    // nominal.
    Gui.at_nominal_rate = false;
    Gui.sync_type_now = type;
}

void sync_nominal(FL_OBJECT *, long)
{
    fast_forward_possible(true);
    at_nominal_rate_again();
    // The player's type 0 serves both the nominal and the specified choice. They differ only in
    // the rate factor and in at_nominal_rate.
    gui_send_int(SKPLAY_COMMAND_SET_SYNC, 0);
    Gui.sync_type_now = 0;
}

void sync_specified(FL_OBJECT *, long)
{
    gui_use_specified_framerate();
}

void sync_framerate(FL_OBJECT *, long)
{
    // Cleared even when the specified rate is not selected, so that choosing it later uses the
    // slider's new position instead of factor 1.0.
    Gui.nominal_rate_pressed = false;
    if (!specified_rate())
        return;
    send_slider_rate_factor();
    Gui.at_nominal_rate = false;
}

void sync_nominal_button(FL_OBJECT *, long)
{
    gui_state &g = Gui;
    fl_set_slider_value(g.sync->framerate, g.nominal_rate);
    // The flag outlives this call: when a sequence with another rate arrives,
    // gui_sequence_rate_changed still sends 1.0 and does not divide the slider by the new rate.
    g.nominal_rate_pressed = true;
    if (!specified_rate())
        return;
    at_nominal_rate_again();
    gui_send_int(SKPLAY_COMMAND_SET_SYNC, 0);
}

// The template arguments are the values sent to the player, or channel numbers for the paced
// entries. The three ports share one callback because it reads all their buttons.
constexpr gui_object_entry SETTINGS_ACTIONS[] = {
    {ID_CHANNEL_BOTH, audio_channel<0>},
    {ID_CHANNEL_LEFT, audio_channel<1>},
    {ID_CHANNEL_RIGHT, audio_channel<2>},
    {ID_COLOR_OFF, display_mode<SKPLAY_DITHER_NONE>},
    {ID_COLOR_GRAY, display_mode<SKPLAY_DITHER_GRAY>},
    {ID_COLOR_DITHERED, display_mode<SKPLAY_DITHER_ORDERED>},
    {ID_COLOR_FULL, display_mode<SKPLAY_DITHER_COLOR>},
    {ID_GAMMA, paced_slider<0>},
    {ID_GAMMA_DEFAULT, paced_default<0>},
    {ID_CONTRAST, paced_slider<1>},
    {ID_CONTRAST_DEFAULT, paced_default<1>},
    {ID_BRIGHTNESS, paced_slider<2>},
    {ID_BRIGHTNESS_DEFAULT, paced_default<2>},
    {ID_SATURATION, paced_slider<3>},
    {ID_SATURATION_DEFAULT, paced_default<3>},
    {ID_ASPECT_SQUARE, pel_aspect<0>},
    {ID_ASPECT_CODED, pel_aspect<1>},
    {ID_ASPECT_FREE, pel_aspect<2>},
    {ID_LAYOUT_FILL, window_layout<SKPLAY_VOH_X_LAYOUT_FILL>},
    {ID_LAYOUT_CENTERED, window_layout<SKPLAY_VOH_X_LAYOUT_CENTRED>},
    {ID_LAYOUT_TOP_LEFT, window_layout<SKPLAY_VOH_X_LAYOUT_TOP_LEFT>},
    {ID_SYNC_NOMINAL_BUTTON, sync_nominal_button},
    {ID_SYNC_SPECIFIED, sync_specified},
    {ID_SYNC_ALL, sync_fast<1>},
    {ID_SYNC_I_AND_P, sync_fast<2>},
    {ID_SYNC_I_ONLY, sync_fast<3>},
    {ID_SYNC_NOMINAL, sync_nominal},
    {ID_QUALITY_LOW, audio_quality<0>},
    {ID_QUALITY_MEDIUM, audio_quality<1>},
    {ID_QUALITY_HIGH, audio_quality<2>},
    {ID_CONTROLS_MASTER, audio_controls<0>},
    {ID_CONTROLS_PCM, audio_controls<1>},
    {ID_PORT_LINE_OUT, audio_ports},
    {ID_PORT_HEADPHONE, audio_ports},
    {ID_PORT_SPEAKER, audio_ports},
    {ID_PRIVATE_COLORMAP, private_colormap},
    {ID_SYNC_FRAMERATE, sync_framerate},
};

// ---- Initial settings ----

void apply_sync()
{
    gui_state &g = Gui;
    FD_sync *s = g.sync;
    // A framerate of 0.0 means none was set, so playback starts as nominal. Otherwise the slider
    // is only positioned: the factor follows from gui_sequence_rate_changed once a sequence gives
    // the rate to divide by.
    if (g.sync_framerate == 0.0) {
        g.at_nominal_rate = true;
    } else {
        fl_set_slider_value(s->framerate, g.sync_framerate);
        g.nominal_rate_pressed = false;
        g.at_nominal_rate = false;
    }
    gui_send_int(SKPLAY_COMMAND_SET_SYNC, g.sync_type);
    g.sync_type_now = g.sync_type;
    // Type 0 has two possible buttons, so at_nominal_rate must be settled before this array is
    // built. Types 1 to 3 have one button each.
    FL_OBJECT *const by_type[] = {g.at_nominal_rate ? s->nominal : s->specified, s->all, s->i_and_p, s->i_only};
    choose(by_type, 4, g.sync_type);
}

void apply_audio()
{
    gui_state &g = Gui;
    FD_audio *a = g.audio;
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_QUALITY, g.audio_quality);
    g.audio_quality_now = g.audio_quality;
    FL_OBJECT *const qualities[] = {a->low, a->medium, a->high};
    choose(qualities, 3, g.audio_quality);
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_CHANNEL, g.audio_channel);
    g.audio_channel_now = g.audio_channel;
    FL_OBJECT *const channels[] = {a->both, a->left, a->right};
    choose(channels, 3, g.audio_channel);
    // The initial levels of both mixer controls, then the control the sliders act on.
    struct levels {
        int32_t controls;
        double volume, balance;
    };
    // Volume and balance apply to the control selected last, so each pair of levels has to follow
    // its own SET_AUDIO_CONTROLS.
    for (const levels &l : {levels{1, g.pcm_volume, g.pcm_balance}, levels{0, g.master_volume, g.master_balance}}) {
        gui_send_int(SKPLAY_COMMAND_SET_AUDIO_CONTROLS, l.controls);
        // Zero is a real level; the negative default of -1.0 means not set and leaves the mixer as
        // it was.
        if (l.volume >= 0)
            gui_send_double(SKPLAY_COMMAND_SET_VOLUME, l.volume);
        if (l.balance >= 0)
            gui_send_double(SKPLAY_COMMAND_SET_BALANCE, l.balance);
    }
    // The loop ends with master selected, so the configured control has to be selected again.
    gui_send_int(SKPLAY_COMMAND_SET_AUDIO_CONTROLS, g.audio_controls_pcm);
    FL_OBJECT *const controls[] = {a->master, a->pcm};
    choose(controls, 2, g.audio_controls_pcm);
    if (g.audio_ports != -1)
        gui_send_int(SKPLAY_COMMAND_SET_AUDIO_PORTS, g.audio_ports);
}

// The stream named on the command line: a folder opens the file selector there, anything else
// is opened.
void open_command_line_url()
{
    gui_state &g = Gui;
    const char *url = g.url;
    struct stat sb;
    bool local = false, directory = false;
    // Opening is the test for a local file: a web address normally fails here and goes on to
    // gui_open_url. O_NONBLOCK keeps a named pipe without a writer from blocking the start.
    int fd = open(url, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        local = fstat(fd, &sb) == 0;
        directory = local && S_ISDIR(sb.st_mode);
        close(fd);
    }
    if (directory) {
        gui_open_directory(url);
        return;
    }
    // The test of local comes first because sb is filled in only when fstat succeeded.
    if (local && S_ISREG(sb.st_mode))
        gui_set_open_pattern(url);
    gui_set_text(&g.open_url_default, url);
    gui_open_url(g.open_url_default);
}

} // namespace

void gui_settings_action(FL_OBJECT *object, long id)
{
    gui_dispatch(SETTINGS_ACTIONS, std::size(SETTINGS_ACTIONS), object, id);
}

void gui_set_dither_radio(int32_t type)
{
    FD_video *v = Gui.video;
    FL_OBJECT *const buttons[] = {v->off, v->gray, v->dithered, v->full_color};
    // A mode this front end does not know changes nothing.
    if (type < 0 || type >= SKPLAY_DITHER_COUNT) {
        printf("skgui: bad dither type: %d\n", int(type));
        return;
    }
    // All buttons are cleared before one is set, so exactly one stays lit: type 2 leaves only
    // dithered.
    for (FL_OBJECT *b : buttons)
        fl_set_button(b, 0);
    fl_set_button(buttons[type], 1);
}

void gui_paced_reply(int command)
{
    gui_state &g = Gui;
    for (const auto &c : CHANNELS) {
        if (c.command != command)
            continue;
        // A waiting value goes out at once and in_flight stays set, since that value now awaits
        // its own reply. Only a reply with nothing waiting makes the channel idle.
        if (g.*c.pending) {
            g.*c.pending = false;
            send_paced(c, g.*c.pending_value);
        } else {
            g.*c.in_flight = false;
        }
        return;
    }
}

double gui_current_rate_factor()
{
    // Before any nominal rate is known the answer is 1.0, which also keeps slider_rate_factor from
    // dividing by zero.
    return Gui.at_nominal_rate || Gui.nominal_rate == 0 ? 1.0 : slider_rate_factor();
}

void gui_sequence_rate_changed()
{
    gui_state &g = Gui;
    // A slider at 30 with a new nominal rate of 25 sends 1.2. If the nominal button was the last
    // thing used, 1.0 is sent instead. With one of the fast types selected, neither branch applies
    // and nothing changes.
    if (specified_rate()) {
        if (g.nominal_rate_pressed) {
            at_nominal_rate_again();
        } else {
            send_slider_rate_factor();
            g.at_nominal_rate = false;
        }
    } else if (fl_get_button(g.sync->nominal)) {
        g.at_nominal_rate = true;
    }
}

void gui_use_specified_framerate()
{
    gui_state &g = Gui;
    fast_forward_possible(true);
    gui_send_int(SKPLAY_COMMAND_SET_SYNC, 0);
    g.sync_type_now = 0;
    if (g.nominal_rate_pressed) {
        at_nominal_rate_again();
        return;
    }
    // Sends nothing while the nominal rate is unknown; with the specified button set,
    // gui_sequence_rate_changed sends the factor later.
    send_slider_rate_factor();
    g.at_nominal_rate = false;
}

void gui_open_directory(const char *directory)
{
    gui_state &g = Gui;
    // An empty name keeps the current directory and still opens the selector. Otherwise the whole
    // process changes directory, which affects every relative path used afterwards.
    if (*directory) {
        if (chdir(directory) != 0)
            GUI_FATAL(1, errno, "cannot chdir to %s", directory);
        gui_set_text(&g.open_selector.directory, directory);
    }
    gui_file_selector(&g.open_selector, 0, "Open MPEG file:", SKPLAY_COMMAND_OPEN_URL);
}

void gui_set_open_pattern(const char *file_name)
{
    const char *slash = strrchr(file_name, '/');
    const char *base = slash ? slash + 1 : file_name;
    // Searching after the last slash keeps a dot in a folder name out of it: "/v/film.m2v" gives
    // "*.m2v", while "/a.b/film" leaves the pattern unchanged.
    const char *dot = strrchr(base, '.');
    if (!dot)
        return;
    std::string pattern = std::string("*") + dot;
    gui_set_text(&Gui.open_selector.pattern, pattern.c_str());
}

// Most settings go two ways, to the player as a command and to the form as a button or slider, so
// a new one usually needs both to keep them in agreement.
void gui_apply_settings()
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    FD_video *v = g.video;

    gui_send_window_value(SKPLAY_VOH_X_CNTL_EVENT_MASK, ButtonPressMask | ButtonReleaseMask);
    if (g.audio_mode == 0)
        gui_enable_menu_item(c->options_menu, OPTIONS_AUDIO, false);
    gui_send_int(SKPLAY_COMMAND_SET_LOOP, g.loop);
    fl_set_button(c->loop, g.loop);
    double scale = g.zoom ? 2.0 : 1.0;
    gui_set_scale(scale, scale);
    fl_set_button(c->zoom, g.zoom);
    gui_send_window_value(SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP, g.private_colormap);
    fl_set_button(v->private_colormap, g.private_colormap);
    gui_send_int(SKPLAY_COMMAND_SET_AUTO_PLAY, g.auto_play);
    gui_check_menu_item(c->options_menu, OPTIONS_AUTO_PLAY, g.auto_play);
    gui_check_menu_item(c->options_menu, OPTIONS_AUTO_SAVE, g.auto_save_preferences);
    // A value of -1 means no mode was asked for, and the player keeps its own.
    if (g.dither_type != -1)
        gui_send_int(SKPLAY_COMMAND_SET_DISPLAY_MODE, g.dither_type);
    apply_sync();

    const double values[] = {g.gamma, g.contrast, g.brightness, g.saturation};
    for (size_t i = 0; i < std::size(CHANNELS); i++) {
        // The slider is set first because paced_change sends what the slider holds. This also puts
        // each channel in flight until its first reply.
        fl_set_slider_value(v->*CHANNELS[i].slider, values[i]);
        paced_change(CHANNELS[i]);
    }
    gui_send_int(SKPLAY_COMMAND_SET_PEL_ASPECT, 0);
    fl_set_button(v->square, 1);
    gui_send_window_value(SKPLAY_VOH_X_CNTL_LAYOUT, uint32_t(g.window_layout));
    // Indexed by the layout's number, so the default of 1 set in gui_set_defaults lights fill.
    FL_OBJECT *const layouts[] = {v->centered, v->fill, v->top_left};
    choose(layouts, 3, g.window_layout);

    apply_audio();
    // Zero means no start position. Any other value is both the place to seek to and the start of
    // the loop.
    if (g.auto_seek) {
        gui_send_int(SKPLAY_COMMAND_SET_AUTO_SEEK, g.auto_seek);
        gui_send_int(SKPLAY_COMMAND_SET_LOOP_START_POS, g.auto_seek);
    }
    if (g.auto_end)
        gui_send_int(SKPLAY_COMMAND_SET_LOOP_END_POINT, g.auto_end);
    int32_t position[2] = {g.player_window_x, g.player_window_y};
    gui_send_window_control(SKPLAY_VOH_X_CNTL_MOVE, position, sizeof position);
    if (g.window_id == -1)
        gui_check_menu_item(c->window_menu, WINDOW_ROOT, true);
    // Zero sends nothing; -1 stands for the root window and is sent like any other id, after its
    // menu item is ticked.
    if (g.window_id != 0)
        gui_send_int(SKPLAY_COMMAND_USE_WINDOW, g.window_id);

    // A first run writes the file; one that exists but was not read is left alone.
    if (g.preferences_unread && !g.preferences_kept)
        gui_save_preferences();
    g.preferences_unread = false;
    // Comes after the settings have been sent, so the stream is opened with them already on their
    // way to the player.
    if (g.url)
        open_command_line_url();
    g.settings_applied = true;
}
