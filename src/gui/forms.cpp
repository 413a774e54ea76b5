// The form builders: objects in creation order with their places, labels, colours and fonts.
#include "gui/forms.h"

#include <cstdlib>

#include "gui/actions.h"
#include "gui/tooltips.h"

// Builds the program's windows out of XForms objects and draws their icon. A builder sets the
// border width for its own duration, then begin_form or begin_dialog makes a zeroed record and
// opens the form. XForms adds new objects to whichever form is open, so the small helpers take no
// form argument and work only between that opening and fl_end_form. Pointers needed later go into
// the record, while plain captions and frames are left to the form alone. Objects made through
// active() report to gui_object_callback with their id, which is how user input leaves this code.
const char GUI_NOT_AVAILABLE[] = "n/a";

namespace {

// Forms are built without the default border width, which is restored afterwards.
struct border_width_scope {
    // This initializer runs before the constructor body, so it reads the old width before that is
    // replaced.
    int saved = fl_get_border_width();
    // XForms keeps one border width for the whole program and gives it to objects as they are
    // made, so the scope has to be opened before the first object. The negative sign selects the
    // library's softer look.
    border_width_scope() { fl_set_border_width(-1); }
    // Runs on every way out of a builder, the early null returns included, so a failed form does
    // not leave its width to later ones.
    ~border_width_scope() { fl_set_border_width(saved); }
};

// Makes a record and starts its form, which points back to it; null when either cannot be made.
template <typename T> T *begin_form(FL_FORM *T::*slot, int w, int h)
{
    // Zeroed memory means that the user fields are zero and object pointers are null until the
    // builder assigns them. The record comes from calloc, so it has to be released with free, not
    // delete.
    auto *r = static_cast<T *>(calloc(1, sizeof(T)));
    if (!r)
        return nullptr;
    // From here until fl_end_form this is the open form, and objects added in between belong to
    // it.
    FL_FORM *form = fl_bgn_form(FL_NO_BOX, w, h);
    if (!form) {
        // Without a form nothing would point to the record, so it is released here and the caller
        // sees the same null as for a failed allocation.
        free(r);
        return nullptr;
    }
    // Each record type names its form member differently, so the caller passes a pointer to that
    // member, such as &FD_udp::udp.
    r->*slot = form;
    // A handler that is given only the form, or an object of it, can reach the record through this
    // field.
    form->u_vdata = r;
    // The form is still open on return: the caller must add its objects and then call fl_end_form.
    return r;
}

// A dialog: a form on a raised background.
template <typename T> T *begin_dialog(FL_FORM *T::*slot, int w, int h)
{
    // On failure null is passed on and no box is added, since no form would be open to take it.
    T *r = begin_form(slot, w, h);
    if (r)
        fl_add_box(FL_UP_BOX, 0, 0, w, h, "");
    return r;
}

// Ties an object to the common callback and hands the same object back, so that creation and
// registration fit in one expression.
FL_OBJECT *active(FL_OBJECT *o, long id)
{
    fl_set_object_callback(o, gui_object_callback, id);
    return o;
}

// A normal button springs back after a click, so its callback stands for an action and not for a
// state.
FL_OBJECT *button(int x, int y, int w, int h, const char *label, long id)
{
    return active(fl_add_button(FL_NORMAL_BUTTON, x, y, w, h, label), id);
}

FL_OBJECT *bold_button(int x, int y, int w, int h, const char *label, long id)
{
    FL_OBJECT *o = button(x, y, w, h, label, id);
    fl_set_object_lstyle(o, FL_BOLD_STYLE);
    return o;
}

// A push button keeps its state between clicks, independently of its neighbours, so several can be
// on at once.
FL_OBJECT *check_button(int x, int y, int w, int h, const char *label, long id)
{
    FL_OBJECT *o = active(fl_add_checkbutton(FL_PUSH_BUTTON, x, y, w, h, label), id);
    fl_set_object_lalign(o, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    return o;
}

// Pressing a radio button releases the others of its group. Each set of choices therefore needs
// its own fl_bgn_group and fl_end_group, or choices of different sets would switch each other off.
FL_OBJECT *round_button(int x, int y, int w, int h, const char *label, long id)
{
    return active(fl_add_roundbutton(FL_RADIO_BUTTON, x, y, w, h, label), id);
}

FL_OBJECT *text(int x, int y, int w, int h, const char *label, int align = FL_ALIGN_LEFT | FL_ALIGN_INSIDE)
{
    FL_OBJECT *o = fl_add_text(FL_NORMAL_TEXT, x, y, w, h, label);
    fl_set_object_lalign(o, align);
    return o;
}

// Differs from text() only in its sunken box, which marks the places where changing values appear.
FL_OBJECT *down_text(int x, int y, int w, int h, const char *label, int align = FL_ALIGN_LEFT | FL_ALIGN_INSIDE)
{
    FL_OBJECT *o = text(x, y, w, h, label, align);
    fl_set_object_boxtype(o, FL_DOWN_BOX);
    return o;
}

// A framed area with its title on the frame.
void frame(int x, int y, int w, int h, const char *title)
{
    fl_add_labelframe(FL_ENGRAVED_FRAME, x, y, w, h, title);
}

// A value display of the information panels: its caption at the left, the value in a down
// box, its unit at the right.
FL_OBJECT *value(int caption_x, int x, int y, int w, const char *caption, const char *unit = nullptr,
                 int unit_w = 65)
{
    // The caption fills the space up to the value and is aligned right, so it ends next to the
    // box. With caption_x 282 and x 385 it is 103 pixels wide.
    text(caption_x, y, x - caption_x, 20, caption, FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
    // The placeholder stays until the program sets a real value.
    FL_OBJECT *v = down_text(x, y, w, 20, GUI_NOT_AVAILABLE);
    // The unit starts 2 pixels after the box. For x 385 and w 80 that is 467, and the default
    // width of 65 ends it at 532, inside a frame that ends at 535.
    if (unit)
        text(x + w + 2, y, unit_w, 20, unit);
    // Only the value object is returned; the caption and unit keep their text and are not
    // recorded.
    return v;
}

// Makes just the menu's title. The items are added by gui_fill_menus, and one id serves the whole
// menu, so the action has to ask the menu which item was chosen.
FL_OBJECT *menu(int x, int y, int w, int h, const char *label, long id)
{
    FL_OBJECT *o = active(fl_add_menu(FL_PULLDOWN_MENU, x, y, w, h, label), id);
    fl_set_object_boxtype(o, FL_FLAT_BOX);
    fl_set_object_lsize(o, FL_NORMAL_SIZE);
    return o;
}

// A time or count text of the Controls form: it stays where it is when the window grows.
FL_OBJECT *pinned_text(int x, int y, int w, int h, const char *label, int align, unsigned corner)
{
    FL_OBJECT *o = down_text(x, y, w, h, label, align);
    // Holding both corners of the object to the same corner of the form keeps its size and its
    // distance from there. With FL_NorthEast, a text at x 436 in a form 490 wide moves to 536 when
    // the form becomes 590 wide.
    fl_set_object_gravity(o, corner, corner);
    fl_set_object_resize(o, FL_RESIZE_NONE);
    return o;
}

// Check buttons of the Controls form.
FL_OBJECT *controls_check_button(int x, int y, int w, int h, const char *label, long id)
{
    FL_OBJECT *o = check_button(x, y, w, h, label, id);
    fl_set_object_color(o, FL_COL1, FL_BOTTOM_BCOL);
    return o;
}

// The label goes above the slider in tiny letters because the menu bar ends at y 20 and the
// sliders start at 35, which leaves 15 pixels.
FL_OBJECT *small_level_slider(int x, int y, const char *label, long id)
{
    FL_OBJECT *o = active(fl_add_slider(FL_HOR_NICE_SLIDER, x, y, 65, 15, label), id);
    fl_set_object_lsize(o, FL_TINY_SIZE);
    fl_set_object_lalign(o, FL_ALIGN_TOP);
    return o;
}

// A picture-setting slider of the Video form with its "Default" button at the right.
FL_OBJECT *setting_slider(FL_OBJECT **default_button, int y, const char *label, long id, long default_id)
{
    *default_button = button(350, y, 60, 25, "Default", default_id);
    // The slider ends at 340, 10 pixels before its button at 350. Both share y, and the button is
    // returned through the pointer so that one call fills two fields of the record.
    FL_OBJECT *o = active(fl_add_valslider(FL_HOR_NICE_SLIDER, 125, y, 215, 25, label), id);
    fl_set_object_lalign(o, FL_ALIGN_LEFT);
    return o;
}

} // namespace

FD_controls *create_form_controls()
{
    border_width_scope border;
    auto *r = begin_form(&FD_controls::controls, 490, 95);
    if (!r)
        return nullptr;
    // Added first so that it lies behind everything else on the form.
    r->background = fl_add_box(FL_FLAT_BOX, 0, 0, 490, 95, "");
    FL_OBJECT *bar = fl_add_box(FL_UP_BOX, 0, 0, 490, 20, "");
    // The left end follows the form's top left corner and the right end its top right one, so the
    // bar widens with the window but stays 20 pixels high.
    fl_set_object_gravity(bar, FL_NorthWest, FL_NorthEast);
    // A label that starts with @ names a symbol the library draws, so these buttons need no
    // pictures.
    r->play_pause = button(5, 25, 21, 20, "@>", ID_PLAY_PAUSE);
    r->step = bold_button(75, 25, 36, 20, "Step", ID_STEP);
    r->stop = button(47, 25, 21, 20, "@square", ID_STOP);
    r->total_time = pinned_text(436, 53, 50, 15, "00:00:00", FL_ALIGN_CENTER, FL_NorthEast);
    r->elapsed_time = pinned_text(5, 53, 50, 15, "00:00:00", FL_ALIGN_CENTER, FL_NorthWest);
    r->goto_end = button(138, 25, 21, 20, "@->|", ID_GOTO_END);
    r->framerate = down_text(450, 75, 35, 15, "0.0");
    r->framerate_label = text(405, 70, 45, 25, "at fps:");
    r->frames_label = text(230, 70, 115, 25, "frames played:");
    r->frame_counter = pinned_text(345, 75, 55, 15, "0", FL_ALIGN_LEFT | FL_ALIGN_INSIDE, FL_NorthEast);
    r->loop = controls_check_button(165, 25, 50, 20, "Loop", ID_LOOP);
    r->file_menu = menu(2, 2, 41, 16, "File", ID_FILE_MENU);
    r->options_menu = menu(40, 2, 62, 16, "Options", ID_OPTIONS_MENU);
    r->help_menu = menu(445, 2, 45, 16, "Help", ID_HELP_MENU);
    r->mute = controls_check_button(275, 25, 50, 20, "Mute", ID_MUTE);
    // Fits between the two time texts: elapsed time ends at 55, and the slider ends at 435, one
    // pixel before total time.
    r->position = active(fl_add_slider(FL_HOR_NICE_SLIDER, 55, 50, 380, 20, ""), ID_POSITION);
    fl_set_object_boxtype(r->position, FL_FLAT_BOX);
    r->volume = small_level_slider(340, 35, "- Volume +", ID_VOLUME);
    r->balance = small_level_slider(415, 35, "L Balance R", ID_BALANCE);
    r->window_menu = menu(105, 2, 63, 16, "Window", ID_WINDOW_MENU);
    r->zoom = controls_check_button(220, 25, 50, 20, "Zoom", ID_ZOOM);
    // The 4 turns the arrow to point left, as on a numeric keypad, which makes this the mirror
    // image of the go-to-end button beside it.
    r->rewind = button(117, 25, 21, 20, "@4->|", ID_REWIND);
    // This button type reports both the press and the release, which lets the speed-up last only
    // while it is held. gui_end_fast_forward handles the second half.
    r->fast_forward = active(fl_add_button(FL_INOUT_BUTTON, 26, 25, 21, 20, "@>>"), ID_FAST_FORWARD);
    r->tooltip_timer = fl_add_timer(FL_HIDDEN_TIMER, 235, 75, 25, 15, "");
    // The timer has its own callback and does not pass through gui_object_callback, so its
    // argument 0 does not clash with ID_PLAY_PAUSE. It is not started here.
    fl_set_object_callback(r->tooltip_timer, gui_tooltip_timer_callback, 0);
    FL_OBJECT *logo = button(80, 65, 130, 30, "Skarn  1.1", ID_LOGO);
    // Without a box the button looks like plain text but still takes clicks. Its pointer is not
    // recorded, so its id is the only link to it.
    fl_set_object_boxtype(logo, FL_NO_BOX);
    fl_set_object_lcol(logo, FL_GREEN);
    fl_set_object_lsize(logo, FL_LARGE_SIZE);
    fl_set_object_lstyle(logo, FL_TIMESBOLD_STYLE + FL_SHADOW_STYLE);
    // A simple counter has one pair of arrows, and the step of 1 with no decimals keeps it on
    // whole tracks from 1 to 99.
    r->track_counter = active(fl_add_counter(FL_SIMPLE_COUNTER, 5, 75, 55, 15, ""), ID_TRACK_COUNTER);
    fl_set_counter_bounds(r->track_counter, 1, 99);
    fl_set_counter_step(r->track_counter, 1, 1);
    fl_set_counter_precision(r->track_counter, 0);
    fl_set_counter_value(r->track_counter, 1);
    // Closes the form; objects created after this would no longer be added to it.
    fl_end_form();
    return r;
}

FD_about *create_form_about()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_about::about, 410, 345);
    if (!r)
        return nullptr;
    FL_OBJECT *title = text(10, 15, 390, 40, "skgui - MPEG & VCD Movie Player", FL_ALIGN_CENTER);
    fl_set_object_lsize(title, FL_HUGE_SIZE);
    fl_set_object_lstyle(title, FL_BOLD_STYLE);
    // Starts empty and is the only object of this form that is recorded, because its text is set
    // later.
    r->version = text(10, 65, 390, 25, "", FL_ALIGN_CENTER);
    fl_set_object_lsize(r->version, FL_NORMAL_SIZE);
    text(10, 110, 390, 20, "Copyright (c) the skplay authors", FL_ALIGN_CENTER);
    text(10, 140, 390, 20, "Forms by the XForms library,", FL_ALIGN_CENTER);
    text(10, 160, 390, 20, "Copyright (c) T.C. Zhao, Mark Overmars and the XForms developers", FL_ALIGN_CENTER);
    text(10, 190, 390, 20, "Built with the skplay-sdk 1.2.2", FL_ALIGN_CENTER);
    text(10, 220, 390, 20, "skgui drives the skplay player: see skgui -h and skplay -h", FL_ALIGN_CENTER);
    bold_button(165, 295, 80, 30, "OK", ID_ABOUT_OK);
    fl_end_form();
    return r;
}

