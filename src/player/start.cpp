// The player context, start-up, the command line, the environment, the log prefix,
// the termination signals and the orderly exit.
#include "player/start.h"

#include <X11/Xutil.h>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "audio/audio_com.h"
#include "display/disp.h"
#include "display/display.h"
#include "display/dith.h"
#include "display/video.h"
#include "display/yuvtorgb.h"
#include "input/sih.h"
#include "input/systems.h"
#include "input/url_text.h"
#include "player/command_wait.h"
#include "player/commands.h"
#include "player/notify.h"
#include "runtime/portable.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "video/addclip.h"
#include "video/do_frame.h"

// Takes the player from its argument list to the main loop and, in skplay_exit, down again.
// do_skplay_fork makes the context, collects the command line in an options record, and has
// read_environment copy that record into Z before the variables are applied over it; audio,
// decoder and display start after that. The number parsers take the address of a text pointer and
// move it past what they read, and bad input ends the process through option_fatal. My_z gives the
// signal handler, the log prefix and get_msg their way to the context, since none of them is
// handed a Z.
Z *My_z;

// Null until z_create has succeeded, because My_z is set as its last step.
extern "C" msg_context *get_msg(void)
{
    return My_z ? &My_z->msg : nullptr;
}

// ---------------------------------------------------------------------------
// Context

int z_create(Z **out)
{
    auto *z = static_cast<Z *>(calloc(1, sizeof(Z)));
    if (!z)
        return SK_ERR_NO_MEMORY;
    memset(static_cast<void *>(z), 0, sizeof *z);
    pthread_mutex_init(&z->gui_mutex, nullptr);
    // Zero is a valid descriptor number, so the zero-filled record would name standard input here;
    // -1 marks these fields as not open.
    z->termination_fds[0] = z->termination_fds[1] = -1;
    z->broken_window_fd = -1;
    if (int st = jit_init(&z->audio_pts_jit, 20, 0.2); st != 0) {
        free(z);
        // The estimator's own out-of-memory status is turned into ENOMEM. SK_ERR_NO_MEMORY thus
        // means that the record itself could not be allocated, and do_skplay_fork picks its
        // message by that difference.
        return st == SK_ERR_NO_MEMORY ? ENOMEM : st;
    }
    My_z = z;
    *out = z;
    return 0;
}

namespace {

// The settings of Z that come from the option record.
void copy_options(Z *z, const options *o)
{
    z->loop = o->loop;
    z->auto_exit = o->auto_exit;
    z->auto_play = o->auto_play;
    // The context keeps the reciprocal: -g2.0 gives 0.5 and -g0.5 gives 2.0. The option's range of
    // 0.5 to 2.0 and the default of 1.0 keep the divisor away from zero.
    z->gamma_y = 1.0 / o->gamma;
    z->rate_factor = o->rate_factor; // no option sets it: 1.0
    z->audio_mode = o->audio_mode;
}

} // namespace

// Must run before parse_options, because it clears the whole option record and some letters write
// straight into Z (-f sets remote, -w the log mask). It calls copy_options so that Z holds usable
// values at once; read_environment copies again when the command line is known.
void z_set_defaults(Z *z, options *o)
{
    *o = options{};
    o->auto_play = 1;
    o->dither_type = SKPLAY_DITHER_COUNT;
    o->rate_factor = 1.0;
    o->gamma = 1.0;
    o->audio_mode = 1;
    o->audio_quality = 1;
    o->audio_channel = 1;
    o->audio_controls = 1;
    // A negative level means "not given": send_initial_audio_settings sends a volume or balance
    // only when it is at least 0, so the mixer is otherwise left alone. Typing -1 on the command
    // line has the same effect.
    o->pcm_volume = o->pcm_balance = o->master_volume = o->master_balance = -1.0;

    z->sync_on = 1;
    z->cached_idct_mode = 1;
    prediction_register(&z->prediction_routines);
    mc_register(&z->mc_routines);
    z->concealment_enabled = 1;
    z->decode_i = z->decode_p = z->decode_b = 1;
    z->dither_type = o->dither_type;
    z->use_display_thread = 1;
    z->matrix_coefficients_env = z->matrix_coefficients = 5;
    z->chroma_saturation = 128;
    z->gamma_r = z->gamma_g = z->gamma_b = 1.0;
    copy_options(z, o);
    z->msg.name = "skplay";
    // From here on log lines carry the prefix built by msg_header_func.
    z->msg.header = msg_header_func;
}

// ---------------------------------------------------------------------------
// Log prefix

