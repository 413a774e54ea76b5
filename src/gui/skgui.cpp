// skgui's start-up (environment, command line, preferences, the player, the forms), its event
// loop and its ways out: Quit, closing the Controls window, signals and the player going away.
#include "gui/skgui.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "gui/actions.h"
#include "gui/forms.h"
#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/options.h"
#include "gui/preferences.h"
#include "gui/settings.h"
#include "gui/status.h"
#include "gui/tooltips.h"
#include "runtime/portable.h"
#include "skplay/g2a_api.h"

namespace {

constexpr const char *DEFAULT_SKFULL_PATH = "/usr/local/lib/skplay/voh/skfull.so";
// How long the player has to end after it was told to exit.
constexpr long QUIT_GRACE_MS = 2000;

// The termination signals reach the event loop through this pipe: the handler only writes
// the signal's number into it.
int Signal_pipe[2] = {-1, -1};

// These signals come from the failing code itself, so they cannot wait for the event loop as a
// termination request can.
bool is_fault_signal(int sig)
{
    return sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT;
}

void signal_callback(int fd, void *)
{
    // Each byte is one signal number. If more than 16 are waiting, the rest stay in the pipe and
    // the loop calls again. An empty or failed read does nothing.
    unsigned char sigs[16];
    ssize_t n = read(fd, sigs, sizeof sigs);
    for (ssize_t i = 0; i < n; i++)
        MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "(pid=%u): received signal %d (aborting)", unsigned(Gui.pid),
                int(sigs[i]));
    if (n > 0)
        gui_quit(1);
}

// Armed by gui_quit. It ends the program when the player has not gone within the grace period,
// with whatever exit status was recorded last.
void quit_grace_over(int, void *)
{
    gui_exit(Gui.exit_status);
}

bool is_block_device(const char *path)
{
    struct stat sb;
    // stat follows symbolic links, so a /dev/cdrom link to a drive counts, while a /cdrom that is
    // a mount directory does not.
    return stat(path, &sb) == 0 && S_ISBLK(sb.st_mode);
}

void set_selector(gui_selector *s, const char *pattern)
{
    gui_set_text(&s->directory, "");
    gui_set_text(&s->pattern, pattern);
    gui_set_text(&s->file_name, "");
}

// The display XForms will open: its -display argument, else DISPLAY.
const char *display_name(const std::vector<char *> &args)
{
    // The list ends with a null entry, so a final "-display" without a value returns null here,
    // the same as no argument at all. XOpenDisplay then falls back to DISPLAY.
    for (size_t i = 1; i + 1 < args.size() && args[i]; i++)
        if (strcmp(args[i], "-display") == 0)
            return args[i + 1];
    return nullptr;
}

template <typename T> T *created(T *form, const char *name)
{
    if (!form)
        GUI_FATAL(1, SK_ERR_NO_MEMORY, "cannot create %s form", name);
    return form;
}

void create_forms()
{
    gui_state &g = Gui;
    g.controls = created(create_form_controls(), "Controls");
    g.about = created(create_form_about(), "About");
    g.udp = created(create_form_udp(), "Udp");
    g.audio = created(create_form_audio(), "Audio");
    g.video = created(create_form_video(), "Video");
    g.sync = created(create_form_sync(), "Sync");
    g.infos = created(create_form_infos(), "Infos");
    g.frame_infos = created(create_form_frame_infos(), "Frame_infos");
    FL_FORM *const others[] = {g.about->about, g.udp->udp,     g.audio->audio,          g.video->video,
                               g.sync->sync,   g.infos->infos, g.frame_infos->frame_infos};
    fl_set_form_icon(g.controls->controls, g.icon, 0);
    // Closing the Controls window quits the program; the other forms get gui_form_close instead.
    fl_set_form_atclose(g.controls->controls, gui_controls_close, nullptr);
    for (FL_FORM *f : others) {
        fl_set_form_icon(f, g.icon, 0);
        fl_set_form_atclose(f, gui_form_close, nullptr);
    }
    // Five characters are enough for the highest port, 65535.
    fl_set_input_maxchars(g.udp->port, 5);
}

void set_slider(FL_OBJECT *o, double low, double high, double knob)
{
    fl_set_slider_bounds(o, low, high);
    // A knob size of 0 keeps the XForms default.
    if (knob > 0)
        fl_set_slider_size(o, knob);
}

