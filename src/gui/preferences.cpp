// Reading the preferences into the settings, and writing them back, whole and in one step.
#include "gui/preferences.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/gui_state.h"

const pref_default GUI_PREFERENCE_KEYS[] = {
    {"VERSION", "1.0"},
    {"LOOP", "False"},
    {"ZOOM", "0"},
    {"AUTO_PLAY", "True"},
    {"AUTO_SAVE_PREFERENCES", "True"},
    {"VIDEO_GAMMA", "1.0"},
    {"VIDEO_LUMA_CONTRAST_INT", "0"},
    {"VIDEO_LUMA_BRIGHTNESS_INT", "0"},
    {"VIDEO_CHROMA_SATURATION_INT", "128"},
    {"VIDEO_ASPECT_RATIO_MODE", "0"},
    {"VIDEO_PRIVATE_COLORMAP", "False"},
    {"SKPLAY_WINDOW_POSITION_X", "200"},
    {"SKPLAY_WINDOW_POSITION_Y", "300"},
    {"AUDIO_CHANNEL", "1"},
    {"AUDIO_QUALITY", "1"},
    {"SYNC_TYPE", "0"},
    {"SYNC_FRAMERATE", "0.0"},
    {"OPEN_FILE_DIRECTORY", "."},
    {"OPEN_FILE_PATTERN", "*.mpg"},
    {"OPEN_FILE_FILENAME", ""},
    {"OPEN_URL", "http://"},
    {"VIDEO_FULLSCREEN", "False"},
};
const unsigned GUI_PREFERENCE_KEY_COUNT = sizeof GUI_PREFERENCE_KEYS / sizeof GUI_PREFERENCE_KEYS[0];