void msg_header_func(msg_context *msg, int level, const char *file, int line, char *buffer, size_t size)
{
    uint32_t mask = msg_mask(msg);
    // The log context carries no pointer to Z, so the stream positions are read through My_z,
    // which may still be null; the position fields then show a question mark.
    Z *z = My_z;
    // Each piece starts empty and is filled only when its mask bit or level asks for it, so the
    // final format can print all five unconditionally. A piece longer than 31 characters, such as
    // a long file name, is cut off rather than overrunning.
    char pos[32] = "", lev[32] = "", tim[32] = "", sys[32] = "", vid[32] = "";
    if (mask & MSG_SOURCE)
        snprintf(pos, sizeof pos, "%s:%d: ", _msg_basename(file), line);
    switch (level) {
    case MSG_LEVEL_WARNING: snprintf(lev, sizeof lev, "warning: "); break;
    case MSG_LEVEL_ERROR: snprintf(lev, sizeof lev, "error: "); break;
    case MSG_LEVEL_FATAL: snprintf(lev, sizeof lev, "fatal: "); break;
    default: break;
    }
    if (mask & MSG_TIME)
        snprintf(tim, sizeof tim, "t=%6.4f: ", xtime_now());
    if (mask & MSG_SYS_POSITION) {
        // The systems position is left out altogether when no systems stream is being parsed or
        // its bit reader has no refill routine. The video position below differs: without a refill
        // routine it prints as 0.
        if (!z)
            snprintf(sys, sizeof sys, "s=?: ");
        else if (z->systems_parsing && z->sys_bits.refill)
            snprintf(sys, sizeof sys, "s=%lx: ", static_cast<unsigned long>(bits_byte_position(&z->sys_bits)));
    }
    if (mask & MSG_VIDEO_POSITION) {
        if (!z)
            snprintf(vid, sizeof vid, "v=?: ");
        else if (z->video_bits.refill)
            snprintf(vid, sizeof vid, "v=%lx: ", static_cast<unsigned long>(bits_byte_position(&z->video_bits)));
        else
            snprintf(vid, sizeof vid, "v=%lx: ", 0ul);
    }
    // The order is source, level, time, systems position, video position. A warning with just the
    // systems position enabled at byte 0x1f00 reads "[812,815] skplay: warning: s=1f00: ".
    snprintf(buffer, size, "[%d,%d] skplay: %s%s%s%s%s", int(getpid()), int(gettid()), pos, lev, tim, sys, vid);
}

// ---------------------------------------------------------------------------
// Command line

