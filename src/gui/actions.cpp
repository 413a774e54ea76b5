// The object and menu actions: one table from object id to action, one per menu from item
// number to action; the Controls form's transport, sliders and buttons; the dialogs' buttons;
// the Alert windows.
#include "gui/actions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/preferences.h"
#include "gui/search.h"
#include "gui/send.h"
#include "gui/settings.h"
#include "gui/skgui.h"
#include "gui/status.h"
#include "gui/streams.h"
#include "skplay/g2a_api.h"
#include "skplay/sih_api.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

namespace {

using menu_action = void (*)();

// Pages of the Help menu, items 2 to 8.
constexpr const char *HELP_PAGES[] = {
    "http://www.skarn.example/skgui/release-notes.html", "http://www.skarn.example/skgui/manual.html",
    "http://www.skarn.example/skgui/faq.html",           "http://www.skarn.example/skgui/support.html",
    "http://www.skarn.example/mpeg/about.html",          "http://www.skarn.example/mpeg/bitstreams.html",
    "http://www.skarn.example/vcd/purchase.html",
};
// The fast-forward button's rate factor.
constexpr double FAST_FORWARD_RATE = 8.0;
constexpr long HIGHEST_PORT = 65535;

void hide_own_form(FL_OBJECT *object, long)
{
    fl_hide_form(object->form);
}

// A form is never freed inside one of its own callbacks: the Alert is hidden at once and
// released from a timeout, once XForms is done with the event.
void free_alert(int, void *data)
{
    // The FD_alert record is needed to reach the form, so the form is freed first and the record
    // after it.
    auto *r = static_cast<FD_alert *>(data);
    fl_free_form(r->alert);
    free(r);
}

void release_alert(FL_FORM *form)
{
    fl_hide_form(form);
    // The form's u_vdata has to hold its FD_alert record, which is what the timeout frees. Callers
    // must not use the form or the record after this call.
    fl_add_timeout(0, free_alert, form->u_vdata);
}

void alert_ok(FL_OBJECT *object, long)
{
    release_alert(object->form);
}

// ---- Controls form ----

void play_pause(FL_OBJECT *, long)
{
    gui_state &g = Gui;
    // A loop point of 0 counts as unset. With auto_seek at 1000 and the position at 400, playing
    // on from here would contradict the loop, so its points are cancelled for this position.
    if ((g.auto_seek && g.position < g.auto_seek) || (g.auto_end && g.position > g.auto_end))
        gui_cancel_loop_points_for(g.position);
    // At the end of the stream the button starts over: the seek to 0 goes out before the new
    // state.
    if (g.play_state == SKPLAY_STATE_END) {
        fl_set_slider_value(g.controls->position, 0);
        gui_seek_or_defer(0);
    }
    // One copy serves both calls, so the player and the form are given the same state.
    int32_t next = g.next_play_state;
    gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, next);
    gui_set_play_state(next);
}

void stop(FL_OBJECT *, long)
{
    // The seek comes before the pause, and the slider is set last, once the state has been
    // handled.
    gui_seek_to(0);
    gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PAUSED);
    gui_set_play_state(SKPLAY_STATE_PAUSED);
    fl_set_slider_value(Gui.controls->position, 0);
}

void rewind(FL_OBJECT *, long)
{
    fl_set_slider_value(Gui.controls->position, 0);
    gui_seek_or_defer(0);
}

void position_slider(FL_OBJECT *o, long)
{
    gui_seek_or_defer(int32_t(fl_get_slider_value(o)));
}

void goto_end(FL_OBJECT *, long)
{
    gui_state &g = Gui;
    // The slider is put at the file size at once as an estimate; the position asked for at the end
    // of this function brings the player's own figure.
    fl_set_slider_value(g.controls->position, g.file_size);
    gui_cancel_loop_points();
    // The pending mark is set before the command is sent and the position is asked for.
    g.seek_pending = true;
    gui_send_void(SKPLAY_COMMAND_GOTO_END);
    gui_ask_position();
}

void fast_forward(FL_OBJECT *o, long)
{
    gui_state &g = Gui;
    // The button calls back on press and on release. The release restores the rate and, where
    // needed, the pause.
    if (!fl_get_button(o)) {
        gui_end_fast_forward();
        return;
    }
    // The state has to be saved before playing is forced below. play_state itself is not changed
    // here, so the form still holds the state from before the button was pressed.
    g.state_before_fast_forward = g.play_state;
    g.fast_forward = true;
    gui_send_double(SKPLAY_COMMAND_SET_RATE_FACTOR, FAST_FORWARD_RATE);
    if (g.play_state != SKPLAY_STATE_PLAYING)
        gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PLAYING);
}

