// Log-line prefixes, whole log lines and the texts of status codes.
#include "skplay/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "runtime/xtime.h"

// Turns a log call into one line on stdout and a status code into readable text. msg_line locks
// stdout, has _msg_header print the prefix, then adds the caller's text and, on request, the
// status through msg_error_string. That function sends positive codes to strerror and negative
// ones to tonvex_error_string, which finds them in the groups tables.
msg_context Msg_dummy;

namespace {

const char *level_word(int level)
{
    switch (level) {
    case MSG_LEVEL_WARNING: return "warning: ";
    case MSG_LEVEL_ERROR: return "error: ";
    case MSG_LEVEL_FATAL: return "fatal: ";
    default: return "";
    }
}

// A text's position in its table is the last two digits of its negated code, so inserting one
// anywhere but at the end changes the meaning of the codes after it.
const char *const general_texts[] = {"not enough memory", "invalid parameters", "internal error", "timeout"};
const char *const network_texts[] = {
    "connection timed out", "connection failed", "connection refused", "accept failed",
    "listen failed",        "socket failed",     "socket closed",      "bind failed",
    "host unknown",         "invalid http reply", "http error reply",  "http error",
    "invalid ftp reply",    "ftp error reply",   "ftp error",          "cannot locate server"};
const char *const pipe_texts[] = {"pipe failed",       "fork failed",       "select failed",
                                  "pipe closed",       "pipe read failed",  "pipe write failed",
                                  "invalid message",   "circular queue full", "post failed"};
const char *const url_texts[] = {"unsupported url scheme", "invalid url syntax"};
const char *const device_texts[] = {
    "open failed",          "close failed",           "read failed",           "write failed",
    "permission denied",    "no such device",         "ioctl failed",          "plugin module not found",
    "unsupported input type", "unsupported output type", "unsupported format", "device busy",
    "no such device",       "no such file",           "input end"};
const char *const codec_texts[] = {"no codec found for this stream"};
const char *const frame_texts[] = {"invalid frame"};
const char *const library_texts[] = {"library not found", "symbol not found"};
const char *const env_texts[] = {"no such environment variable", "invalid environment variable type"};

struct text_group {
    const char *const *texts;
    unsigned count;
};

// N is deduced from the array, so count follows the table when texts are added.
template <unsigned N> constexpr text_group group(const char *const (&t)[N]) { return {t, N}; }

const text_group groups[] = {
    {nullptr, 0},         group(general_texts), group(network_texts), group(pipe_texts),
    group(url_texts),     group(device_texts),  group(codec_texts),   group(frame_texts),
    group(library_texts), group(env_texts),
};

} // namespace

const char *_msg_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void _msg_header(msg_context *msg, int level, const char *file, int line)
{
    if (msg->header) {
        char buf[1024];
        buf[0] = '\0';
        msg->header(msg, level, file, line, buf, sizeof buf);
        // Whatever the callback wrote, fputs now finds a terminator within buf. A callback that
        // writes nothing gives an empty prefix.
        buf[sizeof buf - 1] = '\0';
        fputs(buf, stdout);
        return;
    }
    char t[32];
    snprintf(t, sizeof t, "t=%6.4f: ", xtime_now());
    // The kernel thread id: one small integer that stays the same for the thread's life.
    printf("[%u,%u] %s: %s:%d: %s%s", unsigned(getpid()), unsigned(gettid()), msg->name ? msg->name : "",
           _msg_basename(file), line, t, level_word(level));
}

void msg_line(msg_context *msg, int level, const char *file, int line, int with_status, int status,
              const char *fmt, ...)
{
    // One lock on stdout keeps the pieces of a line together.
    flockfile(stdout);
    // The stdout lock is recursive, so the stdio calls from here on can take it again without
    // blocking.
    _msg_header(msg, level, file, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    if (with_status)
        printf(": %s (status=%d)", msg_error_string(status), status);
    fputs("\n", stdout);
    funlockfile(stdout);
}

void msg_internal_error(const char *file, int line)
{
    printf("\"%s\", line %d: Internal error\n", file, line);
    // abort need not flush stdio buffers, so without this the message could be lost.
    fflush(stdout);
    abort();
}

const char *tonvex_error_string(int code)
{
    if (code >= 0)
        return "";
    // The hundreds pick the group and the rest the row: -305 gives g = 3 and row = 5, "pipe write
    // failed". Codes -1 to -99 land in group 0, which has no texts, and count as unknown.
    long c = -long(code);
    long g = c / 100, row = c % 100;
    if (g <= 0 || g >= long(sizeof groups / sizeof groups[0]))
        return "unknown error";
    // A row past the end of its table gives an empty text: -402, for instance, as url_texts ends
    // at row 1.
    if (row >= long(groups[g].count))
        return "";
    return groups[g].texts[row];
}

const char *msg_error_string(int status)
{
    if (status == 0)
        return "unknown error 0";
    if (status > 0)
        return strerror(status);
    return tonvex_error_string(status);
}