namespace {

[[noreturn]] void option_fatal(Z *z, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the process with status 1 and never returns, so callers need no error path after it. It
// uses plain exit, not skplay_exit, as its callers run while options and environment are read,
// before there are threads or streams to take down.
void option_fatal(Z *z, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because it may quote the command line, and a percent
    // sign typed there must not be taken as a format.
    MSG_FATAL(&z->msg, "%s", text);
    exit(1);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a number at *text without judging it: false when there are no digits.
bool read_integer(const char **text, long long *value)
{
    const char *s = *text;
    char *end = nullptr;
    errno = 0;
    // The first character must be a minus sign or a digit, which shuts out the leading blanks and
    // plus sign that strtoll would accept. Base 0 admits other notations: "0x1f" is 31 and "010"
    // is 8. On failure *text stays where it was, so the caller can quote it.
    if (*s == '-') {
        long long v = strtoll(s, &end, 0);
        if (end == s)
            return false;
        *value = v;
    } else {
        if (!is_digit(*s))
            return false;
        // Positive numbers are read unsigned and capped at LLONG_MAX, negative ones are capped by
        // strtoll itself. An absurdly long number therefore arrives as a huge value that the
        // caller's range check refuses, not as a wrapped one.
        unsigned long long v = strtoull(s, &end, 0);
        if (end == s)
            return false;
        *value = v > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v);
    }
    *text = end;
    return true;
}

// Decimals enough (two at least) that a value out of range prints unlike both of its bounds:
// 0.0333 against 1/30 is 0.03330 and 0.03333, not 0.03 twice.
int distinct_decimals(double v, double low, double high)
{
    auto same = [](double a, double b, int n) {
        char x[64], y[64];
        snprintf(x, sizeof x, "%.*f", n, a);
        snprintf(y, sizeof y, "%.*f", n, b);
        return strcmp(x, y) == 0;
    };
    // For -g2.004 against the range 0.5 to 2.0, two decimals give 2.00 for both value and upper
    // bound, three give 2.004 and 2.000, so the result is 3. The limit of 17 ends the search for
    // values that print alike even then.
    int n = 2;
    while (n < 17 && (same(v, low, n) || same(v, high, n)))
        n++;
    return n;
}

// Reads a floating number in [low, high] and moves *text past it; failure does not return.
double parse_double_option(Z *z, char letter, const char **text, double low, double high)
{
    const char *s = *text;
    char *end = nullptr;
    // The test of the first character keeps words such as "inf" and "nan" away from strtod, and
    // end stays null when strtod is not called, which the next check relies on.
    double v = (*s == '-' || *s == '.' || is_digit(*s)) ? strtod(s, &end) : 0.0;
    if (!end || end == s)
        option_fatal(z, "bad option %c%s (floating number expected)", letter, s);
    // Written as a negated "in range" so that a NaN, for which both comparisons are false, is
    // refused too; "-nan" gets past the first-character test and is stopped here.
    if (!(v >= low && v <= high)) {
        const int n = distinct_decimals(v, low, high);
        option_fatal(z, "bad option %c%4.*f (%4.*f out of range [%4.*f, %4.*f])", letter, n, v, n, v, n, low, n, high);
    }
    *text = end;
    return v;
}

// -w and -aw: no number, a bit number, or a negative complement of a mask.
void parse_mask_option(Z *z, char letter, const char **text, uint32_t *mask)
{
    const char *s = *text;
    // Leaves *text unmoved when no number follows. parse_options compares the pointer before and
    // after the call to learn whether the word is finished or more letters may come.
    if (!(is_digit(s[0]) || (s[0] == '-' && is_digit(s[1])))) {
        *mask = 0x7fffffffu;
        return;
    }
    // A bit number adds to the mask and a negative number replaces it. -w5 ors in 32, so repeated
    // words accumulate; -w-1 gives -(-1)-1 = 0, which clears every bit, and -w-17 gives 16. The
    // lowest value accepted, INT32_MIN, gives 0x7fffffff.
    long long n = parse_number_option(z, letter, text, INT32_MIN, 31);
    if (n >= 0)
        *mask |= 1u << n;
    else
        *mask = static_cast<uint32_t>(-n - 1);
}

// Expects six numbers separated by commas, such as 3,4,5,6,7,8. Besides storing them it switches
// the player to remote control, so -r needs no -f beside it, while -f without -r is refused in
// do_skplay_fork.
void parse_pipe_fds(Z *z, options *o, const char *s)
{
    for (int i = 0; i < 6; i++) {
        const char *from = s;
        long long v;
        if (!read_integer(&s, &v) || v > INT32_MAX)
            option_fatal(z, "bad parameter for option -r: %s (must be >= 0)", from);
        if (v < 0)
            option_fatal(z, "bad parameter for option -r: %d (must be >= 0)",
                         int(v < INT32_MIN ? INT32_MIN : v));
        o->pipe_fds[i] = int32_t(v);
        if (i < 5) {
            if (*s != ',')
                option_fatal(z, "bad parameter for option -r: %s (must be >= 0)", from);
            s++;
        }
    }
    // The player's own ends: it receives on the first, sends on the fourth and acknowledges on
    // the sixth (the front end's ends are closed). One not open would leave it waiting for ever.
    const struct {
        int index;
        bool write;
    } own[] = {{0, false}, {3, true}, {5, true}};
    for (const auto &e : own) {
        const int fd = o->pipe_fds[e.index];
        // F_GETFL fails on a number that is no open descriptor and otherwise yields the access
        // mode. Only the opposite mode is refused, so a descriptor open for both reading and
        // writing passes in any of the three places.
        const int flags = fcntl(fd, F_GETFL);
        const int mode = flags & O_ACCMODE;
        if (flags == -1 || mode == (e.write ? O_RDONLY : O_WRONLY))
            option_fatal(z, "bad parameter for option -r: %d (not a descriptor open for %s)", fd,
                         e.write ? "writing" : "reading");
    }
    o->pipes_given = 1;
    z->remote = 1;
}

void parse_geometry(Z *z, options *o, const char *s)
{
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    // Both offsets are required, as in +10+20. A size in front, as in 640x480+10+20, is parsed but
    // not used.
    int flags = XParseGeometry(s, &x, &y, &w, &h);
    if (!(flags & XValue) || !(flags & YValue))
        option_fatal(z, "bad option G%s (geometry expected)", s);
    o->window_x = x;
    o->window_y = y;
    o->geometry_given = 1;
}

// The letters after -a that take a parameter; the parameter ends the word.
void parse_audio_option(Z *z, options *o, const char *s)
{
    switch (*s) {
    case 'q':
        s++;
        o->audio_quality = uint32_t(parse_number_option(z, 'q', &s, 0, 2));
        return;
    case 'c':
        s++;
        o->audio_channel = uint32_t(parse_number_option(z, 'c', &s, 0, 2));
        return;
    case 'p':
    case 'm': {
        // The first letter selects the PCM or the master mixer, the second volume or balance:
        // -apv0.5 sets pcm_volume and -amb0 sets master_balance.
        char which = *s++;
        char what = *s;
        if (what != 'v' && what != 'b')
            option_fatal(z, "illegal option: -a%c%c", which, what);
        s++;
        double *field = which == 'p' ? (what == 'v' ? &o->pcm_volume : &o->pcm_balance)
                                     : (what == 'v' ? &o->master_volume : &o->master_balance);
        *field = parse_double_option(z, what, &s, -1.0, 1.0);
        return;
    }
    default:
        // An empty rest or a minus sign is sent to the number parser on purpose, so that a bare -a
        // reports a missing number and -a-1 a range error instead of an illegal letter.
        if (is_digit(*s) || *s == '\0' || *s == '-') {
            o->audio_mode = uint32_t(parse_number_option(z, 'a', &s, 0, 1));
            return;
        }
        option_fatal(z, "illegal option: -a%c", *s);
    }
}

} // namespace

// Reads an integer in [low, high] at *text and moves *text past it. Passing low greater than high
// asks for no limit but that of 32 bits. Failure ends the process, so callers use the result
// unchecked.
int32_t parse_number_option(Z *z, char letter, const char **text, long low, long high)
{
    const char *s = *text;
    long long v;
    if (!read_integer(&s, &v))
        option_fatal(z, "bad option %c%s (number expected)", letter, *text);
    // Numbers are judged before they are narrowed to 32 bits.
    if (low > high) {
        low = INT32_MIN;
        high = INT32_MAX;
    }
    // Limits wider than 32 bits are pulled in, which makes the narrowing in the return exact.
    // Judged after narrowing, 4294967297 would have become 1 and passed as a valid choice.
    low = low < INT32_MIN ? INT32_MIN : low;
    high = high > INT32_MAX ? INT32_MAX : high;
    if (v < low || v > high)
        option_fatal(z, "bad option %c%lld (%lld out of range [%ld, %ld])", letter, v, v, low, high);
    *text = s;
    return int32_t(v);
}

// Handles one word without its leading dash. Plain letters can be joined, so "lz" sets loop and
// zoom; a letter that takes a parameter uses the rest of the word and returns. Joined letters can
// thus end in a parameter, as in "lzg1.5", but nothing can follow it.
void parse_options(Z *z, options *o, const char *word)
{
    const char *p = word;
    while (*p) {
        char c = *p++;
        switch (c) {
        case 'd':
            if (*p == 'f') {
                o->fullscreen = 1;
                return;
            }
            if (*p != '\0' && !is_digit(*p))
                option_fatal(z, "bad option -d%c", *p);
            o->dither_type = uint32_t(parse_number_option(z, 'd', &p, 0, 4));
            return;
        case 's':
            o->sync_type = uint32_t(parse_number_option(z, 's', &p, 0, 3));
            return;
        case 'g':
            o->gamma = parse_double_option(z, 'g', &p, 0.5, 2.0);
            return;
        case 'l': o->loop = 1; break;
        case 'z': o->zoom = 1; break;
        case 'e': o->auto_exit = 1; break;
        case 'p': o->auto_play = 0; break;
        // Only recorded here: the remaining words and the environment are still checked, and an
        // error in them is reported instead of the usage text.
        case 'h': o->usage = 1; break;
        case 'f': z->remote = 1; break;
        case 'r':
            parse_pipe_fds(z, o, p);
            return;
        case 'W':
            if (*p == 'r') {
                // -1 stands apart from the window numbers, which -W accepts from 0 upwards; it
                // reaches the display as 0xffffffff when do_skplay_fork converts it to unsigned.
                o->window_id = -1;
                return;
            }
            if (*p != '\0' && !is_digit(*p))
                option_fatal(z, "illegal option: -W%c", *p);
            o->window_id = parse_number_option(z, 'W', &p, 0, 2147483647);
            return;
        case 'G':
            parse_geometry(z, o, p);
            return;
        case 'a':
            if (*p == 'P') {
                o->audio_controls = 1;
                p++;
                break;
            }
            if (*p == 'w') {
                p++;
                const char *before = p;
                parse_mask_option(z, 'w', &p, &o->audio_msg_mask);
                if (p != before)
                    return; // a number ends the word
                break;
            }
            parse_audio_option(z, o, p);
            return;
        case 'w': {
            const char *before = p;
            // The mask is changed in the log context at once rather than stored in the options, so
            // it already applies to messages about the words that follow.
            uint32_t mask = msg_mask(&z->msg);
            parse_mask_option(z, 'w', &p, &mask);
            msg_set_mask(&z->msg, mask);
            if (p != before)
                return;
            break;
        }
        default:
            option_fatal(z, "unknown option -%c", c);
        }
    }
}

// ---------------------------------------------------------------------------
// Environment

namespace {

enum class env_value { unset, ok };

// An integer variable in base 10; text that is no integer is fatal.
env_value env_integer(Z *z, const char *name, long *value)
{
    const char *s = getenv(name);
    // An empty variable counts as unset, and the caller's value is then left untouched.
    if (!s || !*s)
        return env_value::unset;
    char *end = nullptr;
    errno = 0;
    // Base 10, unlike the command line: "010" is 10 here and 8 there.
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0')
        option_fatal(z, "env variable %s: bad value \"%s\" (integer expected)", name, s);
    // Too large a number is brought to the nearest 32-bit limit, so it fails the caller's range
    // check and still prints correctly when cast to int: 99999999999 becomes 2147483647.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        v = v < 0 ? INT32_MIN : INT32_MAX;
    *value = v;
    return env_value::ok;
}

// A choice among 0..max with one log line per value.
void env_choice(Z *z, const char *name, long max, const char *const *lines, uint32_t *field)
{
    long v;
    if (env_integer(z, name, &v) == env_value::unset)
        return;
    // The range check also guards the index into lines, which must hold max + 1 texts. An unset
    // variable returns earlier and leaves the field at its default.
    if (v < 0 || v > max)
        option_fatal(z, "env variable %s out of range [0, %ld]", name, max);
    *field = uint32_t(v);
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "%s", lines[v]);
}

constexpr double RATE_FACTOR_MIN = 1.0 / 30.0, RATE_FACTOR_MAX = 16.0;

} // namespace