void mute(FL_OBJECT *o, long)
{
    int on = fl_get_button(o);
    gui_send_int(SKPLAY_COMMAND_MUTE, on);
    // Unmuting is still sent when the rate is not nominal; the Alert only explains why no sound
    // follows.
    if (!on && !Gui.at_nominal_rate)
        gui_alert("Warning: audio is currently disabled.",
                  "Audio can be played only when video plays at nominal framerate.",
                  "Check Sync Options (Options->Sync...).");
}

void track_counter(FL_OBJECT *o, long)
{
    int32_t track = int32_t(fl_get_counter_value(o));
    // Setting the counter to the track already playing does not restart it.
    if (track != Gui.vcd_track)
        gui_play_vcd_track(track);
}

void logo(FL_OBJECT *, long)
{
    // The form is told of a new stream only when the player accepted the command.
    if (gui_send_sync_void(SKPLAY_COMMAND_OPEN_RD) == 0)
        gui_stream_opened(nullptr, -1);
}

void step(FL_OBJECT *, long)
{
    gui_send_int(SKPLAY_COMMAND_STEP, 1);
    // A step leaves the picture standing, so the form shows the paused state even if the stream
    // was playing.
    gui_set_play_state(SKPLAY_STATE_PAUSED);
}

void loop(FL_OBJECT *o, long)
{
    int on = fl_get_button(o);
    gui_send_int(SKPLAY_COMMAND_SET_LOOP, on);
    // Switching the loop on leaves the loop points as they are; switching it off also drops them.
    if (!on)
        gui_cancel_loop_points();
}

void zoom(FL_OBJECT *o, long)
{
    double scale = fl_get_button(o) ? 2.0 : 1.0;
    gui_set_scale(scale, scale);
}

void volume(FL_OBJECT *o, long)
{
    gui_send_double(SKPLAY_COMMAND_SET_VOLUME, fl_get_slider_value(o));
}

void balance(FL_OBJECT *o, long)
{
    gui_send_double(SKPLAY_COMMAND_SET_BALANCE, fl_get_slider_value(o));
}

void udp_ok(FL_OBJECT *, long)
{
    FD_udp *u = Gui.udp;
    // Enter in the port input and the OK button both end here; the first one acts.
    if (!fl_form_is_visible(u->udp))
        return;
    const char *text = fl_get_input(u->port);
    // strtol stops at the first character that is no digit, so "1234abc" gives 1234, while "abc"
    // or an empty input gives 0 and is refused below. Numbers too large for a long come back as
    // the largest long and fail the upper limit.
    long port = strtol(text, nullptr, 10);
    // The form is hidden for good and bad numbers alike, which is what makes the second callback
    // return early.
    fl_hide_form(u->udp);
    if (port <= 0 || port > HIGHEST_PORT) {
        gui_alert("Cannot play from UDP socket", "Incorrect port number:", text);
        return;
    }
    // The longest text, "udp:65535", takes 10 bytes with its terminator.
    char url[32];
    snprintf(url, sizeof url, "udp:%u", unsigned(port));
    gui_open_url(url);
}

// ---- File menu ----

void file_play_vcd()
{
    // With a VCD already set up the item does nothing; the test comes first so that the current
    // stream is not disturbed.
    if (Gui.vcd_tracks != 0)
        return;
    gui_prepare_open();
    gui_vcd_init();
}

void file_eject_vcd()
{
    // A track of -1 means that no VCD is playing. Otherwise the eject request is sent before the
    // stream is reset and closed.
    if (Gui.vcd_track == -1)
        return;
    // The message is three 32-bit words: the stream input handler's id, its control code and a
    // zero argument.
    uint32_t eject[3] = {SIH_ID_VCD, SKPLAY_SIH_VCD_CNTL_EJECT, 0};
    g2a_send_data(Gui.client, SKPLAY_COMMAND_SIH_CNTL, 0, eject, sizeof eject);
    gui_reset_and_close();
}

void file_save_as()
{
    gui_file_selector(&Gui.save_selector, 1, "Save MPEG file as:", SKPLAY_COMMAND_SAVE);
}

void file_play_from_file()
{
    gui_prepare_open();
    gui_file_selector(&Gui.open_selector, 0, "Open MPEG file:", SKPLAY_COMMAND_OPEN_URL);
}