FD_udp *create_form_udp()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_udp::udp, 205, 80);
    if (!r)
        return nullptr;
    bold_button(20, 45, 75, 25, "OK", ID_UDP_OK);
    button(110, 45, 75, 25, "Cancel", ID_UDP_CANCEL);
    // The input carries the id of the OK button, so finishing the entry can take the same action
    // as OK. That action may therefore be called with either object. The input type restricts the
    // characters to an integer, not the number to a range.
    r->port = active(fl_add_input(FL_INT_INPUT, 95, 10, 95, 25, "Port (UDP):"), ID_UDP_OK);
    fl_end_form();
    return r;
}

FD_audio *create_form_audio()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_audio::audio, 405, 160);
    if (!r)
        return nullptr;
    r->ok = bold_button(165, 125, 75, 25, "OK", ID_AUDIO_OK);
    frame(5, 15, 120, 95, "Channels");
    // The three channel choices exclude one another, and the group keeps that apart from the
    // Controls and Quality choices.
    r->channel_group = fl_bgn_group();
    r->both = round_button(10, 25, 110, 25, "Both (stereo)", ID_CHANNEL_BOTH);
    r->left = round_button(10, 50, 110, 25, "Left (mono)", ID_CHANNEL_LEFT);
    r->right = round_button(10, 75, 110, 25, "Right (mono)", ID_CHANNEL_RIGHT);
    fl_end_group();
    frame(130, 15, 75, 95, "Controls");
    r->controls_group = fl_bgn_group();
    r->pcm = round_button(135, 25, 65, 25, "PCM", ID_CONTROLS_PCM);
    r->master = round_button(135, 50, 65, 25, "Master", ID_CONTROLS_MASTER);
    fl_end_group();
    frame(210, 15, 80, 95, "Quality");
    r->quality_group = fl_bgn_group();
    r->low = round_button(215, 25, 70, 25, "Low", ID_QUALITY_LOW);
    r->medium = round_button(215, 50, 70, 25, "Medium", ID_QUALITY_MEDIUM);
    r->high = round_button(215, 75, 70, 25, "High", ID_QUALITY_HIGH);
    fl_end_group();
    frame(295, 15, 105, 95, "Ports");
    r->ports_group = fl_bgn_group();
    fl_end_group();
    // Check buttons and not radio buttons, so more than one output port can be on.
    r->line_out = check_button(300, 25, 95, 25, "Line-out", ID_PORT_LINE_OUT);
    r->headphone = check_button(300, 50, 95, 25, "Headphone", ID_PORT_HEADPHONE);
    r->speaker = check_button(300, 75, 95, 25, "Speaker", ID_PORT_SPEAKER);
    fl_end_form();
    return r;
}