bool rate_factor_valid(double f)
{
    // Zero lies below the minimum and needs its own test.
    return f == 0.0 || (f >= RATE_FACTOR_MIN && f <= RATE_FACTOR_MAX);
}

void read_environment(Z *z, options *o)
{
    // Must come after the command line has been parsed and before the variables are read: the copy
    // writes rate_factor, and done later it would undo SKPLAY_SYNC_RATE_FACTOR.
    copy_options(z, o);

    long v;
    if (env_integer(z, "SKPLAY_SYS_READ_STRATEGY", &v) == env_value::ok) {
        if (v < 0 || v > 2)
            option_fatal(z, "illegal systems read strategy: %d (env variable SKPLAY_SYS_READ_STRATEGY)", int(v));
        z->sys_read_strategy = uint32_t(v);
        MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "setting systems read strategy to %u", z->sys_read_strategy);
    }

    static const char *const parsing[] = {"using automatic video/systems parsing", "using only video parsing",
                                          "using only systems parsing"};
    env_choice(z, "SKPLAY_PARSING_CONTROL", 2, parsing, &z->parsing_control);

    static const char *const idct[] = {"idct cache disabled", "idct cache auto", "idct cache always"};
    env_choice(z, "SKPLAY_CACHED_IDCT_MODE", 2, idct, &z->cached_idct_mode);

    static const char *const thread[] = {"will use display thread", "will not use display thread"};
    // The variable counts the other way round from the field: 0 means use the thread. It is read
    // into a local that starts at 0 and then inverted, so an unset variable keeps the display
    // thread on.
    uint32_t thread_mode = 0;
    env_choice(z, "SKPLAY_DISPLAY_THREAD_MODE", 1, thread, &thread_mode);
    z->use_display_thread = thread_mode == 0 ? 1 : 0;

    if (const char *s = getenv("SKPLAY_SYNC_RATE_FACTOR"); s && *s) {
        char *end = nullptr;
        double f = strtod(s, &end);
        if (end == s || *end != '\0')
            option_fatal(z, "env variable SKPLAY_RATE_FACTOR: bad value (floating number expected)");
        // A NaN or an infinity fails this test too.
        if (!rate_factor_valid(f)) {
            const int n = distinct_decimals(f, RATE_FACTOR_MIN, RATE_FACTOR_MAX);
            option_fatal(z, "playback rate factor %4.*f out of range [%4.*f, %4.*f] (env variable SKPLAY_SYNC_RATE_FACTOR)",
                         n, f, n, RATE_FACTOR_MIN, n, RATE_FACTOR_MAX);
        }
        z->rate_factor = f;
        if (f == 1.0)
            MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using nominal framerate");
        else
            MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using playback rate factor = %6.4f", f);
    }

    if (env_integer(z, "SKPLAY_MATRIX_COEFFICIENTS", &v) == env_value::ok) {
        if (v < 0 || v > 7)
            option_fatal(z,
                         "illegal matrix coefficients id for YCrCb to RGB conversion: %d (env variable "
                         "SKPLAY_MATRIX_COEFFICIENTS)",
                         int(v));
        z->matrix_coefficients_env = z->matrix_coefficients = uint32_t(v);
        MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using matrix coefficients id for YCrCb to RGB conversion: %u",
                z->matrix_coefficients);
    }
}

