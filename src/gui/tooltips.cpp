// The tooltip table and the post-handler that every object of it shares.
#include "gui/tooltips.h"

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/gui_state.h"
#include "gui/send.h"
#include "skplay/g2a_api.h"
#include "skplay/state_api.h"

namespace {

// How long the pointer rests on an object before its tooltip shows, in seconds.
constexpr double TOOLTIP_DELAY = 1.0;
// Light yellow behind the tooltip's black text.
constexpr int TOOLTIP_RGB[3] = {255, 250, 205};

constexpr const char *LEVELS_TIP =
    "If audio mixer is available,\nVolume and Balance controls\ncan be attached to PCM or "
    "Master levels\n(see Audio options)";

// Events after which a shown or pending tooltip goes away.
bool ends_tooltip(int event)
{
    // Events not listed, such as FL_DRAW and FL_MOTION, leave the tooltip alone, so it survives
    // redraws and small pointer movements.
    switch (event) {
    case FL_PUSH:
    case FL_RELEASE:
    case FL_LEAVE:
    case FL_UPDATE:
    case FL_UNFOCUS:
    case FL_KEYPRESS:
    case FL_STEP:
    case FL_SHORTCUT:
    case FL_FREEMEM:
    case FL_OTHER:
    case FL_DBLCLICK:
    case FL_TRPLCLICK:
    case FL_KEYRELEASE: return true;
    default: return false;
    }
}

// Grabbing the position slider pauses the player; letting it go resumes what it did.
void hold_position(bool held)
{
    gui_state &g = Gui;
    if (held) {
        g.position_held = true;
        // Recorded before the pause is sent, because letting go decides from this value whether to
        // play again.
        g.state_before_hold = g.play_state;
        gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PAUSED);
        fl_set_object_label(g.controls->framerate, GUI_NOT_AVAILABLE);
        return;
    }
    g.position_held = false;
    // A player that was not playing when the slider was grabbed stays paused.
    if (g.state_before_hold == SKPLAY_STATE_PLAYING)
        gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PLAYING);
}

} // namespace