// Must run before gui_apply_settings, because XForms keeps a slider's value within its bounds. The
// neutral picture values lie inside these ranges: gamma 1.0, contrast and brightness 0, saturation
// 128.
void set_slider_ranges()
{
    gui_state &g = Gui;
    set_slider(g.sync->framerate, 1.0, 60.0, 0);
    set_slider(g.controls->volume, 0.0, 1.0, 0);
    set_slider(g.controls->balance, 0.0, 1.0, 0);
    fl_set_slider_size(g.controls->position, 0.04);
    set_slider(g.video->gamma, 0.5, 2.0, 0.04);
    set_slider(g.video->contrast, -128, 128, 0.04);
    set_slider(g.video->brightness, -128, 128, 0.04);
    set_slider(g.video->saturation, 0, 256, 0.04);
    // Only the square aspect stays on offer, which matches the 0 that gui_apply_settings sends.
    fl_hide_object(g.video->coded);
    fl_hide_object(g.video->free_aspect);
}

// Until the player says what it can do, the colour and port choices stay hidden.
void hide_offers()
{
    FD_video *v = Gui.video;
    FD_audio *a = Gui.audio;
    for (FL_OBJECT *o : {v->off, v->gray, v->dithered, v->full_color, v->private_colormap, a->line_out, a->headphone,
                         a->speaker})
        fl_hide_object(o);
}

} // namespace

void gui_preference_file_name()
{
    const char *env = getenv("SKGUI_PREFERENCE_FILE");
    // One byte is for the terminator and one is spare, so a path that snprintf had to cut still
    // measures GUI_PATH_MAX + 1 and fails the length check below.
    char path[GUI_PATH_MAX + 2];
    if (env) {
        snprintf(path, sizeof path, "%s", env);
    } else if (const char *home = getenv("HOME")) {
        snprintf(path, sizeof path, "%s/.skguirc", home);
    } else {
        MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: env variable HOME not defined, using /");
        snprintf(path, sizeof path, "/.skguirc");
    }
    // A path cut short would name another file.
    if (strlen(path) > GUI_PATH_MAX)
        GUI_FATAL(0, 0, "preference file name longer than %u characters", GUI_PATH_MAX);
    gui_set_text(&Gui.preference_file, path);
}

void gui_set_defaults()
{
    gui_state &g = Gui;
    g.auto_play = true;
    // Here and for the volumes, balances and ports, -1 means not set, because 0 is a valid value.
    // gui_apply_settings skips such settings.
    g.dither_type = -1;
    g.gamma = 1.0;
    g.saturation = 128.0;
    g.audio_mode = 1;
    g.audio_quality = 1;
    g.audio_channel = 1;
    g.audio_controls_pcm = true;
    g.pcm_volume = g.pcm_balance = g.master_volume = g.master_balance = -1.0;
    g.audio_ports = -1;
    g.window_layout = 1;
    g.player_window_x = 200;
    g.player_window_y = 300;
    g.controls_x = 200;
    g.controls_y = 177;
    g.controls_width = 490;
    g.controls_height = 95;
    gui_set_text(&g.player_program, "skplay");
    gui_set_text(&g.open_url_default, "http://");
    g.title_word = "Skarn";
    // No timer is running yet; gui_exit compares with -1 to know whether there is one to remove.
    g.poll_timeout = -1;
    g.next_play_state = 1;
    g.deferred_seek = -1;
    g.file_size = -1;
    g.vcd_track = -1;
    g.fullscreen_handler = -1;
    g.output_handler = -1;
    gui_preference_file_name();
}

void gui_read_environment()
{
    gui_state &g = Gui;
    const char *skfull = getenv("SKGUI_SKFULL_PATH");
    gui_set_text(&g.skfull_path, skfull ? skfull : DEFAULT_SKFULL_PATH);
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "will use SKFULL = \"%s\"", g.skfull_path);
    const char *vcd = getenv("SKGUI_VCD_DEVICE");
    // An empty variable counts as unset. /cdrom and /dev/cdrom are taken only if they are block
    // devices, while the last name is used without a check.
    if (!vcd || !*vcd)
        vcd = is_block_device("/cdrom") ? "/cdrom" : is_block_device("/dev/cdrom") ? "/dev/cdrom" : "/dev/cdrom0";
    if (strlen(vcd) > GUI_DEVICE_MAX)
        GUI_FATAL(0, 0, "VCD device name longer than %u characters", GUI_DEVICE_MAX);
    gui_set_text(&g.vcd_device, vcd);
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using VCD device = \"%s\"", g.vcd_device);
    set_selector(&g.open_selector, "*.mpg");
    set_selector(&g.save_selector, "*.mpg");
    set_selector(&g.ppm_selector, "*.ppm");
    set_selector(&g.tga_selector, "*.tga");
    gui_set_text(&g.window_name, "");
    gui_set_text(&g.icon_name, "");
    // The defaults must be in place before gui_main parses options and loads preferences, or they
    // would overwrite what those set.
    gui_set_defaults();
}