// ---------------------------------------------------------------------------
// Signals and exit

namespace {

// Appends the decimal digits of v (async-signal-safe).
char *put_uint(char *p, unsigned long v)
{
    // A 64-bit number has at most 20 digits. They come out lowest first and are copied back in
    // reverse: 307 is stored as 7, 0, 3. The do loop runs at least once, so 0 gives "0".
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

// Returns the new end and writes no terminating zero. It checks no size, so the caller's buffer
// must be large enough.
char *put_text(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

} // namespace

void termination_signal_handler(int sig)
{
    Z *z = My_z;
    if (!z)
        return;
    if (msg_mask(&z->msg) & MSG_WARNINGS) {
        // No stdio here: the line is assembled on the stack and written in one call.
        char line[160];
        unsigned long pid = static_cast<unsigned long>(getpid());
        char *p = line;
        p = put_text(p, "[");
        p = put_uint(p, pid);
        p = put_text(p, ",");
        p = put_uint(p, static_cast<unsigned long>(gettid()));
        p = put_text(p, "] skplay: warning: (pid=");
        p = put_uint(p, pid);
        p = put_text(p, "): received signal ");
        p = put_uint(p, static_cast<unsigned long>(sig));
        p = put_text(p, " (aborting)\n");
        ssize_t ignored = write(STDOUT_FILENO, line, size_t(p - line));
        (void)ignored;
    }
    // The flag is set before the pipe is written, so that a wait woken by the pipe finds it
    // already set.
    z->must_terminate = 1;
    termination_pipe_signal(z);
    // Returning from these would run the faulting instruction again.
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) {
        // With the default action restored, the raised signal ends the process, at the latest when
        // this handler returns.
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

// The stream is closed before the input handlers are removed, and the exit notice to the front end
// goes out last, once the display and audio have been dealt with. If z->disp is not set, the
// function only logs and exits.
void skplay_exit(Z *z, int status)
{
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "exiting, status = %d", status);
    if (z->disp) {
        // A termination signal ends the player at once: the pictures still queued are not
        // waited for (closing the stream would show each at its time first).
        if (z->must_terminate)
            disp_flush_all(z);
        close_stream(z);
        sih_remove_handlers(z);
        // disp_free returns once the display thread has ended: only then is the dither data,
        // which that thread's last window destruction still uses, freed.
        disp_free(z);
        dith_free(z);
        // After a termination signal the audio thread is not waited for either.
        if (z->must_terminate)
            a2s_send_void(z, A2S_COM_QUIT);
        else
            quit_audio(z);
        a2g_send_void(z, SKPLAY_NOTIFY_EXITING);
    }
    exit(status);
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

constexpr uint32_t X11_HANDLER_ID = 255;
constexpr const char *FULLSCREEN_PLUGIN = "/usr/local/lib/skplay/voh/skfull.so";

// Standalone: the fullscreen plug-in with -df (the window when it cannot be used), else the
// window, moved with -G.
void select_standalone_output(Z *z, const options *o)
{
    // With -df the function returns without looking at the geometry, so -G has no effect there. A
    // plug-in that links but cannot be selected is replaced by the X11 window.
    if (o->fullscreen) {
        uint32_t id = 0;
        if (int st = disp_link_voh_handler(z, FULLSCREEN_PLUGIN, &id); st != 0) {
            printf("skplay: %s: Cannot link to Fullscreen plugin (error: %s).\nMake sure that the file exists and "
                   "has the proper attributes.\n",
                   FULLSCREEN_PLUGIN, msg_error_string(st));
            z->fullscreen_handler_id = -1;
        } else {
            z->fullscreen_handler_id = int32_t(id);
        }
        if (z->fullscreen_handler_id != -1) {
            if (int st = disp_select_voh_handler_from_id(z, uint32_t(z->fullscreen_handler_id)); st != 0) {
                printf("skplay: Cannot use Full-screen (error: %s).\nCheck that skplay is set-uid root. Read the "
                       "file README-Fullscreen for details.\n",
                       msg_error_string(st));
                disp_select_voh_handler_from_id(z, X11_HANDLER_ID);
            }
        }
        return;
    }
    disp_select_voh_handler_from_id(z, X11_HANDLER_ID);
    if (o->geometry_given) {
        voh_cntl_message m{};
        m.handler_id = X11_HANDLER_ID;
        m.code = SKPLAY_VOH_X_CNTL_MOVE;
        m.payload.move.x = o->window_x;
        m.payload.move.y = o->window_y;
        disp_voh_handler_cntl(z, X11_HANDLER_ID, &m, sizeof m);
    }
}

// The audio thread's settings from the options, in the order the thread expects them.
void send_initial_audio_settings(Z *z, const options *o)
{
    static const uint16_t quality[] = {A2S_COM_QUALITY_QUARTER, A2S_COM_QUALITY_HALF, A2S_COM_QUALITY_FULL};
    static const uint16_t channel[] = {A2S_COM_STEREO, A2S_COM_LEFT, A2S_COM_RIGHT};
    // These values index the tables above and are checked before use. Quality 0, 1, 2 means
    // quarter, half, full; channel 0, 1, 2 means stereo, left, right.
    if (o->audio_quality > 2 || o->audio_channel > 2 || o->audio_controls > 1)
        SK_INTERNAL_ERROR();
    a2s_send_int(z, A2S_COM_MSG_MASK, int32_t(o->audio_msg_mask));
    a2s_send_void(z, quality[o->audio_quality]);
    a2s_send_void(z, channel[o->audio_channel]);
    const struct {
        int32_t controls;
        double volume, balance;
    } mixers[] = {{1, o->pcm_volume, o->pcm_balance}, {0, o->master_volume, o->master_balance}};
    // A volume or balance message names no mixer; the controls message before it does. With
    // -apv0.5 alone the sequence is controls 1, volume 0.5, controls 0, and then the final
    // controls message.
    for (const auto &m : mixers) {
        a2s_send_int(z, A2S_COM_CONTROLS, m.controls);
        if (m.volume >= 0)
            a2s_send_double(z, A2S_COM_VOLUME, m.volume);
        if (m.balance >= 0)
            a2s_send_double(z, A2S_COM_BALANCE, m.balance);
    }
    // The loop ends with the master mixer selected, so the choice from the options has to be sent
    // again last.
    a2s_send_int(z, A2S_COM_CONTROLS, int32_t(o->audio_controls));
}

} // namespace

int do_skplay_fork(char **argv)
{
    Z *z = nullptr;
    if (int st = z_create(&z); st != 0) {
        printf(st == SK_ERR_NO_MEMORY ? "skplay: fatal: cannot allocate Z\n" : "skplay: fatal: jit_init failed\n");
        return st;
    }
    int argc = 0;
    while (argv[argc])
        argc++;

    // Every blocking wait of the main thread watches this pipe, which the handler writes.
    if (int st = termination_pipe_open(z); st != 0) {
        MSG_FATAL_STATUS(&z->msg, st, "cannot create the termination pipe");
        exit(1);
    }
    portable_catch_termination_signals(termination_signal_handler);
    // Ignoring SIGCHLD keeps ended children from staying as zombies. Ignoring SIGPIPE turns a
    // write to a pipe whose reader has gone into an error return instead of the death of the
    // player.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    options o;
    z_set_defaults(z, &o);

    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        // A lone dash is not an option and is taken as the URL.
        if (word[0] == '-' && word[1] != '\0') {
            parse_options(z, &o, word + 1);
            continue;
        }
        if (o.url) {
            MSG_FATAL(&z->msg, "too many parameters");
            exit(1);
        }
        o.url = word;
    }

    read_environment(z, &o);

    if (o.usage) {
        print_usage();
        // main turns any nonzero result into exit status 1, so asking for the usage text also ends
        // with 1.
        return -1;
    }

    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "started, pid = %u", unsigned(getpid()));