// Pairs each object with its text in a local table, then hangs the text and the shared
// post-handler on each of them. The forms in Gui must exist before this runs, since their objects
// are read here.
void gui_install_tooltips()
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    FD_audio *a = g.audio;
    FD_infos *i = g.infos;
    FD_sync *s = g.sync;
    FD_video *v = g.video;
    const struct {
        FL_OBJECT *object;
        const char *text;
    } tips[] = {
        {c->play_pause, "Play/Pause"},
        {c->step, "Step to next frame"},
        {c->stop, "Stop"},
        {c->total_time, "Total play time HH:MM:SS"},
        {c->elapsed_time, "Elapsed play time HH:MM:SS"},
        {c->goto_end, "Go to end"},
        {c->framerate, "Actual framerate\nin frames per second"},
        {c->frame_counter, "Number of frames played\nsince last random access"},
        {c->loop, "Auto-repeat on/off"},
        {c->mute, "Audio on/off"},
        {c->zoom, "Zoom (2x2) on/off"},
        {c->fast_forward, "Fast forward"},
        {c->rewind, "Rewind"},
        {c->position, "Move to any position in the sequence"},
        {c->volume, LEVELS_TIP},
        {c->balance, LEVELS_TIP},
        {c->track_counter, "Select VCD track"},
        {a->pcm, "Attach Volume and Balance controls\nto PCM levels"},
        {a->master, "Attach Volume and Balance controls\nto Master levels (if audio mixer is available)"},
        {a->low, "ulaw, if supported (8 KHz)"},
        {a->medium, "Half sampling freq. (22 KHz)"},
        {a->high, "Nominal sampling freq. (44 KHz)"},
        {a->line_out, "Line-out jack"},
        {a->headphone, "Headphone jack"},
        {a->speaker, "Built-in speaker"},
        {a->both, "Play both channels\nwhen audio is coded in stereo\nor in dual-channel mode"},
        {a->right, "Play right channel only\nwhen audio is coded in stereo\nor in dual-channel mode"},
        {a->left, "Play left channel only\nwhen audio is coded in stereo\nor in dual-channel mode"},
        {i->mux_bitrate, "Total bitrate of multiplexed stream\n(Video + Audio + Systems)"},
        {i->framerate, "Nominal framerate"},
        {i->sampling_freq, "Nominal sampling frequency"},
        {i->constrained, "Indicates if the constrained-parameter\nflag is set"},
        {i->pel_aspect_ratio, "Pixel aspect ratio\nheight / width of pel"},
        {i->compliant, "Indicates if this is a compliant\nconstrained-parameter MPEG-1 video bitstream"},
        {s->i_only, "Play only I-frames\nas fast as possible (no audio)"},
        {s->i_and_p, "Play only I- and P-frames\nas fast as possible (no audio)"},
        {s->all, "Play all video frames\nas fast as possible (no audio)"},
        {s->nominal, "Play video at the nominal framerate\n(audio is played, if present)"},
        {s->specified, "Play video at the specified framerate\nNote: Audio can be played only at Nominal framerate"},
        {s->framerate, "Select video framerate"},
        {s->nominal_button,
         "Reset video framerate to Nominal framerate\nAudio can be played only at Nominal framerate"},
        {v->off, "video off"},
        {v->gray, "gray levels"},
        {v->dithered, "dithered color"},
        {v->full_color, "full color"},
        {v->square, "use square pels"},
        {v->coded, "use coded pel aspect ratio\n(when supported)"},
        {v->free_aspect, "fill-up window\n(when supported)"},
    };
    // FL_FREE_COL1 is a colour slot that XForms leaves to applications, so redefining it does not
    // disturb the built-in colours.
    fl_mapcolor(FL_FREE_COL1, TOOLTIP_RGB[0], TOOLTIP_RGB[1], TOOLTIP_RGB[2]);
    fl_set_oneliner_color(FL_BLACK, FL_FREE_COL1);
    for (const auto &t : tips) {
        // Only the pointer is stored. The texts are string literals that last as long as the
        // program, so the table itself may go when this function returns. The cast is needed
        // because u_cdata is a plain char pointer; the timer callback only reads through it.
        t.object->u_cdata = const_cast<char *>(t.text);
        // The handler does more than tooltips: the position slider's pause and the end of a fast
        // forward depend on it too. Taking position or fast_forward out of the table would
        // therefore lose that behaviour, not just a text.
        fl_set_object_posthandler(t.object, gui_tooltip_posthandler);
    }
}

// The three checks are independent, so one event can do several things. FL_LEAVE on the fast
// forward button, for example, first drops the tooltip and then ends the fast forward.
int gui_tooltip_posthandler(FL_OBJECT *o, int event, FL_Coord, FL_Coord, int, void *)
{
    gui_state &g = Gui;
    FD_controls *c = g.controls;
    if (event == FL_ENTER) {
        g.tooltip_object = o;
        // Setting the timer again restarts the delay, so moving quickly across several objects
        // shows nothing until the pointer rests on one.
        fl_set_timer(c->tooltip_timer, TOOLTIP_DELAY);
    } else if (o == g.tooltip_object && ends_tooltip(event)) {
        // A delay of zero stops the timer.
        fl_set_timer(c->tooltip_timer, 0);
        // Once cleared, a timer callback that still arrives finds no object and shows nothing.
        g.tooltip_object = nullptr;
        fl_hide_oneliner();
    }
    if (g.fast_forward && o == c->fast_forward && event == FL_LEAVE)
        gui_end_fast_forward();
    // A push grabs the slider and a release lets it go; the comparison turns the event into
    // hold_position's argument.
    if (o == c->position && (event == FL_PUSH || event == FL_RELEASE))
        hold_position(event == FL_PUSH);
    return 0;
}

void gui_tooltip_timer_callback(FL_OBJECT *, long)
{
    FL_OBJECT *o = Gui.tooltip_object;
    // The object may have been hidden, with its form or alone, while the timer ran.
    if (!o || !o->u_cdata || !fl_object_is_visible(o))
        return;
    FL_FORM *f = o->form;
    // Object coordinates are relative to the form, so both are added to get a screen position. A
    // form at (100, 200) with an object at (20, 30), 40 wide and 25 high, puts the tooltip at x =
    // 100 + 20 + 20 = 140 and y = 200 + 30 + 25 + 5 = 260: from the object's middle, just below
    // it.
    fl_show_oneliner(o->u_cdata, f->x + o->x + o->w / 2, f->y + o->y + o->h + 5);
}
