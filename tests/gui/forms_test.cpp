// skgui's forms: the objects each builder makes (place, label, look, object id), the menus, the
// close handlers, and the Controls window as skgui shows it on the tests' X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/gui_run.h"
#include "gui/gui_state.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// Runs body in a child with XForms open on the tests' display.
child_result with_xforms(const std::function<void()> &body)
{
    // XForms is opened in a child process, so each test starts with fresh library state and a
    // crash or exit inside XForms ends the child alone. The body reports with printf, and the test
    // checks the captured text afterwards.
    return run_in_child(
        [&] {
            std::string display = test_display();
            // The arguments are writable arrays because fl_initialize takes char *[] and may
            // remove the options it has used. That is also why argc is a variable passed by
            // address: it counts the three strings and leaves out the closing null.
            char name[] = "forms_test", option[] = "-display";
            char *argv[] = {name, option, display.data(), nullptr};
            int argc = 3;
            // When the display cannot be opened, body never runs, so the lines a test expects are
            // absent from the output and its checks fail there.
            if (!fl_initialize(&argc, argv, "FormDemo", nullptr, 0)) {
                printf("no xforms\n");
                return;
            }
            body();
        },
        30);
}

// One line per object in creation order: "x y w h id [label]" (id "-" without the callback).
std::string objects_of(FL_FORM *form)
{
    std::string out;
    // XForms links a form's objects through next in the order they were added, so this walk also
    // shows the drawing order. Group markers are in the same list but draw nothing, so they are
    // left out.
    for (FL_OBJECT *o = form->first; o; o = o->next) {
        if (o->objclass == FL_BEGIN_GROUP || o->objclass == FL_END_GROUP)
            continue;
        FL_Coord x, y, w, h;
        fl_get_object_geometry(o, &x, &y, &w, &h);
        char line[256];
        // The argument is an object id only for objects that call gui_object_callback. For others
        // it has no such meaning, so they print "-" and a stray 0 is not mistaken for the id 0 of
        // the play button.
        std::string id = o->object_callback == gui_object_callback ? std::to_string(o->argument) : "-";
        // An object may have no label. It prints as "[]", which keeps a null pointer away from %s.
        snprintf(line, sizeof line, "%d %d %d %d %s [%s]\n", x, y, w, h, id.c_str(), o->label ? o->label : "");
        out += line;
    }
    return out;
}

