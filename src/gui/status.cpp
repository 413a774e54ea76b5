// Notifications from the player, dispatched by type through one table, and the displays they
// drive.  Payloads are read field by field at their offsets, and a payload too short for its
// fields or a value out of its range is logged and left without effect.
#include "gui/status.h"

#include <X11/X.h>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/send.h"
#include "gui/settings.h"
#include "gui/skgui.h"
#include "gui/streams.h"
#include "skplay/g2a_api.h"
#include "skplay/sih_api.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

namespace {

// Where a newer skgui meets an older skplay, the user is told where both come from.
constexpr const char *DOWNLOAD_ADDRESS = "the skplay sources";
// The maker's audio player, recommended for streams that hold no video.
constexpr const char *AUDIO_PLAYER_ADDRESS = "the Tonvex web site";
// A Video CD has at most 99 tracks.
constexpr uint32_t VCD_MAX_TRACKS = 99;

// One notification's payload, read at byte offsets.
struct payload {
    const char *bytes;
    unsigned size;
    // end is the offset just past the last byte wanted. The readers below make no check of their
    // own, so a caller has to ask here first, usually through long_enough().
    bool has(unsigned end) const { return size >= end; }
    uint32_t u32(unsigned at) const
    {
        // Copied rather than read through a cast pointer, because a field need not be aligned:
        // sequence_info() reads a double at offset 20.
        uint32_t v;
        memcpy(&v, bytes + at, sizeof v);
        return v;
    }
    int32_t i32(unsigned at) const { return int32_t(u32(at)); }
    double f64(unsigned at) const
    {
        double v;
        memcpy(&v, bytes + at, sizeof v);
        return v;
    }
};

using notification_action = void (*)(const pmp_header &header, const payload &p);

// A notification whose payload is shorter than its fields, or whose value makes no sense.
void ignored(const pmp_header &h, const char *why)
{
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "notification %u ignored: %s", unsigned(h.type), why);
}

// Logs the refusal itself, so a caller only has to return when this is false.
bool long_enough(const pmp_header &h, const payload &p, unsigned size)
{
    if (p.has(size))
        return true;
    ignored(h, "payload too short");
    return false;
}

void set_label(FL_OBJECT *o, const char *text)
{
    fl_set_object_label(o, text);
}

template <typename... A> void set_label_f(FL_OBJECT *o, const char *fmt, A... args)
{
    // A label longer than 63 characters is cut off, not overrun.
    char text[64];
    snprintf(text, sizeof text, fmt, args...);
    fl_set_object_label(o, text);
}

// A bit rate in Mbit/s, "n/a" for 0.
void show_megabits(FL_OBJECT *o, uint32_t rate)
{
    // The precision comes from the argument list: a rate of 1500000 is shown as 1.500000.
    if (rate == 0)
        set_label(o, GUI_NOT_AVAILABLE);
    else
        set_label_f(o, "%1.*f", 6, double(rate) * 0.000001);
}

const char *yes_no(uint32_t flag)
{
    return flag ? "yes" : "no";
}

void show(FL_OBJECT *o, bool visible)
{
    if (visible)
        fl_show_object(o);
    else
        fl_hide_object(o);
}

void read_failed(int status)
{
    GUI_FATAL(1, status, "skplay_read_notification: error reading msg");
}

void log_received(const pmp_header &h, const char *bytes)
{
    char text[SKPLAY_PMP_PRINT_SIZE];
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "received msg: %s", pmp_print_msg(&h, bytes, text));
}

// A reply {the command's 8 header bytes, i32 result or status}, followed by the command itself
// when the command asked for it: the type of the command answered.
int replied_command(const payload &p)
{
    pmp_header answered{};
    memcpy(&answered, p.bytes, sizeof answered);
    // Without the flag nothing follows the reply, and reading on would wait for or swallow a later
    // notification. With it, the echoed command comes next on the same connection and must be
    // taken off here, or the next callback would treat it as a notification.
    if (!(answered.flags & SKPLAY_PMP_FLAG_RETURN_ORIGINAL))
        return answered.type;
    pmp_header echo{};
    // A buffer of its own, since p still points into the caller's.
    char echoed[SKPLAY_MAX_PAYLOAD];
    if (skplay_read_notification(Gui.client, &echo, echoed) != 0)
        read_failed(-1);
    log_received(echo, echoed);
    return echo.type;
}

void reply_ok(const pmp_header &h, const payload &p)
{
    if (long_enough(h, p, sizeof(pmp_header) + 4))
        gui_paced_reply(replied_command(p));
}

void reply_failed(const pmp_header &h, const payload &p)
{
    if (!long_enough(h, p, sizeof(pmp_header) + 4))
        return;
    int32_t status = p.i32(sizeof(pmp_header));
    // Called before the alert, so that an echoed command is already off the connection when the
    // user sees the message.
    int type = replied_command(p);
    char line[64];
    snprintf(line, sizeof line, "Error: command %d failed", type);
    gui_alert(line, msg_error_string(status), "");
    gui_paced_reply(type);
}

void exiting(const pmp_header &, const payload &)
{
    gui_exit(Gui.exit_status);
}