    if (z->remote) {
        // Descriptor 0 must never become a protocol pipe by default.
        if (!o.pipes_given) {
            MSG_FATAL(&z->msg, "option -f needs the pipe descriptors of option -r");
            exit(1);
        }
        // This queue only carries the six descriptors into pmp_child_init, which sets
        // z->gui_queue; it is freed right after.
        auto *q = static_cast<pmp_queue *>(calloc(1, sizeof(pmp_queue)));
        if (!q) {
            MSG_FATAL_STATUS(&z->msg, SK_ERR_NO_MEMORY, "pmp_create_queue");
            exit(1);
        }
        pmp_set_fds(q, o.pipe_fds);
        if (int st = pmp_child_init(q, &z->gui_queue); st != 0) {
            MSG_FATAL_STATUS(&z->msg, st, "pmp_child_init");
            exit(1);
        }
        free(q);
        pmp_close_unused_fds_after_fork(z->gui_queue);
        a2g_send_int(z, SKPLAY_NOTIFY_API_VERSION, SKPLAY_NOTIFY_API_VERSION_VALUE);
    } else {
        // Standalone there is no front end to send a play command, so playing and exiting are
        // automatic whatever the options said; -p has an effect only under remote control.
        z->auto_play = 1;
        z->auto_exit = 1;
    }