TEST(Forms, TheControlsFormHasItsObjectsInOrderAtTheirPlaces)
{
    auto r = with_xforms([] {
        // The form is only built here, not shown, so these are the places the builder gave before
        // any window or player state can change them.
        FD_controls *c = create_form_controls();
        printf("size %d %d\n", int(c->controls->w), int(c->controls->h));
        printf("%s", objects_of(c->controls).c_str());
        // The form's u_vdata must lead back to its record: with only an FL_FORM at hand, that is
        // how the record's named objects are reached, as the alert test below does.
        printf("record %d\n", c->controls->u_vdata == c);
        printf("loop colours %lu %lu\n", c->loop->col1, c->loop->col2);
        printf("fast forward type %d\n", c->fast_forward->type == FL_INOUT_BUTTON);
        printf("step style %d\n", fl_get_object_lstyle(c->step));
        printf("menus box %d size %d\n", fl_get_object_boxtype(c->file_menu), fl_get_object_lsize(c->help_menu));
        printf("track counter %g %d\n", fl_get_counter_value(c->track_counter), c->track_counter->type);
        // The logo is looked up by its label instead of through a member of the record. If no
        // object has that exact text, two spaces included, nothing is printed and the "logo box"
        // check fails.
        for (FL_OBJECT *o = c->controls->first; o; o = o->next)
            if (o->label && std::string(o->label) == "Skarn  1.1")
                printf("logo box %d colour %lu size %d style %d\n", o->boxtype, o->lcol, o->lsize, o->lstyle);
    });
    auto l = lines_of(r.out);
    ASSERT_FALSE(l.empty()) << r.out;
    EXPECT_EQ(l[0], "size 490 95");
    // After the form's own box: the objects in the order they are made, with their object ids.
    std::vector<std::string> expected = {
        "0 0 490 95 - []",
        "0 0 490 20 - []",
        "5 25 21 20 0 [@>]",
        "75 25 36 20 64 [Step]",
        "47 25 21 20 1 [@square]",
        "436 53 50 15 - [00:00:00]",
        "5 53 50 15 - [00:00:00]",
        "138 25 21 20 72 [@->|]",
        "450 75 35 15 - [0.0]",
        "405 70 45 25 - [at fps:]",
        "230 70 115 25 - [frames played:]",
        "345 75 55 15 - [0]",
        "165 25 50 20 65 [Loop]",
        "2 2 41 16 31 [File]",
        "40 2 62 16 32 [Options]",
        "445 2 45 16 34 [Help]",
        "275 25 50 20 71 [Mute]",
        "55 50 380 20 68 []",
        "340 35 65 15 69 [- Volume +]",
        "415 35 65 15 70 [L Balance R]",
        "105 2 63 16 33 [Window]",
        "220 25 50 20 62 [Zoom]",
        "117 25 21 20 2 [@4->|]",
        "26 25 21 20 48 [@>>]",
        "235 75 25 15 - []",
        "80 65 130 30 66 [Skarn  1.1]",
        "5 75 55 15 59 []",
    };
    std::vector<std::string> objects(l.begin() + 2, l.begin() + 2 + long(expected.size()));
    EXPECT_EQ(objects, expected) << r.out;
    // The box and counter types are turned into text from the XForms constants, because the child
    // printed them with %d. The expected lines then follow the library's header instead of
    // repeating its numbers.
    const std::string flat = std::to_string(FL_FLAT_BOX), simple = std::to_string(FL_SIMPLE_COUNTER);
    for (const std::string &line :
         {std::string("record 1"), std::string("loop colours 11 13"), std::string("fast forward type 1"),
          std::string("step style 1"), "menus box " + flat + " size 12", "track counter 1 " + simple,
          std::string("logo box 0 colour 2 size 18 style 521")})
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
}