// An i32 notification's value, false when it has none.
bool int_value(const pmp_header &h, const payload &p, int32_t &v)
{
    if (!long_enough(h, p, 4))
        return false;
    v = p.i32(0);
    return true;
}

bool double_value(const pmp_header &h, const payload &p, double &v)
{
    if (!long_enough(h, p, 8))
        return false;
    v = p.f64(0);
    // NaN is stopped here because it would pass the range tests of callers: in level() both v < 0
    // and v > 1 are false for it.
    if (std::isnan(v)) {
        ignored(h, "not a number");
        return false;
    }
    return true;
}

void state(const pmp_header &h, const payload &p)
{
    int32_t s;
    // During fast forward or while the position is held, the reported state is dropped and the
    // display keeps its own. The value is read first, so a payload that is too short is still
    // logged.
    if (!int_value(h, p, s) || Gui.fast_forward || Gui.position_held)
        return;
    if (s < SKPLAY_STATE_PAUSED || s > SKPLAY_STATE_END)
        return ignored(h, "no such state");
    gui_set_play_state(s);
    // The poll asks for nothing while the player is paused or at its end, so the final position is
    // asked for here.
    if (s != SKPLAY_STATE_PLAYING)
        gui_ask_position();
}

// Seconds of the stream at byte offset, -1 when the rate is unknown.
long long seconds_at(int64_t offset)
{
    // Whole seconds, rounded down: offset 1764000 at 176400 bytes a second is 10. The -1 for an
    // unknown rate becomes "n/a" in gui_format_time().
    uint32_t rate = gui_byte_rate();
    return rate ? offset / rate : -1;
}

void position(const pmp_header &h, const payload &p)
{
    gui_state &g = Gui;
    int32_t v;
    if (!int_value(h, p, v) || v < 0)
        return;
    g.position = v;
    set_label(g.controls->elapsed_time, gui_format_time(seconds_at(v)));
    // A position beyond the known size stretches the size to it, and gui_update_total_time()
    // widens the slider's bounds before the slider is moved below. An unknown size stays unknown.
    if (g.file_size >= 0 && g.file_size < v) {
        g.file_size = v;
        gui_update_total_time();
    }
    // While the position is held or a seek is pending, the slider is left where it is; the stored
    // position and the elapsed time are still updated.
    if (!g.position_held && !g.seek_pending)
        fl_set_slider_value(g.controls->position, v);
}

void frame_rate(const pmp_header &h, const payload &p)
{
    double v;
    if (!double_value(h, p, v))
        return;
    if (v == 0.0)
        set_label(Gui.controls->framerate, GUI_NOT_AVAILABLE);
    else
        set_label_f(Gui.controls->framerate, "%1.*f", 1, v);
}

void picture_count(const pmp_header &h, const payload &p)
{
    if (long_enough(h, p, 4))
        set_label_f(Gui.controls->frame_counter, "%u", unsigned(p.u32(0)));
}

void audio_available(const pmp_header &, const payload &)
{
    FD_controls *c = Gui.controls;
    for (FL_OBJECT *o : {c->mute, c->volume, c->balance})
        if (!fl_object_is_visible(o))
            fl_show_object(o);
}

void level(FL_OBJECT *slider, const pmp_header &h, const payload &p)
{
    double v;
    // Values outside the slider's range are pulled to its ends: 1.3 sets 1, -0.2 sets 0.
    if (double_value(h, p, v))
        fl_set_slider_value(slider, v < 0 ? 0 : v > 1 ? 1 : v);
}

void volume(const pmp_header &h, const payload &p)
{
    level(Gui.controls->volume, h, p);
}

void balance(const pmp_header &h, const payload &p)
{
    level(Gui.controls->balance, h, p);
}

void audio_muted(const pmp_header &, const payload &)
{
    fl_set_button(Gui.controls->mute, 1);
}

void display_mode(const pmp_header &h, const payload &p)
{
    int32_t v;
    if (int_value(h, p, v))
        gui_set_dither_radio(v);
}

void display_modes(const pmp_header &h, const payload &p)
{
    int32_t bits;
    if (!int_value(h, p, bits))
        return;
    FD_video *v = Gui.video;
    // Off is offered whatever the bits say. Bit n stands for dither mode n, and the private
    // colormap button goes with the ordered mode. Buttons are only shown here, so a mode offered
    // once is not withdrawn by a later notification.
    fl_show_object(v->off);
    if (bits & (1 << SKPLAY_DITHER_GRAY))
        fl_show_object(v->gray);
    if (bits & (1 << SKPLAY_DITHER_ORDERED)) {
        fl_show_object(v->dithered);
        fl_show_object(v->private_colormap);
    }
    if (bits & (1 << SKPLAY_DITHER_COLOR))
        fl_show_object(v->full_color);
}

