// Streams as the user opens, saves and closes them; seeks and loop points; the Video CD; the
// player window's names and scale.
#include "gui/streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/send.h"
#include "gui/status.h"
#include "skplay/g2a_api.h"
#include "skplay/sih_api.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

namespace {

// Name of the built-in clip.
constexpr const char *CLIP_NAME = "c'est magnifique!";
// Attempts at a fresh name beside a file that is being replaced.
constexpr int REPLACE_ATTEMPTS = 16;

// Only the prefix's length is compared, so "FILE:a.mpg" matches "file:". A text shorter than the
// prefix does not match, because the comparison meets its end first.
bool starts_with_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Both spellings must match the whole text: "fd:01" or "-x" is not standard input.
bool is_stdin(const char *url)
{
    return strcasecmp(url, "fd:0") == 0 || strcmp(url, "-") == 0;
}

void set_names(const char *title, const char *icon)
{
    gui_set_window_name(title);
    gui_set_icon_name(icon);
}

// The Play item and the Eject and Rip items are always opposites, so a disc cannot be started
// twice or ejected when none is open.
void vcd_items(bool disc_open)
{
    FL_OBJECT *m = Gui.controls->file_menu;
    gui_enable_menu_item(m, FILE_PLAY_VCD, !disc_open);
    gui_enable_menu_item(m, FILE_EJECT_VCD, disc_open);
    gui_enable_menu_item(m, FILE_RIP_VCD_TRACK, disc_open);
}

// A file: the window's title shows its name and folder, the open selector starts there next time.
void file_opened(const char *url)
{
    gui_state &g = Gui;
    fl_set_slider_value(g.controls->position, 0);
    gui_reset_infos();
    gui_enable_controls();
    // The selector's paths arrive with a "file:" prefix, which is five characters long and is not
    // part of the name.
    const char *name = starts_with_nocase(url, "file:") ? url + 5 : url;
    const char *slash = strrchr(name, '/');
    // "file:/films/a.mpg" gives the directory "/films" and the base "a.mpg"; a name without a
    // slash gives "." and itself.
    std::string directory = slash ? std::string(name, size_t(slash - name)) : ".";
    const char *base = slash ? slash + 1 : name;
    char title[1024];
    // The precision slash - name prints just the folder part of name. snprintf cuts a long title
    // to fit, always with its terminating zero.
    if (slash)
        snprintf(title, sizeof title, " %s - %s, dir: %.*s", g.title_word, base, int(slash - name), name);
    else
        snprintf(title, sizeof title, " %s - %s, dir: .", g.title_word, name);
    set_names(title, base);
    fl_set_object_label(g.infos->file_or_url, base);
    gui_set_text(&g.open_selector.file_name, base);
    gui_set_text(&g.open_selector.directory, directory.c_str());
}

// A name beside path that no file has yet, for the n-th attempt.
std::string fresh_name_beside(const std::string &path, int n)
{
    // "/a/b.mpg" with process id 42 and attempt 0 becomes "/a/.b.mpg.skgui-42-0". Staying in the
    // same folder keeps both names on one file system, which rename needs.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".skgui-" + std::to_string(getpid()) + "-" + std::to_string(n);
}

// Replaces the file at path with what command writes: the player writes a new file beside it,
// which then takes the old one's place in one step.  The old file stays as it was when the
// command fails.  0 or a status.
int32_t replace_file(int command, const std::string &path)
{
    // Only EEXIST moves on to the next number; any other outcome ends the loop.
    for (int n = 0; n < REPLACE_ATTEMPTS; n++) {
        std::string fresh = fresh_name_beside(path, n);
        int32_t st = gui_send_sync_text(command, fresh.c_str());
        if (st == EEXIST)
            continue;
        // The player made that file itself (it never writes over one): what it left is removed.
        if (st != 0) {
            unlink(fresh.c_str());
            return st;
        }
        // rename swaps the names in one step, so path refers to the old file or the complete new
        // one, never to a half-written one.
        if (rename(fresh.c_str(), path.c_str()) != 0) {
            // errno is read before unlink, which may change it. -1 stands in when errno is zero,
            // so the message still gets a non-zero status.
            int e = errno ? errno : -1;
            unlink(fresh.c_str());
            gui_alert("Cannot remove file:", path.c_str(), msg_error_string(e));
            // The alert has been shown here, so 0 keeps save_into from showing a second one.
            return 0;
        }
        return 0;
    }
    // All REPLACE_ATTEMPTS names were taken; the caller reports it as a failed save.
    return EEXIST;
}

// Saves into path with command (save, snapshots), asking before a file is replaced.
void save_into(int command, const char *path)
{
    // The first attempt doubles as the test for an existing file: EEXIST comes back and nothing
    // needs checking beforehand.
    int32_t st = gui_send_sync_text(command, path);
    if (st == EEXIST) {
        char question[1400];
        snprintf(question, sizeof question,
                 "The file that you have specified:\n%s\nalready exists. Do you want to replace it ?", path);
        // Any answer but 1 keeps the old file and ends quietly, without an alert.
        if (fl_show_question(question, -1) != 1)
            return;
        // The new status replaces EEXIST, so the check below serves both attempts.
        st = replace_file(command, path);
    }
    if (st != 0)
        gui_alert("Cannot save in file:", path, msg_error_string(st));
}

// A null text is stored as an empty string.
void selector_text(char **field, const char *text)
{
    gui_set_text(field, text ? text : "");
}

} // namespace