void gui_start_player()
{
    gui_state &g = Gui;
    char player_mask[24], audio_mask[24], audio_mode[16];
    // The player reads a negative mask value n as the mask -n-1: it gets exactly these masks.
    snprintf(player_mask, sizeof player_mask, "-w%d", int32_t(~g.player_msg_mask));
    // The complement of n is -n-1, so a mask of 5 becomes -6, the argument reads "-aw-6", and the
    // player turns it back into 5. A mask of 0 is passed as -1.
    snprintf(audio_mask, sizeof audio_mask, "-aw%d", int32_t(~g.audio_msg_mask));
    snprintf(audio_mode, sizeof audio_mode, "-a%d", g.audio_mode);
    const char *const args[] = {g.player_program, player_mask, audio_mask, audio_mode, nullptr};
    int st = g2a_init(&g.client, args, g.own_argv0, 0);
    // The known causes are tested first so that each gets its own message; the last test catches
    // whatever is left.
    if (st == -1)
        GUI_FATAL(1, st, "cannot start player (%s) - probably skplay API version mismatch", g.player_program);
    if (st == G2A_STATUS_NOT_STARTED)
        GUI_FATAL(1, st, "cannot start player (%s) - check that player is in your PATH!", g.player_program);
    if (st == SK_ERR_TIMEOUT)
        GUI_FATAL(1, st, "cannot start player (%s) - the player does not answer", g.player_program);
    if (st != 0)
        GUI_FATAL(1, st, "cannot start player (%s) - could not fork", g.player_program);
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "player (%s) started", g.player_program);
}

void gui_open(char *argv0, char **xforms_args)
{
    gui_state &g = Gui;
    // Static and writable because XForms takes its arguments as plain char pointers, which stay
    // valid here after the function returns.
    static char default_args[][16] = {"-bw", "-1", "-visual", "PseudoColor", "-shared"};
    std::vector<char *> args{argv0};
    if (xforms_args) {
        // xforms_args points at the word beginning with "+", which only marks where the XForms
        // options start, so copying begins after it.
        for (char **a = xforms_args + 1; *a; a++)
            args.push_back(*a);
    } else {
        for (char *a : default_args)
            args.push_back(a);
    }
    // Taken before the null terminator is added, since an argument count does not include it.
    int count = int(args.size());
    args.push_back(nullptr);

    // Cleared so that the message below does not report an error left over from an earlier call.
    errno = 0;
    Display *test = XOpenDisplay(display_name(args));
    if (!test)
        GUI_FATAL(1, errno, "cannot open X11 display (check env variable DISPLAY)");
    // The test connection stays open until XForms has its own: a busy server can refuse a
    // connection made right after one was closed.
    if (!fl_initialize(&count, args.data(), "FormDemo", nullptr, 0))
        GUI_FATAL(0, 0, "cannot initialize xform");
    XCloseDisplay(test);
    // The library in use should be the one whose headers the program was built with.
    int version = 0, revision = 0;
    fl_library_version(&version, &revision);
    if (version != FL_VERSION || revision != FL_REVISION)
        fprintf(stderr,
                "skgui: warning: xforms dynamic library (libforms.s%c) version mismatch: need version %d.%d, using "
                "version %d.%d. Proceed at your own risks!\n",
                'o', FL_VERSION, FL_REVISION, version, revision);

    g.icon = create_gui_icon();
    fl_set_atclose(gui_app_close, nullptr);
    create_forms();
    gui_fill_menus();
    set_slider_ranges();
    fl_set_form_geometry(g.controls->controls, g.controls_x, g.controls_y, g.controls_width, g.controls_height);
    gui_reset_controls();
    hide_offers();

    // The player must already be running, since its notification descriptor comes from g.client.
    // The flag tells gui_exit that there is a callback to remove.
    fl_add_io_callback(g2a_get_notification_fd(g.client), FL_READ, gui_notification_callback, nullptr);
    g.io_callback_installed = true;
    if (Signal_pipe[0] >= 0)
        fl_add_io_callback(Signal_pipe[0], FL_READ, signal_callback, nullptr);
    fl_set_object_label_f(g.about->version, "skgui %u.%u.%u / skplay-sdk %u.%u.%u", GUI_VERSION[0], GUI_VERSION[1],
                          GUI_VERSION[2], GUI_SDK_VERSION[0], GUI_SDK_VERSION[1], GUI_SDK_VERSION[2]);
    gui_install_tooltips();

    // XForms makes a window iconic only when asked for that placement alone.
    int placement = g.iconify_controls ? FL_PLACE_ICONIC : FL_PLACE_POSITION;
    gui_show_form(g.controls->controls, placement, "Skarn Controls");
    // Needs the forms, their slider ranges and the running player, all set up above.
    gui_apply_settings();
    // An XForms timeout fires once; the id is kept so that gui_exit can cancel one still waiting.
    g.poll_timeout = fl_add_timeout(GUI_POLL_PERIOD_MS, gui_poll_timer, nullptr);
}