void file_size(const pmp_header &h, const payload &p)
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    int32_t v;
    if (!int_value(h, p, v))
        return;
    // Any negative size is an unknown one.
    g.file_size = v < 0 ? -1 : v;
    bool known = g.file_size >= 0;
    for (FL_OBJECT *o : {c->position, c->rewind, c->goto_end})
        show(o, known);
    if (known) {
        // The loop setting is sent again for each known size, taken from the button, so the player
        // follows what the user sees.
        gui_send_int(SKPLAY_COMMAND_SET_LOOP, fl_get_button(c->loop));
    } else {
        set_label(c->elapsed_time, GUI_NOT_AVAILABLE);
        set_label(c->total_time, GUI_NOT_AVAILABLE);
        fl_set_slider_value(c->position, 0);
    }
    gui_enable_menu_item(c->file_menu, FILE_SAVE_AS, known);
    gui_update_total_time();
}

void display_ready(const pmp_header &, const payload &)
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    // The fullscreen start is tried once: the flag is cleared below even when linking fails, so a
    // failure is not repeated at the next display.
    if (g.play_state == SKPLAY_STATE_PLAYING && g.seek_pending && g.fullscreen_at_start) {
        if (gui_link_fullscreen())
            gui_select_output_handler(g.fullscreen_handler);
        g.fullscreen_at_start = false;
    }
    // With the root window item checked, Raise is left as it is.
    if (!gui_menu_item_checked(c->window_menu, WINDOW_ROOT))
        gui_enable_menu_item(c->window_menu, WINDOW_RAISE, true);
    gui_enable_menu_item(c->window_menu, WINDOW_HIDE_CONTROLS, true);
    if (fl_get_button(g.video->full_color))
        gui_enable_menu_item(c->window_menu, WINDOW_FULLSCREEN, true);
    gui_ask_position();
    g.seek_pending = false;
    // The target is copied and the field emptied before the call, and seek_pending is already
    // false, so nothing gui_seek_to() stores is overwritten afterwards and the same seek is not
    // made twice.
    if (g.deferred_seek >= 0) {
        int32_t target = g.deferred_seek;
        g.deferred_seek = -1;
        gui_seek_to(target);
    }
}

// The constrained-parameter limits of MPEG-1 video.
bool compliant(uint32_t constrained, uint32_t width, uint32_t height, uint32_t bit_rate, uint32_t vbv, double rate)
{
    // Sizes are rounded up to whole macroblocks: 352x240 gives 22 * 15 = 330, and at 30 pictures a
    // second exactly 9900. 352x288 gives 22 * 18 = 396, which at 25 is 9900 too. The 64-bit
    // arithmetic keeps huge header values from wrapping.
    uint64_t macroblocks = ((uint64_t(width) + 15) / 16) * ((uint64_t(height) + 15) / 16);
    // A bit rate or vbv size of 0 fails the test. A picture rate of 0, which stands for unknown,
    // does not fail it.
    return constrained && width <= 768 && height <= 576 && macroblocks <= 396 && double(macroblocks) * rate <= 9900 &&
           rate <= 30 && bit_rate > 0 && bit_rate <= 1856000 && vbv > 0 && vbv <= 40960;
}

void sequence_info(const pmp_header &h, const payload &p)
{
    gui_state &g = Gui;
    FD_infos *i = g.infos;
    // The last field read is the double at offset 32, which ends at 40. The first four bytes are
    // not used.
    if (!long_enough(h, p, 40))
        return;
    uint32_t width = p.u32(4), height = p.u32(8), bit_rate = p.u32(12), vbv = p.u32(16);
    double rate = p.f64(20), pel_aspect = p.f64(32);
    uint32_t constrained = p.u32(28);
    // A rate that is no rate is an unknown one.
    if (!(rate > 0) || !std::isfinite(rate))
        rate = 0;

    set_label_f(i->frame_width, "%u", unsigned(width));
    set_label_f(i->frame_height, "%u", unsigned(height));
    g.video_bit_rate = bit_rate;
    show_megabits(i->bitrate, bit_rate);
    // Needed after video_bit_rate changes, because gui_byte_rate() falls back on it when no mux
    // rate is known.
    gui_update_total_time();

    // The old nominal rate has to be compared before it is replaced below.
    // gui_sequence_rate_changed() comes after both, so that it finds the new rate and the
    // corrected flag.
    if (g.nominal_rate_pressed && rate != g.nominal_rate)
        g.nominal_rate_pressed = false;
    g.nominal_rate = rate;
    set_label_f(i->framerate, "%1.*f", 2, rate);
    gui_sequence_rate_changed();

    // Otherwise rounded to the nearest 1024: 40448 is 39.5 units and shows as 40. The sum is
    // 64-bit, so a value near the top of the range does not wrap.
    if (vbv == 0)
        set_label(i->vbv_buffer, GUI_NOT_AVAILABLE);
    else
        set_label_f(i->vbv_buffer, "%u", unsigned((uint64_t(vbv) + 512) / 1024));
    set_label(i->constrained, yes_no(constrained));
    set_label_f(i->pel_aspect_ratio, "%1.*f", 4, pel_aspect);
    set_label(i->compliant, compliant(constrained, width, height, bit_rate, vbv, rate) ? "maybe" : "no");
}