FD_video *create_form_video()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_video::video, 425, 340);
    if (!r)
        return nullptr;
    frame(10, 15, 405, 165, "Controls");
    r->ok = bold_button(330, 300, 80, 25, "OK", ID_VIDEO_OK);
    // Creation order differs from screen order: by y the rows are gamma 30, contrast 65,
    // brightness 100 and saturation 135, a step of 35 pixels.
    r->brightness = setting_slider(&r->brightness_default, 100, "Brightness", ID_BRIGHTNESS, ID_BRIGHTNESS_DEFAULT);
    r->contrast = setting_slider(&r->contrast_default, 65, "Contrast", ID_CONTRAST, ID_CONTRAST_DEFAULT);
    r->gamma = setting_slider(&r->gamma_default, 30, "Gamma correction", ID_GAMMA, ID_GAMMA_DEFAULT);
    frame(10, 195, 120, 135, "Colors");
    r->colors_group = fl_bgn_group();
    r->dithered = round_button(15, 250, 110, 22, "Dithered", ID_COLOR_DITHERED);
    r->full_color = round_button(15, 272, 110, 22, "Full Color", ID_COLOR_FULL);
    r->gray = round_button(15, 228, 110, 22, "Gray", ID_COLOR_GRAY);
    r->off = round_button(15, 206, 110, 22, "Off", ID_COLOR_OFF);
    fl_end_group();
    // Made after the group is closed, since it is a switch of its own and not a fifth colour
    // choice.
    r->private_colormap = check_button(15, 300, 110, 22, "private colormap", ID_PRIVATE_COLORMAP);
    frame(135, 195, 175, 90, "Aspect Ratio");
    r->aspect_group = fl_bgn_group();
    r->coded = round_button(140, 228, 165, 22, "Coded pel aspect ratio", ID_ASPECT_CODED);
    r->square = round_button(140, 206, 165, 22, "Square pels", ID_ASPECT_SQUARE);
    r->free_aspect = round_button(140, 250, 165, 22, "Free", ID_ASPECT_FREE);
    fl_end_group();
    r->saturation = setting_slider(&r->saturation_default, 135, "Chroma saturation", ID_SATURATION,
                                   ID_SATURATION_DEFAULT);
    frame(315, 195, 100, 90, "Layout");
    r->layout_group = fl_bgn_group();
    r->centered = round_button(320, 206, 90, 22, "Centered", ID_LAYOUT_CENTERED);
    r->fill = round_button(320, 228, 90, 22, "Fill window", ID_LAYOUT_FILL);
    r->top_left = round_button(320, 250, 90, 22, "Top-left", ID_LAYOUT_TOP_LEFT);
    fl_end_group();
    fl_end_form();
    return r;
}