TEST(Forms, EachDialogHasItsSizeAndItsObjects)
{
    auto r = with_xforms([] {
        // Each builder returns its own record type, so the table keeps just the FL_FORM of each,
        // which is all the loop needs. The initialisers run inside the child, once XForms is open.
        struct {
            const char *name;
            FL_FORM *form;
        } forms[] = {
            {"About", create_form_about()->about},
            {"Udp", create_form_udp()->udp},
            {"Audio", create_form_audio()->audio},
            {"Video", create_form_video()->video},
            {"Sync", create_form_sync()->sync},
            {"Infos", create_form_infos()->infos},
            {"Frame_infos", create_form_frame_infos()->frame_infos},
            {"Alert", create_form_alert()->alert},
        };
        for (const auto &f : forms) {
            printf("form %s %d %d\n", f.name, int(f.form->w), int(f.form->h));
            for (const auto &l : lines_of(objects_of(f.form))) {
                // Every object lies inside its form.
                int x, y, w, h;
                // The place is read back from the text that objects_of made, whose first four
                // fields are x, y, w and h.
                sscanf(l.c_str(), "%d %d %d %d", &x, &y, &w, &h);
                // The right and bottom edges may touch the form's size but not pass it: in the 410
                // wide About form, x 0 with w 410 fits and x 1 with w 410 is reported.
                if (x < 0 || y < 0 || x + w > f.form->w || y + h > f.form->h)
                    printf("outside %s: %s\n", f.name, l.c_str());
                // The nested finds step past four spaces, which drops the place and leaves the id
                // and label: "5 25 21 20 0 [@>]" becomes "0 [@>]". The dialog's name goes in
                // front, because ids such as "-" occur in several dialogs.
                printf("%s %s\n", f.name, l.c_str() + l.find(' ', l.find(' ', l.find(' ', l.find(' ') + 1) + 1) + 1) + 1);
            }
        }
    });
    // The %s stands for whatever follows, so one pattern catches an object outside any of the
    // eight dialogs.
    ASSERT_FALSE(has_line(r.out, "outside %s")) << r.out;
    // The size of each form, then "form id [label]" of the objects that matter.
    const char *expected[] = {
        "form About 410 345", "About - [skgui - MPEG & VCD Movie Player]", "About 3 [OK]",
        "form Udp 205 80", "Udp 60 [OK]", "Udp 61 [Cancel]", "Udp 60 [Port (UDP):]",
        "form Audio 405 160", "Audio 4 [OK]", "Audio 5 [Both (stereo)]", "Audio 6 [Left (mono)]",
        "Audio 7 [Right (mono)]", "Audio 44 [PCM]", "Audio 43 [Master]", "Audio 40 [Low]", "Audio 41 [Medium]",
        "Audio 42 [High]", "Audio 45 [Line-out]", "Audio 46 [Headphone]", "Audio 47 [Speaker]",
        "Audio - [Channels]", "Audio - [Controls]", "Audio - [Quality]", "Audio - [Ports]",
        "form Video 425 340", "Video 26 [OK]", "Video 17 [Default]", "Video 16 [Brightness]", "Video 15 [Default]",
        "Video 14 [Contrast]", "Video 13 [Default]", "Video 12 [Gamma correction]", "Video 10 [Dithered]",
        "Video 11 [Full Color]", "Video 9 [Gray]", "Video 8 [Off]", "Video 63 [private colormap]",
        "Video 21 [Coded pel aspect ratio]", "Video 20 [Square pels]", "Video 22 [Free]", "Video 19 [Default]",
        "Video 18 [Chroma saturation]", "Video 24 [Centered]", "Video 23 [Fill window]", "Video 25 [Top-left]",
        "Video - [Controls]", "Video - [Colors]", "Video - [Aspect Ratio]", "Video - [Layout]",
        "form Sync 270 245", "Sync - [Framerate & Sync]", "Sync 27 [OK]", "Sync 28 [Nominal framerate]",
        "Sync 39 [Play video at nominal framerate]", "Sync 37 [Play only I- and P-frames]",
        "Sync 36 [Play all video frames]", "Sync 35 [Play video at specified framerate:]",
        "Sync 38 [Play only I-frames]", "Sync 67 [frames/sec]",
        "form Infos 545 335", "Infos 29 [OK]", "Infos - [Input]", "Infos - [Video]", "Infos - [Systems]",
        "Infos - [Audio]", "Infos - [Mux bitrate:]", "Infos - [Mbit/sec]", "Infos - [Audio layer:]",
        "Infos - [Audio bitrate:]", "Infos - [Kbit/sec]", "Infos - [Audio mode:]", "Infos - [Size:]", "Infos - [K]",
        "Infos - [Framerate:]", "Infos - [Frames/sec]", "Infos - [Frame height:]", "Infos - [Pixels]",
        "Infos - [Frame width:]", "Infos - [Bitrate:]", "Infos - [File or URL:]", "Infos - [Sampling freq:]",
        "Infos - [KHz]", "Infos - [Copyrighted:]", "Infos - [Original / Copy:]", "Infos - [Protected:]",
        "Infos - [VBV Buffer:]", "Infos - [Constrained:]", "Infos - [Compliant:]", "Infos - [Pel aspect ratio:]",
        "Infos - [n/a]",
        "form Frame_infos 240 195", "Frame_infos 30 [OK]", "Frame_infos - [Type:]",
        "Frame_infos - [Temporal reference:]", "Frame_infos - [Forward pred. accuracy:]",
        "Frame_infos - [Backward f-code:]", "Frame_infos - [Backward pred. accuracy:]",
        "Frame_infos - [Forward f-code:]", "Frame_infos - [VBV delay:]", "Frame_infos - [sec]",
        "form Alert 460 130", "Alert 49 [OK]", "Alert - [Warning!]",
    };
    // Each line is looked for on its own, so the order within a dialog does not matter here. Udp
    // 60 is listed twice because the OK button and the port field share that id; only the label
    // tells them apart.
    for (const char *e : expected)
        EXPECT_TRUE(has_line(r.out, e)) << e;
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(Forms, TheMenusHoldTheirItems)
{
    auto r = with_xforms([] {
        // gui_fill_menus takes no arguments and works on Gui.controls, so the record must be
        // stored there before the call.
        Gui.controls = create_form_controls();
        gui_fill_menus();
        FD_controls *c = Gui.controls;
        for (FL_OBJECT *m : {c->file_menu, c->options_menu, c->window_menu, c->help_menu}) {
            printf("menu %s %d\n", m->label, fl_get_menu_maxitems(m));
            // XForms counts menu items from 1, so the loop runs from 1 up to and including the
            // number of items.
            for (int i = 1; i <= fl_get_menu_maxitems(m); i++)
                printf("item %s %d [%s] %u\n", m->label, i, fl_get_menu_item_text(m, i), fl_get_menu_item_mode(m, i));
        }
    });
    // The last number is the XForms item mode: 0 is a plain item, 1 a greyed one and 2 an
    // unchecked box. So "Eject VCD" starts greyed and "Play in Root Window" starts unchecked. The
    // %l is the XForms mark for a separator line below the item.
    for (const char *e : {"menu File 11", "menu Options 6", "menu Window 7", "menu Help 8", "item File 1 [Play VCD] 0",
                          "item File 2 [Eject VCD] 1", "item File 3 [Rip VCD Track...%l] 1", "item File 7 [Play from UDP Socket...] 0",
                          "item File 10 [Sequence infos%l] 0", "item File 11 [Quit] 0", "item Options 6 [Auto Save Options] 0",
                          "item Window 1 [Fullscreen (or right-click on video)] 0", "item Window 4 [Play in Root Window] 2",
                          "item Window 7 [Capture Frame (TGA Format)...] 0", "item Help 1 [About skgui...] 0",
                          "item Help 8 [Purchase VCD's...] 0"})
        EXPECT_TRUE(has_line(r.out, e)) << e << "\n" << r.out;
}

// Waits until XForms has handled what the server sent and cond holds.
bool pump_until(const std::function<bool()> &cond)
{
    // XForms handles X events only when the program calls it. A plain wait would never see a
    // window appear or close, so each try first lets fl_check_forms handle what is pending,
    // without blocking, and then asks cond.
    return wait_until(
        [&] {
            fl_check_forms();
            return cond();
        },
        10);
}

TEST(Forms, ACloseRequestHidesADialogAndReleasesAnAlertOutsideItsOwnCallback)
{
    auto r = with_xforms([] {
        Gui.icon = create_gui_icon();
        // This handler covers the whole application and gets the close requests of forms that have
        // none of their own. Without any handler XForms ends the program on such a request, and
        // the lines after it would never be printed.
        fl_set_atclose(gui_app_close, nullptr);
        FD_about *about = create_form_about();
        // The form's own handler comes before the application's, so closing About reaches
        // gui_form_close.
        fl_set_form_atclose(about->about, gui_form_close, nullptr);
        gui_show_form(about->about, FL_PLACE_SIZE, "About Skarn");
        // The close request needs a window to go to, so the form must be visible first.
        pump_until([&] { return fl_form_is_visible(about->about) == FL_VISIBLE; });
        request_close(about->about->window);
        // Hiding happens when the close event is handled, which is inside pump_until. The printed
        // 1 means it happened before the wait gave up.
        printf("about hidden %d\n", pump_until([&] { return !fl_form_is_visible(about->about); }));

        // Closed by the window manager, and by its OK button.
        for (bool by_ok : {false, true}) {
            // gui_alert returns while the alert is still up and hands back no pointer here. The
            // test therefore finds the window by its title, maps it to its form and reads the
            // record from u_vdata.
            gui_alert("Warning!", "line 2", "line 3");
            unsigned long w = find_window("Skarn Alert");
            FL_FORM *form = fl_win_to_form(w);
            auto *rec = form ? static_cast<FD_alert *>(form->u_vdata) : nullptr;
            // The label of line2 shows that the second text went to the second line and that the
            // record belongs to this alert.
            printf("alert %s [%s]\n", rec ? "shown" : "missing", rec ? rec->line2->label : "");
            if (!rec)
                return;
            // fl_trigger_object runs the OK button's callback as if it had been pressed, so both
            // ways out of the alert are taken without moving the pointer.
            if (by_ok)
                fl_trigger_object(rec->ok);
            else
                request_close(w);
            // An alert is released, not just hidden, so its form and record must not be read any
            // more. Only the window number is used: once fl_win_to_form knows no form for it, the
            // alert is gone.
            printf("alert gone %d\n", pump_until([&] { return fl_win_to_form(w) == nullptr; }));
        }
        // The program went on through both.
        printf("still running\n");
    });
    // Releasing a form while XForms is still working in its callback could crash the child. The
    // exit code and the "still running" line show that it got through both rounds.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const char *e : {"about hidden 1", "alert shown [line 2]", "alert gone 1", "still running"})
        EXPECT_TRUE(has_line(r.out, e)) << e << "\n" << r.out;
}

// skgui shown against the fake player, ended by closing its window.
struct shown_controls {
    // The home is declared before the program, so it is destroyed after it. The destructor's body
    // ends skgui first, while its files are still there.
    gui_home home;
    spawned_program program;
    // 0 means there is no window to close: either none was found, or the test has ended skgui
    // itself and cleared the field.
    unsigned long window = 0;
    explicit shown_controls(const std::vector<std::string> &options)
    {
        // The -x option is joined to the path of the fake player without a space. A test's own
        // options follow it.
        std::vector<std::string> argv{skgui(), "-x" + fake_player()};
        argv.insert(argv.end(), options.begin(), options.end());
        program = spawn_program(argv, home.options());
        window = find_controls();
    }
    ~shown_controls()
    {
        if (program.pid < 0)
            return;
        if (window)
            request_close(window);
        // A program that does not end by itself is ended at its deadline, and that fails the test.
        program.deadline = std::min(program.deadline, monotonic_seconds() + 20);
        // The wait comes after the close request and the shortened deadline. A skgui that ignores
        // the request holds a test up for about 20 seconds at most, and a deadline that was
        // already nearer is kept.
        auto r = finish_program(program);
        // This has to be an EXPECT, because gtest's ASSERT macros return from the function and
        // cannot be used in a destructor.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
};

TEST(ControlsWindow, IsShownAtItsGeometryWithItsTitleAndIcon)
{
    struct {
        std::vector<std::string> options;
        // The numbers are strings because they are compared with the text that window_info prints.
        // A null x means that no position is checked, as for the window that starts as an icon.
        const char *x, *y, *width, *height, *state;
    } cases[] = {
        {{}, "200", "177", "490", "95", "Normal"},
        {{"-F300x120+10+20"}, "10", "20", "300", "120", "Normal"},
        {{"-F+30+40"}, "30", "40", "490", "95", "Normal"},
        {{"-i"}, nullptr, nullptr, "490", "95", "Iconic"},
    };
    // The cases cover an X geometry in full and in part: "300x120+10+20" sets size and place,
    // while "+30+40" sets only the place and leaves the form's 490 by 95.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
        // Each case runs its own skgui, which the destructor ends at the bottom of the loop,
        // before the next one starts.
        shown_controls s(c.options);
        ASSERT_NE(s.window, 0u);
        std::string info = window_info(s.window);
        std::vector<std::string> lines = {std::string("  Width: ") + c.width, std::string("  Height: ") + c.height};
        if (c.x) {
            lines.push_back(std::string("  Absolute upper-left X:  ") + c.x);
            lines.push_back(std::string("  Absolute upper-left Y:  ") + c.y);
        }
        for (const std::string &l : lines)
            EXPECT_TRUE(has_line(info, l)) << l << "\n" << info;
        // Shown as "Skarn Controls", then titled by the player's state.
        std::string props;
        // The title changes only after the player has reported its state, so it is polled. The
        // lambda stores each reading in props, so the checks below look at the same properties
        // that held the final title.
        EXPECT_TRUE(wait_until(
            [&] { return has_line(props = window_properties(s.window), "WM_NAME(STRING) = \"Skarn (Paused)\""); }, 10,
            X_POLL))
            << props;
        // This is the state the program asked for in its window hints, which is how the -i case
        // differs from the others.
        EXPECT_TRUE(has_line(props, std::string("\t\tInitial state is ") + c.state + " State.")) << props;
        // The icon's number differs from run to run, so the pattern only asks that one is set.
        EXPECT_TRUE(has_line(props, "\t\tbitmap id # to use for icon: 0x%s")) << props;
        // Without "+", XForms gets the built-in arguments.
        EXPECT_TRUE(has_line(props, "WM_COMMAND(STRING) = { \"" + skgui() +
                                        "\", \"-bw\", \"-1\", \"-visual\", \"PseudoColor\", \"-shared\" }"))
            << props;
    }
}

TEST(ControlsWindow, TheHelpMenuShowsAboutAndTheFileMenuQuits)
{
    // With the window in the screen's corner, a point of the form has the same coordinates on the
    // screen. The menus can then be hit at the places the builder gave them.
    shown_controls s({"-F+0+0"});
    ASSERT_NE(s.window, 0u);
    // The point 460,10 is inside Help, which spans x 445 to 489 and y 2 to 17. The last two
    // numbers pick item 1 of its 8, "About skgui...".
    ASSERT_TRUE(choose_menu_item(460, 10, 1, 8));
    unsigned long about = find_window("About Skarn");
    ASSERT_NE(about, 0u);
    EXPECT_TRUE(has_line(window_info(about), "  Width: 410"));
    // Closing it only hides it.
    request_close(about);
    // No information at all means the window no longer exists, and an unmapped window still exists
    // but is not shown. Both count as hidden.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string info = window_info(about);
            return info.empty() || has_line(info, "  Map State: IsUnMapped");
        },
        10, X_POLL));
    // The point 20,10 is inside File, and item 11 of 11 is "Quit". That it still works shows that
    // closing About did not end skgui.
    ASSERT_TRUE(choose_menu_item(20, 10, 11, 11));
    auto r = finish_program(s.program);
    // skgui has ended by itself, so the destructor must not send a close request to a window that
    // is gone.
    s.window = 0;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Quitting must send the player this command exactly once. The space after the 2 matters:
    // without it the prefix would also match types 20 to 29.
    EXPECT_EQ(s.home.record("command type=2 ").size(), 1u);
}