// For a "vcd:" URL the track and the disc handler are set up first. The open itself waits for the
// player's status, which selects either the displays or the alert that suits the kind of URL.
void gui_open_url(const char *url)
{
    gui_state &g = Gui;
    bool vcd = starts_with_nocase(url, "vcd:");
    if (vcd) {
        // Text without digits gives track 0, and "vcd:120" is remembered as 99. The URL itself
        // goes to the player unchanged.
        unsigned long track = strtoul(url + 4, nullptr, 10);
        g.vcd_track = int32_t(track < 99 ? track : 99);
        fl_set_counter_value(g.controls->track_counter, g.vcd_track);
        gui_vcd_init();
    }
    // Set before the open is sent, so from here on gui_seek_or_defer keeps a target instead of
    // sending it.
    g.seek_pending = true;
    int32_t handler = -1;
    int32_t st = gui_send_sync_text(SKPLAY_COMMAND_OPEN_URL, url, &handler);
    if (st == 0) {
        gui_stream_opened(url, handler);
    } else if (is_stdin(url)) {
        gui_alert("Cannot play from Stdin:", "Stdin is not a pipe, file or socket", msg_error_string(st));
    } else if (vcd) {
        gui_alert("Cannot play this track (not a VCD track ?):", url, msg_error_string(st));
        gui_enable_menu_item(g.controls->file_menu, FILE_RIP_VCD_TRACK, false);
    } else {
        gui_alert("Cannot open this file or URL:", url, msg_error_string(st));
    }
}

// The handler, not the URL's spelling, decides how the stream is named. Files have their own
// displays in file_opened, hence the early return; the other cases share the title code at the
// end.
void gui_stream_opened(const char *url, int32_t handler)
{
    gui_state &g = Gui;
    // A stream from elsewhere ends the use of the disc. The handler is freed only when tracks are
    // known.
    if (!url || handler != SIH_ID_VCD)
        gui_vcd_forget(g.vcd_tracks != 0);
    fl_set_slider_value(g.controls->position, 0);
    std::string name;
    if (!url) {
        name = CLIP_NAME;
    } else if (handler == SIH_ID_FILE) {
        file_opened(url);
        return;
    } else if (handler == SIH_ID_FD) {
        name = is_stdin(url) ? "<stdin>" : url;
    } else if (handler == SIH_ID_VCD) {
        // With five tracks and the URL "vcd:2" the name is "vcd:2 of tracks [vcd:0 to vcd:4]".
        name = std::string(url) + " of tracks [vcd:0 to vcd:" + std::to_string(g.vcd_tracks - 1) + "]";
        gui_enable_menu_item(g.controls->file_menu, FILE_RIP_VCD_TRACK, true);
    } else {
        name = url;
    }
    std::string title = std::string(" ") + g.title_word + " - " + name;
    set_names(title.c_str(), name.c_str());
    gui_reset_infos();
    if (url)
        fl_set_object_label(g.infos->file_or_url, url);
    gui_enable_controls();
}