void audio_info(const pmp_header &h, const payload &p)
{
    FD_infos *i = Gui.infos;
    if (!long_enough(h, p, 32))
        return;
    static const char *const MODES[] = {"stereo", "joint stereo", "dual channel", "single channel"};
    uint32_t mode = p.u32(0), layer = p.u32(4), bit_rate = p.u32(8);
    // Rounded to the nearest thousand, so 127500 shows as 128. In the next label a layer code of 0
    // comes out as 0.
    set_label_f(i->audio_bitrate, "%u", unsigned((uint64_t(bit_rate) + 500) / 1000));
    // Layer codes 3, 2, 1 are layers I, II, III.
    set_label_f(i->audio_layer, "%u", unsigned((4 - (layer & 3)) & 3));
    set_label(i->audio_mode, mode < 4 ? MODES[mode] : "?");
    set_label_f(i->sampling_freq, "%1.*f", 1, p.f64(12) * 0.001);
    set_label(i->copyrighted, yes_no(p.u32(20)));
    set_label(i->original, p.u32(24) ? "original" : "copy");
    set_label(i->protection, yes_no(p.u32(28)));
}

void prediction(FL_OBJECT *f_code, FL_OBJECT *accuracy, uint32_t code, uint32_t full_pel)
{
    set_label_f(f_code, "%u", unsigned(code));
    set_label(accuracy, full_pel ? "full-pel" : "half-pel");
}

void image_info(const pmp_header &h, const payload &p)
{
    FD_frame_infos *f = Gui.frame_infos;
    // The payload is a picture_info as it lies in memory, so both programs must agree on that
    // struct's layout. Its fields are found by offsetof and still copied out one by one.
    if (!long_enough(h, p, sizeof(picture_info)))
        return;
    // A picture can be reported while the player is not playing, when the poll may be silent; its
    // position is then asked for here.
    if (Gui.play_state != SKPLAY_STATE_PLAYING)
        gui_ask_position();
    constexpr unsigned TYPE = offsetof(picture_info, type), TREF = offsetof(picture_info, temporal_reference),
                       VBV = offsetof(picture_info, vbv_delay), FWD = offsetof(picture_info, forward_f_code_h),
                       BWD = offsetof(picture_info, backward_f_code_h),
                       FWD_FULL = offsetof(picture_info, full_pel_forward_vector),
                       BWD_FULL = offsetof(picture_info, full_pel_backward_vector);
    uint32_t type = p.u32(TYPE);
    static const char *const TYPES[] = {"I", "P", "B"};
    set_label(f->type, type < 3 ? TYPES[type] : "?");
    set_label_f(f->temporal_reference, "%u", unsigned(p.u32(TREF)));
    double vbv = p.f64(VBV);
    // A negative delay is shown as "vbr" instead of a number.
    if (vbv < 0)
        set_label(f->vbv_delay, "vbr");
    else
        set_label_f(f->vbv_delay, "%1.*f", 2, vbv);
    for (FL_OBJECT *o : {f->forward_f_code, f->forward_accuracy, f->backward_f_code, f->backward_accuracy})
        set_label(o, GUI_NOT_AVAILABLE);
    if (type == 1 || type == 2)
        prediction(f->forward_f_code, f->forward_accuracy, p.u32(FWD), p.u32(FWD_FULL));
    if (type == 2)
        prediction(f->backward_f_code, f->backward_accuracy, p.u32(BWD), p.u32(BWD_FULL));
}

void mux_rate(const pmp_header &h, const payload &p)
{
    if (!long_enough(h, p, 4))
        return;
    Gui.mux_rate = p.u32(0);
    // The rate is stored before the total time is worked out again, since gui_byte_rate() prefers
    // it to the video bit rate.
    show_megabits(Gui.infos->mux_bitrate, Gui.mux_rate);
    gui_update_total_time();
}

// Port bits of the audio device, and the Audio form's buttons for them.
struct port_button {
    int bit;
    FL_OBJECT *FD_audio::*button;
};
// Pointers to members let the table be constant although the Audio form is only created at run
// time; Gui.audio supplies the object at each use.
constexpr port_button PORTS[] = {{4, &FD_audio::line_out}, {2, &FD_audio::headphone}, {1, &FD_audio::speaker}};

void ports_available(const pmp_header &h, const payload &p)
{
    int32_t bits;
    if (!int_value(h, p, bits))
        return;
    // Bits that are clear do not hide a button, so ports add up over several notifications.
    for (const auto &b : PORTS)
        if (bits & b.bit)
            fl_show_object(Gui.audio->*b.button);
}

void ports_selected(const pmp_header &h, const payload &p)
{
    int32_t bits;
    // -1 has every bit set and would press the three buttons at once, so it is turned away before
    // the loop.
    if (!int_value(h, p, bits) || bits == -1)
        return;
    for (const auto &b : PORTS)
        fl_set_button(Gui.audio->*b.button, (bits & b.bit) != 0);
}

void no_mixer(const pmp_header &, const payload &)
{
    fl_hide_object(Gui.audio->master);
    fl_set_button(Gui.audio->pcm, 1);
}