// A rectangle of the Controls form.
struct rect {
    // The name is only for failure messages. The place is the one given in the builder, and x + w
    // and y + h are the first column and row outside.
    const char *name;
    int x, y, w, h;
};

TEST(ControlsWindow, ShowsItsNoStreamStateAtTheDocumentedPlaces)
{
    shown_controls s({"-F+0+0"});
    ASSERT_NE(s.window, 0u);
    // Drawn once the window is mapped: wait for the logo's colour.
    screenshot shot;
    // A pixel counts as green with red and blue below 64 and green above 192. Gray has three equal
    // channels, so it never counts. The lambda refers to shot, so it sees the newest picture on
    // each try.
    auto green_pixels = [&](const rect &r) {
        int n = 0;
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++)
                n += shot.at(x, y)[0] < 64 && shot.at(x, y)[1] > 192 && shot.at(x, y)[2] < 64;
        return n;
    };
    const rect logo{"logo", 80, 65, 130, 30};
    // The size is tested before the pixels are counted, so nothing is read outside a picture that
    // is too small. More than 50 green pixels mean that the logo's text has been drawn, not just
    // the empty window.
    ASSERT_TRUE(wait_until([&] {
        shot = take_screenshot(s.window, std::string(SK_BUILD_DIR) + "/gui_controls.png");
        return shot.width == 490 && shot.height == 95 && green_pixels(logo) > 50;
    }, 30, X_POLL)) << shot.width << "x" << shot.height;

    // This point lies inside the place of the position slider, x 55 to 434 and y 50 to 69. It
    // shows the background only because the slider is hidden without a stream, so with a stream
    // the reference would have to come from elsewhere.
    const unsigned char background = shot.at(300, 60)[0];
    // Apart from the logo the form is expected to be drawn in grays. Equal channels are checked
    // for each pixel read, and one number then stands for its brightness, so the logo's rectangle
    // must not go through here.
    auto gray = [&](int x, int y) {
        const unsigned char *p = shot.at(x, y);
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
        return int(p[0]);
    };
    auto count = [&](const rect &r, const std::function<bool(int)> &level) {
        int n = 0;
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++)
                n += level(gray(x, y));
        return n;
    };
    // Without a stream the transport buttons, the position slider and the track counter are hidden.
    for (const rect &r : {rect{"play", 5, 25, 21, 20}, rect{"fast forward", 26, 25, 21, 20}, rect{"stop", 47, 25, 21, 20},
                          rect{"step", 75, 25, 36, 20}, rect{"rewind", 117, 25, 21, 20}, rect{"go to end", 138, 25, 21, 20},
                          rect{"position", 55, 50, 380, 20}, rect{"track counter", 5, 75, 55, 15}}) {
        SCOPED_TRACE(r.name);
        // A single pixel that differs from the background means that something is still drawn
        // there.
        EXPECT_EQ(count(r, [&](int v) { return v != background; }), 0);
    }
    // The down boxes of the times and counts: dark above and left, light below and right, with
    // the background around them and a text inside.
    for (const rect &r : {rect{"elapsed", 5, 53, 50, 15}, rect{"total", 436, 53, 50, 15},
                          rect{"frame counter", 345, 75, 55, 15}, rect{"framerate", 450, 75, 35, 15}}) {
        SCOPED_TRACE(r.name);
        // The edges are sampled at their middles, away from the corners where dark and light meet.
        // For "elapsed" at 5,53 with size 50 by 15 this gives mx 30 and my 60, the bottom edge in
        // row 67 and background again in rows 52 and 68.
        int mx = r.x + r.w / 2, my = r.y + r.h / 2;
        EXPECT_LT(gray(mx, r.y), background);
        EXPECT_LT(gray(r.x, my), background);
        EXPECT_GT(gray(mx, r.y + r.h - 1), background);
        EXPECT_GT(gray(r.x + r.w - 1, my), background);
        EXPECT_EQ(gray(mx, r.y - 1), background);
        EXPECT_EQ(gray(mx, r.y + r.h), background);
        // Two pixels are taken off each side so that the box's own edges are not counted as text.
        // For "elapsed" this leaves 46 by 11 pixels from 7,55.
        EXPECT_GT(count(rect{"inside", r.x + 2, r.y + 2, r.w - 4, r.h - 4}, [](int v) { return v == 0; }), 5);
    }
    // The menu bar is raised; the menus, check buttons and level sliders show their labels and troughs.
    EXPECT_GT(gray(250, 0), background);
    // The bar is 20 high, so row 0 is its light top edge and row 19 its dark bottom edge. Column
    // 250 lies between Window, which ends at 167, and Help, which begins at 445, so no label
    // disturbs the reading.
    EXPECT_LT(gray(250, 19), background);
    for (const rect &r : {rect{"File", 2, 2, 41, 16}, rect{"Options", 40, 2, 62, 16}, rect{"Window", 105, 2, 63, 16},
                          rect{"Help", 445, 2, 45, 16}, rect{"Loop", 165, 25, 50, 20}, rect{"Zoom", 220, 25, 50, 20},
                          rect{"Mute", 275, 25, 50, 20}, rect{"frames played", 230, 70, 115, 25},
                          rect{"at fps", 405, 70, 45, 25}}) {
        SCOPED_TRACE(r.name);
        // Black is the colour of the label text. The limit is low because a short label such as
        // "File" has few pixels.
        EXPECT_GT(count(r, [](int v) { return v == 0; }), 15);
    }
    for (const rect &r : {rect{"volume", 340, 35, 65, 15}, rect{"balance", 415, 35, 65, 15}}) {
        SCOPED_TRACE(r.name);
        // The limit is higher than for the labels because a slider also draws its trough.
        EXPECT_GT(count(r, [](int v) { return v == 0; }), 100);
    }
}

} // namespace