FD_sync *create_form_sync()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_sync::sync, 270, 245);
    if (!r)
        return nullptr;
    FL_OBJECT *title = text(10, 5, 250, 22, "Framerate & Sync", FL_ALIGN_CENTER);
    fl_set_object_lstyle(title, FL_BOLD_STYLE);
    fl_set_object_lsize(title, FL_NORMAL_SIZE);
    r->ok = bold_button(95, 212, 80, 25, "OK", ID_SYNC_OK);
    r->nominal_button = button(40, 114, 120, 20, "Nominal framerate", ID_SYNC_NOMINAL_BUTTON);
    // All five choices share one group, so picking a framerate mode releases a frame selection
    // such as "Play only I-frames", and the reverse.
    r->group = fl_bgn_group();
    r->nominal = round_button(15, 30, 245, 22, "Play video at nominal framerate", ID_SYNC_NOMINAL);
    fl_set_object_lstyle(r->nominal, FL_BOLD_STYLE);
    r->i_and_p = round_button(15, 162, 245, 22, "Play only I- and P-frames", ID_SYNC_I_AND_P);
    r->all = round_button(15, 140, 245, 22, "Play all video frames", ID_SYNC_ALL);
    r->specified = round_button(15, 52, 245, 22, "Play video at specified framerate:", ID_SYNC_SPECIFIED);
    r->i_only = round_button(15, 184, 245, 22, "Play only I-frames", ID_SYNC_I_ONLY);
    fl_end_group();
    // No range is set here, so the slider keeps the library's default until other code gives it
    // bounds.
    r->framerate = active(fl_add_valslider(FL_HOR_NICE_SLIDER, 40, 78, 215, 18, "frames/sec"), ID_SYNC_FRAMERATE);
    fl_set_object_lalign(r->framerate, FL_ALIGN_BOTTOM);
    fl_end_form();
    return r;
}