    if (z->audio_mode == 1) {
        if (int st = start_audio(z); st != 0) {
            MSG_FATAL_STATUS(&z->msg, st, "could not start audio decoder - try using option -a0");
            exit(1);
        }
    }

    set_state(z, z->state);
    a2g_send_int(z, SKPLAY_NOTIFY_STATE, int32_t(z->state));
    send_initial_audio_settings(z, &o);
    set_sync(z, o.sync_type);

    int st = 0;
    switch (video_decoder_init(z, &st)) {
    case VIDEO_INIT_DONE: break;
    case VIDEO_INIT_TABLES: printf("skplay: fatal: cannot initialize tables\n"); return st;
    case VIDEO_INIT_IDCT_REGISTER: printf("skplay: fatal: cannot register IDCT routines\n"); return st;
    case VIDEO_INIT_IDCT_CONTEXT: printf("skplay: fatal: cannot initialize IDCT routines\n"); return st;
    }
    if (int st = dith_init(z); st != 0) {
        printf("skplay: fatal: cannot initialize dither data\n");
        return st;
    }
    if (int st = disp_init(z); st != 0) {
        printf("skplay: fatal: cannot initialize display thread\n");
        return st;
    }
    disp_use_existing_window(z, uint32_t(o.window_id));
    set_dither_type(z, o.dither_type);
    sys_init(z);
    yuvtorgb_init(z);
    resolve_dither(z);
    set_zoom(z, o.zoom ? SKPLAY_ZOOM_DOUBLE : SKPLAY_ZOOM_NORMAL);
    // Set before the ready notice goes out, so the front end hears of readiness only after the
    // display set-up above is complete.
    z->display_ready = 1;
    a2g_send_void(z, SKPLAY_NOTIFY_READY);