void file_play_from_url()
{
    // This runs before the question is asked, so its effect stays even when the input is
    // cancelled.
    gui_prepare_open();
    const char *answer = fl_show_input("Enter the location (URL) of an MPEG file:", Gui.open_url_default);
    if (!answer)
        return;
    // The answer becomes the text offered the next time, and the URL is opened from that stored
    // text.
    gui_set_text(&Gui.open_url_default, answer);
    gui_open_url(Gui.open_url_default);
}

void file_play_from_stdin()
{
    gui_prepare_open();
    gui_open_url("fd:0");
}

void file_play_from_udp()
{
    gui_show_form(Gui.udp->udp, FL_PLACE_CENTER, "Skarn - Play from UDP Port");
}

void file_close()
{
    gui_reset_and_close();
}

void file_sequence_infos()
{
    gui_show_form(Gui.infos->infos, FL_PLACE_SIZE, "Skarn Sequence Infos");
}

void file_quit()
{
    gui_quit(0);
}

// ---- Options menu ----

void options_audio()
{
    gui_show_form(Gui.audio->audio, FL_PLACE_SIZE, "Skarn Audio");
}

void options_video()
{
    gui_show_form(Gui.video->video, FL_PLACE_SIZE, "Skarn Video");
}

void options_sync()
{
    gui_show_form(Gui.sync->sync, FL_PLACE_SIZE, "Skarn Sync");
}

void options_auto_play()
{
    // The player gets the item's check mark, 1 for checked and 0 for unchecked, and not a request
    // to toggle.
    gui_send_int(SKPLAY_COMMAND_SET_AUTO_PLAY, gui_menu_item_checked(Gui.controls->options_menu, OPTIONS_AUTO_PLAY));
}

void options_save()
{
    gui_save_preferences();
}

// Its check state is read when the program ends.
void options_auto_save() {}

// ---- Window menu ----

void window_fullscreen()
{
    // The handler's id is used only after the plug-in has been linked successfully.
    if (gui_link_fullscreen())
        gui_select_output_handler(Gui.fullscreen_handler);
}

void window_hide_controls()
{
    fl_hide_form(Gui.controls->controls);
}

void window_raise()
{
    gui_send_window_control(SKPLAY_VOH_X_CNTL_RAISE);
}

void window_root()
{
    FL_OBJECT *m = Gui.controls->window_menu;
    bool root = gui_menu_item_checked(m, WINDOW_ROOT);
    // -1 asks for the root window and 0 for a window of the player's own. The raise item is greyed
    // for the root window.
    gui_send_int(SKPLAY_COMMAND_USE_WINDOW, root ? -1 : 0);
    // Back in a window of its own, the player's window can be raised again.
    gui_enable_menu_item(m, WINDOW_RAISE, !root);
}

void window_frame_infos()
{
    gui_show_form(Gui.frame_infos->frame_infos, FL_PLACE_SIZE, "Skarn Frame Infos");
}

void window_capture_ppm()
{
    gui_file_selector(&Gui.ppm_selector, 2, "Save Image in PPM file:", SKPLAY_COMMAND_SNAPSHOT_PPM);
}

void window_capture_tga()
{
    gui_file_selector(&Gui.tga_selector, 3, "Save Image in TGA file:", SKPLAY_COMMAND_SNAPSHOT_TGA);
}

// ---- Help menu ----

void help_about()
{
    gui_show_form(Gui.about->about, FL_PLACE_SIZE, "About Skarn");
}

// The page counts from 0 while the menu counts from 1 with About first, so item 2 runs
// help_page<0>.
template <int page> void help_page()
{
    gui_show_url(HELP_PAGES[page]);
}

// The items of each menu in their order, item 1 first.
constexpr menu_action FILE_ACTIONS[] = {
    file_play_vcd,      file_eject_vcd, file_save_as, file_play_from_file, file_play_from_url, file_play_from_stdin,
    file_play_from_udp, file_close,     file_save_as, file_sequence_infos, file_quit,
};
constexpr menu_action OPTIONS_ACTIONS[] = {
    options_audio, options_video, options_sync, options_auto_play, options_save, options_auto_save,
};
constexpr menu_action WINDOW_ACTIONS[] = {
    window_fullscreen,  window_hide_controls, window_raise,       window_root,
    window_frame_infos, window_capture_ppm,   window_capture_tga,
};
constexpr menu_action HELP_ACTIONS[] = {
    help_about, help_page<0>, help_page<1>, help_page<2>, help_page<3>, help_page<4>, help_page<5>, help_page<6>,
};
// The last item number of each menu must equal its number of actions, so an item added on one side
// only does not compile. Two swapped entries still pass: the order has to be kept by hand, here
// and in gui_fill_menus.
static_assert(std::size(FILE_ACTIONS) == FILE_QUIT && std::size(OPTIONS_ACTIONS) == OPTIONS_AUTO_SAVE &&
              std::size(WINDOW_ACTIONS) == WINDOW_CAPTURE_TGA && std::size(HELP_ACTIONS) == HELP_PURCHASE &&
              std::size(HELP_PAGES) == HELP_PURCHASE - HELP_ABOUT);