// A click in the player's window: the right button goes fullscreen, the others show or hide
// the Controls window.
void window_click(uint32_t buttons)
{
    gui_state &g = Gui;
    if (buttons & Button3Mask) {
        // Linking does nothing more once the plugin is attached. When it fails it has already
        // shown its own alert, and the picture stays in its window.
        if (gui_link_fullscreen())
            gui_select_output_handler(g.fullscreen_handler);
        return;
    }
    FL_FORM *f = g.controls->controls;
    if (fl_form_is_visible(f)) {
        fl_hide_form(f);
        return;
    }
    // The form opens under a fixed title; gui_update_title() must follow to put back the current
    // word and play state.
    gui_show_form(f, FL_PLACE_POSITION, "Skarn Controls");
    gui_update_title();
}

void voh_feedback(const pmp_header &h, const payload &p)
{
    gui_state &g = Gui;
    if (!long_enough(h, p, 4))
        return;
    int32_t id = p.i32(0);
    // Any feedback from the fullscreen handler leads back to the X window. The test for -1 keeps
    // an id of -1 from matching while no plugin is linked.
    if (g.fullscreen_handler != -1 && id == g.fullscreen_handler) {
        gui_select_output_handler(VOH_ID_X11);
        return;
    }
    if (id != VOH_ID_X11 || !long_enough(h, p, 8))
        return;
    // The payload is the handler's id in four bytes, then a voh_x_feedback. Offsets within that
    // struct therefore need 4 added, and its data starts at DATA.
    constexpr unsigned DATA = 4 + offsetof(voh_x_feedback, data);
    switch (p.u32(4)) {
    case SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY:
        gui_alert("Warning!", "Can't share video memory with X server: performance will be reduced!",
                  "You can set SKPLAY_NO_SHARED_MEMORY to avoid this warning");
        break;
    case SKPLAY_VOH_X_FEEDBACK_TYPE_EVENT:
        // Acting on the release alone makes press and release count as one click. X reports the
        // button state as it was just before the event, so on a release the mask still holds the
        // button let go, which window_click() relies on. The size asked for ends just after the
        // state field.
        if (long_enough(h, p, DATA + offsetof(voh_x_event, state) + 4) &&
            p.i32(DATA + offsetof(voh_x_event, type)) == ButtonRelease)
            window_click(p.u32(DATA + offsetof(voh_x_event, state)));
        break;
    case SKPLAY_VOH_X_FEEDBACK_TYPE_PRIVATE_COLORMAP:
        // Once the button is pressed, further feedback of this type brings no second alert.
        if (!fl_get_button(g.video->private_colormap)) {
            fl_set_button(g.video->private_colormap, 1);
            gui_alert("Warning!", "Not enough colors available in shared colormap", "Using private colormap!");
        }
        break;
    case SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION:
        if (long_enough(h, p, DATA + 8)) {
            // Kept so that gui_select_output_handler() can move the window back to this place on
            // the return from fullscreen.
            g.player_window_x = p.i32(DATA);
            g.player_window_y = p.i32(DATA + 4);
        }
        break;
    default: break;
    }
}

void sih_feedback(const pmp_header &h, const payload &p)
{
    gui_state &g = Gui;
    // The order of the tests matters: eight bytes are made sure of before the handler id and
    // feedback type are read, and the whole struct is asked for only when both fit. Feedback of
    // other handlers or types is passed over without a log line.
    if (!long_enough(h, p, 8) || p.u32(0) != SIH_ID_VCD || p.u32(4) != SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS ||
        !long_enough(h, p, 4 + sizeof(sih_vcd_feedback_tracks)))
        return;
    uint32_t count = p.u32(4 + offsetof(sih_vcd_feedback_tracks, count));
    uint32_t first = p.u32(4 + offsetof(sih_vcd_feedback_tracks, first));
    // Also keeps both numbers small enough for the signed fields they are stored in.
    if (count > VCD_MAX_TRACKS || first >= VCD_MAX_TRACKS)
        return ignored(h, "more tracks than a disc has");
    g.vcd_tracks = int32_t(count);
    FL_OBJECT *counter = g.controls->track_counter;
    // Has to return before the bounds are set: count is unsigned, and 0 - 1 would give the counter
    // a huge upper bound.
    if (count == 0) {
        gui_alert("Cannot play VCD:", "There is no Video track on CD:", g.vcd_device);
        gui_vcd_forget(true);
        return;
    }
    fl_set_counter_bounds(counter, 0, count - 1);
    // -1 means no track has been chosen yet, so the first one offered is opened: first = 1 gives
    // "vcd:1". A track chosen earlier is kept, and the counter only shows it. Tracks count from 0,
    // so 5 tracks give the bounds 0 to 4.
    if (g.vcd_track == -1) {
        g.vcd_track = int32_t(first);
        char url[32];
        snprintf(url, sizeof url, "vcd:%u", unsigned(first));
        gui_open_url(url);
    }
    fl_set_counter_value(counter, g.vcd_track);
    fl_show_object(counter);
}

void stream_alert(const pmp_header &h, const payload &)
{
    gui_stream_alert(h.type, 0);
}

void audio_error(const pmp_header &h, const payload &p)
{
    int32_t status;
    if (int_value(h, p, status))
        gui_stream_alert(h.type, status);
}

// Notifications the front end takes in without showing anything.
void no_effect(const pmp_header &, const payload &) {}