    // Under remote control no output is selected and no stream opened here; the player goes
    // straight to the main loop.
    if (!z->remote) {
        select_standalone_output(z, &o);
        if (o.url) {
            int32_t handler_id;
            if (int st = open_stream_url(z, o.url, &handler_id); st != 0) {
                printf("skplay: fatal: cannot open input stream: %s: %s\n", url_public_text(o.url).c_str(),
                       msg_error_string(st));
                return st;
            }
        } else {
            if (int st = open_stream_rd(z); st != 0) {
                printf("skplay: fatal: no input specified - use option -h for usage\n");
                return st;
            }
            print_banner();
        }
        if (z->init_pending)
            init_after_opening_stream(z);
    }
    main_loop(z);
}

// ---------------------------------------------------------------------------
// Usage text and banner

void print_usage()
{
    static const char *const lines[] = {
#include "player/usage.inc"
    };
    // Each line is itself a printf format and gets the three version numbers. Lines without
    // conversions ignore them, and a literal percent sign in the text must be doubled.
    for (const char *l : lines)
        printf(l, SKPLAY_VERSION_MAJOR, SKPLAY_VERSION_MINOR, SKPLAY_VERSION_PATCH);
}

void print_banner()
{
    static const char *const lines[] = {
#include "player/banner.inc"
    };
    // The banner lines follow the same format rule as the usage text.
    for (const char *l : lines)
        printf(l, SKPLAY_VERSION_MAJOR, SKPLAY_VERSION_MINOR, SKPLAY_VERSION_PATCH);
}