FD_infos *create_form_infos()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_infos::infos, 545, 335);
    if (!r)
        return nullptr;
    frame(10, 15, 525, 60, "Input");
    frame(10, 90, 260, 205, "Video");
    frame(280, 90, 255, 40, "Systems");
    frame(280, 145, 255, 150, "Audio");
    // Left column: caption from x 15, values at x 125; right column: from x 285, values at x 385.
    r->systems_audio_group = fl_bgn_group();
    // The group lets these four displays be handled with one call on systems_audio_group.
    r->mux_bitrate = value(282, 385, 100, 80, "Mux bitrate:", "Mbit/sec");
    r->audio_layer = value(282, 385, 152, 80, "Audio layer:");
    r->audio_bitrate = value(282, 385, 172, 80, "Audio bitrate:", "Kbit/sec");
    r->audio_mode = value(282, 385, 192, 80, "Audio mode:");
    fl_end_group();
    r->input_video_group = fl_bgn_group();
    r->size = value(15, 125, 48, 70, "Size:", "K");
    r->framerate = value(15, 125, 140, 70, "Framerate:", "Frames/sec");
    r->frame_height = value(15, 125, 120, 70, "Frame height:", "Pixels");
    r->frame_width = value(15, 125, 100, 70, "Frame width:", "Pixels");
    r->bitrate = value(15, 125, 160, 70, "Bitrate:", "Mbit/sec");
    r->file_or_url = value(15, 125, 25, 400, "File or URL:");
    fl_end_group();
    r->ok = bold_button(232, 302, 80, 25, "OK", ID_INFOS_OK);
    // The displays from here on are made outside the groups, so a call on either group does not
    // reach them.
    r->sampling_freq = value(282, 385, 212, 80, "Sampling freq:", "KHz");
    r->copyrighted = value(282, 385, 232, 80, "Copyrighted:");
    r->original = value(282, 385, 252, 80, "Original / Copy:");
    r->protection = value(282, 385, 272, 80, "Protected:");
    r->vbv_buffer = value(15, 125, 180, 70, "VBV Buffer:", "K");
    r->constrained = value(15, 125, 220, 70, "Constrained:");
    r->compliant = value(15, 125, 240, 70, "Compliant:");
    r->pel_aspect_ratio = value(15, 125, 200, 70, "Pel aspect ratio:");
    fl_end_form();
    return r;
}