struct notification_entry {
    uint16_t type;
    notification_action action;
};

// Searched from the top for the first entry of the type. A type without an entry is reported as
// unknown and blamed on an old skplay, so a notification that needs no display still has to be
// listed, with no_effect.
constexpr notification_entry NOTIFICATION_ACTIONS[] = {
    {SKPLAY_NOTIFY_REPLY_OK, reply_ok},
    {SKPLAY_NOTIFY_REPLY_FAILED, reply_failed},
    {SKPLAY_NOTIFY_READY, no_effect},
    {SKPLAY_NOTIFY_EXITING, exiting},
    {SKPLAY_NOTIFY_STATE, state},
    {SKPLAY_NOTIFY_POSITION, position},
    {SKPLAY_NOTIFY_FRAME_RATE, frame_rate},
    {SKPLAY_NOTIFY_PICTURE_COUNT, picture_count},
    {SKPLAY_NOTIFY_AUDIO_AVAILABLE, audio_available},
    {SKPLAY_NOTIFY_AUDIO_UNAVAILABLE, no_effect},
    {SKPLAY_NOTIFY_WINDOW_ERROR, no_effect},
    {SKPLAY_NOTIFY_VOLUME, volume},
    {SKPLAY_NOTIFY_BALANCE, balance},
    {SKPLAY_NOTIFY_AUDIO_MUTED, audio_muted},
    {SKPLAY_NOTIFY_DISPLAY_MODE, display_mode},
    {SKPLAY_NOTIFY_DISPLAY_MODES, display_modes},
    {SKPLAY_NOTIFY_FILE_SIZE, file_size},
    {SKPLAY_NOTIFY_DISPLAY_THREAD, no_effect},
    {SKPLAY_NOTIFY_WINDOW_CREATED, no_effect},
    {SKPLAY_NOTIFY_DISPLAY_READY, display_ready},
    {SKPLAY_NOTIFY_DECODE_FAULT, no_effect},
    {SKPLAY_NOTIFY_SEQUENCE_INFO, sequence_info},
    {SKPLAY_NOTIFY_AUDIO_INFO, audio_info},
    {SKPLAY_NOTIFY_IMAGE_INFO, image_info},
    {SKPLAY_NOTIFY_MUX_RATE, mux_rate},
    {SKPLAY_NOTIFY_COLORS, no_effect},
    {SKPLAY_NOTIFY_AUDIO_PORTS_AVAILABLE, ports_available},
    {SKPLAY_NOTIFY_AUDIO_PORTS_SELECTED, ports_selected},
    {SKPLAY_NOTIFY_LOOPING, no_effect},
    {SKPLAY_NOTIFY_AUDIO_PID, no_effect},
    {SKPLAY_NOTIFY_GOP_INFO, no_effect},
    {SKPLAY_NOTIFY_NO_MIXER, no_mixer},
    {SKPLAY_NOTIFY_VOH_FEEDBACK, voh_feedback},
    {SKPLAY_NOTIFY_SIH_FEEDBACK, sih_feedback},
    {SKPLAY_NOTIFY_MPEG2_STREAM, stream_alert},
    {SKPLAY_NOTIFY_NO_SEQUENCE, stream_alert},
    {SKPLAY_NOTIFY_AUDIO_ERROR, audio_error},
};

void unknown_notification(const char *text)
{
    printf("skgui: received unknown msg (ignored): %s\n", text);
    printf("skgui: the skplay program in use is probably older than this skgui (an old skplay found first in "
           "your PATH?): check that \"which skplay\" and \"which skgui\" show the same directory, or install "
           "both again from %s\n",
           DOWNLOAD_ADDRESS);
}

} // namespace

void gui_notification_callback(int, void *)
{
    pmp_header h{};
    // The payload given to an action only points into this buffer, so an action must copy what it
    // wants to keep after it returns.
    char bytes[SKPLAY_MAX_PAYLOAD];
    if (int st = skplay_read_notification(Gui.client, &h, bytes); st != 0) {
        // After Quit a failed read just means that the player has gone, and the program ends with
        // the status chosen then. At any other time it is fatal.
        if (Gui.quit_requested)
            gui_exit(Gui.exit_status);
        read_failed(st);
    }
    log_received(h, bytes);
    for (const auto &e : NOTIFICATION_ACTIONS) {
        if (e.type == h.type) {
            e.action(h, payload{bytes, h.size});
            return;
        }
    }
    char text[SKPLAY_PMP_PRINT_SIZE];
    unknown_notification(pmp_print_msg(&h, bytes, text));
}

// Unlike the poll, this asks in any play state, so the display can be refreshed while paused. The
// frame rate is asked for only while playing, because gui_set_play_state() shows it as "n/a"
// otherwise.
void gui_ask_position()
{
    gui_send_void(SKPLAY_COMMAND_GET_POSITION);
    if (!Gui.position_held)
        gui_send_void(SKPLAY_COMMAND_GET_PICTURE_COUNT);
    if (Gui.play_state == SKPLAY_STATE_PLAYING)
        gui_send_void(SKPLAY_COMMAND_GET_FRAME_RATE);
}

