// skgui's status displays: notifications scripted on the fake player, read back from the forms
// (labels, values, visibility, menu items), and the commands they make skgui send.
#include <gtest/gtest.h>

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
#include "support/text_match.h"

namespace {

// Runs body in a child with a session; what it prints is checked by the parent: "MISMATCH"
// lines are failures, "done" says the body ran to its end.
child_result in_session(const std::vector<std::string> &options, const std::vector<std::string> &env,
                        const std::function<void(gui_session &)> &body)
{
    gui_home home;
    return run_in_child(
        [&] {
            gui_session s(home, options, env);
            body(s);
            printf("done\n");
        },
        60);
}

void expect_text(const char *what, const std::string &actual, const std::string &expected)
{
    if (actual != expected)
        printf("MISMATCH %s: expected [%s] got [%s]\n", what, expected.c_str(), actual.c_str());
}

void expect_label(const char *what, FL_OBJECT *o, const std::string &expected)
{
    expect_text(what, o->label ? o->label : "", expected);
}

void expect_flag(const char *what, bool actual, bool expected)
{
    expect_text(what, actual ? "yes" : "no", expected ? "yes" : "no");
}

void expect_value(const char *what, double actual, double expected)
{
    if (std::fabs(actual - expected) > 1e-9)
        printf("MISMATCH %s: expected %g got %g\n", what, expected, actual);
}

bool visible(FL_OBJECT *o)
{
    return fl_object_is_visible(o);
}

bool greyed(FL_OBJECT *menu, int item)
{
    return fl_get_menu_item_mode(menu, item) & FL_PUP_GREY;
}

std::string title()
{
    return Gui.controls->controls->label ? Gui.controls->controls->label : "";
}

void check(const child_result &r)
{
    EXPECT_TRUE(has_line(r.out, "done")) << r.out;
    EXPECT_FALSE(has_line(r.out, "MISMATCH %s")) << r.out;
}

std::string mux_rate(uint32_t bits_per_second)
{
    return "26:x:" + packed_bytes(4).at(0, bits_per_second).hex();
}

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

TEST(StatusDisplays, PlayStateTimesAndSliderFollowTheNotifications)
{
    auto r = in_session({}, {}, [](gui_session &s) {
        FD_controls *c = Gui.controls;
        expect_text("start title", title(), "Skarn (Paused)");
        expect_label("start play", c->play_pause, "@>");
        expect_flag("no stream: position hidden", visible(c->position), false);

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
        s.notify("18:i:1764000");
        expect_label("total", c->total_time, "00:00:10");
        expect_label("size", Gui.infos->size, "1723");
        expect_flag("position shown", visible(c->position), true);
        expect_flag("rewind shown", visible(c->rewind), true);
        expect_flag("save as enabled", greyed(c->file_menu, FILE_SAVE_AS), false);
        s.notify("7:i:882000");
        expect_label("elapsed", c->elapsed_time, "00:00:05");
        expect_value("slider", fl_get_slider_value(c->position), 882000);
        s.notify("7:i:-1");
        expect_label("position -1", c->elapsed_time, "00:00:05");
        // A position beyond the size grows the size and the slider's range.
        s.notify("7:i:2000000");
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
        s.notify("18:i:359999");
        expect_label("99 hours", c->total_time, "99:59:59");
        s.notify("18:i:360000");
        expect_label("100 hours", c->total_time, "??:??:??");
        // Without any rate both times are unknown.
        s.notify(mux_rate(0));
        expect_label("mux 0", Gui.infos->mux_bitrate, "n/a");
        s.notify("7:i:1000");
        expect_label("elapsed without rate", c->elapsed_time, "n/a");
        expect_label("total without rate", c->total_time, "n/a");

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
        expect_label("vbv", i->vbv_buffer, "40");
        expect_label("constrained", i->constrained, "yes");
        expect_label("aspect", i->pel_aspect_ratio, "1.0000");
        expect_label("compliant", i->compliant, "maybe");
        expect_value("nominal rate", Gui.nominal_rate, 29.97);
        s.notify(sequence_info(720, 576, 0, 0, 25.0, 0, 0.9375));
        expect_label("vbr", i->bitrate, "n/a");
        expect_label("no vbv", i->vbv_buffer, "n/a");
        expect_label("not constrained", i->compliant, "no");
        expect_label("aspect 2", i->pel_aspect_ratio, "0.9375");
        // A rate of 0 is an unknown one, and no rate factor comes of it.
        s.notify(sequence_info(352, 288, 1150000, 40960, 0.0, 1, 1.0));
        expect_value("rate 0", Gui.nominal_rate, 0);

        s.notify(audio_info(1, 2, 192000, 44100.0, 0, 1, 1));
        expect_label("audio bitrate", i->audio_bitrate, "192");
        expect_label("layer", i->audio_layer, "2");
        expect_label("mode", i->audio_mode, "joint stereo");
        expect_label("frequency", i->sampling_freq, "44.1");
        expect_label("copyright", i->copyrighted, "no");
        expect_label("original", i->original, "original");
        expect_label("protected", i->protection, "yes");
        s.notify(audio_info(3, 3, 32000, 32000.0, 1, 0, 0));
        expect_label("layer 1", i->audio_layer, "1");
        expect_label("single", i->audio_mode, "single channel");
        expect_label("copy", i->original, "copy");
        // A mode outside the header's four is shown as unknown.
        s.notify(audio_info(9, 2, 32000, 32000.0, 1, 0, 0));
        expect_label("bad mode", i->audio_mode, "?");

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
        expect_flag("full cleared", fl_get_button(v->full_color), false);
        // A mode the front end does not know leaves the buttons as they are.
        s.notify("16:i:9");
        expect_flag("gray kept", fl_get_button(v->gray), true);

        s.notify("13:d:0.25");
        expect_value("volume", fl_get_slider_value(c->volume), 0.25);
        s.notify("14:d:2.0");
        expect_value("balance limited", fl_get_slider_value(c->balance), 1.0);
        s.notify("15");
        expect_flag("muted", fl_get_button(c->mute), true);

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
        expect_flag("no master", visible(a->master), false);
        expect_flag("pcm", fl_get_button(a->pcm), true);

        // The player's window moved.
        s.notify("36:x:" + packed_bytes(104)
                               .at(0, uint32_t(VOH_ID_X11))
                               .at(4, uint32_t(SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION))
                               .at(8, int32_t(40))
                               .at(12, int32_t(50))
                               .hex());
        expect_value("window x", Gui.player_window_x, 40);
        expect_value("window y", Gui.player_window_y, 50);
        s.notify("30");
    });
    check(r);
    EXPECT_TRUE(has_line(r.out, "skgui: received unknown msg (ignored): %s")) << r.out;
}

} // namespace
