// The object and menu actions: one table from object id to action, one per menu from item
// number to action; the dialogs' buttons; the Alert windows.
#include "gui/actions.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "gui/forms.h"
#include "gui/gui_state.h"
#include "gui/preferences.h"
#include "gui/skgui.h"

namespace {

using object_action = void (*)(FL_OBJECT *object, long id);
using menu_action = void (*)();

void hide_own_form(FL_OBJECT *object, long)
{
    fl_hide_form(object->form);
}

// A form is never freed inside one of its own callbacks: the Alert is hidden at once and
// released from a timeout, once XForms is done with the event.
void free_alert(int, void *data)
{
    auto *r = static_cast<FD_alert *>(data);
    fl_free_form(r->alert);
    free(r);
}

void release_alert(FL_FORM *form)
{
    fl_hide_form(form);
    fl_add_timeout(0, free_alert, form->u_vdata);
}

void alert_ok(FL_OBJECT *object, long)
{
    release_alert(object->form);
}

void file_quit()
{
    gui_quit(0);
}

void options_save()
{
    gui_save_preferences();
}

// Its check state is read when the program ends.
void options_auto_save() {}

void help_about()
{
    gui_show_form(Gui.about->about, FL_PLACE_SIZE, "About Skarn");
}

// The items of each menu in their order, item 1 first; a null action does nothing.
constexpr menu_action FILE_ACTIONS[] = {
    nullptr, nullptr, nullptr,      // Play VCD, Eject VCD, Rip VCD Track...
    nullptr, nullptr, nullptr,      // Play from File..., from URL..., from Stdin
    nullptr,                        // Play from UDP Socket...
    nullptr, nullptr, nullptr,      // Close, Save as..., Sequence infos
    file_quit,                      // Quit
};
constexpr menu_action OPTIONS_ACTIONS[] = {
    nullptr, nullptr, nullptr,      // Audio..., Video..., Framerate & Sync...
    nullptr,                        // Auto Play
    options_save, options_auto_save,
};
constexpr menu_action WINDOW_ACTIONS[] = {
    nullptr, nullptr, nullptr,      // Fullscreen, Hide Controls, Raise Window
    nullptr, nullptr,               // Play in Root Window, Frame Infos
    nullptr, nullptr,               // Capture Frame (PPM, TGA)
};
constexpr menu_action HELP_ACTIONS[] = {
    help_about, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
static_assert(std::size(FILE_ACTIONS) == FILE_QUIT && std::size(OPTIONS_ACTIONS) == OPTIONS_AUTO_SAVE &&
              std::size(WINDOW_ACTIONS) == WINDOW_CAPTURE_TGA && std::size(HELP_ACTIONS) == HELP_PURCHASE);

// Runs the chosen item; a menu opened and left without a choice gives no item.
template <size_t N> void run_menu(FL_OBJECT *menu, const menu_action (&actions)[N])
{
    int item = fl_get_menu(menu);
    if (item <= 0)
        return;
    if (size_t(item) > N)
        SK_INTERNAL_ERROR();
    if (menu_action a = actions[item - 1])
        a();
}

struct object_entry {
    long id;
    object_action action;
};

constexpr object_entry OBJECT_ACTIONS[] = {
    {ID_ABOUT_OK, hide_own_form},
    {ID_AUDIO_OK, hide_own_form},
    {ID_VIDEO_OK, hide_own_form},
    {ID_SYNC_OK, hide_own_form},
    {ID_INFOS_OK, hide_own_form},
    {ID_FRAME_INFOS_OK, hide_own_form},
    {ID_UDP_CANCEL, hide_own_form},
    {ID_ALERT_OK, alert_ok},
    {ID_FILE_MENU, [](FL_OBJECT *m, long) { run_menu(m, FILE_ACTIONS); }},
    {ID_OPTIONS_MENU, [](FL_OBJECT *m, long) { run_menu(m, OPTIONS_ACTIONS); }},
    {ID_WINDOW_MENU, [](FL_OBJECT *m, long) { run_menu(m, WINDOW_ACTIONS); }},
    {ID_HELP_MENU, [](FL_OBJECT *m, long) { run_menu(m, HELP_ACTIONS); }},
};

} // namespace

void gui_object_callback(FL_OBJECT *object, long id)
{
    for (const auto &e : OBJECT_ACTIONS) {
        if (e.id == id) {
            e.action(object, id);
            return;
        }
    }
}

void gui_tooltip_timer_callback(FL_OBJECT *, long)
{
    FL_OBJECT *o = Gui.tooltip_object;
    if (!o || !o->u_cdata || !fl_object_is_visible(o))
        return;
    FL_FORM *f = o->form;
    fl_show_oneliner(o->u_cdata, f->x + o->x + o->w / 2, f->y + o->y + o->h + 5);
}

void gui_fill_menus()
{
    FD_controls *c = Gui.controls;
    fl_addto_menu(c->file_menu, "Play VCD|");
    fl_addto_menu(c->file_menu, "Eject VCD|");
    fl_addto_menu(c->file_menu, "Rip VCD Track...%l|");
    fl_addto_menu(c->file_menu, "Play from File...|Play from URL...|Play from Stdin|");
    fl_addto_menu(c->file_menu, "Play from UDP Socket...|");
    fl_addto_menu(c->file_menu, "Close|Save as...|Sequence infos%l|Quit");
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
    unsigned mode = fl_get_menu_item_mode(menu, item) & ~unsigned(FL_PUP_GREY);
    fl_set_menu_item_mode(menu, item, enabled ? mode : mode | FL_PUP_GREY);
}

bool gui_menu_item_checked(FL_OBJECT *menu, int item)
{
    return fl_get_menu_item_mode(menu, item) & FL_PUP_CHECK;
}

void gui_check_menu_item(FL_OBJECT *menu, int item, bool checked)
{
    unsigned mode = (fl_get_menu_item_mode(menu, item) & ~unsigned(FL_PUP_CHECK)) | FL_PUP_BOX;
    fl_set_menu_item_mode(menu, item, checked ? mode | FL_PUP_CHECK : mode);
}

void gui_show_form(FL_FORM *form, int placement, const char *title)
{
    fl_show_form(form, placement, FL_FULLBORDER, title);
    fl_raise_form(form);
}

void gui_alert(const char *line1, const char *line2, const char *line3)
{
    FD_alert *r = create_form_alert();
    if (!r)
        GUI_FATAL(1, SK_ERR_NO_MEMORY, "cannot create Alert form");
    fl_set_object_label(r->line1, line1);
    fl_set_object_label(r->line2, line2);
    fl_set_object_label(r->line3, line3);
    fl_set_form_atclose(r->alert, gui_alert_close, nullptr);
    fl_set_form_icon(r->alert, Gui.icon, 0);
    gui_show_form(r->alert, FL_PLACE_CENTER, "Skarn Alert");
}

int gui_form_close(FL_FORM *form, void *)
{
    fl_hide_form(form);
    return FL_IGNORE;
}

int gui_alert_close(FL_FORM *form, void *)
{
    release_alert(form);
    return FL_IGNORE;
}

int gui_app_close(FL_FORM *, void *)
{
    return FL_IGNORE;
}
