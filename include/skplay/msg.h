/* Message logging and status codes shared by skplay, skgui and loaded plug-ins. */
#ifndef SKPLAY_MSG_H
#define SKPLAY_MSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msg_context msg_context;

/* Builds the prefix of one log line into buf (NUL-terminated). */
typedef void (*msg_header_fn)(msg_context *msg, int level, const char *file, int line,
                              char *buf, size_t size);

struct msg_context {
    uint32_t mask;       /* enabled message classes; read with msg_mask() from any thread */
    const char *name;    /* program name for the default prefix; may be null */
    msg_header_fn header; /* replaces the default prefix when set */
};

/* Levels of _msg_header. */
#define MSG_LEVEL_PLAIN 0
#define MSG_LEVEL_WARNING 1
#define MSG_LEVEL_ERROR 2
#define MSG_LEVEL_FATAL 3

/* Mask bits (option -w<n> sets bit n). */
#define MSG_GENERAL (1u << 0)
#define MSG_ERRORS (1u << 1)
#define MSG_WARNINGS (1u << 2)
#define MSG_SYNC (1u << 3)
#define MSG_AUDIO_PTS (1u << 4)
#define MSG_IPC (1u << 5)
#define MSG_INPUT (1u << 6)
#define MSG_SYSTEMS (1u << 7)
#define MSG_XLIB (1u << 8)
#define MSG_SYS_POSITION (1u << 9)
#define MSG_VIDEO_POSITION (1u << 10)
#define MSG_TIME (1u << 11)
#define MSG_SOURCE (1u << 12)
#define MSG_READ_THREAD (1u << 13)
#define MSG_SIH (1u << 14)

/* The system's own status codes (negative, in groups of one hundred). */
#define SK_ERR_NO_MEMORY (-100)
#define SK_ERR_INVALID_PARAMETERS (-101)
#define SK_ERR_INTERNAL (-102)
#define SK_ERR_TIMEOUT (-103)
#define SK_ERR_CONNECTION_TIMED_OUT (-200)
#define SK_ERR_CONNECTION_FAILED (-201)
#define SK_ERR_CONNECTION_REFUSED (-202)
#define SK_ERR_ACCEPT_FAILED (-203)
#define SK_ERR_LISTEN_FAILED (-204)
#define SK_ERR_SOCKET_FAILED (-205)
#define SK_ERR_SOCKET_CLOSED (-206)
#define SK_ERR_BIND_FAILED (-207)
#define SK_ERR_HOST_UNKNOWN (-208)
#define SK_ERR_INVALID_HTTP_REPLY (-209)
#define SK_ERR_HTTP_ERROR_REPLY (-210)
#define SK_ERR_HTTP_ERROR (-211)
#define SK_ERR_INVALID_FTP_REPLY (-212)
#define SK_ERR_FTP_ERROR_REPLY (-213)
#define SK_ERR_FTP_ERROR (-214)
#define SK_ERR_CANNOT_LOCATE_SERVER (-215)
#define SK_ERR_PIPE_FAILED (-300)
#define SK_ERR_FORK_FAILED (-301)
#define SK_ERR_SELECT_FAILED (-302)
#define SK_ERR_PIPE_CLOSED (-303)
#define SK_ERR_PIPE_READ_FAILED (-304)
#define SK_ERR_PIPE_WRITE_FAILED (-305)
#define SK_ERR_INVALID_MESSAGE (-306)
#define SK_ERR_QUEUE_FULL (-307)
#define SK_ERR_POST_FAILED (-308)
#define SK_ERR_UNSUPPORTED_URL_SCHEME (-400)
#define SK_ERR_INVALID_URL_SYNTAX (-401)
#define SK_ERR_OPEN_FAILED (-500)
#define SK_ERR_CLOSE_FAILED (-501)
#define SK_ERR_READ_FAILED (-502)
#define SK_ERR_WRITE_FAILED (-503)
#define SK_ERR_PERMISSION_DENIED (-504)
#define SK_ERR_NO_SUCH_DEVICE (-505)
#define SK_ERR_IOCTL_FAILED (-506)
#define SK_ERR_PLUGIN_NOT_FOUND (-507)
#define SK_ERR_UNSUPPORTED_INPUT (-508)
#define SK_ERR_UNSUPPORTED_OUTPUT (-509)
#define SK_ERR_UNSUPPORTED_FORMAT (-510)
#define SK_ERR_DEVICE_BUSY (-511)
#define SK_ERR_NO_DEVICE (-512)
#define SK_ERR_NO_SUCH_FILE (-513)
#define SK_ERR_INPUT_END (-514)
#define SK_ERR_NO_CODEC (-600)
#define SK_ERR_INVALID_FRAME (-700)
#define SK_ERR_LIBRARY_NOT_FOUND (-800)
#define SK_ERR_SYMBOL_NOT_FOUND (-801)
#define SK_ERR_NO_SUCH_ENV (-900)
#define SK_ERR_INVALID_ENV_TYPE (-901)

/* The record used where no player context exists; never set, so it stays silent. */
extern msg_context Msg_dummy;

void _msg_header(msg_context *msg, int level, const char *file, int line);
const char *_msg_basename(const char *path);
const char *msg_error_string(int status);
const char *tonvex_error_string(int code);

/* An impossible internal state: prints the source position and aborts. */
void msg_internal_error(const char *file, int line) __attribute__((noreturn));
#define SK_INTERNAL_ERROR() msg_internal_error(__FILE__, __LINE__)

/* Address of the player's message record (defined by skplay). */
msg_context *get_msg(void);

/* Prints one whole line: prefix, text, ": %s (status=%d)" when with_status, newline.
 * The caller has already tested the mask. */
void msg_line(msg_context *msg, int level, const char *file, int line, int with_status, int status,
              const char *fmt, ...) __attribute__((format(printf, 7, 8)));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <atomic>

/* The mask is written by the command handler and read by every thread. */
inline uint32_t msg_mask(const msg_context *m)
{
    return std::atomic_ref<uint32_t>(const_cast<msg_context *>(m)->mask).load(std::memory_order_relaxed);
}
inline void msg_set_mask(msg_context *m, uint32_t mask)
{
    std::atomic_ref<uint32_t>(m->mask).store(mask, std::memory_order_relaxed);
}

/* Logging sites: one mask test when the class is off. */
#define MSG_LOG(m, bits, level, ...)                                                      \
    do {                                                                                  \
        if (msg_mask(m) & (bits))                                                         \
            msg_line((m), (level), __FILE__, __LINE__, 0, 0, __VA_ARGS__);                \
    } while (0)
#define MSG_LOG_STATUS(m, bits, level, status, ...)                                       \
    do {                                                                                  \
        if (msg_mask(m) & (bits))                                                         \
            msg_line((m), (level), __FILE__, __LINE__, 1, (status), __VA_ARGS__);         \
    } while (0)
/* Fatal lines are never gated. */
#define MSG_FATAL(m, ...) msg_line((m), MSG_LEVEL_FATAL, __FILE__, __LINE__, 0, 0, __VA_ARGS__)
#define MSG_FATAL_STATUS(m, status, ...)                                                  \
    msg_line((m), MSG_LEVEL_FATAL, __FILE__, __LINE__, 1, (status), __VA_ARGS__)
#endif

#endif