void gui_file_selector(gui_selector *s, int number, const char *title, int command)
{
    // XForms keeps several selectors; this picks the one that the fl_ selector calls below act on,
    // so it comes first.
    fl_use_fselector(number);
    FL_FORM *form = fl_get_fselector_form();
    fl_set_form_atclose(form, gui_fselector_close, nullptr);
    fl_set_form_icon(form, Gui.icon, 0);
    fl_set_fselector_title(title);
    // Makes XForms read the folder again, so files written since the last use are listed.
    fl_invalidate_fselector_cache();
    const char *chosen = fl_show_fselector(title, s->directory, s->pattern, s->file_name);
    // Copied before anything else can run the selector again.
    std::string path = chosen ? chosen : "";
    // Remembered even after a cancel, so the next use starts with the same pattern and folder.
    selector_text(&s->pattern, fl_get_pattern());
    selector_text(&s->directory, fl_get_directory());
    selector_text(&s->file_name, fl_get_filename());
    if (!chosen)
        return;
    // A choice can consist of a folder alone; without a file name there is nothing to open or
    // save.
    const char *file = fl_get_filename();
    if (!file || !*file) {
        gui_alert("No file selected!", "", msg_error_string(EINVAL));
        return;
    }
    if (command == SKPLAY_COMMAND_OPEN_URL) {
        // The prefix marks the path as a file whatever its name looks like; file_opened strips it
        // again for the title.
        gui_open_url(("file:" + path).c_str());
        return;
    }
    save_into(command, path.c_str());
}

void gui_vcd_init()
{
    gui_state &g = Gui;
    struct {
        uint32_t handler;
        char device[GUI_DEVICE_MAX + 1];
    } init{};
    init.handler = SIH_ID_VCD;
    snprintf(init.device, sizeof init.device, "%s", g.vcd_device);
    // Only the used part of the structure is sent: the handler id, the device text and its zero. A
    // device name of 10 characters gives 4 + 10 + 1 = 15 bytes.
    unsigned size = unsigned(sizeof init.handler + strlen(init.device) + 1);
    int32_t st = gui_send_sync_data(SKPLAY_COMMAND_SIH_INIT, &init, size);
    if (st == 0) {
        vcd_items(true);
        return;
    }
    char line[GUI_DEVICE_MAX + 64];
    snprintf(line, sizeof line, "Cannot open CD-ROM device: %s", g.vcd_device);
    gui_alert(line, msg_error_string(st), "Check env variable SKGUI_VCD_DEVICE (see \"skgui -h\" for help)");
}

void gui_vcd_forget(bool free_handler)
{
    gui_state &g = Gui;
    if (free_handler)
        g2a_send_int(g.client, SKPLAY_COMMAND_SIH_FREE, SKPLAY_PMP_FLAG_RETURN_STATUS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL,
                     SIH_ID_VCD);
    // Zero tracks means no disc and -1 no track. Callers pass vcd_tracks != 0 as free_handler, so
    // a second call does not free the handler again.
    g.vcd_tracks = 0;
    g.vcd_track = -1;
    fl_hide_object(g.controls->track_counter);
    vcd_items(false);
}

// The number makes a round trip: 3 becomes "vcd:3", which gui_open_url parses back into vcd_track
// and the counter.
void gui_play_vcd_track(int32_t track)
{
    Gui.vcd_track = track;
    char url[32];
    snprintf(url, sizeof url, "vcd:%u", unsigned(track));
    gui_open_url(url);
}