// Runs the chosen item; a menu opened and left without a choice gives no item.
template <size_t N> void run_menu(FL_OBJECT *menu, const menu_action (&actions)[N])
{
    // XForms numbers the items from 1, so item 3 runs actions[2]. N comes from the array passed
    // in, which keeps the limit in step with the table.
    int item = fl_get_menu(menu);
    if (item <= 0)
        return;
    if (size_t(item) > N)
        SK_INTERNAL_ERROR();
    actions[item - 1]();
}

// Rows are found by id, so their order is free, but of two rows with the same id only the first
// would run. The dialogs' OK buttons share one action because it hides the form of whichever
// object called.
constexpr gui_object_entry OBJECT_ACTIONS[] = {
    {ID_PLAY_PAUSE, play_pause},
    {ID_STOP, stop},
    {ID_REWIND, rewind},
    {ID_ABOUT_OK, hide_own_form},
    {ID_AUDIO_OK, hide_own_form},
    {ID_VIDEO_OK, hide_own_form},
    {ID_SYNC_OK, hide_own_form},
    {ID_INFOS_OK, hide_own_form},
    {ID_FRAME_INFOS_OK, hide_own_form},
    {ID_FILE_MENU, [](FL_OBJECT *m, long) { run_menu(m, FILE_ACTIONS); }},
    {ID_OPTIONS_MENU, [](FL_OBJECT *m, long) { run_menu(m, OPTIONS_ACTIONS); }},
    {ID_WINDOW_MENU, [](FL_OBJECT *m, long) { run_menu(m, WINDOW_ACTIONS); }},
    {ID_HELP_MENU, [](FL_OBJECT *m, long) { run_menu(m, HELP_ACTIONS); }},
    {ID_FAST_FORWARD, fast_forward},
    {ID_ALERT_OK, alert_ok},
    {ID_TRACK_COUNTER, track_counter},
    {ID_UDP_OK, udp_ok},
    {ID_UDP_CANCEL, hide_own_form},
    {ID_ZOOM, zoom},
    {ID_STEP, step},
    {ID_LOOP, loop},
    {ID_LOGO, logo},
    {ID_POSITION, position_slider},
    {ID_VOLUME, volume},
    {ID_BALANCE, balance},
    {ID_MUTE, mute},
    {ID_GOTO_END, goto_end},
};


} // namespace

void gui_object_callback(FL_OBJECT *object, long id)
{
    // Ids without a row here belong to the settings dialogs and are passed on to them.
    if (!gui_dispatch(OBJECT_ACTIONS, std::size(OBJECT_ACTIONS), object, id))
        gui_settings_action(object, id);
}

bool gui_dispatch(const gui_object_entry *table, size_t rows, FL_OBJECT *object, long id)
{
    for (size_t i = 0; i < rows; i++) {
        if (table[i].id == id) {
            table[i].action(object, id);
            return true;
        }
    }
    return false;
}

void gui_end_fast_forward()
{
    gui_state &g = Gui;
    // Outside fast forward this does nothing, so it can be called without testing the flag first.
    if (!g.fast_forward)
        return;
    // The rate comes from the current settings and is not a saved copy, so the restored rate is
    // whatever gui_current_rate_factor gives now.
    gui_send_double(SKPLAY_COMMAND_SET_RATE_FACTOR, gui_current_rate_factor());
    g.fast_forward = false;
    // Any saved state other than playing, the end of the stream included, comes back as paused.
    if (g.state_before_fast_forward != SKPLAY_STATE_PLAYING)
        gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PAUSED);
}

