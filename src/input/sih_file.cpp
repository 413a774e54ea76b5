// The file handler (id 255): opens a file by name; takes every URL no other handler takes.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/sih.h"
#include "input/sih_stream.h"

// Shared with the descriptor handler.

int sih_instance_init(input_services *services, const char *, void **instance)
{
    // The init string is ignored. The instance keeps the services pointer without copying what it
    // points to, so the services must outlive the instance: the open functions log through it.
    auto *inst = static_cast<sih_instance *>(calloc(1, sizeof(sih_instance)));
    if (!inst)
        return sih_errno();
    inst->services = services;
    *instance = inst;
    return 0;
}

// Releases the instance alone; the services it points to are left as they are.
int sih_instance_free(void *instance)
{
    free(instance);
    return 0;
}

int sih_fd_stream_fd(void *stream, int32_t *fd)
{
    *fd = static_cast<sih_fd_stream *>(stream)->fd;
    return 0;
}

// End of file is a success with a count of 0. When no data is ready the status is
// SIH_READ_WOULD_BLOCK and the count is not written, so callers must check the status first.
int sih_fd_stream_read(void *stream, void *buffer, uint32_t size, uint32_t *count)
{
    ssize_t n = read(static_cast<sih_fd_stream *>(stream)->fd, buffer, size);
    if (n >= 0) {
        *count = uint32_t(n);
        return 0;
    }
    // An interrupted read is reported like an empty one, which leaves the retry to the caller.
    if (errno == EINTR || errno == EAGAIN)
        return SIH_READ_WOULD_BLOCK;
    return sih_errno();
}

// The position counts from the start of the file; a descriptor that cannot seek, such as a pipe,
// gives the errno of lseek.
int sih_fd_stream_seek(void *stream, int32_t position)
{
    if (lseek(static_cast<sih_fd_stream *>(stream)->fd, off_t(position), SEEK_SET) < 0)
        return sih_errno();
    return 0;
}

namespace {

// Accepts everything, so it must be probed last. With newest-first probing that means installing
// it before the other handlers, or it would take their URLs.
int file_probe(input_services *, const char *)
{
    return 0;
}

int file_open_url(void *instance, const char *url, void **out)
{
    auto *inst = static_cast<sih_instance *>(instance);
    msg_context *msg = inst->services->msg;
    // The prefix is dropped in any case: "FILE:/tmp/a" opens "/tmp/a", and a name without it is
    // used whole.
    const char *path = strncasecmp(url, "file:", 5) == 0 ? url + 5 : url;
    // O_NONBLOCK also keeps the open itself from waiting when the path is a FIFO without a writer;
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "FILE: error opening file: %s", path);
        return e;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
        // Opening a directory read-only succeeds, so it has to be caught here and the descriptor
        // closed again.
        if (S_ISDIR(st.st_mode)) {
            MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, EISDIR, "FILE: file is a directory: %s", path);
            close(fd);
            return EISDIR;
        }
    } else {
        // A failed fstat is only logged, and the open goes on.
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, sih_errno(), "FILE: cannot fstat: %s", path);
    }
    auto *s = static_cast<sih_fd_stream *>(calloc(1, sizeof(sih_fd_stream)));
    if (!s) {
        // The error is taken before close, which could overwrite errno.
        int e = sih_errno();
        close(fd);
        return e;
    }
    s->instance = inst;
    s->fd = fd;
    *out = s;
    return 0;
}

// This handler opened the descriptor itself, so it closes it along with the record.
int file_close(void *stream)
{
    auto *s = static_cast<sih_fd_stream *>(stream);
    close(s->fd);
    free(s);
    return 0;
}

// Sizes above INT32_MAX are capped: a file of 3221225472 bytes is reported as 2147483647.
int file_size(void *stream, int32_t *size)
{
    struct stat st;
    if (fstat(static_cast<sih_fd_stream *>(stream)->fd, &st) != 0)
        return sih_errno();
    *size = st.st_size > INT32_MAX ? INT32_MAX : int32_t(st.st_size);
    return 0;
}

} // namespace

constexpr sih_api file_api = {
    .version = SIH_API_VERSION,
    .SIH_probe = file_probe,
    .SIH_init = sih_instance_init,
    .SIH_free = sih_instance_free,
    .SIH_open_url = file_open_url,
    .SIH_close = file_close,
    .SIH_fd = sih_fd_stream_fd,
    .SIH_read = sih_fd_stream_read,
    .SIH_seek = sih_fd_stream_seek,
    .SIH_cntl = nullptr,
    .SIH_size = file_size,
    .SIH_packet_info = nullptr,
    .SIH_notify_free = nullptr,
    .SIH_notify_rate = nullptr,
};

extern "C" uint32_t file_register(sih_api *api, uint32_t version)
{
    if (version == SIH_API_VERSION)
        *api = file_api;
    return SIH_API_VERSION;
}