namespace {

// Integers the file may hold in any value.
constexpr int ANY_LOW = 0, ANY_HIGH = -1;

void read_text(const char *key, char **field)
{
    if (const char *v = pref_get_string(key))
        gui_set_text(field, v);
}

void fill_settings()
{
    gui_state &g = Gui;
    if (!g.loop_from_option)
        pref_get_bool("LOOP", &g.loop);
    if (!g.zoom_from_option)
        pref_get_int("ZOOM", &g.zoom, 0, 1);
    if (!g.auto_play_from_option)
        pref_get_bool("AUTO_PLAY", &g.auto_play);
    pref_get_bool("AUTO_SAVE_PREFERENCES", &g.auto_save_preferences);
    if (!g.gamma_from_option)
        pref_get_double("VIDEO_GAMMA", &g.gamma, 0.5, 2.0);
    if (!g.contrast_from_option)
        pref_get_double("VIDEO_LUMA_CONTRAST_INT", &g.contrast, -128.0, 128.0);
    if (!g.brightness_from_option)
        pref_get_double("VIDEO_LUMA_BRIGHTNESS_INT", &g.brightness, -128.0, 128.0);
    pref_get_double("VIDEO_CHROMA_SATURATION_INT", &g.saturation, 0.0, 256.0);
    pref_get_int("VIDEO_ASPECT_RATIO_MODE", &g.aspect_ratio_mode, 0, 2147483647);
    pref_get_bool("VIDEO_PRIVATE_COLORMAP", &g.private_colormap);
    if (!g.player_window_from_option) {
        pref_get_int("SKPLAY_WINDOW_POSITION_X", &g.player_window_x, ANY_LOW, ANY_HIGH);
        pref_get_int("SKPLAY_WINDOW_POSITION_Y", &g.player_window_y, ANY_LOW, ANY_HIGH);
    }
    if (!g.audio_channel_from_option)
        pref_get_int("AUDIO_CHANNEL", &g.audio_channel, 0, 2);
    if (!g.audio_quality_from_option)
        pref_get_int("AUDIO_QUALITY", &g.audio_quality, 0, 2);
    if (!g.sync_type_from_option)
        pref_get_int("SYNC_TYPE", &g.sync_type, 0, 3);
    if (!g.sync_framerate_from_option)
        pref_get_double("SYNC_FRAMERATE", &g.sync_framerate, 0.8, 480.0);
    read_text("OPEN_FILE_DIRECTORY", &g.open_selector.directory);
    read_text("OPEN_FILE_PATTERN", &g.open_selector.pattern);
    read_text("OPEN_FILE_FILENAME", &g.open_selector.file_name);
    read_text("OPEN_URL", &g.open_url_default);
}

void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &out, const char *fmt, ...)
{
    char line[PREF_TEXT_MAX + 64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out += line;
}

const char *true_false(bool b)
{
    return b ? "True" : "False";
}

// A text value as one line can carry it: up to its first line break.
void append_text(std::string &out, const char *key, const char *value)
{
    const char *v = value ? value : "";
    append(out, "%s: %.*s\n", key, int(strcspn(v, "\r\n")), v);
}

std::string file_contents()
{
    const gui_state &g = Gui;
    const FD_controls *c = g.controls;
    const FD_video *v = g.video;
    std::string out = "# Skarn Player (skgui) Preferences File\n"
                      "# This file is generated automatically by skgui! Do not edit.\n"
                      "\n";
    append(out, "%s: %u.%u.%u\n", "VERSION", GUI_VERSION[0], GUI_VERSION[1], GUI_VERSION[2]);
    append(out, "%s: %s\n", "LOOP", true_false(fl_get_button(c->loop)));
    append(out, "%s: %u\n", "ZOOM", unsigned(fl_get_button(c->zoom)));
    append(out, "%s: %s\n", "AUTO_PLAY", true_false(gui_menu_item_checked(c->options_menu, OPTIONS_AUTO_PLAY)));
    append(out, "%s: %s\n", "AUTO_SAVE_PREFERENCES",
           true_false(gui_menu_item_checked(c->options_menu, OPTIONS_AUTO_SAVE)));
    append(out, "%s: %6.4f\n", "VIDEO_GAMMA", fl_get_slider_value(v->gamma));
    append(out, "%s: %d\n", "VIDEO_LUMA_CONTRAST_INT", int(fl_get_slider_value(v->contrast)));
    append(out, "%s: %d\n", "VIDEO_LUMA_BRIGHTNESS_INT", int(fl_get_slider_value(v->brightness)));
    append(out, "%s: %d\n", "VIDEO_CHROMA_SATURATION_INT", int(fl_get_slider_value(v->saturation)));
    append(out, "%s: %u\n", "VIDEO_ASPECT_RATIO_MODE", unsigned(g.aspect_ratio_mode));
    append(out, "%s: %s\n", "VIDEO_PRIVATE_COLORMAP", true_false(fl_get_button(v->private_colormap)));
    append(out, "%s: %d\n", "SKPLAY_WINDOW_POSITION_X", g.player_window_x);
    append(out, "%s: %d\n", "SKPLAY_WINDOW_POSITION_Y", g.player_window_y);
    append(out, "%s: %u\n", "AUDIO_CHANNEL", unsigned(g.audio_channel_now));
    append(out, "%s: %u\n", "AUDIO_QUALITY", unsigned(g.audio_quality_now));
    append(out, "%s: %u\n", "SYNC_TYPE", unsigned(g.sync_type_now));
    append(out, "%s: %6.4f\n", "SYNC_FRAMERATE", g.at_nominal_rate ? 0.0 : fl_get_slider_value(g.sync->framerate));
    append_text(out, "OPEN_FILE_DIRECTORY", g.open_selector.directory);
    append_text(out, "OPEN_FILE_PATTERN", g.open_selector.pattern);
    append_text(out, "OPEN_FILE_FILENAME", g.open_selector.file_name);
    append_text(out, "OPEN_URL", g.open_url_default);
    return out;
}

int write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return errno ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

// Writes a new file beside the old one and renames it over the old one, so that the file is
// never seen half written and a link in its place is replaced, not followed.  0 or errno.
int replace_file(const char *path, const std::string &contents)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno ? errno : -1;
    // The permissions of the file it replaces, or those a new file gets.
    struct stat old;
    mode_t mode;
    if (lstat(path, &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int st = write_all(fd, contents);
    if (st == 0 && fchmod(fd, mode) != 0)
        st = errno;
    if (st == 0 && fsync(fd) != 0)
        st = errno;
    if (close(fd) != 0 && st == 0)
        st = errno;
    if (st == 0 && rename(tmp.c_str(), path) != 0)
        st = errno;
    if (st != 0)
        unlink(tmp.c_str());
    return st;
}

} // namespace

void gui_load_preferences()
{
    pref_init(&Gui_msg, GUI_PREFERENCE_KEYS, GUI_PREFERENCE_KEY_COUNT);
    const char *path = Gui.preference_file;
    int st = pref_read_file(path);
    if (st != 0) {
        Gui.preferences_unread = true;
        if (st != ENOENT) {
            Gui.preferences_kept = true;
            msg_line(&Gui_msg, MSG_LEVEL_WARNING, __FILE__, __LINE__, 1, st,
                     "pref: cannot read %s, which is kept as it is (Options/Save Options replaces it)", path);
        }
    } else if (unsigned n = pref_lines_not_understood()) {
        Gui.preferences_kept = true;
        msg_line(&Gui_msg, MSG_LEVEL_WARNING, __FILE__, __LINE__, 0, 0,
                 "pref: %s: %u line%s not understood (ignored); the file is kept as it is (Options/Save Options "
                 "replaces it)",
                 path, n, n == 1 ? "" : "s");
    }
    fill_settings();
}

int gui_save_preferences()
{
    int st = replace_file(Gui.preference_file, file_contents());
    if (st != 0) {
        gui_alert("Cannot write preference file:", Gui.preference_file, st > 0 ? strerror(st) : "");
        return -1;
    }
    Gui.preferences_kept = false;
    return 0;
}

void gui_auto_save_preferences()
{
    if (Gui.preferences_kept) {
        msg_line(&Gui_msg, MSG_LEVEL_WARNING, __FILE__, __LINE__, 0, 0,
                 "pref: %s not saved: it could not be read when skgui started", Gui.preference_file);
        return;
    }
    // The program is ending: a failure is told on the log, where it can still be seen.
    if (int st = replace_file(Gui.preference_file, file_contents()); st != 0)
        msg_line(&Gui_msg, MSG_LEVEL_ERROR, __FILE__, __LINE__, 1, st, "pref: cannot write %s", Gui.preference_file);
}