FD_frame_infos *create_form_frame_infos()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_frame_infos::frame_infos, 240, 195);
    if (!r)
        return nullptr;
    r->type = value(2, 150, 10, 55, "Type:");
    r->ok = bold_button(80, 165, 80, 25, "OK", ID_FRAME_INFOS_OK);
    r->temporal_reference = value(2, 150, 30, 55, "Temporal reference:");
    r->forward_accuracy = value(2, 150, 70, 55, "Forward pred. accuracy:");
    r->backward_f_code = value(2, 150, 90, 55, "Backward f-code:");
    r->backward_accuracy = value(2, 150, 110, 55, "Backward pred. accuracy:");
    r->forward_f_code = value(2, 150, 50, 55, "Forward f-code:");
    // The narrow unit keeps within the form: it starts at 150 + 55 + 2 = 207 and ends at 237 of
    // 240, where the default width would reach 272.
    r->vbv_delay = value(2, 150, 135, 55, "VBV delay:", "sec", 30);
    fl_end_form();
    return r;
}

// Called anew for each alert, so several can exist at once. They share ID_ALERT_OK, and the form's
// u_vdata tells which record a click belongs to.
FD_alert *create_form_alert()
{
    border_width_scope border;
    auto *r = begin_dialog(&FD_alert::alert, 460, 130);
    if (!r)
        return nullptr;
    r->ok = bold_button(190, 95, 80, 25, "OK", ID_ALERT_OK);
    r->line1 = text(10, 10, 440, 25, "Warning!", FL_ALIGN_CENTER);
    fl_set_object_lstyle(r->line1, FL_BOLD_STYLE);
    fl_set_object_lsize(r->line1, FL_NORMAL_SIZE);
    r->line2 = text(10, 38, 440, 22, "", FL_ALIGN_CENTER);
    r->line3 = text(10, 62, 440, 22, "", FL_ALIGN_CENTER);
    fl_end_form();
    return r;
}