void gui_poll_player()
{
    bool playing = Gui.play_state == SKPLAY_STATE_PLAYING;
    // Nothing is asked while the position is held, nor when the player neither plays nor runs fast
    // forward. Fast forward outside the playing state asks for position and picture count, but not
    // for the frame rate.
    if (Gui.position_held || !(playing || Gui.fast_forward))
        return;
    gui_send_void(SKPLAY_COMMAND_GET_POSITION);
    gui_send_void(SKPLAY_COMMAND_GET_PICTURE_COUNT);
    if (playing)
        gui_send_void(SKPLAY_COMMAND_GET_FRAME_RATE);
}

void gui_poll_timer(int, void *)
{
    gui_poll_player();
    // An XForms timeout fires once, so the timer sets itself again each time and stores the new id
    // in place of the spent one.
    Gui.poll_timeout = fl_add_timeout(GUI_POLL_PERIOD_MS, gui_poll_timer, nullptr);
}

const char *gui_format_time(long long seconds)
{
    // Shared by the calls: a result holds only until the next one, so it must be used or copied at
    // once.
    static char text[16];
    if (seconds < 0)
        return GUI_NOT_AVAILABLE;
    // Hours get two digits, so 99:59:59 is the longest time shown. As an example, 3725 seconds
    // gives 01:02:05.
    if (seconds >= 100LL * 3600)
        return "??:??:??";
    snprintf(text, sizeof text, "%02d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
    return text;
}

uint32_t gui_byte_rate()
{
    // Bits a second become bytes: 1411200 gives 176400. The mux rate covers the whole stream and
    // so goes first; the video rate alone is the substitute. The result is 0 when neither is
    // known, and callers must not divide by it unchecked.
    return Gui.mux_rate ? Gui.mux_rate / 8 : Gui.video_bit_rate / 8;
}

void gui_reset_infos()
{
    // The stored numbers are cleared along with the labels, or the times of the next stream would
    // be worked out from the rates of the last one.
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

// gui_enable_controls() brings back only part of this. Rewind, go to end, the position slider and
// Save As wait for file_size(), Raise and Hide Controls for display_ready(), and the track counter
// for sih_feedback().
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

void gui_enable_controls()
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    for (FL_OBJECT *o : {c->play_pause, c->stop, c->step})
        fl_show_object(o);
    // Fast forward is offered only with the nominal or the specified rate selected on the Sync
    // form.
    if (fl_get_button(g.sync->nominal) || fl_get_button(g.sync->specified))
        fl_show_object(c->fast_forward);
    gui_enable_menu_item(c->file_menu, FILE_CLOSE, true);
    gui_enable_menu_item(c->file_menu, FILE_SEQUENCE_INFOS, true);
    if (fl_get_button(g.video->full_color))
        gui_enable_menu_item(c->window_menu, WINDOW_FULLSCREEN, true);
    for (int item : {WINDOW_FRAME_INFOS, WINDOW_CAPTURE_PPM, WINDOW_CAPTURE_TGA})
        gui_enable_menu_item(c->window_menu, item, true);
}

void gui_update_title()
{
    static const char *const STATES[] = {"Paused", "Playing", "Paused, end reached"};
    int32_t s = Gui.play_state;
    // Keeps the index inside STATES, whose order must match the numeric values of the play states,
    // starting from 0.
    if (s < SKPLAY_STATE_PAUSED || s > SKPLAY_STATE_END)
        SK_INTERNAL_ERROR();
    char title[64];
    snprintf(title, sizeof title, "%s (%s)", Gui.title_word, STATES[s]);
    fl_set_form_title(Gui.controls->controls, title);
}

void gui_update_total_time()
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    // -1 is the one mark of an unknown size; file_size() turns any other negative value into it.
    // With a known size but no known rate, the total time alone is "n/a", and the slider still
    // gets its bounds in bytes.
    if (g.file_size == -1) {
        set_label(c->total_time, GUI_NOT_AVAILABLE);
        set_label(g.infos->size, GUI_NOT_AVAILABLE);
        return;
    }
    set_label(c->total_time, gui_format_time(seconds_at(g.file_size)));
    fl_set_slider_bounds(c->position, 0, g.file_size);
    // Rounded to the nearest 1024 bytes: 1000000 shows as 977. Widened first, since adding 512 to
    // a size near the 32-bit limit would overflow.
    set_label_f(g.infos->size, "%u", unsigned((int64_t(g.file_size) + 512) / 1024));
}

