// skgui's status displays: notifications scripted on the fake player, read back from the forms
// (labels, values, visibility, menu items), and the commands they make skgui send.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/gui_session.h"
#include "gui/gui_state.h"
#include "gui/status.h"
#include "gui/streams.h"
#include "skplay/g2a_api.h"
#include "skplay/sih_api.h"
#include "skplay/voh_api.h"
#include "support/child.h"
#include "support/process.h"
#include "support/text_match.h"

namespace {

// Runs body in a child with a session; what it prints is checked by the parent: "MISMATCH"
// lines are failures, "done" says the body ran to its end.
child_result in_session(const std::vector<std::string> &options, const std::vector<std::string> &env,
                        const std::function<void(gui_session &)> &body)
{
    // The session is built inside the child, so its X connection, its player and the global Gui
    // state end with that process and the next test starts afresh. The home directory belongs to
    // the parent.
    gui_home home;
    return run_in_child(
        [&] {
            gui_session s(home, options, env);
            body(s);
            // Reached only when the body returns normally; a crash or an exit on the way leaves
            // the word out, and check() reports that.
            printf("done\n");
        },
        60);
}

// Prints instead of using a gtest macro because the body runs in a child, and the parent learns of
// a difference through the output. The body goes on afterwards, so one run can show several
// mismatches.
void expect_text(const char *what, const std::string &actual, const std::string &expected)
{
    if (actual != expected)
        printf("MISMATCH %s: expected [%s] got [%s]\n", what, expected.c_str(), actual.c_str());
}

// A null label counts as an empty text, since a std::string must not be built from a null pointer.
void expect_label(const char *what, FL_OBJECT *o, const std::string &expected)
{
    expect_text(what, o->label ? o->label : "", expected);
}

// Library results such as that of fl_get_button() arrive here as bool, so any nonzero value counts
// as yes.
void expect_flag(const char *what, bool actual, bool expected)
{
    expect_text(what, actual ? "yes" : "no", expected ? "yes" : "no");
}

// The small tolerance absorbs the rounding of values such as 29.97 or 0.25 on their way through
// text, payload and slider.
void expect_value(const char *what, double actual, double expected)
{
    if (std::fabs(actual - expected) > 1e-9)
        printf("MISMATCH %s: expected %g got %g\n", what, expected, actual);
}

bool visible(FL_OBJECT *o)
{
    return fl_object_is_visible(o);
}

// The item's mode is a set of bits; masking out the grey one keeps a check mark or another mode
// from counting as disabled.
bool greyed(FL_OBJECT *menu, int item)
{
    return fl_get_menu_item_mode(menu, item) & FL_PUP_GREY;
}

std::string title()
{
    return Gui.controls->controls->label ? Gui.controls->controls->label : "";
}

// Both conditions are needed: a body that died early may have printed no mismatch, and one that
// ran to its end may have printed several.
void check(const child_result &r)
{
    EXPECT_TRUE(has_line(r.out, "done")) << r.out;
    EXPECT_FALSE(has_line(r.out, "MISMATCH %s")) << r.out;
}

// Builds the text form of a notification that the fake player sends: the type number, a letter for
// how the payload is written (i integer, d double, x bytes in hex), then the payload. The rate
// goes out as a four-byte integer.
std::string mux_rate(uint32_t bits_per_second)
{
    return "26:x:" + packed_bytes(4).at(0, bits_per_second).hex();
}

// The record is packed: the double at 20 directly follows five 32-bit words, where a C struct with
// natural alignment on a 64-bit machine would place it at 24. A reader that overlays such a struct
// would get rate, constrained and aspect wrong.
std::string sequence_info(uint32_t w, uint32_t h, uint32_t bit_rate, uint32_t vbv, double rate, uint32_t constrained,
                          double aspect)
{
    return "23:x:" + packed_bytes(40)
                         .at(0, uint32_t(1))
                         .at(4, w)
                         .at(8, h)
                         .at(12, bit_rate)
                         .at(16, vbv)
                         .at(20, rate)
                         .at(28, constrained)
                         .at(32, aspect)
                         .hex();
}

std::string audio_info(uint32_t mode, uint32_t layer, uint32_t bit_rate, double frequency, uint32_t copyright,
                       uint32_t original, uint32_t protection)
{
    return "24:x:" + packed_bytes(32)
                         .at(0, mode)
                         .at(4, layer)
                         .at(8, bit_rate)
                         .at(12, frequency)
                         .at(20, copyright)
                         .at(24, original)
                         .at(28, protection)
                         .hex();
}

// Each f code is written twice, forward at 16 and 20 and backward at 24 and 28, while the two
// full-pel flags follow together at 32 and 36. Nothing is written to bytes 40 to 55.
std::string image_info(uint32_t type, uint32_t tref, double vbv, uint32_t fwd, uint32_t fwd_full, uint32_t bwd,
                       uint32_t bwd_full)
{
    return "25:x:" + packed_bytes(56)
                         .at(0, type)
                         .at(4, tref)
                         .at(8, vbv)
                         .at(16, fwd)
                         .at(20, fwd)
                         .at(24, bwd)
                         .at(28, bwd)
                         .at(32, fwd_full)
                         .at(36, bwd_full)
                         .hex();
}

// The Alert windows on screen, each as "line 1|line 2|line 3"; they are dismissed.
std::vector<std::string> take_alerts(gui_session &s)
{
    // Lets notifications already sent be handled first, so that the alerts they raise exist before
    // the search.
    s.settle();
    // xdotool asks the X server over a connection of its own, so the requests buffered here must
    // have reached the server before it looks. False keeps the events waiting in the queue.
    XSync(fl_get_display(), False);
    std::vector<std::string> out;
    run_options o;
    o.env = {"DISPLAY=" + test_display()};
    // Prints one decimal window number per line. The anchored pattern leaves out windows that
    // merely contain the words in their title.
    auto r = run_program({"/usr/bin/xdotool", "search", "--name", "^Skarn Alert$"}, o);
    for (const auto &id : lines_of(r.out)) {
        // Turns a window number back into a form of this process; a window that belongs to no form
        // here, or whose form is hidden, is passed over.
        FL_FORM *f = fl_win_to_form(Window(strtoul(id.c_str(), nullptr, 10)));
        if (!f || !fl_form_is_visible(f))
            continue;
        auto *a = static_cast<FD_alert *>(f->u_vdata);
        // The labels are copied into a string before OK is triggered, because the form's contents
        // cannot be relied on once the alert is dismissed.
        out.push_back(std::string(a->line1->label) + "|" + a->line2->label + "|" + a->line3->label);
        fl_trigger_object(a->ok);
    }
    // Lets the dismissal take effect, so that the next call does not report the same alert again.
    s.settle();
    return out;
}

// The braces keep neighbouring alerts apart, so a missing, additional or reordered one shows up as
// a different text. The order is that of xdotool's list, which matters where two alerts are
// expected at once.
void expect_alerts(gui_session &s, const char *what, const std::vector<std::string> &expected)
{
    auto got = take_alerts(s);
    std::string g, e;
    for (const auto &l : got)
        g += "{" + l + "}";
    for (const auto &l : expected)
        e += "{" + l + "}";
    expect_text(what, g, e);
}

// Sets a slider as a drag would and runs its callback.
void move_slider(FL_OBJECT *o, double value)
{
    // XForms does not run the callback when a program sets a slider, so it is called by hand with
    // the object's own argument, the number by which the callback tells the controls apart.
    fl_set_slider_value(o, value);
    gui_object_callback(o, o->argument);
}

// Both lists are joined line by line and compared as one text, so number, order, flags and payload
// of the commands all have to agree. An empty expected list demands that nothing was sent.
void expect_commands(const char *what, const std::vector<std::string> &got, const std::vector<std::string> &expected)
{
    std::string g, e;
    for (const auto &l : got)
        g += l + "\n";
    for (const auto &l : expected)
        e += l + "\n";
    expect_text(what, g, e);
}

// The commands after mark, without the position, framerate and picture-count queries.
std::vector<std::string> actions_after(gui_session &s, size_t mark)
{
    // Waits until the commands have reached the fake's record. The mark is the length of that
    // record before the action, so calling again with the same mark returns the earlier commands
    // as well.
    s.settle();
    return without_queries(s.commands_after(mark, 0));
}

// Flags as they appear in the recorded commands: the paced picture settings carry REPLY, while
// opening a stream, changing the play state and selecting an output carry SYNC.
constexpr int REPLY = 0x30, SYNC = 0x01;

// A control message for the player's X11 window, as the fake records it.
std::string window_control(uint32_t code, const packed_bytes &data)
{
    // The message has a fixed size of 264 bytes: two 32-bit words, the handler and the control
    // code, then 256 bytes of data. data must not be longer than that; a shorter one still gives a
    // full-size message.
    packed_bytes m(264);
    m.at(0, uint32_t(VOH_ID_X11)).at(4, code);
    for (size_t i = 0; i < data.bytes.size(); i++)
        m.bytes[8 + i] = data.bytes[i];
    return command_line(SKPLAY_COMMAND_VOH_CNTL, 0, m.hex());
}

// Copies the characters without a terminating zero of their own: "a.mpg" fills bytes 8 to 12 of
// the message, and the rest stays as packed_bytes made it.
std::string window_text(uint32_t code, const std::string &text)
{
    packed_bytes t(text.size());
    for (size_t i = 0; i < text.size(); i++)
        t.bytes[i] = static_cast<unsigned char>(text[i]);
    return window_control(code, t);
}

// The steps build on one another in a single session: the rate, size and position sent earlier are
// what the later labels are worked out from, so moving a step changes the expected values after
// it.
TEST(StatusDisplays, PlayStateTimesAndSliderFollowTheNotifications)
{
    auto r = in_session({}, {}, [](gui_session &s) {
        FD_controls *c = Gui.controls;
        expect_text("start title", title(), "Skarn (Paused)");
        expect_label("start play", c->play_pause, "@>");
        expect_flag("no stream: position hidden", visible(c->position), false);

        // Notification 6 carries the play state: 0 is paused, 1 playing, 2 the end of the stream.
        // The button shows what a press would do, so it reads "||" while playing.
        s.notify("6:i:1");
        expect_label("playing", c->play_pause, "||");
        expect_text("playing title", title(), "Skarn (Playing)");
        s.notify("6:i:2");
        expect_label("end", c->play_pause, "@>");
        expect_text("end title", title(), "Skarn (Paused, end reached)");
        expect_label("end framerate", c->framerate, "n/a");
        // A state the front end does not know changes nothing.
        s.notify("6:i:7");
        expect_text("unknown state", title(), "Skarn (Paused, end reached)");
        s.notify("6:i:0");

        // 1411200 bit/s are 176400 bytes per second.
        s.notify(mux_rate(1411200));
        expect_label("mux rate", Gui.infos->mux_bitrate, "1.411200");
        // 1764000 bytes at 176400 bytes per second last 10 seconds. The size label counts units of
        // 1024 bytes: 1764000 / 1024 is 1722.7, shown as 1723.
        s.notify("18:i:1764000");
        expect_label("total", c->total_time, "00:00:10");
        expect_label("size", Gui.infos->size, "1723");
        expect_flag("position shown", visible(c->position), true);
        expect_flag("rewind shown", visible(c->rewind), true);
        expect_flag("save as enabled", greyed(c->file_menu, FILE_SAVE_AS), false);
        s.notify("7:i:882000");
        // 882000 / 176400 is 5 seconds. The slider itself holds the position in bytes, not in
        // seconds.
        expect_label("elapsed", c->elapsed_time, "00:00:05");
        expect_value("slider", fl_get_slider_value(c->position), 882000);
        // A position of -1 is no position: the label keeps the last time instead of going back to
        // zero.
        s.notify("7:i:-1");
        expect_label("position -1", c->elapsed_time, "00:00:05");
        // A position beyond the size grows the size and the slider's range.
        s.notify("7:i:2000000");
        // The position has taken the place of the smaller size: 2000000 / 176400 is 11.3, so the
        // total goes from 10 to 11 seconds.
        expect_label("grown total", c->total_time, "00:00:11");
        double low, high;
        fl_get_slider_bounds(c->position, &low, &high);
        expect_value("grown range", high, 2000000);

        s.notify("8:d:24.96");
        expect_label("framerate", c->framerate, "25.0");
        s.notify("8:d:0");
        expect_label("framerate 0", c->framerate, "n/a");
        s.notify("9:i:42");
        expect_label("count", c->frame_counter, "42");

        // One byte per second: 100 hours are past what the display shows.
        s.notify(mux_rate(8));
        // At one byte per second the size equals the seconds: 99 * 3600 + 59 * 60 + 59 is 359999,
        // the last value that fits. One more byte makes 100 hours.
        s.notify("18:i:359999");
        expect_label("99 hours", c->total_time, "99:59:59");
        s.notify("18:i:360000");
        expect_label("100 hours", c->total_time, "??:??:??");
        // Without any rate both times are unknown.
        s.notify(mux_rate(0));
        expect_label("mux 0", Gui.infos->mux_bitrate, "n/a");
        // A new position has to refresh the times once the rate is 0, and neither may divide by
        // it: both labels read n/a.
        s.notify("7:i:1000");
        expect_label("elapsed without rate", c->elapsed_time, "n/a");
        expect_label("total without rate", c->total_time, "n/a");

        // A size of -1 stands for a stream of unknown length. Seeking and saving need a known one,
        // so their controls are withdrawn again.
        s.notify("18:i:-1");
        expect_flag("unknown size: position hidden", visible(c->position), false);
        expect_flag("unknown size: go to end hidden", visible(c->goto_end), false);
        expect_flag("unknown size: save as grey", greyed(c->file_menu, FILE_SAVE_AS), true);
        expect_label("unknown size total", c->total_time, "n/a");
        // A payload too short for its value is left alone.
        s.notify("18:x:01");
        expect_flag("short payload", visible(c->position), false);
    });
    check(r);
}

// Each record is sent with distinct values in neighbouring fields, so a field read at a wrong
// offset shows up as a wrong label.
TEST(StatusDisplays, PackedStreamRecordsAreReadAtTheirOffsets)
{
    auto r = in_session({}, {}, [](gui_session &s) {
        FD_infos *i = Gui.infos;
        FD_frame_infos *f = Gui.frame_infos;
        s.notify(sequence_info(352, 240, 1150000, 40960, 29.97, 1, 1.0));
        expect_label("width", i->frame_width, "352");
        expect_label("height", i->frame_height, "240");
        expect_label("bitrate", i->bitrate, "1.150000");
        expect_label("framerate", i->framerate, "29.97");
        // 40960 / 1024 gives 40; the bit rate above it is divided by 1000000 and keeps six
        // decimals.
        expect_label("vbv", i->vbv_buffer, "40");
        expect_label("constrained", i->constrained, "yes");
        expect_label("aspect", i->pel_aspect_ratio, "1.0000");
        // The constrained flag alone cannot prove compliance, so it gives "maybe"; the record
        // below without the flag gives a plain "no".
        expect_label("compliant", i->compliant, "maybe");
        expect_value("nominal rate", Gui.nominal_rate, 29.97);
        s.notify(sequence_info(720, 576, 0, 0, 25.0, 0, 0.9375));
        // A bit rate or buffer size of 0 means that none is known and is shown as n/a, not as the
        // number 0.
        expect_label("vbr", i->bitrate, "n/a");
        expect_label("no vbv", i->vbv_buffer, "n/a");
        expect_label("not constrained", i->compliant, "no");
        expect_label("aspect 2", i->pel_aspect_ratio, "0.9375");
        // A rate of 0 is an unknown one, and no rate factor comes of it.
        s.notify(sequence_info(352, 288, 1150000, 40960, 0.0, 1, 1.0));
        expect_value("rate 0", Gui.nominal_rate, 0);

        // 192000 bit/s are shown as 192 and 44100 Hz as 44.1. Mode 1 is joint stereo, and the last
        // three flags choose between the two words of their labels.
        s.notify(audio_info(1, 2, 192000, 44100.0, 0, 1, 1));
        expect_label("audio bitrate", i->audio_bitrate, "192");
        expect_label("layer", i->audio_layer, "2");
        expect_label("mode", i->audio_mode, "joint stereo");
        expect_label("frequency", i->sampling_freq, "44.1");
        expect_label("copyright", i->copyrighted, "no");
        expect_label("original", i->original, "original");
        expect_label("protected", i->protection, "yes");
        s.notify(audio_info(3, 3, 32000, 32000.0, 1, 0, 0));
        // The record carries the layer code of the MPEG audio header, which counts backwards: 4 -
        // 3 is Layer 1. The 2 in the record before stays 2 either way, so this case is the one
        // that tells.
        expect_label("layer 1", i->audio_layer, "1");
        expect_label("single", i->audio_mode, "single channel");
        expect_label("copy", i->original, "copy");
        // A mode outside the header's four is shown as unknown.
        s.notify(audio_info(9, 2, 32000, 32000.0, 1, 0, 0));
        expect_label("bad mode", i->audio_mode, "?");

        // Types count from 0 as I, P and B. A B picture has both directions, and the differing
        // flags 1 and 0 show that each accuracy is taken from its own field.
        s.notify(image_info(2, 5, 0.25, 2, 1, 3, 0));
        expect_label("B type", f->type, "B");
        expect_label("tref", f->temporal_reference, "5");
        expect_label("vbv delay", f->vbv_delay, "0.25");
        expect_label("forward", f->forward_f_code, "2");
        expect_label("forward accuracy", f->forward_accuracy, "full-pel");
        expect_label("backward", f->backward_f_code, "3");
        expect_label("backward accuracy", f->backward_accuracy, "half-pel");
        s.notify(image_info(1, 6, 0.5, 4, 0, 0, 0));
        expect_label("P type", f->type, "P");
        expect_label("P forward", f->forward_f_code, "4");
        expect_label("P no backward", f->backward_f_code, "n/a");
        s.notify(image_info(0, 0, -1.0, 0, 0, 0, 0));
        expect_label("I type", f->type, "I");
        // A negative delay stands for a variable bit rate and is shown as "vbr", not as a number.
        expect_label("vbr delay", f->vbv_delay, "vbr");
        expect_label("I no forward", f->forward_accuracy, "n/a");
        s.notify(image_info(7, 0, -1.0, 0, 0, 0, 0));
        expect_label("bad type", f->type, "?");
        // Playing clears the picture's values.
        s.notify("6:i:1");
        expect_label("playing clears", f->type, "n/a");
    });
    check(r);
}

TEST(StatusDisplays, OffersAndLevelsOfTheAudioAndVideoForms)
{
    auto r = in_session({}, {}, [](gui_session &s) {
        FD_video *v = Gui.video;
        FD_audio *a = Gui.audio;
        FD_controls *c = Gui.controls;
        // The offers are bits numbered like the modes: 8 is 1 << 3, and mode 3 is full colour. The
        // 6 sent next is (1 << 1) + (1 << 2), which brings in mode 1, gray. Off stays available
        // without a bit of its own.
        s.notify("17:i:8");
        expect_flag("off", visible(v->off), true);
        expect_flag("full", visible(v->full_color), true);
        expect_flag("gray", visible(v->gray), false);
        expect_flag("dithered", visible(v->dithered), false);
        s.notify("17:i:6");
        expect_flag("gray 2", visible(v->gray), true);
        expect_flag("colormap", visible(v->private_colormap), true);
        s.notify("16:i:3");
        expect_flag("full set", fl_get_button(v->full_color), true);
        s.notify("16:i:1");
        expect_flag("gray set", fl_get_button(v->gray), true);
        // The mode buttons act as a group: choosing one by notification must also release the one
        // before.
        expect_flag("full cleared", fl_get_button(v->full_color), false);
        // A mode the front end does not know leaves the buttons as they are.
        s.notify("16:i:9");
        expect_flag("gray kept", fl_get_button(v->gray), true);

        s.notify("13:d:0.25");
        expect_value("volume", fl_get_slider_value(c->volume), 0.25);
        s.notify("14:d:2.0");
        // The balance ends at 1.0, so the 2.0 that was sent comes back as the limit.
        expect_value("balance limited", fl_get_slider_value(c->balance), 1.0);
        s.notify("15");
        expect_flag("muted", fl_get_button(c->mute), true);

        // 6 has the bits 2 and 4 set, which offers line-out and headphone; the speaker's bit 1 is
        // missing, so its button stays hidden.
        s.notify("28:i:6");
        expect_flag("line-out", visible(a->line_out), true);
        expect_flag("headphone", visible(a->headphone), true);
        expect_flag("speaker", visible(a->speaker), false);
        s.notify("29:i:2");
        expect_flag("headphone set", fl_get_button(a->headphone), true);
        expect_flag("line-out clear", fl_get_button(a->line_out), false);
        s.notify("29:i:-1");
        expect_flag("-1 ignored", fl_get_button(a->headphone), true);
        s.notify("34");
        // Without a master volume that button goes away, and PCM has to be selected in its place
        // so that the volume slider still has a target.
        expect_flag("no master", visible(a->master), false);
        expect_flag("pcm", fl_get_button(a->pcm), true);

        // The player's window moved.
        s.notify("36:x:" + packed_bytes(104)
                               .at(0, uint32_t(VOH_ID_X11))
                               .at(4, uint32_t(SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION))
                               .at(8, int32_t(40))
                               .at(12, int32_t(50))
                               .hex());
        // The feedback is kept in the same two fields that the preferences fill, so the window's
        // last place is known to whoever reads the settings later.
        expect_value("window x", Gui.player_window_x, 40);
        expect_value("window y", Gui.player_window_y, 50);
        // A notification type without a handler must be logged and otherwise ignored. The parent
        // looks for that log line, since it is in the child's output.
        s.notify("30");
    });
    check(r);
    EXPECT_TRUE(has_line(r.out, "skgui: received unknown msg (ignored): %s")) << r.out;
}

TEST(PacedSettings, OneCommandPerChannelIsOnItsWayAndTheLastValueGoesLast)
{
    auto r = in_session({}, {}, [](gui_session &s) {
        FD_video *v = Gui.video;
        // The four initial values went out with a reply asked for, and their replies came.
        for (bool flight :
             {Gui.gamma_in_flight, Gui.contrast_in_flight, Gui.brightness_in_flight, Gui.saturation_in_flight})
            expect_flag("idle after start", flight, false);

        // The fake now withholds its replies to command 18, the one that sets gamma, so that the
        // first value stays on its way while the slider moves on.
        s.control("hold 18");
        size_t mark = s.commands().size();
        // 1.1 is sent at once; 1.2 and 1.3 are each replaced by the value after them, and 1.4 is
        // what remains waiting.
        for (double g : {1.1, 1.2, 1.3, 1.4})
            move_slider(v->gamma, g);
        expect_commands("first value at once", actions_after(s, mark),
                        {double_command(SKPLAY_COMMAND_SET_GAMMA, 1.1, REPLY)});
        // The reply lets the last value go; its own reply ends the wait.
        s.control("release 18");
        // The mark is still the one from before the moves, so the list holds both commands; 1.2
        // and 1.3 must not appear in it.
        expect_commands("then the last", actions_after(s, mark),
                        {double_command(SKPLAY_COMMAND_SET_GAMMA, 1.1, REPLY),
                         double_command(SKPLAY_COMMAND_SET_GAMMA, 1.4, REPLY)});
        expect_flag("idle again", Gui.gamma_in_flight, false);
        mark = s.commands().size();
        move_slider(v->gamma, 1.5);
        expect_commands("idle sends at once", actions_after(s, mark),
                        {double_command(SKPLAY_COMMAND_SET_GAMMA, 1.5, REPLY)});

        // Contrast is sent as a luma floor of minus its value; the Default buttons run the slider.
        mark = s.commands().size();
        // A contrast of 50 goes out as -50: raising the contrast lowers the floor.
        move_slider(v->contrast, 50);
        expect_commands("contrast", actions_after(s, mark), {int_command(SKPLAY_COMMAND_SET_LUMA_FLOOR, -50, REPLY)});
        mark = s.commands().size();
        gui_object_callback(v->contrast_default, ID_CONTRAST_DEFAULT);
        gui_object_callback(v->saturation_default, ID_SATURATION_DEFAULT);
        // The slider gives a fraction, but the command takes an integer, and -20.7 becomes -20:
        // the fraction is cut off, not rounded to -21.
        move_slider(v->brightness, -20.7);
        // Nothing settles between the three actions. They belong to different channels, and each
        // waits for its own reply alone, so none holds back another.
        expect_commands("defaults", actions_after(s, mark),
                        {int_command(SKPLAY_COMMAND_SET_LUMA_FLOOR, 0, REPLY),
                         int_command(SKPLAY_COMMAND_SET_CHROMA_SATURATION, 128, REPLY),
                         int_command(SKPLAY_COMMAND_SET_LUMA_SHIFT, -20, REPLY)});
        expect_value("contrast default", fl_get_slider_value(v->contrast), 0);

        // A failed reply is shown and ends the wait as well.
        s.control("fail 67 -1");
        // Command 67 sets the saturation, and the fake answers it with status -1. Were the wait to
        // end only on success, the channel would stay blocked and the 90 below would never be
        // sent.
        move_slider(v->saturation, 100);
        expect_alerts(s, "failure", {"Error: command 67 failed|" + std::string(msg_error_string(-1)) + "|"});
        mark = s.commands().size();
        move_slider(v->saturation, 90);
        expect_commands("after a failure", actions_after(s, mark),
                        {int_command(SKPLAY_COMMAND_SET_CHROMA_SATURATION, 90, REPLY)});
    });
    check(r);
}

TEST(Seeking, SeeksChosenWhileOneIsPendingWaitForItsFirstPictureAndOnlyTheLastIsSent)
{
    // Makes the fake answer command 71, the open, with status 0, which is success. The test of the
    // stream alerts gives 2 there to make an open fail.
    auto r = in_session({}, {"FAKE_PLAYER_ACKS=71=0,255"}, [](gui_session &s) {
        FD_controls *c = Gui.controls;
        size_t mark = s.commands().size();
        // The name is split at its last slash: "a.mpg" becomes the icon name and the file label,
        // "/movies" the directory of the file selector. The open goes first, then the two window
        // texts.
        gui_open_url("file:/movies/a.mpg");
        expect_commands("open", actions_after(s, mark),
                        {text_command(SKPLAY_COMMAND_OPEN_URL, "file:/movies/a.mpg", SYNC),
                         window_text(SKPLAY_VOH_X_CNTL_WINDOW_NAME, " Skarn - a.mpg, dir: /movies"),
                         window_text(SKPLAY_VOH_X_CNTL_ICON_NAME, "a.mpg")});
        expect_label("file shown", Gui.infos->file_or_url, "a.mpg");
        expect_text("window name", Gui.window_name, " Skarn - a.mpg, dir: /movies");
        expect_text("selector directory", Gui.open_selector.directory, "/movies");
        expect_flag("play shown", visible(c->play_pause), true);
        expect_flag("close enabled", greyed(c->file_menu, FILE_CLOSE), false);
        s.notify(mux_rate(8000));
        // The size gives the slider its range. XForms limits a slider's value to its bounds, so
        // the positions below must lie under 1000000.
        s.notify("18:i:1000000");
        mark = s.commands().size();
        // No seek has been sent yet: the opening itself counts as a pending one until its first
        // picture arrives, which notification 21 reports.
        for (double t : {1000.0, 2000.0, 3000.0})
            move_slider(c->position, t);
        expect_commands("nothing while pending", actions_after(s, mark), {});
        // The player's positions do not move the slider meanwhile.
        s.notify("7:i:10");
        // Were position 10 let through, the slider would jump away from the 3000 that the user
        // chose and that is still to be sent.
        expect_value("slider kept", fl_get_slider_value(c->position), 3000);
        s.notify("21");
        expect_commands("the last after the picture", actions_after(s, mark), {int_command(SKPLAY_COMMAND_SEEK, 3000)});
        // Sending the waiting seek starts a new wait, which the next notification 21 ends; with no
        // position left over, nothing follows that one.
        expect_flag("pending again", Gui.seek_pending, true);
        s.notify("21");
        mark = s.commands().size();
        move_slider(c->position, 4000);
        expect_commands("at once when none is pending", actions_after(s, mark),
                        {int_command(SKPLAY_COMMAND_SEEK, 4000)});
        s.notify("21");
        s.notify("7:i:5000");
        expect_value("slider follows", fl_get_slider_value(c->position), 5000);

        // Play at the end of the stream starts again from the beginning.
        s.notify("6:i:2");
        mark = s.commands().size();
        gui_object_callback(c->play_pause, ID_PLAY_PAUSE);
        // The order matters: the seek to 0 has to come before the state change, or the player
        // would be set playing while still at the end.
        expect_commands("play at the end", actions_after(s, mark),
                        {int_command(SKPLAY_COMMAND_SEEK, 0), int_command(SKPLAY_COMMAND_SET_STATE, 1, SYNC)});
        expect_text("playing", title(), "Skarn (Playing)");
    });
    check(r);
}

TEST(VideoCd, TheTrackListOpensTheFirstTrackAndEachEndPlaysTheNext)
{
    // Four 32-bit words: the input handler, the kind of feedback, the number of tracks and the
    // first one with video.
    auto tracks = [](uint32_t count, uint32_t first) {
        return "37:x:" + packed_bytes(16)
                             .at(0, uint32_t(SIH_ID_VCD))
                             .at(4, uint32_t(SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS))
                             .at(8, count)
                             .at(12, first)
                             .hex();
    };
    auto r = in_session({}, {"FAKE_PLAYER_ACKS=71=0,253", "SKGUI_VCD_DEVICE=/dev/fake-cd"}, [&](gui_session &s) {
        FD_controls *c = Gui.controls;
        size_t mark = s.commands().size();
        // The track list, as the player's handler reports it once initialised: a "vcd:" URL
        // initialises the handler again before it is opened.
        s.notify(tracks(3, 1));
        auto cmds = actions_after(s, mark);
        // The payload is the handler's number followed by the device name with its terminating
        // zero: "/dev/fake-cd" has 12 characters, hence 13 bytes.
        std::string init = command_line(SKPLAY_COMMAND_SIH_INIT, SYNC,
                                        packed_bytes(4).at(0, uint32_t(SIH_ID_VCD)).hex() + hex_of("/dev/fake-cd", 13));
        // The third and fourth commands are compared with themselves, so their content is left
        // open, but exactly four are demanded: with fewer, the empty strings add lines that do not
        // match.
        expect_commands("first track", cmds,
                        {init, text_command(SKPLAY_COMMAND_OPEN_URL, "vcd:1", SYNC), cmds.size() > 2 ? cmds[2] : "",
                         cmds.size() > 3 ? cmds[3] : ""});
        expect_flag("counter shown", visible(c->track_counter), true);
        expect_value("counter", fl_get_counter_value(c->track_counter), 1);
        // Three tracks are numbered from 0, hence vcd:0 to vcd:2, and play starts at 1 because the
        // list named that as the first one with video.
        expect_text("vcd name", Gui.icon_name, "vcd:1 of tracks [vcd:0 to vcd:2]");
        expect_flag("eject enabled", greyed(c->file_menu, FILE_EJECT_VCD), false);
        expect_flag("play vcd grey", greyed(c->file_menu, FILE_PLAY_VCD), true);
        // The end of a track plays the next one; the end of the last one stays.
        mark = s.commands().size();
        s.notify("6:i:2");
        cmds = actions_after(s, mark);
        // Index 1 because the handler is initialised again ahead of each "vcd:" open. The command
        // that starts playing comes last, after the window's names.
        expect_text("next track", cmds.size() > 1 ? cmds[1] : "", text_command(SKPLAY_COMMAND_OPEN_URL, "vcd:2", SYNC));
        expect_text("and plays", cmds.empty() ? "" : cmds.back(), int_command(SKPLAY_COMMAND_SET_STATE, 1, SYNC));
        mark = s.commands().size();
        s.notify("6:i:2");
        // vcd:2 is the last of three tracks, so its end must send nothing and the title must keep
        // showing the end.
        expect_commands("last track", actions_after(s, mark), {});
        expect_text("end title", title(), "Skarn (Paused, end reached)");
        // A file closes the disc's handler.
        s.control("ack 71=0,255");
        mark = s.commands().size();
        gui_open_url("/tmp/b.mpg");
        cmds = actions_after(s, mark);
        // The disc's handler is released by the second command of the opening, with a reply asked
        // for.
        expect_text("handler freed", cmds.size() > 1 ? cmds[1] : "",
                    int_command(SKPLAY_COMMAND_SIH_FREE, SIH_ID_VCD, REPLY));
        expect_flag("counter hidden", visible(c->track_counter), false);
        expect_flag("play vcd again", greyed(c->file_menu, FILE_PLAY_VCD), false);
        // A disc without video tracks.
        s.notify(tracks(0, 0));
        expect_alerts(s, "no track", {"Cannot play VCD:|There is no Video track on CD:|/dev/fake-cd"});
        // A CD has at most 99 tracks, so a count of 500 cannot be right. It must leave the track
        // count at 0 and not be used for opening anything.
        s.notify(tracks(500, 0));
        expect_value("impossible count ignored", Gui.vcd_tracks, 0);
    });
    check(r);
}

TEST(OutputHandlers, ARightClickGoesFullscreenAndItsFeedbackReturnsToTheWindow)
{
    // The offsets inside the event come from voh_x_event itself, so they follow a change of that
    // struct. X reports the buttons as they were before the event, so the release of button 3
    // still carries Button3Mask.
    auto click = [](uint32_t state) {
        return "36:x:" + packed_bytes(104)
                             .at(0, uint32_t(VOH_ID_X11))
                             .at(4, uint32_t(SKPLAY_VOH_X_FEEDBACK_TYPE_EVENT))
                             .at(8 + offsetof(voh_x_event, type), int32_t(ButtonRelease))
                             .at(8 + offsetof(voh_x_event, state), state)
                             .hex();
    };
    // Answers command 76, the linking of the plug-in, with status 0 and the handler number 3, the
    // number that the select command must then carry.
    auto r = in_session({}, {"FAKE_PLAYER_ACKS=76=0,3", "SKGUI_SKFULL_PATH=/opt/skfull.so"}, [&](gui_session &s) {
        size_t mark = s.commands().size();
        s.notify(click(Button3Mask));
        expect_commands("linked and selected", actions_after(s, mark),
                        {text_command(SKPLAY_COMMAND_LINK_VOH, "/opt/skfull.so", SYNC),
                         int_command(SKPLAY_COMMAND_SELECT_VOH, 3, SYNC)});
        mark = s.commands().size();
        // The bytes 03000000 are the number 3 in little-endian order: feedback from the plug-in
        // linked above, and nothing more.
        s.notify("36:x:03000000");
        auto cmds = actions_after(s, mark);
        expect_text("back to the window", cmds.empty() ? "" : cmds[0],
                    int_command(SKPLAY_COMMAND_SELECT_VOH, 255, SYNC));
        // The player's window has to be given its settings again: the event mask, where 12 is
        // ButtonPressMask + ButtonReleaseMask (4 + 8), without which later clicks would not be
        // reported, and then the position 200, 300, the default of the preferences.
        expect_text("event mask again", cmds.size() > 1 ? cmds[1] : "",
                    window_control(SKPLAY_VOH_X_CNTL_EVENT_MASK, packed_bytes(4).at(0, uint32_t(12))));
        expect_text("position again", cmds.size() > 2 ? cmds[2] : "",
                    window_control(SKPLAY_VOH_X_CNTL_MOVE, packed_bytes(8).at(0, int32_t(200)).at(4, int32_t(300))));
        mark = s.commands().size();
        s.notify(click(Button3Mask));
        // The handler number was kept from the first click, so the plug-in is selected without
        // being linked a second time.
        expect_commands("linked once", actions_after(s, mark), {int_command(SKPLAY_COMMAND_SELECT_VOH, 3, SYNC)});
        s.notify("36:x:03000000");
        // Another button hides the Controls window and shows it again.
        s.notify(click(Button1Mask));
        expect_flag("hidden", fl_form_is_visible(Gui.controls->controls), false);
        s.notify(click(Button1Mask));
        expect_flag("shown", fl_form_is_visible(Gui.controls->controls) != 0, true);
        s.notify("36:x:" + packed_bytes(8).at(0, uint32_t(VOH_ID_X11)).hex());
        expect_alerts(s, "no shared memory",
                      {"Warning!|Can't share video memory with X server: performance will be reduced!|You can set "
                       "SKPLAY_NO_SHARED_MEMORY to avoid this warning"});
        // The same feedback is sent twice but must raise a single alert, or the user would have to
        // dismiss the warning again and again.
        s.notify("36:x:" + packed_bytes(104).at(0, uint32_t(VOH_ID_X11)).at(4, uint32_t(2)).hex());
        s.notify("36:x:" + packed_bytes(104).at(0, uint32_t(VOH_ID_X11)).at(4, uint32_t(2)).hex());
        expect_alerts(s, "private colormap once",
                      {"Warning!|Not enough colors available in shared colormap|Using private colormap!"});
        expect_flag("colormap set", fl_get_button(Gui.video->private_colormap), true);

        // A plug-in that cannot be linked is explained, and the picture stays in the window.
        s.control("ack 76=2,0");
        s.notify("36:x:03000000");
        // -1 marks the plug-in as not linked, so the next click tries to link it again and meets
        // the failing answer set above.
        Gui.fullscreen_handler = -1;
        mark = s.commands().size();
        s.notify(click(Button3Mask));
        // With the link refused no select command may follow, since there is no handler to select.
        // The alert's last line is the text for status 2.
        expect_commands("not linked", actions_after(s, mark),
                        {text_command(SKPLAY_COMMAND_LINK_VOH, "/opt/skfull.so", SYNC)});
        expect_alerts(s, "link failure",
                      {"Cannot attach fullscreen plugin\n(maybe skplay should be suid root ?)|/opt/skfull.so|" +
                       std::string(msg_error_string(2))});
    });
    check(r);
}

TEST(OutputHandlers, WithDfTheFirstPictureOfAPlayingOpenGoesFullscreenOnce)
{
    auto r = in_session({"-df"}, {"FAKE_PLAYER_ACKS=71=0,255;76=0,4", "SKGUI_SKFULL_PATH=/opt/skfull.so"},
                        [](gui_session &s) {
                            // Opens the stream and waits until the fake has taken in what the
                            // opening sends: the open and the window's two names.
                            auto open = [&] {
                                // Counts from this opening on, because the record already holds
                                // the commands of the ones before it.
                                const size_t before = s.commands().size();
                                gui_open_url("/movies/a.mpg");
                                // Pumps events until the three commands of the opening are
                                // recorded. A mark taken earlier would count late ones as part of
                                // the next step.
                                EXPECT_TRUE(s.pump_until([&] {
                                    auto c = s.commands();
                                    return without_queries({c.begin() + long(before), c.end()}).size() >= 3;
                                }));
                            };
                            open();
                            // Not playing yet: the picture stays in the window.
                            size_t mark = s.commands().size();
                            // This is the first picture of the opening, but the stream is paused,
                            // so nothing may be linked or selected.
                            s.notify("21");
                            expect_commands("paused", actions_after(s, mark), {});
                            open();
                            // The second opening brings a new first picture. The playing state is
                            // sent before it, because the decision is made when the picture is
                            // reported.
                            s.notify("6:i:1");
                            mark = s.commands().size();
                            s.notify("21");
                            expect_commands("playing", actions_after(s, mark),
                                            {text_command(SKPLAY_COMMAND_LINK_VOH, "/opt/skfull.so", SYNC),
                                             int_command(SKPLAY_COMMAND_SELECT_VOH, 4, SYNC)});
                            // The request is used up by the first switch, so a later opening
                            // leaves the picture where the user has put it.
                            expect_flag("once", Gui.fullscreen_at_start, false);
                        });
    check(r);
}

TEST(StreamAlerts, StreamsThatCannotBePlayedAreExplained)
{
    // Status 2 for command 71 makes each open in this test fail; the first three alerts come from
    // notifications and do not depend on it.
    auto r = in_session({}, {"FAKE_PLAYER_ACKS=71=2,0"}, [](gui_session &s) {
        s.notify("41");
        expect_alerts(s, "no sequence",
                      {"Warning!|Hum... This doesn't look like an MPEG-1 Systems or Video stream|Use Tonvex to play "
                       "MPEG "
                       "Audio or MP3 streams (the Tonvex web site)"});
        s.notify("40");
        expect_alerts(s, "mpeg-2",
                      {"Warning!|Hum... This looks like an MPEG-2 stream|Skarn Player (skgui) only plays "
                       "MPEG-1 Systems or Video streams"});
        s.notify("42:i:-1");
        // The payload -1 is an error status, and its text becomes part of the alert's second line.
        expect_alerts(s, "audio",
                      {"Warning!|Cannot play audio: " + std::string(msg_error_string(-1)) +
                       " (muting)|With GNOME, use \"esddsp skgui\". Use option -aw to debug"});
        gui_open_url("/no/such.mpg");
        gui_open_url("-");
        // Both opens get the same answer, but "-" means standard input and has a heading and
        // explanation of its own. The alerts are collected once, after both opens.
        expect_alerts(s, "open failures",
                      {"Cannot open this file or URL:|/no/such.mpg|" + std::string(msg_error_string(2)),
                       "Cannot play from Stdin:|Stdin is not a pipe, file or socket|" +
                           std::string(msg_error_string(2))});
    });
    check(r);
}

} // namespace