Pixmap create_gui_icon()
{
    // A strip of film with a play sign in its frame, one bit per pixel, rows of six bytes.
    constexpr int SIZE = 48;
    // 48 * 48 / 8 = 288 bytes. They must start at zero because set() only turns bits on.
    unsigned char bits[SIZE * SIZE / 8] = {};
    // The X bitmap format puts the leftmost pixel in the lowest bit. Pixel x 10, y 1 is thus bit 2
    // of byte 1 * 6 + 1 = 7.
    auto set = [&](int x, int y) { bits[y * (SIZE / 8) + x / 8] |= static_cast<unsigned char>(1u << (x % 8)); };
    for (int y = 0; y < SIZE; y++) {
        for (int x = 0; x < SIZE; x++) {
            bool edge = x < 2 || x >= SIZE - 2 || y < 2 || y >= SIZE - 2;
            bool perforated = (x >= 4 && x < 8) || (x >= SIZE - 8 && x < SIZE - 4);
            // Rows 2 to 5 of every 8 are open, giving six holes of 4x4 pixels down each side. The
            // last one covers rows 42 to 45 and so stops just short of the bottom edge.
            bool hole = perforated && (y % 8) >= 2 && (y % 8) < 6;
            bool band = x < 10 || x >= SIZE - 10;
            int px = x - 18, py = y - 12;
            // A triangle pointing right: its rows grow from 1 pixel to 12 at py 11, stay 12 at py
            // 12 and shrink back to 1 at py 23. With the offsets it covers x 18 to 29 and y 12 to
            // 35, the middle of the icon.
            bool play = px >= 0 && py >= 0 && py < 24 && px <= (py < 12 ? py : 23 - py);
            if (edge || (band && !hole) || play)
                set(x, y);
        }
    }
    // The library copies the bits into the pixmap, so the local array may go away. The display
    // must be open already. The result is None on failure, and otherwise the caller owns the
    // pixmap and releases it with XFreePixmap.
    return XCreateBitmapFromData(fl_get_display(), fl_root, reinterpret_cast<const char *>(bits), SIZE, SIZE);
}