// An item's number is its place in the order of these calls, so the texts must follow the action
// tables. The bar separates items and "%l" draws a line below one.
void gui_fill_menus()
{
    FD_controls *c = Gui.controls;
    fl_addto_menu(c->file_menu, "Play VCD|");
    fl_addto_menu(c->file_menu, "Eject VCD|");
    fl_addto_menu(c->file_menu, "Rip VCD Track...%l|");
    fl_addto_menu(c->file_menu, "Play from File...|Play from URL...|Play from Stdin|");
    fl_addto_menu(c->file_menu, "Play from UDP Socket...|");
    fl_addto_menu(c->file_menu, "Close|Save as...|Sequence infos%l|Quit");
    // Ejecting and ripping need a VCD, so both items start greyed.
    gui_enable_menu_item(c->file_menu, FILE_EJECT_VCD, false);
    gui_enable_menu_item(c->file_menu, FILE_RIP_VCD_TRACK, false);
    fl_addto_menu(c->options_menu, "Audio...|Video...|Framerate & Sync...|Auto Play|Save Options|Auto Save Options");
    fl_addto_menu(c->window_menu,
                  "Fullscreen (or right-click on video)|Hide Controls (or left-click on video)|Raise Window|Play in "
                  "Root Window|Frame Infos|Capture Frame (PPM format)...|Capture Frame (TGA Format)...");
    fl_set_menu_item_mode(c->window_menu, WINDOW_ROOT, FL_PUP_BOX);
    static const char *const help_items[] = {"About skgui...",  "Release Notes...", "User's Manual...",
                                             "FAQ...",          "Support...",       "About MPEG...",
                                             "MPEG Bitstreams...", "Purchase VCD's..."};
    for (const char *item : help_items)
        fl_addto_menu(c->help_menu, item);
}

void gui_enable_menu_item(FL_OBJECT *menu, int item, bool enabled)
{
    // The grey bit is cleared first and the others are kept, so a checked item is still checked
    // after being disabled and enabled again.
    unsigned mode = fl_get_menu_item_mode(menu, item) & ~unsigned(FL_PUP_GREY);
    fl_set_menu_item_mode(menu, item, enabled ? mode : mode | FL_PUP_GREY);
}

bool gui_menu_item_checked(FL_OBJECT *menu, int item)
{
    return fl_get_menu_item_mode(menu, item) & FL_PUP_CHECK;
}

void gui_check_menu_item(FL_OBJECT *menu, int item, bool checked)
{
    // The box bit is added even when the mark is removed, so the item keeps its empty check box; a
    // greyed item stays grey.
    unsigned mode = (fl_get_menu_item_mode(menu, item) & ~unsigned(FL_PUP_CHECK)) | FL_PUP_BOX;
    fl_set_menu_item_mode(menu, item, checked ? mode | FL_PUP_CHECK : mode);
}

void gui_show_form(FL_FORM *form, int placement, const char *title)
{
    fl_show_form(form, placement, FL_FULLBORDER, title);
    // A form that is already open behind other windows is brought to the front.
    fl_raise_form(form);
}

void gui_alert(const char *line1, const char *line2, const char *line3)
{
    // Each call makes a form of its own, so several Alerts can be open together, each released by
    // its own OK button or close request.
    FD_alert *r = create_form_alert();
    if (!r)
        GUI_FATAL(1, SK_ERR_NO_MEMORY, "cannot create Alert form");
    fl_set_object_label(r->line1, line1);
    fl_set_object_label(r->line2, line2);
    fl_set_object_label(r->line3, line3);
    // Closing the window from its frame has to release the form in the same way as the OK button,
    // or the form would stay allocated.
    fl_set_form_atclose(r->alert, gui_alert_close, nullptr);
    fl_set_form_icon(r->alert, Gui.icon, 0);
    gui_show_form(r->alert, FL_PLACE_CENTER, "Skarn Alert");
}

int gui_form_close(FL_FORM *form, void *)
{
    fl_hide_form(form);
    // The form is already hidden, so XForms is told to take no further action on the close
    // request.
    return FL_IGNORE;
}

int gui_fselector_close(FL_FORM *, void *)
{
    // The file selector's form belongs to XForms, so it is hidden through the library's own call
    // and not by its form pointer.
    fl_hide_fselector();
    return FL_IGNORE;
}

int gui_alert_close(FL_FORM *form, void *)
{
    // Hiding alone would not do here: an Alert is made anew for each message, so it is also queued
    // for freeing.
    release_alert(form);
    return FL_IGNORE;
}

int gui_app_close(FL_FORM *, void *)
{
    // Nothing is hidden first, so a close request handled here leaves the window open and the
    // program running.
    return FL_IGNORE;
}