void gui_init_and_run(char *argv0, char **xforms_args)
{
    gui_open(argv0, xforms_args);
    // fl_do_forms can return when an object without a callback is used, so it is simply entered
    // again. The way out is gui_exit, not a return from here.
    for (;;)
        fl_do_forms();
}

void gui_signal_handler(int sig)
{
    // Returning from a fault would run the faulting instruction again.
    if (is_fault_signal(sig)) {
        // With the default action restored, the raised signal ends the process under its own
        // number, so the parent sees the real cause.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    // write may change errno, and the interrupted code may be about to read it.
    int saved = errno;
    // Set before the write so that a synchronous send cut short by the player's end sees the
    // request: acknowledged() then leaves through gui_exit instead of reporting a fatal error.
    Gui.quit_requested = 1;
    Gui.exit_status = 1;
    unsigned char number = static_cast<unsigned char>(sig);
    // The pipe does not block, so a full one makes the write fail instead of hanging the handler.
    // The bytes already in it will wake the loop anyway.
    ssize_t ignored = write(Signal_pipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

int gui_controls_close(FL_FORM *, void *)
{
    // gui_quit returns while the player is still ending, so the event loop keeps running after
    // this window has closed.
    gui_quit(0);
    return FL_OK;
}

void gui_quit(int status)
{
    // From here on the player's end is expected, and writing to a player that has already gone
    // should return an error instead of killing the program.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    Gui.quit_requested = 1;
    Gui.exit_status = status;
    // A second call still updates the status but sends no second command and starts no second
    // timer: Quit followed by a termination signal ends with 1.
    if (Gui.exit_command_sent)
        return;
    Gui.exit_command_sent = true;
    g2a_send_void(Gui.client, SKPLAY_COMMAND_EXIT, 0);
    fl_add_timeout(QUIT_GRACE_MS, quit_grace_over, nullptr);
}

void gui_exit(int status)
{
    gui_state &g = Gui;
    // Comes first, while the menu can still be asked. controls is null when the program ends
    // before the forms exist.
    if (g.controls && gui_menu_item_checked(g.controls->options_menu, OPTIONS_AUTO_SAVE))
        gui_auto_save_preferences();
    if (g.io_callback_installed) {
        // Must come before g2a_exit, because the descriptor is obtained from the client.
        fl_remove_io_callback(g2a_get_notification_fd(g.client), FL_READ, gui_notification_callback);
        g.io_callback_installed = false;
    }
    if (g.poll_timeout != -1) {
        fl_remove_timeout(g.poll_timeout);
        g.poll_timeout = -1;
    }
    if (g.client) {
        g2a_exit(g.client);
        g.client = nullptr;
    }
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "(pid=%u): exiting, status = %d", unsigned(g.pid), status);
    exit(status);
}

void gui_main(int argc, char **argv)
{
    gui_state &g = Gui;
    gui_set_text(&g.own_argv0, argv[0]);
    // Created before the handlers are installed, since they write to it. Close-on-exec keeps both
    // ends out of the player, and non-blocking mode suits both the handler and signal_callback.
    if (pipe2(Signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        GUI_FATAL(1, errno, "pipe");
    portable_catch_termination_signals(gui_signal_handler);
    gui_read_environment();

    for (int i = 1; i < argc; i++) {
        char *word = argv[i];
        // A lone "-" is not an option; it falls through and is taken as the stream's name.
        if (word[0] == '-' && word[1] != '\0') {
            gui_parse_option(word + 1);
            continue;
        }
        if (word[0] == '+') {
            // Scanning stops here: the words after this one belong to XForms and are picked up by
            // gui_open.
            g.xforms_args = argv + i;
            break;
        }
        if (g.url)
            GUI_FATAL(0, 0, "too many parameters");
        gui_set_text(&g.url, word);
    }

    gui_load_preferences();
    // Leaves before the player is started, so there is no child to end and gui_exit is not needed.
    if (g.help_requested) {
        gui_print_usage();
        MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "(pid=%u): exiting, status = %d", unsigned(getpid()), 1);
        exit(1);
    }
    g.pid = int32_t(getpid());
    MSG_LOG(&Gui_msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "skgui started, pid = %u", unsigned(g.pid));
    // The player comes before the forms because gui_open registers its notification descriptor and
    // sends it the settings.
    gui_start_player();
    gui_init_and_run(argv[0], g.xforms_args);
}