void gui_set_play_state(int32_t s)
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    g.play_state = s;
    if (s == SKPLAY_STATE_PLAYING) {
        set_label(c->play_pause, "||");
        // next_play_state is kept opposite to the current state, in step with the button's label:
        // "||" goes with paused next, the arrow with playing next.
        g.next_play_state = SKPLAY_STATE_PAUSED;
        FD_frame_infos *f = g.frame_infos;
        for (FL_OBJECT *o : {f->type, f->temporal_reference, f->forward_accuracy, f->backward_f_code,
                             f->backward_accuracy, f->forward_f_code, f->vbv_delay})
            set_label(o, GUI_NOT_AVAILABLE);
    } else if (s == SKPLAY_STATE_END && g.vcd_tracks != 0 && g.vcd_track >= 0 && g.vcd_track < g.vcd_tracks - 1) {
        // The end of a track that is not the last leads on to the next: with 5 tracks, the end of
        // track 3 plays 4, while the end of track 4 takes the branch below and stops. The button
        // and next_play_state are left alone here.
        gui_play_vcd_track(g.vcd_track + 1);
        gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PLAYING);
    } else if (s == SKPLAY_STATE_PAUSED || s == SKPLAY_STATE_END) {
        gui_ask_position();
        set_label(c->play_pause, "@>");
        set_label(c->framerate, GUI_NOT_AVAILABLE);
        g.next_play_state = SKPLAY_STATE_PLAYING;
    } else {
        SK_INTERNAL_ERROR();
    }
    gui_update_title();
}

void gui_select_output_handler(int32_t id)
{
    gui_state &g = Gui;
    // Without this, choosing the current handler again would send the command and the window
    // settings a second time.
    if (id == g.output_handler)
        return;
    int32_t st = gui_send_sync_int(SKPLAY_COMMAND_SELECT_VOH, id);
    if (st == 0) {
        g.output_handler = id;
        if (id == VOH_ID_X11) {
            // These settings are sent again each time the X handler is selected. Without the event
            // mask no clicks would be reported to voh_feedback(); the rest restores the window's
            // place and names.
            gui_send_window_value(SKPLAY_VOH_X_CNTL_EVENT_MASK, ButtonPressMask | ButtonReleaseMask);
            int32_t at[2] = {g.player_window_x, g.player_window_y};
            gui_send_window_control(SKPLAY_VOH_X_CNTL_MOVE, at, sizeof at);
            gui_set_window_name(g.window_name);
            gui_set_icon_name(g.icon_name);
        }
        return;
    }
    // The X handler is what a failure of any other falls back on, so its own failure ends the
    // program. This also limits the recursion below to one level.
    if (id == VOH_ID_X11)
        GUI_FATAL(0, 0, "Cannot use X Video handler! (error %d)", int(st));
    gui_alert("Cannot use Fullscreen.  Check that skplay is set-uid root.",
              "Read the file README-Fullscreen for details.", msg_error_string(st));
    // Forgets the former handler first. If that was the X handler, the call below would otherwise
    // find it already selected and return without choosing it again.
    g.output_handler = -1;
    gui_select_output_handler(VOH_ID_X11);
}

bool gui_link_fullscreen()
{
    gui_state &g = Gui;
    // The plugin is linked once and its id reused. After a failure the id stays -1, so the next
    // request tries again.
    if (g.fullscreen_handler != -1)
        return true;
    int32_t id = -1;
    int32_t st = gui_send_sync_text(SKPLAY_COMMAND_LINK_VOH, g.skfull_path, &id);
    if (st != 0) {
        gui_alert("Cannot attach fullscreen plugin\n(maybe skplay should be suid root ?)", g.skfull_path,
                  msg_error_string(st));
        return false;
    }
    g.fullscreen_handler = id;
    return true;
}

void gui_stream_alert(int type, int32_t status)
{
    gui_state &g = Gui;
    char line2[160], line3[160] = "";
    switch (type) {
    case SKPLAY_NOTIFY_WINDOW_ERROR: return;
    case SKPLAY_NOTIFY_NO_SEQUENCE:
        // With a disc in use the controls stay up, because another track may well hold video.
        // Otherwise they are reset, as there is nothing left to play.
        if (g.vcd_tracks != 0) {
            snprintf(line2, sizeof line2, "Hum... no Video could be found on this track! Check the CD");
            snprintf(line3, sizeof line3, "%s",
                     g.vcd_track == 0 ? "Note: Track 0 of a VCD is often a data track with no Video. Try next track"
                                      : "Or check that your CDROM drive and kernel support VCD.");
        } else {
            gui_reset_controls();
            snprintf(line2, sizeof line2, "Hum... This doesn't look like an MPEG-1 Systems or Video stream");
            snprintf(line3, sizeof line3, "Use Tonvex to play MPEG Audio or MP3 streams (%s)", AUDIO_PLAYER_ADDRESS);
        }
        break;
    case SKPLAY_NOTIFY_AUDIO_ERROR:
        snprintf(line2, sizeof line2, "Cannot play audio: %s (muting)", msg_error_string(status));
        snprintf(line3, sizeof line3, "With GNOME, use \"esddsp skgui\". Use option -aw to debug");
        break;
    case SKPLAY_NOTIFY_MPEG2_STREAM:
        // Done before the alert, so the stream is already closed when the message appears.
        gui_reset_and_close();
        snprintf(line2, sizeof line2, "Hum... This looks like an MPEG-2 stream");
        snprintf(line3, sizeof line3, "Skarn Player (skgui) only plays MPEG-1 Systems or Video streams");
        break;
    default:
        snprintf(line2, sizeof line2, "Unknown alert");
        if (status != 0)
            snprintf(line3, sizeof line3, "%s", msg_error_string(status));
        break;
    }
    gui_alert("Warning!", line2, line3);
}
