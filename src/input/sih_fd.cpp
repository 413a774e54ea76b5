// The descriptor handler (id 254): reads an already open descriptor ("fd:N", or "-" for
// standard input); the descriptor belongs to whoever passed it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "input/sih.h"
#include "input/sih_stream.h"

namespace {

// Only the prefix is checked, and in lower case only: "fd:x" passes here and is refused with
// EINVAL when the stream is opened.
int fd_probe(input_services *, const char *url)
{
    return strncmp(url, "fd:", 3) == 0 || strcmp(url, "-") == 0 ? 0 : EINVAL;
}

// The number after "fd:": decimal digits only, within the descriptor range.
bool parse_fd(const char *text, int *fd)
{
    // strtoul would itself skip blanks and take a sign, so the first character has to be a digit:
    // "fd:-1" and "fd:" stop here.
    if (*text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // A number such as 2147483648 would not fit the int it is stored in.
    if (errno == ERANGE || v > unsigned(INT_MAX))
        return false;
    *fd = int(v);
    return true;
}

// For "-" the descriptor keeps its initial 0, standard input. Skipping three characters relies on
// fd_probe having matched "fd:" first.
int fd_open_url(void *instance, const char *url, void **out)
{
    auto *inst = static_cast<sih_instance *>(instance);
    msg_context *msg = inst->services->msg;
    int fd = 0;
    if (strcmp(url, "-") != 0 && !parse_fd(url + 3, &fd))
        return EINVAL;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "FD: selecting existing fd = %d ...", fd);
    // F_GETFL changes nothing, so it serves as a test that the number is an open descriptor.
    if (fcntl(fd, F_GETFL) < 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "FD: fd = %d not valid", fd);
        return e;
    }
    termios t;
    // Failure is the good case here: tcgetattr succeeds only on a terminal, which is refused.
    if (tcgetattr(fd, &t) == 0) {
        MSG_LOG(msg, SIH_ERR, MSG_LEVEL_PLAIN, "FD: fd = %d looks like a terminal!", fd);
        return EINVAL;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "FD: selected existing fd = %d", fd);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "FD: fcntl F_GETFL failed (fd = %d", fd);
        return e;
    }
    // Without O_NONBLOCK a read with no data ready would block the caller; with it,
    // sih_fd_stream_read gets EAGAIN and returns SIH_READ_WOULD_BLOCK. The flag belongs to the
    // open file description, so duplicates of the descriptor see it too.
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "FD: fcntl F_SETFL failed (fd = %d", fd);
        return e;
    }
    auto *s = static_cast<sih_fd_stream *>(calloc(1, sizeof(sih_fd_stream)));
    if (!s)
        return sih_errno();
    s->instance = inst;
    s->fd = fd;
    *out = s;
    return 0;
}

// Frees only the stream record and leaves the descriptor open, unlike file_close.
int fd_close(void *stream)
{
    free(stream);
    return 0;
}

int fd_size(void *stream, int32_t *size)
{
    struct stat st;
    if (fstat(static_cast<sih_fd_stream *>(stream)->fd, &st) != 0)
        return sih_errno();
    // A pipe has no length to report, so the caller gets an error and its size stays untouched.
    if (S_ISFIFO(st.st_mode))
        return EPIPE;
    *size = st.st_size > INT32_MAX ? INT32_MAX : int32_t(st.st_size);
    return 0;
}

} // namespace

constexpr sih_api fd_api = {
    .version = SIH_API_VERSION,
    .SIH_probe = fd_probe,
    .SIH_init = sih_instance_init,
    .SIH_free = sih_instance_free,
    .SIH_open_url = fd_open_url,
    .SIH_close = fd_close,
    .SIH_fd = sih_fd_stream_fd,
    .SIH_read = sih_fd_stream_read,
    .SIH_seek = sih_fd_stream_seek,
    .SIH_cntl = nullptr,
    .SIH_size = fd_size,
    .SIH_packet_info = nullptr,
    .SIH_notify_free = nullptr,
    .SIH_notify_rate = nullptr,
};

// The table is copied only when the versions match; the return value is the supported version
// either way, so a caller can tell a mismatch.
extern "C" uint32_t fd_register(sih_api *api, uint32_t version)
{
    if (version == SIH_API_VERSION)
        *api = fd_api;
    return SIH_API_VERSION;
}
