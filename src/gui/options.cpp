// skgui's option clusters: letters without a value run on in one word, a letter with a value
// takes the rest of the word.
#include "gui/options.h"

#include <X11/Xutil.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "gui/gui_state.h"

namespace {

// Where problem reports go.
constexpr const char *REPORT_CONTACT = "the skplay issue tracker";

// The masks that all of -w and -aw set.
constexpr uint32_t ALL_MESSAGES = 0x7fffffff;
// Highest message bit an option may set: the player is handed the complement of its mask as a
// negative number, which a mask with bit 31 set would not be.
constexpr int HIGHEST_MESSAGE_BIT = 30;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// An integer value starts with a digit, after an optional sign.
bool starts_integer(const char *s)
{
    return is_digit(s[0]) || ((s[0] == '-' || s[0] == '+') && is_digit(s[1]));
}

bool starts_real(const char *s)
{
    if (s[0] == '-' || s[0] == '+')
        s++;
    return is_digit(s[0]) || (s[0] == '.' && is_digit(s[1]));
}

// The letter c of a message, or nothing at the end of the word.
struct letter_text {
    char text[2];
    explicit letter_text(char c) : text{c, '\0'} {}
};

// A decimal integer in [low, high] that takes the rest of the word after letter.
int integer_value(char letter, const char *s, long long low, long long high)
{
    if (!starts_integer(s))
        GUI_FATAL(0, 0, "bad option %c%s (number expected)", letter, s);
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE || v < low || v > high)
        GUI_FATAL(0, 0, "bad option %c%lld (%lld out of range [%lld, %lld])", letter, v, v, low, high);
    return int(v);
}

double real_value(char letter, const char *s, double low, double high)
{
    if (!starts_real(s))
        GUI_FATAL(0, 0, "bad option %c%s (floating number expected)", letter, s);
    double v = strtod(s, nullptr);
    if (!(v >= low && v <= high))
        GUI_FATAL(0, 0, "bad option %c%4.2f (%4.2f out of range [%4.2f, %4.2f])", letter, v, v, low, high);
    return v;
}

void set_message_bit(uint32_t *mask, int bit)
{
    *mask |= 1u << bit;
}

// -G: the position of the player's window; a size in the geometry is ignored.
void player_geometry(const char *s)
{
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    int flags = XParseGeometry(s, &x, &y, &w, &h);
    if (!(flags & XValue) || !(flags & YValue))
        GUI_FATAL(0, 0, "bad option G%s (geometry expected)", s);
    Gui.player_window_x = x;
    Gui.player_window_y = y;
    Gui.player_window_from_option = true;
}

// -F: the Controls window's geometry; the parts not given keep their defaults.
void controls_geometry(const char *s)
{
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    int flags = XParseGeometry(s, &x, &y, &w, &h);
    bool sized = (flags & WidthValue) || (flags & HeightValue);
    if (flags == NoValue || (sized && (w == 0 || h == 0 || w > 32767 || h > 32767)))
        GUI_FATAL(0, 0, "bad option F%s (geometry expected)", s);
    if (flags & XValue)
        Gui.controls_x = x;
    if (flags & YValue)
        Gui.controls_y = y;
    if (flags & WidthValue)
        Gui.controls_width = int(w);
    if (flags & HeightValue)
        Gui.controls_height = int(h);
}

// The mixer levels -ap<x><n> and -am<x><n>.
void level_option(char which, const char *s)
{
    char x = *s;
    double *volume = which == 'p' ? &Gui.pcm_volume : &Gui.master_volume;
    double *balance = which == 'p' ? &Gui.pcm_balance : &Gui.master_balance;
    if (x != 'v' && x != 'b')
        GUI_FATAL(0, 0, "illegal option: -a%c%s", which, letter_text(x).text);
    *(x == 'v' ? volume : balance) = real_value(x, s + 1, -1.0, 1.0);
}