void gui_close_stream()
{
    // The disc is forgotten only after a successful close; otherwise its state stays as it was.
    if (gui_send_sync_void(SKPLAY_COMMAND_CLOSE) == 0)
        gui_vcd_forget(Gui.vcd_tracks != 0);
}

void gui_reset_and_close()
{
    gui_reset_controls();
    gui_close_stream();
    Gui.seek_pending = true;
}

void gui_set_scale(double horizontal, double vertical)
{
    int32_t before = 0;
    // The pause also fetches the state to put back. When it fails, that state is unknown and the
    // last step is left out.
    bool known = gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PAUSED, &before) == 0;
    double scale[2] = {horizontal, vertical};
    gui_send_window_control(SKPLAY_VOH_X_CNTL_SCALE, scale, sizeof scale);
    if (known)
        gui_send_sync_int(SKPLAY_COMMAND_SET_STATE, before);
}

namespace {

void send_name(char **field, uint32_t code, const char *text)
{
    // The caller may pass the stored name itself to send it again; then there is nothing to store.
    if (*field != text)
        gui_set_text(field, text);
    // The whole payload is sent, so it is zeroed first to keep stray stack bytes out. Longer names
    // are cut to leave room for the zero.
    char name[VOH_CNTL_PAYLOAD_SIZE] = {};
    snprintf(name, sizeof name, "%s", text);
    gui_send_window_control(code, name, sizeof name);
}

} // namespace

void gui_set_window_name(const char *text)
{
    send_name(&Gui.window_name, SKPLAY_VOH_X_CNTL_WINDOW_NAME, text);
}

void gui_set_icon_name(const char *text)
{
    send_name(&Gui.icon_name, SKPLAY_VOH_X_CNTL_ICON_NAME, text);
}

// Changes only the local state and the title; nothing is sent to the player.
void gui_leave_end_state()
{
    if (Gui.play_state == SKPLAY_STATE_END) {
        Gui.play_state = SKPLAY_STATE_PAUSED;
        gui_update_title();
    }
}

// Zero means that a point is not set, so the player hears only about points that were.
void gui_cancel_loop_points()
{
    gui_state &g = Gui;
    if (g.auto_seek) {
        gui_send_int(SKPLAY_COMMAND_SET_LOOP_START_POS, 0);
        g.auto_seek = 0;
    }
    if (g.auto_end) {
        gui_send_int(SKPLAY_COMMAND_SET_LOOP_END_POINT, 0);
        g.auto_end = 0;
    }
}

void gui_cancel_loop_points_for(int32_t target)
{
    gui_state &g = Gui;
    // With points 100 and 500, a target of 50 or 600 drops both, while 100, 300 and 500 keep them.
    // A point of zero sets no limit on its side.
    if ((g.auto_seek && target < g.auto_seek) || (g.auto_end && target > g.auto_end)) {
        gui_send_int(SKPLAY_COMMAND_SET_LOOP_START_POS, 0);
        gui_send_int(SKPLAY_COMMAND_SET_LOOP_END_POINT, 0);
        g.auto_seek = g.auto_end = 0;
    }
}

void gui_seek_to(int32_t target)
{
    gui_leave_end_state();
    // Loop points that exclude the target go before the seek is sent, so they are no longer in
    // force when it arrives.
    gui_cancel_loop_points_for(target);
    gui_send_int(SKPLAY_COMMAND_SEEK, target);
    gui_send_void(SKPLAY_COMMAND_GET_PICTURE_COUNT);
    Gui.seek_pending = true;
}

void gui_seek_or_defer(int32_t target)
{
    if (Gui.seek_pending) {
        // Only the latest target is kept: 10, 20 and 30 asked for during one pending seek leave
        // 30. -1 means that none is waiting.
        Gui.deferred_seek = target;
        return;
    }
    Gui.deferred_seek = -1;
    gui_seek_to(target);
}

void gui_prepare_open()
{
    gui_send_int(SKPLAY_COMMAND_SET_AUTO_SEEK, 0);
    gui_cancel_loop_points();
}