// The letters after -a.  Returns the text where parsing goes on, or null when the option took
// the rest of the word.
const char *audio_option(const char *s)
{
    gui_state &g = Gui;
    char c = *s;
    if (is_digit(c)) {
        g.audio_mode = integer_value('a', s, 0, 1);
        return nullptr;
    }
    const char *v = s + 1;
    switch (c) {
    case 'w':
        if (!starts_integer(v)) {
            g.audio_msg_mask = ALL_MESSAGES;
            return v;
        }
        if (int n = integer_value('w', v, INT_MIN, HIGHEST_MESSAGE_BIT); n >= 0)
            set_message_bit(&g.audio_msg_mask, n);
        else
            g.audio_msg_mask = uint32_t(-(long long)n - 1);
        return nullptr;
    case 'q':
        g.audio_quality = integer_value('q', v, 0, 2);
        g.audio_quality_from_option = true;
        return nullptr;
    case 'c':
        g.audio_channel = integer_value('c', v, 0, 2);
        g.audio_channel_from_option = true;
        return nullptr;
    case 'M':
        g.audio_controls_pcm = false;
        return v;
    case 'p':
    case 'm':
        level_option(c, v);
        return nullptr;
    case 'o': {
        int port = integer_value('o', v, 0, 2);
        if (g.audio_ports == -1)
            g.audio_ports = 0;
        g.audio_ports |= 1 << port;
        return nullptr;
    }
    default:
        GUI_FATAL(0, 0, "illegal option: -a%s", letter_text(c).text);
    }
}

} // namespace

void gui_parse_option(const char *cluster)
{
    gui_state &g = Gui;
    const char *p = cluster;
    while (char c = *p++) {
        switch (c) {
        case 'h':
            g.help_requested = true;
            break;
        case 'w':
            if (starts_integer(p)) {
                int n = integer_value('w', p, 0, HIGHEST_MESSAGE_BIT);
                set_message_bit(&g.player_msg_mask, n);
                uint32_t own = msg_mask(&Gui_msg);
                set_message_bit(&own, n);
                msg_set_mask(&Gui_msg, own);
                return;
            }
            g.player_msg_mask = ALL_MESSAGES;
            msg_set_mask(&Gui_msg, ALL_MESSAGES);
            break;
        case 'l':
            g.loop = g.loop_from_option = true;
            break;
        case 'z':
            g.zoom = 1;
            g.zoom_from_option = true;
            break;
        case 'i':
            g.iconify_controls = true;
            break;
        case 'p':
            g.auto_play = false;
            g.auto_play_from_option = true;
            break;
        case 'G':
            player_geometry(p);
            return;
        case 'F':
            controls_geometry(p);
            return;
        case 'a':
            p = audio_option(p);
            if (!p)
                return;
            break;
        case 'd':
            if (*p == 'f') {
                g.fullscreen_at_start = true;
                return;
            }
            if (!is_digit(*p))
                GUI_FATAL(0, 0, "bad option -d%s", letter_text(*p).text);
            g.dither_type = integer_value('d', p, 0, 3);
            return;
        case 's':
            if (*p == 'f') {
                g.sync_framerate = real_value('f', p + 1, 1.0, 60.0);
                g.sync_framerate_from_option = true;
                g.sync_type = 0;
                g.sync_type_from_option = true;
                return;
            }
            g.sync_type = integer_value('s', p, 0, 3);
            g.sync_type_from_option = true;
            return;
        case 'g':
            g.gamma = real_value('g', p, 0.5, 2.0);
            g.gamma_from_option = true;
            return;
        case 'c':
            g.contrast = real_value('c', p, -128.0, 128.0);
            g.contrast_from_option = true;
            return;
        case 'b':
            g.brightness = real_value('b', p, -128.0, 128.0);
            g.brightness_from_option = true;
            return;
        case 'x':
            gui_set_text(&g.player_program, p);
            return;
        case 'W':
            if (*p == 'r') {
                g.window_id = -1;
                return;
            }
            if (*p == 'f') {
                // The window knows three layouts; another value is refused here.
                g.window_layout = integer_value('f', p + 1, 0, 2);
                return;
            }
            if (!is_digit(*p))
                GUI_FATAL(0, 0, "illegal option: -W%s", letter_text(*p).text);
            g.window_id = integer_value('W', p, 0, INT_MAX);
            return;
        case 'S':
            g.auto_seek = integer_value('S', p, 0, INT_MAX);
            return;
        case 'E':
            g.auto_end = integer_value('E', p, 0, INT_MAX);
            return;
        default:
            GUI_FATAL(0, 0, "unknown option -%s; use -h for usage", letter_text(c).text);
        }
    }
}

void gui_print_usage()
{
    static const char *const lines[] = {
#include "gui/usage.inc"
    };
    printf("Skarn Player (skgui %u.%u.%u / skplay-sdk %u.%u.%u)\n", GUI_VERSION[0], GUI_VERSION[1], GUI_VERSION[2],
           GUI_SDK_VERSION[0], GUI_SDK_VERSION[1], GUI_SDK_VERSION[2]);
    for (const char *l : lines)
        fputs(l, stdout);
    printf("Please send problem reports to %s\n", REPORT_CONTACT);
}
